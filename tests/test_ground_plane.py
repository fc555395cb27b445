"""A ground plane written the obvious way, two triangles, holds cloth as a
tessellated one does: with every contact solver the README's panel swung
down onto it and a sheet laid on it stop at the plane, no vertex deeper than
half the barrier at any frame, and both planes give the same resting cloth.
Contact with a collider triangle too large for the hash grid is found
through a tree over such triangles instead of being skipped."""
import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import explicit_afterwards, sim, upload, world  # noqa: F401  (fixture)

GRANULARITY = 2.0
BARRIER = measure.barrier_distance(GRANULARITY)
PLATE_WIDTH = 0.8
PLATE_CENTER = (0.2, 0.2)


def readme_panel(spacing, mass):
    """The README example's 40 cm panel: outline points `spacing` apart,
    sampled by the module, held at its corners (0.4, 0.4) and (0, 0.4)."""
    s = np.arange(round(0.4 / spacing), dtype=np.float32) * np.float32(spacing)
    outline = np.concatenate([np.c_[s, 0 * s], np.c_[0.4 + 0 * s, s], np.c_[0.4 - s, 0.4 + 0 * s], np.c_[0 * s, 0.4 - s]])
    successors = np.roll(np.arange(len(outline), dtype=np.int32), -1)
    points, triangles = Sorvel_DP.geometry.sample_points(outline.astype(np.float32), successors, float(spacing))
    fixed = np.zeros(len(points))
    fixed[[2 * len(s), 3 * len(s)]] = 1
    return scenes.cloth_mesh(np.c_[points, np.zeros(len(points))], triangles, fixed=fixed, mass=mass,
                             granularity=GRANULARITY)


def lying_sheet(spacing, mass):
    """A free 30 cm sheet, placed off the plate's tessellation (its vertices
    over no collider vertex or edge)."""
    return scenes.grid_panel(0.3, 0.3, spacing, origin=(0.043, 0.057), mass=mass, granularity=GRANULARITY)


# (cloth, plate height, frames): the panel swings down 20 cm onto the plate
# from its held edge; the sheet starts 3 mm above the plate, just outside the
# barrier's reach, and settles onto it.
CASES = {
    "panel": (readme_panel, -0.2, 30),
    "sheet": (lying_sheet, -0.003, 15),
}
# Each solver's cloth: the README's 2 cm at 0.2 kg/m^2; the explicit solver
# at 4 cm and 0.5 kg/m^2, which costs a tenth as many substeps.
CLOTH = {"PCG": (0.02, 0.2), "PNCG": (0.02, 0.2), "Explicit": (0.04, 0.5)}
PLATES = {
    "two triangles": PLATE_WIDTH,
    "2 cm tessellation": 0.02,
}


def over_plate(x):
    half = PLATE_WIDTH / 2
    return (np.abs(x[:, 0] - PLATE_CENTER[0]) <= half) & (np.abs(x[:, 1] - PLATE_CENTER[1]) <= half)


def run(solver, case, plate):
    build, height, frames = CASES[case]
    cloth = build(*CLOTH[solver])
    upload(solver, cloth, scenes.plane_collider(PLATE_WIDTH, PLATE_WIDTH, PLATES[plate], height=height,
                                                center=PLATE_CENTER))
    deepest = 0.0
    for _ in range(frames):
        sim.update(1.0 / 30)
        x = world().astype(np.float64)
        depth = np.where(over_plate(x), height - x[:, 2], 0.0)
        deepest = max(deepest, float(depth.max()))
    return x, height, deepest


_results = {}


def result(solver, case, plate):
    key = (solver, case, plate)
    if key not in _results:
        _results[key] = run(solver, case, plate)
    return _results[key]


@pytest.mark.parametrize("plate", list(PLATES))
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("solver", ["PCG", "PNCG", "Explicit"])
def test_cloth_stops_at_the_plane(solver, case, plate):
    x, height, deepest = result(solver, case, plate)
    assert deepest <= 0.5 * BARRIER, f"a vertex went {deepest * 1000:.2f} mm into the plate"
    lowest = x[over_plate(x), 2].min() - height
    assert lowest <= 2 * BARRIER, f"the cloth did not reach the plate: lowest {lowest * 1000:.2f} mm above it"


def resting_height(x, height):
    """Median height over the plate of the cloth vertices touching it (within
    twice the barrier's reach): where the barrier holds them. The panel is
    still landing at the end of its second; the heights of the vertices on
    their way down follow its swing, not the plate."""
    h = x[over_plate(x), 2] - height
    return float(np.median(h[h < 2 * BARRIER]))


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("solver", ["PCG", "PNCG", "Explicit"])
def test_two_triangles_hold_the_cloth_as_the_tessellated_plane_does(solver, case):
    two, height, _ = result(solver, case, "two triangles")
    fine, _, _ = result(solver, case, "2 cm tessellation")
    assert abs(two[:, 2].min() - fine[:, 2].min()) <= 0.5 * BARRIER, (two[:, 2].min(), fine[:, 2].min())
    assert abs(resting_height(two, height) - resting_height(fine, height)) <= 0.5 * BARRIER, (
        resting_height(two, height), resting_height(fine, height))
