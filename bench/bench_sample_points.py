"""geometry.sample_points (host backend) against gmsh (2D, mesh size = the
spacing) and the `triangle` package (quality mesh, maximum triangle area
s^2 sqrt(3) / 4) on one garment-like panel with a hole, at spacings giving
about 1e4, 1e5 and 1e6 vertices. Reports time, vertex count, minimum angle
and time per vertex of each, the ratios ours / peer (below 1 means faster),
our phase split (from sample_points_dbg's time lines, and the triangulation
line), and our time with one thread (the cost on a machine whose other cores
are busy). Every measurement runs in its own process.

Pattern-sized panels (about 1e2, 1e3 and 1e4 vertices; best of many calls in
one process after a warm-up call): ours at one thread and at all threads, idle
and (with --busy) under a background load that the script starts (one busy
process per core, stopped when the measurement ends), next to `triangle` and
gmsh in the same condition. Target: all threads at most 1.5x one thread.

    python bench/bench_sample_points.py            # all sizes
    python bench/bench_sample_points.py --quick    # smallest size only (smoke)
    python bench/bench_sample_points.py --busy     # small table also under load
"""
import contextlib
import argparse
import json
import os
import subprocess
import sys
import time

from busy_load import background_load
from module_output import captured_stdout

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

PHASES = ("generators", "rasterize", "place", "relax", "triangulate", "validate")
HOLE = (22.0, 30.0, 6.0)  # centre x, centre y, radius of the hole, in panel units


def outline(spacing):
    """The panel (scale 100: about 50 x 72 units) and its hole, resampled at
    the spacing; returns the loops, packed points and successors."""
    from sorvel_scenes.sampling_shapes import circle, garment_panel, pack, resample

    loops = [garment_panel(100.0), circle(*HOLE, k=96, clockwise=True)]
    given = [resample(loop, spacing) for loop in loops]
    pts, nxt = pack(given)
    return given, pts, nxt


def spacing_for(vertices):
    from sorvel_scenes.sampling_shapes import circle, garment_panel, shoelace

    area = shoelace(garment_panel(100.0)) + shoelace(circle(*HOLE, k=96, clockwise=True))
    return (2.0 * area / vertices) ** 0.5


def min_angle(points, tris):
    import numpy as np

    p = np.asarray(points, np.float64)[np.asarray(tris)]
    best = 180.0
    for i in range(3):
        u = p[:, (i + 1) % 3] - p[:, i]
        v = p[:, (i + 2) % 3] - p[:, i]
        cos = (u * v).sum(-1) / np.linalg.norm(u, axis=-1) / np.linalg.norm(v, axis=-1)
        best = min(best, float(np.degrees(np.arccos(np.clip(cos, -1, 1))).min()))
    return best


def run_ours(pts, nxt, s, reps=2):
    import Sorvel_DP

    g = Sorvel_DP.geometry
    import numpy as np

    square = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
    captured_stdout(lambda: g.sample_points(square, np.array([1, 2, 3, 0], np.int32), 0.25))  # start-up
    elapsed = float("inf")
    for _ in range(reps):  # best of several: the first touch of fresh memory costs page faults
        t0 = time.perf_counter()
        (points, tris), _ = captured_stdout(lambda: g.sample_points(pts, nxt, float(s)))
        elapsed = min(elapsed, time.perf_counter() - t0)
    _, text = captured_stdout(lambda: g.sample_points_dbg(pts, nxt, float(s)))
    phases = {}
    for line in text.splitlines():
        if line.startswith("sampler.") and " time: " in line:
            name, ms = line[len("sampler."):].split(" time: ")
            phases[name] = float(ms)
    return elapsed, points, tris, phases


def run_gmsh(loops, s):
    import gmsh
    import numpy as np

    t0 = time.perf_counter()
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", os.cpu_count() or 1)
        gmsh.option.setNumber("Mesh.MeshSizeMin", s)
        gmsh.option.setNumber("Mesh.MeshSizeMax", s)
        gmsh.model.add("panel")
        curves = []
        for loop in loops:
            tags = [gmsh.model.geo.addPoint(float(x), float(y), 0.0, s) for x, y in loop]
            lines = [gmsh.model.geo.addLine(tags[i], tags[(i + 1) % len(tags)]) for i in range(len(tags))]
            curves.append(gmsh.model.geo.addCurveLoop(lines))
        gmsh.model.geo.addPlaneSurface(curves)
        gmsh.model.geo.synchronize()
        gmsh.model.mesh.generate(2)
        node_tags, coords, _ = gmsh.model.mesh.getNodes()
        _, elem_nodes = gmsh.model.mesh.getElementsByType(2)
        elapsed = time.perf_counter() - t0
        index = np.zeros(int(node_tags.max()) + 1, np.int64)
        index[node_tags.astype(np.int64)] = np.arange(len(node_tags))
        tris = index[elem_nodes.astype(np.int64)].reshape(-1, 3)
        return elapsed, coords.reshape(-1, 3)[:, :2], tris
    finally:
        gmsh.finalize()


def run_triangle(pts, nxt, s):
    import numpy as np
    import triangle

    t0 = time.perf_counter()
    data = {
        "vertices": pts.astype(np.float64),
        "segments": np.stack([np.arange(len(nxt)), nxt], 1),
        "holes": np.array([[HOLE[0], HOLE[1]]]),
    }
    out = triangle.triangulate(data, f"pqa{s * s * 3 ** 0.5 / 4:.12g}Q")
    return time.perf_counter() - t0, out["vertices"], out["triangles"]


def worker(lib, vertices, reps=1):
    s = spacing_for(vertices)
    loops, pts, nxt = outline(s)
    record = {"lib": lib}
    if lib == "sorvel":
        elapsed, points, tris, phases = run_ours(pts, nxt, s, max(2, reps))
        record["phases"] = phases
    elif lib == "gmsh":
        try:
            import gmsh  # noqa: F401
        except Exception as e:  # missing package or its system libraries
            print(json.dumps({"lib": lib, "skipped": f"{type(e).__name__}: {e}"}))
            return
        elapsed = float("inf")
        for _ in range(reps):
            t, points, tris = run_gmsh(loops, s)
            elapsed = min(elapsed, t)
    elif lib == "triangle":
        elapsed = float("inf")
        for _ in range(reps):
            t, points, tris = run_triangle(pts, nxt, s)
            elapsed = min(elapsed, t)
    else:
        raise ValueError(lib)
    record.update(time=elapsed, vertices=len(points), min_angle=min_angle(points, tris), triangles=len(tris))
    print(json.dumps(record))


def measure(lib, vertices, threads=None, reps=1):
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's BLAS threads are not used; keep them from spinning
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", lib, str(vertices), str(reps)],
                          capture_output=True, text=True, env=env, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(f"{lib} {vertices} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])




def small_table(busy):
    """Pattern-sized panels: best of 20 calls per process."""
    conditions = [("idle", contextlib.nullcontext)] + ([("busy", lambda: background_load(600))] if busy else [])
    print(f"{'target':>8} {'load':>5} {'vertices':>9} {'ours 1 thr':>11} {'ours all':>9} {'triangle':>9} {'gmsh':>9} "
          f"{'all/1':>13}   (ms; target all/1 <= 1.5)")
    for n in (100, 1000, 10_000):
        for name, load in conditions:
            with load():
                one = measure("sorvel", n, threads=1, reps=20)
                every = measure("sorvel", n, reps=20)
                tr = measure("triangle", n, reps=20)
                gm = measure("gmsh", n, reps=5)
            ratio = every["time"] / one["time"]
            gm_text = f"{gm['time'] * 1e3:9.2f}" if "time" in gm else f"{'-':>9}"
            print(f"{n:>8.0e} {name:>5} {every['vertices']:9d} {one['time'] * 1e3:11.2f} {every['time'] * 1e3:9.2f} "
                  f"{tr['time'] * 1e3:9.2f} {gm_text} {ratio:7.2f} ({'met' if ratio <= 1.5 else 'missed'})")
            sys.stdout.flush()
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smallest size only (smoke check)")
    ap.add_argument("--busy", action="store_true", help="the pattern-sized table also under a background load")
    ap.add_argument("--worker", nargs=3, metavar=("LIB", "VERTICES", "REPS"))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), int(args.worker[2]))
        return
    small_table(args.busy)
    sizes = [10_000] if args.quick else [10_000, 100_000, 1_000_000]
    print(f"{'target':>8} {'mesher':>9} {'time s':>8} {'vertices':>9} {'min angle':>9} {'us/vertex':>9} "
          f"{'ours/peer':>9}")
    for n in sizes:
        ours = measure("sorvel", n)
        rows = [ours, measure("gmsh", n), measure("triangle", n)]
        per_ours = ours["time"] / ours["vertices"]
        for r in rows:
            if "skipped" in r:
                print(f"{n:>8.0e} {r['lib']:>9}  skipped: {r['skipped']}")
                continue
            per = r["time"] / r["vertices"]
            print(f"{n:>8.0e} {r['lib']:>9} {r['time']:8.3f} {r['vertices']:9d} {r['min_angle']:9.1f} "
                  f"{per * 1e6:9.2f} {per_ours / per:9.2f}")
        one = measure("sorvel", n, threads=1)
        split = ", ".join(f"{p} {ours['phases'].get(p, 0.0):.0f}" for p in PHASES)
        print(f"{'':>8} phases (ms): {split}")
        print(f"{'':>8} one thread: {one['time']:.3f} s ({one['time'] / ours['time']:.2f} x all threads)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
