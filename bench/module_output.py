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
