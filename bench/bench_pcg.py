"""The PCG solver on a sheet hung by two corners (the scene of
bench_cloth.py: 4 cm edges at 0.5 kg/m^2, or --spacing/--mass) at 51^2,
101^2 and 201^2 vertices with 1 and 8 threads, frames of 1/30 s, against
scipy.sparse.linalg.cg with the same block-Jacobi preconditioner on the same
system.

The C++ program bench_pcg (built with the C++ tests) runs the frames, then
assembles the system of the state they left, writes it out and solves it
once more on its own; at 101^2 it also runs the explicit solver's frames on
the same scene. This script builds that system as a BSR matrix and solves it
with scipy from the same warm start until our rule stops it (r . z below
1e-4 of its first value, checked in a callback), then times scipy's CG for
that many iterations. Prints our iterations and
milliseconds per frame, the lone solves' iterations and times side by side,
the frame cost per vertex, and PCG / explicit at 101^2. The host is shared:
the load average is printed with the figures, and times are noisy.

    python3 bench/bench_pcg.py [--quick] [--frames N] [--spacing S] [--mass M]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, cg

ROOT = Path(__file__).resolve().parents[1]
RELATIVE_STOP = 1e-4  # on r . z, as the solver stops


def run_program(binary, m, frames, spacing, mass, explicit, threads, out):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    text = subprocess.run([str(binary), str(m), str(frames), str(spacing), str(mass), "1" if explicit else "0",
                           str(out)], env=env, check=True, capture_output=True, text=True).stdout
    summary = next(l for l in text.splitlines() if l.startswith("bench_pcg "))
    figures = {k: float(v) for k, v in (kv.split("=", 1) for kv in summary.split()[1:])}
    figures["frame_iterations"] = [int(k) for k in re.findall(r"^iter = (\d+),", text, re.M)]
    return figures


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
    precondition = lambda x: np.einsum("nij,nj->ni", inverse, x.reshape(-1, 3)).ravel()
    M = LinearOperator(A.shape, matvec=precondition)
    return A, M, precondition, b, v0


def scipy_iterations_to_our_stop(A, M, precondition, b, v0):
    """Iterations scipy's CG needs until r . z falls below 1e-4 of its first value."""
    r0 = b - A @ v0
    stop = RELATIVE_STOP * (r0 @ precondition(r0))
    count = [0]

    class Reached(Exception):
        pass

    def callback(x):
        count[0] += 1
        r = b - A @ x
        if r @ precondition(r) < stop:
            raise Reached

    try:
        cg(A, b, x0=v0.copy(), rtol=0.0, atol=0.0, M=M, maxiter=100000, callback=callback)
    except Reached:
        pass
    return count[0]


def scipy_timed(A, M, b, v0, iterations, repeats=3):
    """Best time of scipy's CG running exactly `iterations` iterations."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        cg(A, b, x0=v0.copy(), rtol=0.0, atol=0.0, M=M, maxiter=max(iterations, 1))
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="31^2 only, 1 frame, all threads (smoke check)")
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--spacing", type=float, default=0.04)
    parser.add_argument("--mass", type=float, default=0.5)
    parser.add_argument("--binary", default=str(ROOT / "build" / "host" / "bench" / "bench_pcg"))
    args = parser.parse_args()
    binary = Path(args.binary)
    if not binary.exists():
        sys.exit(f"bench_pcg: {binary} not found; build the C++ tests first (scripts/test.sh)")
    sizes = [31] if args.quick else [51, 101, 201]
    thread_counts = [os.cpu_count()] if args.quick else [1, 8]
    frames = 1 if args.quick else args.frames
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; sheet of {args.spacing} m edges at "
          f"{args.mass} kg/m^2 hung by two corners, {frames} frames of 1/30 s from flat")
    print(f"{'vertices':>9} {'threads':>7} {'iters/frame':>11} {'ms/frame':>9} {'us/frame/vertex':>15} "
          f"{'solve iters':>11} {'scipy iters':>11} {'iter ratio':>10} {'solve ms':>9} {'scipy ms':>9} "
          f"{'explicit ms/frame':>17}")
    explicit_ratio = {}
    for m in sizes:
        for threads in thread_counts:
            with tempfile.TemporaryDirectory() as tmp:
                ours = run_program(binary, m, frames, args.spacing, args.mass, m == 101, threads, tmp)
                A, M, precondition, b, v0 = load_system(Path(tmp))
            ours_stop = scipy_iterations_to_our_stop(A, M, precondition, b, v0)
            scipy_ms = scipy_timed(A, M, b, v0, ours_stop, repeats=1 if args.quick else 3)
            n = int(ours["vertices"])
            per_frame = np.mean(ours["frame_iterations"])
            explicit = ours["explicit_frame_ms"]
            if explicit > 0:
                explicit_ratio[threads] = ours["pcg_frame_ms"] / explicit
            print(f"{n:>9} {threads:>7} {per_frame:>11.0f} {ours['pcg_frame_ms']:>9.1f} "
                  f"{1e3 * ours['pcg_frame_ms'] / n:>15.2f} {int(ours['iterations']):>11} {ours_stop:>11} "
                  f"{ours['iterations'] / max(ours_stop, 1):>10.2f} {ours['solve_ms']:>9.1f} {scipy_ms:>9.1f} "
                  f"{explicit if explicit > 0 else float('nan'):>17.1f}", flush=True)
    for threads, ratio in explicit_ratio.items():
        print(f"101^2 with {threads} threads: PCG frame / explicit frame = {ratio:.3f}")
    print("solve: the system of the last frame's state solved alone; scipy (float64) from the same warm start to "
          "our stop rule, its time for those iterations")


if __name__ == "__main__":
    main()
