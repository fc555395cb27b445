"""Frame cost of each solver on the README's example panel (809 vertices,
2 cm, 0.2 kg/m^2, held by two corners, falling from flat): the panel is
built by the README's own example block (read from README.md, up to its
set_solver line), then each solver runs it in its own process with
OMP_NUM_THREADS set (default 4) for the frames given (default 30, one
second). Prints milliseconds per frame (the whole second, and its slowest
frame), the module's per-frame iterations for PCG and PNCG ("iter = "
lines) and the explicit solver's substeps, with the load average (the host
is shared, so times are noisy). The README's and docs/solvers.md's frame
costs come from this.

    python3 bench/bench_example_panel.py [--quick] [--frames N] [--threads N] [--solvers PNCG,PCG,...]
"""
import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOLVERS = ["PCG", "PNCG", "Chebyshev", "Explicit"]

RUN = """
import json, re, sys, time
sys.path.insert(0, {bench!r})
from module_output import captured_stdout
import numpy as np
import Sorvel_DP as sd
exec({setup!r})
sd.simulator.set_solver({solver!r})
sd.simulator.input_data({{"mesh_list": [panel], "sewings": []}})


def frames_run():
    times = []
    for frame in range({frames}):
        t0 = time.perf_counter()
        sd.simulator.update(1 / 30)
        times.append(time.perf_counter() - t0)
    return times


times, text = captured_stdout(frames_run)
iterations = [int(k) for k in re.findall(r"^iter = (\\d+),", text, re.M)]
substeps = [int(k) for k in re.findall(r"^substeps: (\\d+)", text, re.M)]
lowest = float(sd.simulator.get_simulation_data(world_space=True)[:, 2].min())
print("result " + json.dumps({{"ms": 1000 * sum(times) / len(times), "slowest": 1000 * max(times),
                               "iterations": iterations, "substeps": substeps, "lowest": lowest}}))
"""


def example_setup():
    """The README example block up to (not including) its set_solver line."""
    text = (ROOT / "README.md").read_text()
    block = re.search(r"```python\n(.*?)```", text[text.index("## Example"):], re.S).group(1)
    return block[: block.index("sd.simulator.set_solver(")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--solvers", default=",".join(SOLVERS))
    parser.add_argument("--quick", action="store_true", help="2 frames per solver (smoke check)")
    args = parser.parse_args()
    frames = 2 if args.quick else args.frames
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "build/host/python"), env.get("PYTHONPATH", "")])
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, OMP_NUM_THREADS={args.threads}, "
          f"{frames} frames of 1/30 s")
    print(f"{'solver':>9} {'ms/frame':>9} {'slowest':>8} {'per frame':>22} {'lowest z':>9}")
    for solver in args.solvers.split(","):
        code = RUN.format(bench=str(ROOT / "bench"), setup=example_setup(), solver=solver, frames=frames)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        r = json.loads(next(l for l in out.stdout.splitlines() if l.startswith("result "))[len("result "):])
        counts = r["iterations"] or r["substeps"]
        what = "iter" if r["iterations"] else "substeps"
        per = f"{what} {sum(counts) / len(counts):.0f} (max {max(counts)})" if counts else "-"
        print(f"{solver:>9} {r['ms']:9.1f} {r['slowest']:8.1f} {per:>22} {r['lowest']:9.3f}", flush=True)


if __name__ == "__main__":
    main()
