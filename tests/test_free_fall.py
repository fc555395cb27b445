"""Free fall: a sheet with nothing to hold or meet it falls as its solver's
integrator gives, judged against the numpy recurrences of measure.py (the
explicit frame's float32 substeps, damped backward Euler for the implicit
solvers), one table over the solvers and cloth settings, each row with its
own bounds; a seam closed at rest falls as the sheet does."""
import numpy as np
import pytest

from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import frames, local, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)

EXPLICIT = "explicit"
BACKWARD_EULER = "backward Euler"


def fall(solver, width, height, spacing, mass, granularity, dt, reference, *, mean=None, spread=None, vertex=None,
         rigid=None):
    """One row: the sheet (a grid panel), the frame length, the reference recurrence, and
    the bounds relative to the reference's drop: of the mean fall (`mean`),
    of the spread of the fall over the vertices (`spread`), of every
    vertex's fall (`vertex`); `rigid`: the absolute bound on sideways
    motion and edge length change (it falls as one piece)."""
    return pytest.param(solver, (width, height, spacing, mass, granularity), dt, reference, mean, spread, vertex, rigid,
                        id=f"{solver}-{spacing * 100:g}cm-{mass:g}kg-1/{round(1 / dt)}s")


FREE_FALL = [
    fall("Explicit", 0.48, 0.32, 0.08, 0.5, 3.0, 1.0 / 30, EXPLICIT, vertex=1e-3, rigid=1e-5),
    fall("PCG", 0.2, 0.2, 0.02, 0.2, 2.0, 1.0 / 30, BACKWARD_EULER, mean=0.05, spread=0.05),
    fall("PCG", 0.2, 0.2, 0.01, 0.1, 2.0, 1.0 / 60, BACKWARD_EULER, mean=0.05, spread=0.05),
    fall("PCG", 0.2, 0.2, 0.04, 0.5, 2.0, 1.0 / 240, BACKWARD_EULER, mean=0.05, spread=0.05),
    fall("PNCG", 0.4, 0.4, 0.04, 0.5, 3.0, 1.0 / 30, BACKWARD_EULER, mean=0.05),
    fall("PNCG", 0.4, 0.4, 0.02, 0.2, 3.0, 1.0 / 30, BACKWARD_EULER, mean=0.05),
    fall("Chebyshev", 0.4, 0.4, 0.04, 0.5, 3.0, 1.0 / 30, BACKWARD_EULER, mean=0.05),
    fall("Chebyshev", 0.4, 0.4, 0.02, 0.2, 3.0, 1.0 / 30, BACKWARD_EULER, mean=0.05),
]


@pytest.mark.parametrize("solver, sheet, dt, reference, mean, spread, vertex, rigid", FREE_FALL)
def test_free_sheet_falls_as_its_integrator_gives(solver, sheet, dt, reference, mean, spread, vertex, rigid, capfd):
    width, height, spacing, mass, granularity = sheet
    cloth = scenes.grid_panel(width, height, spacing, mass=mass, granularity=granularity)
    upload(solver, cloth)
    start = world()
    frames(10, dt)
    capfd.readouterr()  # the per-iteration lines are not what this test reads
    end = world()
    drop = measure.explicit_fall(10, dt) if reference == EXPLICIT else measure.backward_euler_fall(10, dt)
    fallen = (start - end)[:, 2].astype(np.float64)
    if mean is not None:
        assert abs(fallen.mean() / drop - 1.0) <= mean
    if spread is not None:
        assert np.ptp(fallen) <= spread * drop  # falls flat
    if vertex is not None:
        np.testing.assert_allclose(fallen, drop, rtol=vertex)
    if rigid is not None:
        np.testing.assert_allclose(end[:, :2], start[:, :2], atol=rigid)
        edges = cloth["edges"]
        np.testing.assert_allclose(measure.edge_lengths(end, edges), measure.edge_lengths(start, edges), atol=rigid)
        np.testing.assert_array_equal(local(), end)  # identity world matrix


def test_explicit_recurrence_drops_half_a_metre_in_a_third_of_a_second():
    # The reference itself: 10 frames of 1/30 s, 334 substeps each, damped;
    # undamped it would be g t^2 / 2 = 0.544 m.
    assert measure.explicit_fall(10, 1.0 / 30) == pytest.approx(0.51555, rel=1e-3)


def test_seam_at_rest_falls_freely():
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, 0.08, mass=0.5, granularity=3.0)
    upload("Explicit", a, b, sewings=[sewing])
    start = world()
    frames(10)
    end = world() + np.float32([0, 0, measure.explicit_fall(10, 1.0 / 30)])
    np.testing.assert_allclose(end, start, atol=1e-4)
