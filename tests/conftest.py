"""Shared fixtures. The module under test is the one built into
build/host/python (see scripts/test.sh), or an installed one."""
import os
import subprocess
import sys
import textwrap

import pytest

import Sorvel_DP


@pytest.fixture(scope="session")
def module():
    return Sorvel_DP


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter that imports the same module; returns
    the completed process (for process-wide state and exit codes)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(Sorvel_DP.__file__)]
        + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def subprocess_python():
    return run_python
