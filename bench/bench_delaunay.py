"""Benchmark of geometry.delaunay_2d (host backend) against scipy.spatial.Delaunay
and the `triangle` package on the same inputs: uniform, Gaussian and lattice
points at 1e4, 1e5 and 1e6, and constrained inputs (a closed outline of about
sqrt(n) segments around n jittered grid points plus 0.1 n short non-crossing
segments) at 1e5 and 1e6 against the unconstrained run on the same points and
the `triangle` package's constrained mode. Reports points per second, ratios to the peers,
the phase split of the TIME line, peak memory per point, and the speedup from
one thread to all threads. Every measurement runs in its own process so the
peak memory belongs to it alone.

Degenerate families, each against scipy and `triangle` in the same run: n
collinear points plus an apex, two parallel rows of n/2 points, points on a few
random lines, points near one line in float32, integer lattices of 1e2 to 1e6
points, and exactly cocircular points (integer points of one circle). Targets:
every family at or above scipy's throughput; collinear and cocircular within
10x of `triangle`. With --busy every case runs again under a background load
that the script starts (one busy process per core, bounded in time, stopped
when the measurement ends); target: no case slower than its one-thread time.

    python bench/bench_delaunay.py            # all sizes
    python bench/bench_delaunay.py --quick    # smallest size only (smoke)
    python bench/bench_delaunay.py --busy     # also under a background load
"""
import contextlib
import argparse
import json
import os
import subprocess
import sys
import time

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


def worker(lib, dist, n):
    """Runs one triangulation; prints a JSON line with time, memory, phases."""
    import resource

    import numpy as np

    if dist.startswith("constrained"):
        pts, cons = make_constrained(n)
        if dist == "constrained-free":
            cons = np.zeros((0, 2), np.int32)
    elif dist in ("collinear", "rows", "lines", "nearline", "cocircular"):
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
        t0 = time.perf_counter()
        tris = Sorvel_DP.geometry.delaunay_2d(pts, cons.ravel())
        elapsed = time.perf_counter() - t0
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
        t0 = time.perf_counter()
        count = len(Delaunay(pts.astype(np.float64)).simplices)
        elapsed = time.perf_counter() - t0
    elif lib == "triangle":
        import triangle

        base = rss_bytes()
        t0 = time.perf_counter()
        data = {"vertices": pts.astype(np.float64)}
        if len(cons):
            data["segments"] = cons
        count = len(triangle.triangulate(data, "pQ" if len(cons) else "Q")["triangles"])
        elapsed = time.perf_counter() - t0
    else:
        raise ValueError(lib)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"time": elapsed, "mem": max(0, peak - base), "tris": count, "timeline": timeline}))


def measure(lib, dist, n, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", lib, dist, str(n)],
                          capture_output=True, text=True, env=env, timeout=1800)
    if proc.returncode != 0:
        raise RuntimeError(f"{lib} {dist} {n} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


@contextlib.contextmanager
def background_load(seconds):
    """One busy process per core, each ending by itself after `seconds`."""
    code = f"import time\nend = time.time() + {seconds}\nwhile time.time() < end:\n    pass\n"
    procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(os.cpu_count() or 1)]
    try:
        time.sleep(0.2)
        yield
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()


def degenerate_table(quick, busy):
    cases = [("collinear", [1000] if quick else [1000, 10_000, 100_000]),
             ("rows", [1000] if quick else [1000, 10_000]),
             ("lines", [1000] if quick else [10_000, 100_000]),
             ("nearline", [1000] if quick else [10_000, 100_000]),
             ("lattice", [100] if quick else [100, 10_000, 1_000_000]),
             ("cocircular", [432] if quick else [432, 2592])]
    print(f"\n{'degenerate input':>18} {'Sorvel pts/s':>13} {'x scipy':>8} {'x triangle':>10} {'1->all thr':>10}"
          + (f" {'busy all/1':>10}" if busy else "") + "  phase split (ms)")
    for family, sizes in cases:
        for n in sizes:
            ours = measure("sorvel", family, n)
            one = measure("sorvel", family, n, threads=1) if not quick else ours
            sp = measure("scipy", family, n)
            tr = measure("triangle", family, n)
            line = (f"{family + ' ' + format(n, '.0e'):>18} {n / ours['time']:13.3g} {sp['time'] / ours['time']:8.2f} "
                    f"{tr['time'] / ours['time']:10.2f} {one['time'] / ours['time']:10.2f}")
            if busy:
                with background_load(1200):
                    b_all = measure("sorvel", family, n)
                    b_one = measure("sorvel", family, n, threads=1)
                line += f" {b_all['time'] / b_one['time']:10.2f}"
            phases = ", ".join(f"{v:.0f}" for v in ours["timeline"][1:]) if ours["timeline"] else "-"
            print(line + "  " + phases)
            sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smallest size only")
    ap.add_argument("--busy", action="store_true", help="every case again under a background load")
    ap.add_argument("--worker", nargs=3, metavar=("LIB", "DIST", "N"))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], int(args.worker[2]))
        return
    sizes = [10_000] if args.quick else [10_000, 100_000, 1_000_000]
    dists = ["uniform"] if args.quick else ["uniform", "gaussian", "lattice"]
    print(f"{'input':>18} {'Sorvel pts/s':>13} {'x scipy':>8} {'x triangle':>10} {'B/pt':>6} "
          f"{'1->all thr':>10}" + (f" {'busy all/1':>10}" if args.busy else "")
          + "  phase split (ms: " + ", ".join(PHASES) + ")")
    for dist in dists:
        for n in sizes:
            ours = measure("sorvel", dist, n)
            one = measure("sorvel", dist, n, threads=1)
            sp = measure("scipy", dist, n)
            tr = measure("triangle", dist, n)
            rate = n / ours["time"]
            phases = ", ".join(f"{v:.0f}" for v in ours["timeline"][1:]) if ours["timeline"] else "-"
            busy = ""
            if args.busy:
                with background_load(1200):
                    b_all = measure("sorvel", dist, n)
                    b_one = measure("sorvel", dist, n, threads=1)
                busy = f" {b_all['time'] / b_one['time']:10.2f}"
            print(f"{dist + ' ' + format(n, '.0e'):>18} {rate:13.3g} {sp['time'] / ours['time']:8.2f} "
                  f"{tr['time'] / ours['time']:10.2f} {ours['mem'] / n:6.0f} {one['time'] / ours['time']:10.2f}"
                  f"{busy}  {phases}")
            sys.stdout.flush()

    csizes = [10_000] if args.quick else [100_000, 1_000_000]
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

    degenerate_table(args.quick, args.busy)


if __name__ == "__main__":
    main()
