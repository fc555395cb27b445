"""Frame cost of a cloth solver (default "Explicit") on these scenes: a
sheet hung by two corners at 51^2 and 101^2 vertices (and 201^2 for the
implicit solvers; 4 cm edges at 0.5 kg/m^2), and a garment of two 2 cm
panels at 0.2 kg/m^2 sewn around a sphere of 1280 triangles; each with 1 and
8 threads. Each case runs in its own process with OMP_NUM_THREADS set, after
one warm-up frame. Prints milliseconds per frame and, from the module's
per-frame lines, the substeps per frame that the explicit solver chose
("substeps:" lines), PNCG's iterations per frame ("iter = " lines),
Chebyshev's early breaks ("early break:" lines) and the contact passes per
frame; the load average is printed too (the host is shared, so timings are
noisy). No installed package runs this cloth model on a CPU, so there is no
peer to compare with.

    python3 bench/bench_cloth.py [--solver {Explicit,PCG,PNCG,Chebyshev}] [--frames N] [--quick]
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOLVERS = ["Explicit", "PCG", "PNCG", "Chebyshev"]

CASE = r"""
import json, os, sys, tempfile, time
import numpy as np
sys.path.insert(0, {tests!r})
import Sorvel_DP, scenes
sim = Sorvel_DP.simulator
kind, n, frames, solver = {kind!r}, {n}, {frames}, {solver!r}
sewings = []
if kind == "hung":
    spacing = 0.04
    size = (n - 1) * spacing
    fixed = np.zeros(n * n, np.float32)
    fixed[[n * (n - 1), n * n - 1]] = 1.0
    meshes = [scenes.grid_panel(size, size, spacing, fixed=fixed, mass=0.5, granularity=3.0)]
else:
    front, back, sewings, sphere = scenes.sewn_garment(n * 0.001, mass=0.2, granularity=3.0)
    meshes = [front, back, sphere]
sim.set_solver(solver)
log = tempfile.TemporaryFile(mode="w+")
saved = os.dup(1)
os.dup2(log.fileno(), 1)
sim.input_data(scenes.scene(*meshes, sewings=sewings))
sim.update(1.0 / 30)  # warm-up frame (first sewing pass, allocations)
sys.stdout.flush()
log.seek(0, 2)
start = log.tell()
t0 = time.perf_counter()
for _ in range(frames):
    sim.update(1.0 / 30)
seconds = (time.perf_counter() - t0) / frames
os.dup2(saved, 1)
log.seek(start)
lines = log.read().splitlines()
substeps = [int(l.split()[1]) for l in lines if l.startswith("substeps: ")]
iterations = [int(l.split(",")[0].split("=")[1]) for l in lines if l.startswith("iter = ")]
breaks = [int(l.split(":")[1]) for l in lines if l.startswith("early break: ")]
passes = max(sum(1 for l in lines if l.startswith(k)) for k in ("pp_result_size_h = ", "tp_result_size_h = "))
p = sim.get_simulation_data(True)
print(json.dumps({{"seconds_per_frame": seconds, "finite": bool(np.isfinite(p).all()), "vertices": int(len(p)),
                  "substeps": sum(substeps) / frames if substeps else None,
                  "iterations": sum(iterations) / frames if iterations else None,
                  "breaks": [len(breaks), sum(breaks) / len(breaks) if breaks else None],
                  "passes": passes / frames}}))
"""


def run_case(kind, n, frames, solver, threads):
    code = CASE.format(tests=str(ROOT / "tests"), kind=kind, n=n, frames=frames, solver=solver)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--solver", default="Explicit", choices=SOLVERS)
    parser.add_argument("--frames", type=int, default=10, help="timed frames per case (after one warm-up frame)")
    parser.add_argument("--quick", action="store_true", help="smallest sizes, 2 frames, 1 thread (smoke check)")
    args = parser.parse_args()
    if args.quick:
        cases, threads, frames = [("hung", 11), ("garment", 80)], [1], 2
    else:
        cases, threads, frames = [("hung", 51), ("hung", 101), ("garment", 20)], [1, 8], args.frames
        if args.solver != "Explicit":
            cases.insert(2, ("hung", 201))
    print(f"solver {args.solver}, {frames} frames of 1/30 s per case; load average {os.getloadavg()[0]:.1f}")
    for kind, n in cases:
        for t in threads:
            r = run_case(kind, n, frames, args.solver, t)
            label = f"hung sheet {n}^2" if kind == "hung" else f"garment at {n} mm"
            counts = f"{r['substeps']:.0f} substeps/frame, " if r["substeps"] is not None else ""
            if r["iterations"] is not None:
                counts += f"{r['iterations']:.1f} iterations/frame, "
            if args.solver == "Chebyshev":
                done, at = r["breaks"]
                counts += f"early break in {done} of {frames} frames" + (f" (at {at:.0f}), " if done else ", ")
            print(f"{label} ({r['vertices']} cloth vertices), {t} threads: {r['seconds_per_frame'] * 1e3:.1f} ms/frame, "
                  f"{counts}{r['passes']:.0f} contact passes/frame, finite {r['finite']}", flush=True)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
