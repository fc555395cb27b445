"""Scene state across re-uploads, welds and undone frames, as a user meets it:
another scene uploaded into a used solver runs exactly as in a fresh one, a
sewn sheet weighs (and so steps) like the one-piece sheet, a seam that closes
flings nothing, and a frame that ends non-finite is undone whole (the next
frames run as if it had never been tried) and said every time."""
import re

import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import EXPLICIT_DEFAULTS as DEFAULTS, SOLVERS

sim = Sorvel_DP.simulator
FRAME = 1.0 / 30
UNDONE = "[Sorvel] A frame left non-finite cloth positions"


@pytest.fixture(autouse=True)
def defaults():
    sim.set_parameters(DEFAULTS)
    yield
    sim.set_parameters(DEFAULTS)
    sim.set_solver("Explicit")


def frames(n):
    for _ in range(n):
        sim.update(FRAME)


def sewn_sheet(width, height, spacing, *, gap=0.0, **cloth):
    """Two flat panels in the z = 0 plane sewn along the middle of a width x
    height sheet (`gap` apart in x), each hung by its outer top corner."""
    a, b, sewing = scenes.stitched_panels(width, height, spacing, **cloth)
    b["world_matrix"] = b["world_matrix"].copy()
    b["world_matrix"][0, 3] += gap
    a["fixed_vertices"][np.argmin(np.abs(a["vertices"][:, 0]) + np.abs(a["vertices"][:, 1] - height))] = 1.0
    m = b["world_matrix"]
    world_b = b["vertices"] @ m[:3, :3].T + m[:3, 3]
    b["fixed_vertices"][np.argmin(np.abs(world_b[:, 0] - width - gap) + np.abs(world_b[:, 1] - height))] = 1.0
    return a, b, sewing


def lowest_point():
    return float(sim.get_simulation_data(world_space=True)[:, 2].min())


REUPLOAD_RUN = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import Sorvel_DP
from sorvel_scenes import scenes
import runs
from test_scene_state import sewn_sheet
sim = Sorvel_DP.simulator
solver, frames = {solver!r}, {frames}

def first_scene():
    a, b, sewing = sewn_sheet(0.32, 0.24, 0.04, mass=0.5, granularity=2.0)
    return scenes.scene(a, b, sewings=[sewing])

def second_scene():
    # Another cloth (size, spacing, mass, held vertices) over a collider.
    sheet = scenes.grid_panel(0.3, 0.2, 0.05, mass=0.3, granularity=3.0, origin=(-0.15, -0.1))
    sheet["fixed_vertices"][[0, 6]] = 1.0
    sphere = scenes.icosphere(0.08, 2, center=(0.0, 0.0, -0.1))
    return scenes.scene(sheet, sphere)

def run(scene, n):
    sim.input_data(scene)
    for _ in range(n):
        sim.update(1.0 / 30)
    return sim.get_simulation_data(world_space=True)

runs.choose(solver)
run(first_scene(), frames)  # welds rewrite the first scene's connectivity
again = run(second_scene(), 2 * frames)
runs.choose("Explicit" if solver != "Explicit" else "PCG")
sim.input_data(scenes.scene(scenes.grid_panel(0.08, 0.08, 0.04)))
runs.choose(solver)
fresh = run(second_scene(), 2 * frames)
np.save({out!r}, np.stack([again, fresh]))
"""


@pytest.mark.parametrize("solver, frames", [
    ("Explicit", 3), ("PCG", 10), ("Chebyshev", 10), ("PNCG", 10),
])
def test_another_scene_uploaded_into_a_used_solver_runs_exactly_as_in_a_fresh_one(solver, frames, subprocess_python,
                                                                                  tmp_path):
    # A solver that ran a sewn scene (welds rewrote its connectivity) gets a
    # different scene: everything it derived from the first (block index,
    # preconditioner hierarchy, contact state, carried velocities) must be
    # rebuilt, so that on one thread the second scene runs bit for bit as
    # in a new solver.
    import os
    out = str(tmp_path / "positions.npy")
    code = REUPLOAD_RUN.format(tests=os.path.dirname(__file__), solver=solver, frames=frames, out=out)
    done = subprocess_python(code, env={"OMP_NUM_THREADS": "1"}, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    again, fresh = np.load(out)
    assert np.isfinite(fresh).all()
    assert fresh[:, 2].min() < -0.02  # the second scene's sheet hangs
    np.testing.assert_array_equal(again, fresh)


def substeps_per_frame(out):
    return [int(m) for m in re.findall(r"^substeps: (\d+) of ", out, re.M)]


def test_sewn_sheet_steps_like_the_one_piece_sheet(capfd):
    # The explicit stable substep is set by each vertex's mass against the
    # stiffness around it; a weld that kept only the representative's own
    # mass would leave the seam half as heavy as the cloth under twice the
    # springs, and the sewn sheet would need more substeps.
    sim.set_solver("Explicit")
    counts = {}
    one = scenes.grid_panel(0.48, 0.32, 0.04, mass=0.5, granularity=2.0)
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, 0.04, mass=0.5, granularity=2.0)
    for name, scene in (("one piece", scenes.scene(one)), ("sewn", scenes.scene(a, b, sewings=[sewing]))):
        sim.input_data(scene)
        capfd.readouterr()
        frames(2)  # the first frame welds every (coincident) stitch
        out = capfd.readouterr().out
        counts[name] = substeps_per_frame(out)[-1]
        if name == "sewn":
            assert "stitches: 9/9" in out
    assert abs(counts["sewn"] - counts["one piece"]) <= 0.1 * counts["one piece"], counts


@pytest.mark.parametrize("solver", SOLVERS)
def test_sewn_pair_falls_like_the_one_piece_sheet(solver):
    # Two panels welded along their seam at rest fall as one sheet. (At rest
    # a weld's mass cannot show: gravity does not depend on it. The weld's
    # mass and momentum are judged where the panels move, in test_sewing.py.)
    one = scenes.grid_panel(0.24, 0.16, 0.04, mass=0.5, granularity=2.0)
    a, b, sewing = scenes.stitched_panels(0.24, 0.16, 0.04, mass=0.5, granularity=2.0)
    sim.set_solver(solver)
    heights = {}
    for name, scene in (("one piece", scenes.scene(one)), ("sewn", scenes.scene(a, b, sewings=[sewing]))):
        sim.input_data(scene)
        frames(6)
        heights[name] = sim.get_simulation_data(world_space=True)[:, 2]
    fall = -heights["one piece"].mean()
    expected = measure.explicit_fall(6, FRAME) if solver == "Explicit" else measure.backward_euler_fall(6, FRAME)
    assert fall == pytest.approx(expected, rel=0.05)
    assert abs(heights["sewn"].mean() - heights["one piece"].mean()) <= 0.01 * fall
    assert np.ptp(heights["sewn"]) <= 0.01 * fall + 1e-4  # the seam neither lags nor leads


def test_seam_closing_in_chebyshev_flings_nothing():
    # Two flat panels 4 cm apart hung by their outer top corners and sewn
    # along the middle: the stitches pull the seam shut (welded at the
    # latest in the forced pass after frame 20); no vertex comes near the
    # solver's 20 m/s speed cap, before, during or after the seam closes.
    a, b, sewing = sewn_sheet(0.48, 0.32, 0.04, gap=0.04, mass=0.5, granularity=2.0)
    sim.set_solver("Chebyshev")
    sim.input_data(scenes.scene(a, b, sewings=[sewing]))
    before = sim.get_simulation_data(world_space=True)
    fastest = []
    for _ in range(26):
        sim.update(FRAME)
        after = sim.get_simulation_data(world_space=True)
        fastest.append(measure.settle_speed(before, after, FRAME))
        before = after
    n = len(a["vertices"])
    seam = sewing["stitches"]
    np.testing.assert_allclose(after[seam[:, 0]], after[n + seam[:, 1]], atol=1e-6)  # the seam is closed
    assert max(fastest) < 5.0, f"{max(fastest):.1f} m/s at frame {int(np.argmax(fastest))}"


def test_undone_frames_leave_no_trace_and_are_said_every_time(capfd):
    # Two single-cell 1 m panels 2 m apart, so heavy (7.5e37 kg/m^2) that
    # each stitched corner weighs just below float's largest value and the
    # two welded into one vertex do not: from the frame the weld is forced,
    # every frame ends non-finite and is undone, the weld with it, so the
    # cause persists until the forced frame is raised. Each undone frame
    # says so, and the frames after them run exactly as in a scene that
    # never tried them.
    def heavy_seam():
        a = scenes.grid_panel(1.0, 1.0, 1.0, mass=7.5e37)
        b = scenes.grid_panel(1.0, 1.0, 1.0, mass=7.5e37)
        b["vertices_sim"] = b["vertices"] + np.float32([3.0, 0.0, 0.0])
        sim.set_solver("Explicit")
        sim.input_data(scenes.scene(a, b, sewings=[{"stitches": np.array([[3, 0]], np.int32),
                                                    "patterns": [0, 1]}]))
        frames(2)

    def weld_held_off():
        sim.set_parameter("sewing_forced_connect_frame", 1000)
        frames(3)
        return sim.get_simulation_data(world_space=True)

    heavy_seam()
    expected = weld_held_off()

    heavy_seam()
    sim.set_parameter("sewing_forced_connect_frame", 1)
    capfd.readouterr()
    for k in range(3):
        sim.update(FRAME)
        assert capfd.readouterr().err.count(UNDONE) == 1, f"undone frame {k}"
    held = sim.get_simulation_data(world_space=True)
    after = weld_held_off()
    assert UNDONE not in capfd.readouterr().err
    assert np.isfinite(after).all() and np.abs(after - held).max() > 0.001  # it falls on
    np.testing.assert_allclose(after, expected, atol=1e-6)
