"""Upload cost of a closed body: `simulator.input_data` of a small cloth
patch (2 cm, 0.2 kg/m^2) over an icosphere of 20,480 and 81,920 faces
(5,120 with --quick), with shared vertices and with split vertices (every
face its own three corners, as STL files come), for each solver. The
collider set-up of the contact solvers (closed flag by position, winding,
thickness cast) grows with the body; Chebyshev has no contacts and should
pay nothing for it. Each case runs in its own process with OMP_NUM_THREADS
set; the upload is timed twice (the second time into the same solver) and
the better of the two is printed, with the ratio of the two body sizes
(n log n growth is about 4.6x for 4x the faces). The peer is a plain numpy
analysis of the same body (vertices welded by rounded position with
np.unique, every side's face count, the enclosed volume by the divergence
theorem: closed or not, no winding and no thickness), timed in this
process. The host is shared, so the load average is printed with the
figures.

    python3 bench/bench_collider_upload.py [--quick] [--threads N] [--solvers Explicit,PCG,...]
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SOLVERS = ["Explicit", "PCG", "PNCG", "Chebyshev"]

CASE = r"""
import json, os, sys, time
import numpy as np
sys.path.insert(0, {root!r})
import Sorvel_DP
from sorvel_scenes import scenes
sim = Sorvel_DP.simulator
subdivisions, split, solver = {subdivisions}, {split}, {solver!r}
sphere = scenes.icosphere(0.15, subdivisions)
if split:
    t = sphere["triangles"]
    v = sphere["vertices"][t.reshape(-1)]
    sphere = scenes.collider_mesh(v, np.arange(len(v), dtype=np.int32).reshape(-1, 3))
top = float(sphere["vertices"][:, 2].max())
rest = scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08))["vertices"]
patch = scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08), vertices_sim=rest + np.float32([0, 0, top + 0.01]))
scene = scenes.scene(patch, sphere)
sim.set_solver(solver)
log = open(os.devnull, "w")
saved = os.dup(1)
os.dup2(log.fileno(), 1)
times = []
for _ in range(2):
    t0 = time.perf_counter()
    sim.input_data(scene)
    times.append(time.perf_counter() - t0)
sys.stdout.flush()
os.dup2(saved, 1)
print(json.dumps({{"seconds": min(times), "faces": int(len(sphere["triangles"]))}}))
"""


def run_case(subdivisions, split, solver, threads):
    code = CASE.format(root=str(ROOT), subdivisions=subdivisions, split=split, solver=solver)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def body(subdivisions, split):
    sys.path.insert(0, str(ROOT))
    from sorvel_scenes import scenes
    sphere = scenes.icosphere(0.15, subdivisions)
    if split:
        t = sphere["triangles"]
        return sphere["vertices"][t.reshape(-1)], np.arange(t.size, dtype=np.int32).reshape(-1, 3)
    return sphere["vertices"], sphere["triangles"]


def numpy_closed(vertices, triangles):
    """The peer: whether the body is closed, judged on positions in numpy."""
    v = np.asarray(vertices, np.float64)
    scale = 1e5 / max(np.ptp(v, axis=0).max(), 1e-30)
    _, weld = np.unique(np.round(v * scale).astype(np.int64), axis=0, return_inverse=True)
    t = weld.reshape(-1)[np.asarray(triangles).reshape(-1)].reshape(-1, 3)
    sides = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, counts = np.unique(sides, axis=0, return_counts=True)
    a, b, c = (v[np.asarray(triangles)[:, k]] for k in range(3))
    volume = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0
    return bool((counts == 2).all() and abs(volume) > 1e-6 * np.ptp(v, axis=0).max() ** 3)


def peer_seconds(subdivisions, split):
    vertices, triangles = body(subdivisions, split)
    times = []
    for _ in range(2):
        t0 = time.perf_counter()
        assert numpy_closed(vertices, triangles)
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="the smallest body only (smoke check)")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--solvers", default=",".join(SOLVERS))
    args = parser.parse_args()
    solvers = args.solvers.split(",")
    levels = [4] if args.quick else [5, 6]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, OMP_NUM_THREADS={args.threads}")
    print(f"{'solver':>10} {'vertices':>8} " + " ".join(f"{20 * 4 ** s:>9}" for s in levels)
          + ("  ratio" if len(levels) > 1 else ""))
    for solver in solvers:
        for split in (False, True):
            seconds = [run_case(s, split, solver, args.threads)["seconds"] for s in levels]
            ratio = f"  {seconds[-1] / seconds[0]:5.1f}x" if len(seconds) > 1 else ""
            print(f"{solver:>10} {'split' if split else 'shared':>8} " + " ".join(f"{t:>8.3f}s" for t in seconds)
                  + ratio)
    for split in (False, True):
        seconds = [peer_seconds(s, split) for s in levels]
        ratio = f"  {seconds[-1] / seconds[0]:5.1f}x" if len(seconds) > 1 else ""
        print(f"{'numpy peer':>10} {'split' if split else 'shared':>8} " + " ".join(f"{t:>8.3f}s" for t in seconds)
              + ratio)
    print("seconds per input_data (better of two uploads); columns are the body's face counts; the numpy peer "
          "only tells closed or not")


if __name__ == "__main__":
    main()
