"""Benchmark of geometry.delaunay_2d (host backend) against scipy.spatial.Delaunay
and the `triangle` package on the same inputs: uniform, Gaussian and lattice
points at 1e4, 1e5 and 1e6, and constrained inputs (a closed outline of about
sqrt(n) segments around n jittered grid points plus 0.1 n short non-crossing
segments) at 1e5 and 1e6 against the unconstrained run on the same points and
the `triangle` package's constrained mode. Reports points per second, ratios to the peers,
the phase split of the TIME line, peak memory per point, and the speedup from
one thread to all threads. Every measurement runs in its own process so the
peak memory belongs to it alone.

Pattern-sized calls (uniform 1e2, 1e3, 1e4; best of many calls in one
process after a warm-up call): ours at one thread and at all threads, idle
and (with --busy) under the background load, next to `triangle` and scipy in
the same condition. Targets: at 1e3 all threads under load within 3x of
`triangle`; at every size all threads under load at most 1.5x one thread.

Degenerate families, each against scipy and `triangle` in the same run: n
collinear points plus an apex, two parallel rows of n/2 points, points on five
random lines, points on six axis and diagonal lines, points near one line in
float32, two concentric float32 circles, integer lattices of 1e2 to 1e6
points, and exactly cocircular points (integer points of one circle). Targets:
every family at or above scipy's throughput; uniform 1e6 at least 2x faster
than `triangle`. With --busy every case runs again under a background load
that the script starts (one busy process per core, bounded in time, stopped
when the measurement ends); target: all threads at most 1.5x one thread.

    python bench/bench_delaunay.py            # all sizes
    python bench/bench_delaunay.py --quick    # smallest size only (smoke)
    python bench/bench_delaunay.py --busy     # also under a background load
    python bench/bench_delaunay.py --table degenerate   # one table (small, sizes,
                                                        # constrained, degenerate)
"""
import contextlib
import argparse
import json
import os
import subprocess
import sys
import time

from busy_load import background_load

PHASES = ("init", "split", "flip", "relocate", "sort", "constraint", "output")


def make_points(dist, n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    if dist == "uniform":
        p = rng.random((n, 2))
    elif dist == "gaussian":
        p = rng.normal(size=(n, 2))
    elif dist == "lattice":
        k = int(round(n ** 0.5))
        p = np.stack(np.meshgrid(np.arange(k), np.arange(k)), -1).reshape(-1, 2).astype(np.float64)
    else:
        raise ValueError(dist)
    return p.astype(np.float32)


def circle_points(r2):
    """Every integer point of the circle x^2 + y^2 = r2."""
    import numpy as np

    r = int(np.sqrt(r2))
    x = np.arange(-r, r + 1, dtype=np.int64)
    y2 = r2 - x * x
    y = np.round(np.sqrt(y2.astype(np.float64))).astype(np.int64)
    keep = y * y == y2
    x, y = x[keep], y[keep]
    return np.vstack([np.stack([x, y], 1), np.stack([x, -y], 1)[y > 0]])


# Radii squared whose circles hold many integer points, all exact in float32.
COCIRCULAR = {432: (5 * 13 * 17) ** 2 * 29 * 37, 2592: (5 * 13 * 17 * 29) ** 2 * 37 * 41 * 53}


def make_degenerate(family, n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    if family == "collinear":
        p = np.vstack([np.stack([np.arange(n), np.zeros(n)], 1), [[n / 3, n / 7]]])
    elif family == "rows":
        h = n // 2
        p = np.vstack([np.stack([np.arange(h), np.zeros(h)], 1), np.stack([np.arange(h), np.full(h, 10.0)], 1)])
    elif family == "lines":
        parts = []
        for _ in range(5):
            a, b = rng.random(2) * 1000, rng.random(2) * 1000
            parts.append(a + rng.random(n // 5)[:, None] * (b - a))
        p = np.vstack(parts)
    elif family == "nearline":
        x = rng.random(n) * 1000
        p = np.stack([x, x / 3], 1)
    elif family == "axislines":
        # y = 0, x = 0, y = x, y = -x, y = 250, x = 250 over [-500, 500]
        t = rng.random((6, n // 6)) * 1000 - 500
        z = np.zeros_like(t[0])
        p = np.vstack([np.stack(c, 1) for c in ((t[0], z), (z, t[1]), (t[2], t[2]), (t[3], -t[3]),
                                                (t[4], z + 250), (z + 250, t[5]))])
    elif family == "circles":
        a = rng.random((2, n // 2)) * 2 * np.pi
        p = np.vstack([r * np.stack([np.cos(a[k]), np.sin(a[k])], 1) for k, r in enumerate((1.0, 2.0))])
    elif family == "cocircular":
        p = circle_points(COCIRCULAR[n])
    else:
        raise ValueError(family)
    return p.astype(np.float32)


def make_constrained(n, seed=1):
    """Jittered k x k grid inside a circular outline of about sqrt(n) points;
    constraints: the outline and the diagonals of a tenth of the grid cells
    (cells are disjoint, so no two segments cross)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    k = int(round(n ** 0.5))
    ij = np.stack(np.meshgrid(np.arange(k), np.arange(k), indexing="ij"), -1).reshape(-1, 2)
    grid = (ij + 0.5 + rng.uniform(-0.2, 0.2, ij.shape)) / k
    s = max(8, k)
    ang = np.arange(s) * 2 * np.pi / s
    outline = 0.5 + 0.75 * np.stack([np.cos(ang), np.sin(ang)], 1)
    pts = np.vstack([outline, grid]).astype(np.float32)
    ring = np.stack([np.arange(s), (np.arange(s) + 1) % s], 1)
    cells = ij[(ij[:, 0] < k - 1) & (ij[:, 1] < k - 1)]
    cells = cells[rng.random(len(cells)) < 0.1 * len(grid) / max(1, len(cells))]
    diag = np.stack([s + cells[:, 0] * k + cells[:, 1], s + (cells[:, 0] + 1) * k + cells[:, 1] + 1], 1)
    return pts, np.vstack([ring, diag]).astype(np.int32)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


DEGENERATE = ("collinear", "rows", "lines", "axislines", "nearline", "circles", "cocircular")


def worker(lib, dist, n, reps=1):
    """Runs the triangulation `reps` times (after a warm-up call when reps > 1)
    and prints a JSON line with the best time, memory and phases."""
    import resource

    import numpy as np

    if dist.startswith("constrained"):
        pts, cons = make_constrained(n)
        if dist == "constrained-free":
            cons = np.zeros((0, 2), np.int32)
    elif dist in DEGENERATE:
        pts = make_degenerate(dist, n)
        cons = np.zeros((0, 2), np.int32)
    else:
        pts = make_points(dist, n)
        cons = np.zeros((0, 2), np.int32)
    timeline = None
    if lib == "sorvel":
        import Sorvel_DP

        Sorvel_DP.geometry.delaunay_2d(make_points("uniform", 16), np.zeros(0, np.int32))  # warm-up
        base = rss_bytes()
        import tempfile

        saved = os.dup(1)
        sys.stdout.flush()

        tmp = tempfile.TemporaryFile(mode="w+")
        os.dup2(tmp.fileno(), 1)
        if reps > 1:
            Sorvel_DP.geometry.delaunay_2d(pts, cons.ravel())
        elapsed = float("inf")
        for _ in range(reps):
            sys.stdout.flush()
            tmp.seek(0)
            tmp.truncate()
            t0 = time.perf_counter()
            tris = Sorvel_DP.geometry.delaunay_2d(pts, cons.ravel())
            elapsed = min(elapsed, time.perf_counter() - t0)
        sys.stdout.flush()
        os.dup2(saved, 1)
        tmp.seek(0)
        for line in tmp.read().splitlines():
            if line.startswith("TIME: "):
                total, rest = line[6:].split("(")
                timeline = [float(total)] + [float(v) for v in rest.rstrip(")").split(", ")]
        count = len(tris)
    elif lib == "scipy":
        from scipy.spatial import Delaunay

        base = rss_bytes()
        p64 = pts.astype(np.float64)
        if reps > 1:
            Delaunay(p64)
        elapsed = float("inf")
        for _ in range(reps):
            t0 = time.perf_counter()
            count = len(Delaunay(p64).simplices)
            elapsed = min(elapsed, time.perf_counter() - t0)
    elif lib == "triangle":
        import triangle

        base = rss_bytes()
        if reps > 1:
            triangle.triangulate({"vertices": pts.astype(np.float64)}, "Q")
        elapsed = float("inf")
        for _ in range(reps):
            t0 = time.perf_counter()
            data = {"vertices": pts.astype(np.float64)}
            if len(cons):
                data["segments"] = cons
            count = len(triangle.triangulate(data, "pQ" if len(cons) else "Q")["triangles"])
            elapsed = min(elapsed, time.perf_counter() - t0)
    else:
        raise ValueError(lib)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"time": elapsed, "mem": max(0, peak - base), "tris": count, "timeline": timeline}))


def measure(lib, dist, n, threads=None, reps=1):
    env = dict(os.environ)
    # numpy's BLAS threads are not used here; keep them from spinning.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", lib, dist, str(n), str(reps)],
                          capture_output=True, text=True, env=env, timeout=1800)
    if proc.returncode != 0:
        raise RuntimeError(f"{lib} {dist} {n} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])




def ratio_text(value, target, better_low=True):
    met = value <= target if better_low else value >= target
    return f"{value:.2f} ({'met' if met else 'missed'})"


def small_table(busy):
    """Pattern-sized calls: best of 30 calls per process."""
    sizes = [100, 1000, 10_000]
    conditions = [("idle", contextlib.nullcontext)] + ([("busy", lambda: background_load(600))] if busy else [])
    print(f"\n{'uniform':>8} {'load':>5} {'ours 1 thr':>11} {'ours all':>9} {'triangle':>9} {'scipy':>9} "
          f"{'all/1':>13} {'all/triangle':>13}   (ms; targets: all/1 <= 1.5; at 1e3 all/triangle <= 3)")
    for n in sizes:
        for name, load in conditions:
            with load():
                one = measure("sorvel", "uniform", n, threads=1, reps=30)
                every = measure("sorvel", "uniform", n, reps=30)
                tr = measure("triangle", "uniform", n, reps=30)
                sp = measure("scipy", "uniform", n, reps=30)
            vs_tr = every["time"] / tr["time"]
            print(f"{n:>8.0e} {name:>5} {one['time'] * 1e3:11.3f} {every['time'] * 1e3:9.3f} "
                  f"{tr['time'] * 1e3:9.3f} {sp['time'] * 1e3:9.3f} {ratio_text(every['time'] / one['time'], 1.5):>13} "
                  f"{ratio_text(vs_tr, 3.0) if n == 1000 else format(vs_tr, '.2f'):>13}")
            sys.stdout.flush()


def degenerate_table(quick, busy):
    cases = [("collinear", [1000] if quick else [2000, 10_000]),
             ("rows", [1000] if quick else [1000, 10_000]),
             ("lines", [1000] if quick else [10_000, 100_000]),
             ("axislines", [1200] if quick else [60_000]),
             ("nearline", [1000] if quick else [10_000, 100_000]),
             ("circles", [1000] if quick else [10_000]),
             ("lattice", [100] if quick else [100, 1024, 10_000, 1_000_000]),
             ("cocircular", [432] if quick else [432, 2592]),
             ("uniform", [] if quick else [1_000_000])]
    print(f"\n{'input':>18} {'ours s':>8} {'scipy s':>8} {'tri s':>8} {'x scipy':>14} {'x triangle':>10} "
          f"{'1->all thr':>10}" + (f" {'busy all/1':>14}" if busy else "") + "  phase split (ms)")
    print(f"{'':>18} (x scipy, x triangle: peer time / ours, above 1 is faster; targets: x scipy >= 1, "
          "uniform 1e6 x triangle >= 2, busy all/1 <= 1.5)")
    for family, sizes in cases:
        for n in sizes:
            reps = 5 if n <= 10_000 else 1
            ours = measure("sorvel", family, n, reps=reps)
            one = measure("sorvel", family, n, threads=1, reps=reps) if not quick else ours
            sp = measure("scipy", family, n, reps=reps)
            tr = measure("triangle", family, n, reps=reps)
            x_tr = tr["time"] / ours["time"]
            line = (f"{family + ' ' + format(n, '.0e'):>18} {ours['time']:8.4f} {sp['time']:8.4f} {tr['time']:8.4f} "
                    f"{ratio_text(sp['time'] / ours['time'], 1.0, better_low=False):>14} "
                    f"{ratio_text(x_tr, 2.0, better_low=False) if family == 'uniform' else format(x_tr, '.2f'):>10} "
                    f"{one['time'] / ours['time']:10.2f}")
            if busy:
                with background_load(1200):
                    b_all = measure("sorvel", family, n, reps=reps)
                    b_one = measure("sorvel", family, n, threads=1, reps=reps)
                line += f" {ratio_text(b_all['time'] / b_one['time'], 1.5):>14}"
            phases = ", ".join(f"{v:.0f}" for v in ours["timeline"][1:]) if ours["timeline"] else "-"
            print(line + "  " + phases)
            sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smallest size only")
    ap.add_argument("--busy", action="store_true", help="every case again under a background load")
    ap.add_argument("--table", choices=("all", "small", "sizes", "constrained", "degenerate"), default="all")
    ap.add_argument("--worker", nargs=4, metavar=("LIB", "DIST", "N", "REPS"))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], int(args.worker[2]), int(args.worker[3]))
        return
    if args.table in ("all", "small"):
        small_table(args.busy)
    if args.table in ("all", "sizes"):
        sizes_table(args.quick, args.busy)
    if args.table in ("all", "constrained"):
        constrained_table(args.quick)
    if args.table in ("all", "degenerate"):
        degenerate_table(args.quick, args.busy)


def sizes_table(quick, busy):
    sizes = [10_000] if quick else [10_000, 100_000, 1_000_000]
    dists = ["uniform"] if quick else ["uniform", "gaussian", "lattice"]
    print(f"{'input':>18} {'Sorvel pts/s':>13} {'x scipy':>8} {'x triangle':>10} {'B/pt':>6} "
          f"{'1->all thr':>10}" + (f" {'busy all/1':>10}" if busy else "")
          + "  phase split (ms: " + ", ".join(PHASES) + ")")
    for dist in dists:
        for n in sizes:
            ours = measure("sorvel", dist, n)
            one = measure("sorvel", dist, n, threads=1)
            sp = measure("scipy", dist, n)
            tr = measure("triangle", dist, n)
            rate = n / ours["time"]
            phases = ", ".join(f"{v:.0f}" for v in ours["timeline"][1:]) if ours["timeline"] else "-"
            under_load = ""
            if busy:
                with background_load(1200):
                    b_all = measure("sorvel", dist, n)
                    b_one = measure("sorvel", dist, n, threads=1)
                under_load = f" {b_all['time'] / b_one['time']:10.2f}"
            print(f"{dist + ' ' + format(n, '.0e'):>18} {rate:13.3g} {sp['time'] / ours['time']:8.2f} "
                  f"{tr['time'] / ours['time']:10.2f} {ours['mem'] / n:6.0f} {one['time'] / ours['time']:10.2f}"
                  f"{under_load}  {phases}")
            sys.stdout.flush()



def constrained_table(quick):
    csizes = [10_000] if quick else [100_000, 1_000_000]
    print(f"\n{'constrained input':>18} {'Sorvel pts/s':>13} {'cost/free':>9} {'x triangle':>10} {'B/pt':>6}  "
          "phase split (ms)")
    for n in csizes:
        ours = measure("sorvel", "constrained", n)
        free = measure("sorvel", "constrained-free", n)
        tr = measure("triangle", "constrained", n)
        phases = ", ".join(f"{v:.0f}" for v in ours["timeline"][1:]) if ours["timeline"] else "-"
        print(f"{'outline+cells ' + format(n, '.0e'):>18} {n / ours['time']:13.3g} "
              f"{ours['time'] / free['time']:9.2f} {tr['time'] / ours['time']:10.2f} {ours['mem'] / n:6.0f}  {phases}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
