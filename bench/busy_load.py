"""Background load for the benchmarks' --busy runs."""
import contextlib
import os
import subprocess
import sys
import time


@contextlib.contextmanager
def background_load(seconds):
    """One busy process per core, each ending by itself after `seconds`."""
    code = f"import time\nend = time.time() + {seconds}\nwhile time.time() < end:\n    pass\n"
    procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(os.cpu_count() or 1)]
    try:
        time.sleep(0.2)  # let the load take the cores
        yield
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
