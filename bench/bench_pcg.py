"""The PCG solver's linear solve against scipy.sparse.linalg.cg on the same
system. The C++ program bench_pcg (built with the C++ tests) assembles the
first frame of a hanging sheet of m x m vertices, writes its blocks and
right-hand side and times our block-Jacobi preconditioned CG with all
threads; this script builds the same matrix as a BSR matrix, the same
block-Jacobi preconditioner as a LinearOperator and solves from the same warm
start with rtol 0 and atol = the residual norm our solve ended with. Prints
iterations and times of both and their ratios. The host is shared: the load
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
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, cg

ROOT = Path(__file__).resolve().parents[1]


def run_program(binary, m, repeats, threads, out):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    text = subprocess.run([str(binary), str(m), str(repeats), str(out)], env=env, check=True,
                          capture_output=True, text=True).stdout
    line = next(l for l in text.splitlines() if l.startswith("bench_pcg "))
    return {k: float(v) for k, v in (kv.split("=", 1) for kv in line.split()[1:])}


def load_system(folder):
    f32 = lambda name, cols: np.fromfile(folder / name, dtype=np.float32).reshape(-1, cols).astype(np.float64)
    i32 = lambda name: np.fromfile(folder / name, dtype=np.int32).reshape(-1, 2)
    diagonal = f32("diagonal.f32", 9).reshape(-1, 3, 3)
    edge_blocks = f32("edge_blocks.f32", 9).reshape(-1, 3, 3)
    hinge_blocks = f32("hinge_blocks.f32", 9).reshape(-1, 3, 3)
    edges, opposite = i32("edges.i32"), i32("opposite.i32")
    b, v0 = f32("b.f32", 3).ravel(), f32("v0.f32", 3).ravel()
    n = len(diagonal)
    hinge = (opposite >= 0).all(axis=1)
    rows = np.concatenate([np.arange(n), edges[:, 0], edges[:, 1], opposite[hinge, 0], opposite[hinge, 1]])
    cols = np.concatenate([np.arange(n), edges[:, 1], edges[:, 0], opposite[hinge, 1], opposite[hinge, 0]])
    blocks = np.concatenate([diagonal, edge_blocks, edge_blocks.transpose(0, 2, 1), hinge_blocks[hinge],
                             hinge_blocks[hinge].transpose(0, 2, 1)])
    # Scalar COO entries of the blocks, summed where blocks meet, then 3 x 3 BSR.
    r = (3 * rows[:, None, None] + np.arange(3)[None, :, None]).repeat(3, axis=2)
    c = (3 * cols[:, None, None] + np.arange(3)[None, None, :]).repeat(3, axis=1)
    A = sp.coo_matrix((blocks.ravel(), (r.ravel(), c.ravel())), shape=(3 * n, 3 * n)).tobsr(blocksize=(3, 3))
    A.sum_duplicates()
    det = np.linalg.det(diagonal)
    inverse = np.zeros_like(diagonal)
    ok = np.abs(det) >= 1e-6
    inverse[ok] = np.linalg.inv(diagonal[ok])
    M = LinearOperator(A.shape, matvec=lambda x: np.einsum("nij,nj->ni", inverse, x.reshape(-1, 3)).ravel())
    return A, M, b, v0


def peer(A, M, b, v0, atol, repeats):
    best, iterations = float("inf"), 0
    for _ in range(repeats):
        count = [0]
        t0 = time.perf_counter()
        _, info = cg(A, b, x0=v0.copy(), rtol=0.0, atol=atol, M=M, maxiter=100000,
                     callback=lambda _: count.__setitem__(0, count[0] + 1))
        best = min(best, time.perf_counter() - t0)
        iterations = count[0]
    return best * 1e3, iterations, info


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smallest size, one repeat (smoke check)")
    parser.add_argument("--binary", default=str(ROOT / "build" / "host" / "bench" / "bench_pcg"))
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()
    binary = Path(args.binary)
    if not binary.exists():
        sys.exit(f"bench_pcg: {binary} not found; build the C++ tests first (scripts/test.sh)")
    sizes = [31] if args.quick else [101, 201]
    repeats = 2 if args.quick else 3  # the first solve also warms the thread pool
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; ours with {args.threads} threads")
    print(f"{'vertices':>9} {'our iters':>9} {'scipy iters':>11} {'iter ratio':>10} {'our ms':>9} {'scipy ms':>9} "
          f"{'ours/scipy':>10} {'residual':>10}")
    for m in sizes:
        with tempfile.TemporaryDirectory() as tmp:
            ours = run_program(binary, m, repeats, args.threads, tmp)
            A, M, b, v0 = load_system(Path(tmp))
        atol = ours["residual"]
        ms, iterations, info = peer(A, M, b, v0, atol, repeats)
        flag = "" if info == 0 else f" (scipy info {info})"
        print(f"{int(ours['vertices']):>9} {int(ours['iterations']):>9} {iterations:>11} "
              f"{ours['iterations'] / max(iterations, 1):>10.2f} {ours['solve_ms']:>9.2f} {ms:>9.2f} "
              f"{ours['solve_ms'] / ms:>10.2f} {atol:>10.3g}{flag}")
    print("times in ms (best of the repeats); both solve the same A v = b from the same warm start; scipy stops at "
          "our final |b - A v|; ours stops when r . z < 1e-6")


if __name__ == "__main__":
    main()
