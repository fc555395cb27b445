"""geometry.find_map_weight against matplotlib's TrapezoidMapTriFinder plus
numpy barycentrics on the same mesh and queries (inside the mesh). Both
timings include building the search structure. Prints the time per query
and the ratio ours / peer (below 1 means faster).
"""
import argparse
import time

import numpy as np
from matplotlib.tri import Triangulation, TrapezoidMapTriFinder

import Sorvel_DP


def peer(tri, triangles, verts, queries):
    finder = TrapezoidMapTriFinder(tri)
    faces = finder(queries[:, 0], queries[:, 1])
    corners = verts[triangles[faces]]
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    e0, e1, r = b - a, c - a, queries - a
    d00, d01, d11 = (e0 * e0).sum(1), (e0 * e1).sum(1), (e1 * e1).sum(1)
    d20, d21 = (r * e0).sum(1), (r * e1).sum(1)
    inv = 1.0 / (d00 * d11 - d01 * d01)
    v = (d11 * d20 - d01 * d21) * inv
    w = (d00 * d21 - d01 * d20) * inv
    return faces, np.stack([1 - v - w, v, w], 1)


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smallest size only (smoke check)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    sizes = [10_000] if args.quick else [10_000, 100_000, 1_000_000]
    for n in sizes:
        pts = rng.random((n // 2 + 2, 2)).astype(np.float32)
        tri = Triangulation(pts[:, 0].astype(np.float64), pts[:, 1].astype(np.float64))
        triangles = tri.triangles.astype(np.int32)
        verts64 = pts.astype(np.float64)
        k = len(triangles)
        pick = rng.integers(0, k, k)
        bary = rng.dirichlet([1, 1, 1], k)
        queries = (bary[:, :, None] * verts64[triangles[pick]]).sum(1)
        q32 = queries.astype(np.float32)
        repeats = 1 if n >= 1_000_000 else 3
        ours = best_of(lambda: Sorvel_DP.geometry.find_map_weight(pts, triangles, q32), repeats)
        theirs = best_of(lambda: peer(tri, triangles, verts64, queries), repeats)
        print(f"triangles={k:>8} queries={k:>8}  ours={ours / k * 1e9:8.1f} ns/query  "
              f"peer={theirs / k * 1e9:8.1f} ns/query  ratio={ours / theirs:6.2f}")


if __name__ == "__main__":
    main()
