"""pattern_helper latency against shapely on the same data.

find_nearest_edge (one stored pattern, one query per call) against
STRtree.nearest of the pattern's segments, and check_edge_intersection
against LinearRing.is_simple. Prints the time per query of each and the
ratio ours / shapely (below 1 means faster).
"""
import argparse
import time

import numpy as np
import shapely
from shapely.geometry import LinearRing, Point
from shapely.strtree import STRtree

import Sorvel_DP

ph = Sorvel_DP.pattern_helper


def star(n, rng):
    ang = np.sort(rng.random(n)) * 2 * np.pi
    return (np.stack([np.cos(ang), np.sin(ang)], 1) * rng.uniform(0.8, 1.2, (n, 1))).astype(np.float32)


def per_call(fn, args, min_time=0.3):
    fn(args[0])  # warm-up
    calls, t0 = 0, time.perf_counter()
    while True:
        for a in args:
            fn(a)
        calls += len(args)
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time:
            return elapsed / calls


def bench_nearest(n, rng, min_time):
    loops = [n // 4, n // 4, n - 2 * (n // 4)]
    pts = np.concatenate([star(s, rng) + np.float32(3 * k) for k, s in enumerate(loops)])
    mats = np.tile(np.eye(4, dtype=np.float32).ravel(), len(loops))
    ph.update_edges(pts, np.array(loops, np.int32), mats)
    segs, o = [], 0
    for s in loops:
        loop = pts[o:o + s].astype(np.float64)
        segs.append(np.stack([loop, np.roll(loop, -1, 0)], 1))
        o += s
    tree = STRtree(shapely.linestrings(np.concatenate(segs)))
    queries = rng.uniform(-1.5, 7.5, (200, 2))
    q_tuples = [(float(x), float(y)) for x, y in queries]
    q_points = [Point(x, y) for x, y in queries]
    ours = per_call(ph.find_nearest_edge, q_tuples, min_time)
    peer = per_call(tree.nearest, q_points, min_time)
    return ours, peer


def bench_intersection(n, rng, min_time):
    pts = star(n, rng)
    ring = LinearRing(pts.astype(np.float64))
    ours = per_call(ph.check_edge_intersection, [pts], min_time)
    peer = per_call(lambda r: r.is_simple, [ring], min_time)
    return ours, peer


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smallest size only (smoke check)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    min_time = 0.05 if args.quick else 0.5

    print("find_nearest_edge vs STRtree.nearest (per query)")
    for n in [1000] if args.quick else [1000, 10000, 100000]:
        ours, peer = bench_nearest(n, rng, min_time)
        print(f"  edges={n:>7}  ours={ours * 1e6:9.1f} us  shapely={peer * 1e6:9.1f} us  ratio={ours / peer:6.2f}")

    print("check_edge_intersection vs LinearRing.is_simple (per polygon)")
    for n in [100] if args.quick else [100, 1000, 10000, 100000]:
        ours, peer = bench_intersection(n, rng, min_time)
        print(f"  vertices={n:>6}  ours={ours * 1e3:9.3f} ms  shapely={peer * 1e3:9.3f} ms  ratio={ours / peer:6.2f}")


if __name__ == "__main__":
    main()
