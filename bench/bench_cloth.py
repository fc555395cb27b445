"""Frame cost of a cloth solver (default "Explicit") on three scenes:
a sheet hung by two corners at 51^2, 101^2 and 201^2 vertices with 1, 2, 4
and 8 threads; two 64 x 64 panels sewn together; a sheet dropped on a
sphere of 1280 triangles. 4 cm edges at 0.5 kg/m^2 (stable at the
default substep). Each case runs in its own process with OMP_NUM_THREADS
set; the module's per-pass lines go to /dev/null. Prints seconds per frame,
the 201^2 / (4 x 101^2) ratio (1 is linear), the speed-up from 1 to 8
threads at 101^2, the per-phase split and empty-launch cost from the C++
program bench_cloth_phases (built with the C++ tests), and the load average
(the host is shared). No installed
package runs this cloth model on a CPU, so there is no peer to compare with.

    python3 bench/bench_cloth.py [--solver NAME] [--frames N] [--quick]
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CASE = r"""
import json, os, sys, time
import numpy as np
sys.path.insert(0, {tests!r})
import Sorvel_DP, scenes
sim = Sorvel_DP.simulator
kind, n, frames, solver = {kind!r}, {n}, {frames}, {solver!r}
spacing = 0.04
common = dict(mass=0.5, granularity=3.0)
sewings = []
if kind == "hung":
    size = (n - 1) * spacing
    fixed = np.zeros(n * n, np.float32)
    fixed[[n * (n - 1), n * n - 1]] = 1.0
    meshes = [scenes.grid_panel(size, size, spacing, fixed=fixed, **common)]
elif kind == "sewn":
    size = (n - 1) * spacing
    a, b, sewing = scenes.stitched_panels(2 * size, size, spacing, **common)
    meshes, sewings = [a, b], [sewing]
else:
    size = (n - 1) * spacing
    meshes = [scenes.grid_panel(size, size, spacing, **common),
              scenes.icosphere(0.3 * size, 3, center=(size / 2, size / 2, -0.3 * size - 0.01))]
sim.set_solver(solver)
devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)
sim.input_data(scenes.scene(*meshes, sewings=sewings))
sim.update(1.0 / 30)  # warm-up frame (first sewing pass, allocations)
t0 = time.perf_counter()
for _ in range(frames):
    sim.update(1.0 / 30)
seconds = (time.perf_counter() - t0) / frames
os.dup2(saved, 1)
p = sim.get_simulation_data(True)
print(json.dumps({{"seconds_per_frame": seconds, "finite": bool(np.isfinite(p).all()),
                  "vertices": int(len(p))}}))
"""


def run_case(kind, n, frames, solver, threads):
    code = CASE.format(tests=str(ROOT / "tests"), kind=kind, n=n, frames=frames, solver=solver)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--solver", default="Explicit")
    parser.add_argument("--frames", type=int, default=60, help="timed frames per case (after one warm-up frame)")
    parser.add_argument("--quick", action="store_true", help="smallest sizes, 2 frames (smoke check)")
    args = parser.parse_args()
    if args.quick:
        sizes, threads, frames = [11, 21], [1, 2], 2
        sewn_n, drop_n = 9, 11
    else:
        sizes, threads, frames = [51, 101, 201], [1, 2, 4, 8], args.frames
        sewn_n, drop_n = 65, 51
    print(f"solver {args.solver}, {frames} frames of 1/30 s per case; load average {os.getloadavg()[0]:.1f}")
    table = {}
    for n in sizes:
        for t in threads:
            r = run_case("hung", n, frames, args.solver, t)
            table[(n, t)] = r["seconds_per_frame"]
            print(f"hung sheet {n}^2 ({r['vertices']} vertices), {t} threads: "
                  f"{r['seconds_per_frame'] * 1e3:.1f} ms/frame, finite {r['finite']}", flush=True)
    for kind, n in (("sewn", sewn_n), ("drop", drop_n)):
        r = run_case(kind, n, frames, args.solver, threads[-1])
        label = "two sewn panels" if kind == "sewn" else "sheet dropped on a sphere"
        print(f"{label} ({r['vertices']} cloth vertices), {threads[-1]} threads: "
              f"{r['seconds_per_frame'] * 1e3:.1f} ms/frame, finite {r['finite']}", flush=True)
    phases = ROOT / "build" / "host" / "bench" / "bench_cloth_phases"
    if phases.exists():
        line = subprocess.run([str(phases), str(sizes[-2]), "20" if args.quick else "200"], check=True,
                              capture_output=True, text=True).stdout.strip().splitlines()[-1]
        print("per-phase split (C++):", line)
    else:
        print("per-phase split: build the C++ tests first (bench_cloth_phases)")
    big, mid = sizes[-1], sizes[-2]
    t_max = threads[-1]
    print(f"ratio {big}^2 / (4 x {mid}^2) at {t_max} threads: {table[(big, t_max)] / (4 * table[(mid, t_max)]):.2f} "
          f"(target 1.3 or less)")
    print(f"speed-up 1 -> {t_max} threads at {mid}^2: {table[(mid, 1)] / table[(mid, t_max)]:.2f} (target 5 or more)")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
