"""Shared fixtures. The module under test is the one built into
build/host/python (see scripts/test.sh), or an installed one."""
import os
import subprocess
import sys
import textwrap

import pytest

# A pytest-xdist worker takes its share of the CPUs this process may use, so
# that the workers together do not oversubscribe them. The thread limit is
# read when the module loads, hence before its import.
if "PYTEST_XDIST_WORKER_COUNT" in os.environ and "OMP_NUM_THREADS" not in os.environ:
    os.environ["OMP_NUM_THREADS"] = str(
        max(1, len(os.sched_getaffinity(0)) // int(os.environ["PYTEST_XDIST_WORKER_COUNT"])))

import Sorvel_DP  # noqa: E402
from sorvel_scenes import scenes  # noqa: E402

# The repository root, where the shared sorvel_scenes package lives.
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def module():
    return Sorvel_DP


def run_python(code, env=None, timeout=120, interactive=False):
    """Runs `code` in a fresh interpreter that imports the same module; returns
    the completed process (for process-wide state and exit codes). With
    `interactive` the code goes to the interactive interpreter's input, line
    by line, as a user pastes it (its exit code is 0 whatever it raised)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(Sorvel_DP.__file__), REPOSITORY]
        + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    if env:
        full_env.update(env)
    if interactive:
        command, given = [sys.executable, "-i"], textwrap.dedent(code)
    else:
        command, given = [sys.executable, "-c", textwrap.dedent(code)], None
    return subprocess.run(command, input=given, env=full_env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def subprocess_python():
    return run_python


# ---- shared cloth scenes (builders in scenes.py) ---------------------------------


@pytest.fixture
def grid_panel():
    """A 1 x 0.5 cloth panel with 0.1 cells (11 x 6 vertices)."""
    return scenes.grid_panel(1.0, 0.5, 0.1)


@pytest.fixture
def stitched_panels():
    """The 1 x 0.5 sheet cut into two stitched panels: (panel_a, panel_b, sewing)."""
    return scenes.stitched_panels(1.0, 0.5, 0.1)


@pytest.fixture
def sphere_collider():
    """A sphere of radius 0.3 (320 triangles) below the middle of the 1 x 0.5 panel."""
    return scenes.icosphere(0.3, 2, center=(0.5, 0.25, -0.35))


@pytest.fixture
def plane_collider():
    """A 2 x 2 floor of 0.1 cells at z = -0.5 under the 1 x 0.5 panel, facing up."""
    return scenes.plane_collider(2.0, 2.0, 0.1, height=-0.5, center=(0.5, 0.25))
