"""One contact detection pass (point and edge hashes, point-point,
triangle-point and edge-edge queries) on a crumpled two-layer sheet over a
tessellated sphere, against scipy's cKDTree.query_pairs(d) on the same cloth
vertices. Runs the C++ program bench_contact (built with the C++ tests) with
one thread and with all threads. Prints the time of each phase, the ratio of
our point-point detection (point hash + query) to cKDTree (build + query),
and the speed-up from one thread to all. The host is shared: the load
average is printed with the figures.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

ROOT = Path(__file__).resolve().parents[1]


def run_program(binary, n, repeats, threads, points=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    args = [str(binary), str(n), str(repeats)] + ([str(points)] if points else [])
    out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("bench_contact "))
    fields = dict(kv.split("=", 1) for kv in line.split()[1:])
    return {k: float(v) for k, v in fields.items()}


def peer(points, d, repeats):
    best, pairs = float("inf"), 0
    for _ in range(repeats):
        t0 = time.perf_counter()
        found = cKDTree(points).query_pairs(d, output_type="ndarray")
        best = min(best, time.perf_counter() - t0)
        pairs = len(found)
    return best * 1e3, pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smallest size, one repeat (smoke check)")
    parser.add_argument("--binary", default=str(ROOT / "build" / "host" / "bench" / "bench_contact"))
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()
    binary = Path(args.binary)
    if not binary.exists():
        sys.exit(f"bench_contact: {binary} not found; build the C++ tests first (scripts/test.sh)")
    sizes = [10_000] if args.quick else [10_000, 100_000, 1_000_000]
    repeats = 1 if args.quick else 3
    thread_counts = [1, args.threads] if args.threads > 1 else [1]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'cloth verts':>11} {'thr':>4} {'pt hash':>9} {'edge hash':>9} {'pp':>9} {'tp':>9} {'ee':>9} "
          f"{'pass':>9} {'pp recs':>8} {'kdtree':>9} {'kd pairs':>8} {'ours/kd':>8}")
    for n in sizes:
        with tempfile.TemporaryDirectory() as tmp:
            points_file = Path(tmp) / "points.f32"
            rows = {}
            for threads in thread_counts:
                rows[threads] = run_program(binary, n, repeats, threads, points_file if threads == 1 else None)
            points = np.fromfile(points_file, dtype=np.float32).reshape(-1, 3).astype(np.float64)
        d = rows[1]["d"]
        kd_ms, kd_pairs = peer(points, d, repeats)
        for threads, r in rows.items():
            ours = r["point_hash_ms"] + r["pp_ms"]
            print(f"{int(r['cloth_vertices']):>11} {threads:>4} {r['point_hash_ms']:>9.2f} {r['edge_hash_ms']:>9.2f} "
                  f"{r['pp_ms']:>9.2f} {r['tp_ms']:>9.2f} {r['ee_ms']:>9.2f} {r['total_ms']:>9.2f} "
                  f"{int(r['pp']):>8} {kd_ms:>9.2f} {kd_pairs:>8} {ours / kd_ms:>8.2f}")
        if len(rows) > 1:
            one, many = rows[1], rows[thread_counts[-1]]
            print(f"{'':>11} speed-up 1 -> {thread_counts[-1]} threads: pass {one['total_ms'] / many['total_ms']:.2f}x, "
                  f"point-point {one['pp_ms'] / many['pp_ms']:.2f}x")
    print("times in ms (best of the repeats); pp/tp/ee are the queries alone; ours/kd = (point hash + pp) / "
          "cKDTree (build + query_pairs); cKDTree counts every pair, ours leaves out one-ring neighbours")


if __name__ == "__main__":
    main()
