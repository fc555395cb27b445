"""The module writes its per-pass lines ("iter = ...", "substeps: ...") to
the process's standard output (fd 1, not Python's sys.stdout): the benches
read their counts from them and keep them off the terminal."""
import os
import sys
import tempfile


def captured_stdout(fn):
    """Runs fn with fd 1 sent to a temporary file; returns (fn's result, what
    was written)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            result = fn()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read()


def run_result(code, threads, build, extra_env=None):
    """Runs `code` in its own interpreter at `threads` threads against the
    module built in `build`; returns the JSON object of its "result " line."""
    import json
    import subprocess
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), **(extra_env or {}))
    env["PYTHONPATH"] = os.pathsep.join([build, env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    line = next(l for l in out.stdout.splitlines() if l.startswith("result "))
    return json.loads(line[len("result "):])
