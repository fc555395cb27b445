"""Running scenes in the simulator tests: choosing a solver with the
parameters it defaults to, uploading, stepping, reading back and picking
out a frame's printed lines.

    from runs import sim, upload, frames, world, local
"""
import re

import pytest

import Sorvel_DP
from sorvel_scenes import scenes

sim = Sorvel_DP.simulator

# Each solver's parameter defaults, as its frame reads them when unset;
# parameters are process-wide, so a test sets the ones of the solver it runs.
EXPLICIT_DEFAULTS = {
    "sewing_forced_connect_frame": 80, "step_h": 0.0001, "update_pick_substeps": 10, "IPC_k": 1500,
    "sewing_k": 2000, "max_vel": 1000, "update_collision_substeps": 20, "collision_collect_ee": 1,
    "collision_collect_tp": 1, "smooth_times": 5,
}
PCG_DEFAULTS = {"sewing_forced_connect_frame": 20, "collision_collect_ee": 1, "collision_collect_tp": 1,
                "bending_k": 1, "sewing_k": 1000000, "IPC_k": 1500, "smooth_times": 1}
DEFAULTS = {"Explicit": EXPLICIT_DEFAULTS, "PCG": PCG_DEFAULTS, "Chebyshev": {}, "PNCG": {}}
SOLVERS = ["Explicit", "PCG", "Chebyshev", "PNCG"]
# The report line of each implicit solver's frame: iterations and residual.
REPORTS = {"PCG": re.compile(r"^iter = (\d+), delta=(\S+)$"), "PNCG": re.compile(r"^iter = (\d+), dE=(\S+)$")}


def choose(solver):
    """Makes `solver` the current one, with its parameter defaults."""
    sim.set_solver(solver)
    sim.set_parameters(DEFAULTS[solver])


def upload(solver, *meshes, sewings=()):
    """Chooses `solver` (with its defaults) and uploads the meshes."""
    choose(solver)
    sim.input_data(scenes.scene(*meshes, sewings=sewings))


def fresh_upload(solver, scene):
    """Uploads `scene` to a newly created solver of the given type (via the
    explicit one), so that nothing a solver kept from an earlier scene acts."""
    sim.set_solver("Explicit")
    sim.input_data(scene)
    sim.set_solver(solver)
    sim.input_data(scene)


def world():
    return sim.get_simulation_data(world_space=True)


def local():
    return sim.get_simulation_data()


def frames(n, dt=1.0 / 30):
    for _ in range(n):
        sim.update(dt)


def frame_output(capfd, dt=1.0 / 30):
    """Runs one frame; returns the lines it printed."""
    capfd.readouterr()
    sim.update(dt)
    return capfd.readouterr().out.splitlines()


def quiet_frames(capfd, count, dt=1.0 / 30):
    """Runs frames whose printed lines no test reads."""
    frames(count, dt)
    capfd.readouterr()


def stitch_lines(out):
    return [line for line in out.splitlines() if line.startswith("stitches: ")]


def report(solver, lines):
    """(iterations, residual) of the frame's one report line."""
    found = [m for m in map(REPORTS[solver].match, lines) if m]
    assert len(found) == 1, lines
    return int(found[0].group(1)), float(found[0].group(2))


@pytest.fixture(autouse=True)
def explicit_afterwards():
    """Leaves the explicit solver with its defaults behind each test (import
    it into a test module to use it there)."""
    yield
    sim.set_parameters(EXPLICIT_DEFAULTS)
    sim.set_solver("Explicit")


def same_bits_at_any_thread_count(run_python, tmp_path, code_for):
    """Runs code_for(path, one_cpu), which saves the cloth to `path`, at 1, 2
    and 4 threads and at 4 threads on one CPU; asserts every run saved the
    same bits as the first."""
    import numpy as np
    runs_by = [("1", False), ("2", False), ("4", False), ("4", True)]
    results = []
    for threads, one_cpu in runs_by:
        path = str(tmp_path / f"x{threads}{one_cpu}.npy")
        done = run_python(code_for(path, one_cpu), env={"OMP_NUM_THREADS": threads}, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        results.append(np.load(path))
    for (threads, one_cpu), x in zip(runs_by[1:], results[1:]):
        where = " on one CPU" if one_cpu else ""
        np.testing.assert_array_equal(x, results[0], err_msg=f"{threads} threads{where} against 1")
