"""Frame cost of a cloth solver (default "Explicit") on these scenes: a
sheet hung by two corners at 51^2 and 101^2 vertices (and 201^2 for the
implicit solvers; 4 cm edges at 0.5 kg/m^2), and a garment of two 2 cm
panels at 0.2 kg/m^2 sewn round a dress form of 5.5k triangles
(scenes.dressed_garment); each with 1 and
8 threads. Each case runs in its own process with OMP_NUM_THREADS set, after
one warm-up frame. Prints milliseconds per frame and, from the module's
per-frame lines, the substeps per frame that the explicit solver chose
("substeps:" lines), PNCG's iterations per frame ("iter = " lines),
Chebyshev's early breaks ("early break:" lines) and the contact passes per
frame; the load average is printed too (the host is shared, so timings are
noisy). No installed package runs this cloth model on a CPU; the hung
sheet's substep is compared with a simpler model, a mass-spring sheet in a
Python kernel language, by bench/bench_mass_spring_peer.py.

With --phases it splits the explicit frame instead (bench/cpp/bench_cloth_phases.cu,
built with the tests): per phase of the step, milliseconds per frame and
microseconds per substep, and per substep the launches (and how many of them
reached the worker pool), fills, copies to the host and synchronisations;
then the costliest kernels. The scenes are the same, written to a file for
the C++ program.

With --garment-frames it times each of the garment's first six frames
(no warm-up: the frames where it is sewn and falls onto the body) at the
given thread counts, with the substeps and contact passes of each frame;
and with --phases the hung sheet's speed-up from 1 to 8 threads is printed
as a ratio.

With --scaling N it runs the 101^2 sheet's frame (the phase program, two
frames after a warm-up) N times at 1 and at 8 threads, interleaved, and
prints every run with the load average at its start, then the median of
each and their ratio: on a shared host one pair of runs says little.

    python3 bench/bench_cloth.py [--solver {Explicit,PCG,PNCG,Chebyshev}] [--frames N] [--quick] [--phases]
                                 [--garment-frames] [--scaling N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SOLVERS = ["Explicit", "PCG", "PNCG", "Chebyshev"]

CASE = r"""
import json, os, sys, tempfile, time
import numpy as np
sys.path.insert(0, {root!r})
import Sorvel_DP
from sorvel_scenes import scenes
sim = Sorvel_DP.simulator
kind, n, frames, solver = {kind!r}, {n}, {frames}, {solver!r}
sewings = []
if kind == "hung":
    spacing = 0.04
    size = (n - 1) * spacing
    fixed = np.zeros(n * n, np.float32)
    fixed[[n * (n - 1), n * n - 1]] = 1.0
    meshes = [scenes.grid_panel(size, size, spacing, fixed=fixed, mass=0.5, granularity=3.0)]
else:
    front, back, sewings, body = scenes.dressed_garment(n * 0.001, mass=0.2, granularity=3.0)
    meshes = [front, back, body]
sim.set_solver(solver)
log = tempfile.TemporaryFile(mode="w+")
saved = os.dup(1)
os.dup2(log.fileno(), 1)
sim.input_data(scenes.scene(*meshes, sewings=sewings))
sim.update(1.0 / 30)  # warm-up frame (first sewing pass, allocations)
sys.stdout.flush()
log.seek(0, 2)
start = log.tell()
t0 = time.perf_counter()
for _ in range(frames):
    sim.update(1.0 / 30)
seconds = (time.perf_counter() - t0) / frames
os.dup2(saved, 1)
log.seek(start)
lines = log.read().splitlines()
substeps = [int(l.split()[1]) for l in lines if l.startswith("substeps: ")]
iterations = [int(l.split(",")[0].split("=")[1]) for l in lines if l.startswith("iter = ")]
breaks = [int(l.split(":")[1]) for l in lines if l.startswith("early break: ")]
passes = max(sum(1 for l in lines if l.startswith(k)) for k in ("pp_result_size_h = ", "tp_result_size_h = "))
p = sim.get_simulation_data(True)
print(json.dumps({{"seconds_per_frame": seconds, "finite": bool(np.isfinite(p).all()), "vertices": int(len(p)),
                  "substeps": sum(substeps) / frames if substeps else None,
                  "iterations": sum(iterations) / frames if iterations else None,
                  "breaks": [len(breaks), sum(breaks) / len(breaks) if breaks else None],
                  "passes": passes / frames}}))
"""


GARMENT_FRAMES = r"""
import json, os, sys, tempfile, time
sys.path.insert(0, {root!r})
import Sorvel_DP
from sorvel_scenes import scenes
sim = Sorvel_DP.simulator
front, back, sewings, body = scenes.dressed_garment({spacing!r}, mass=0.2, granularity=3.0)
sim.set_solver("Explicit")
log = tempfile.TemporaryFile(mode="w+")
saved = os.dup(1)
os.dup2(log.fileno(), 1)
sim.input_data(scenes.scene(front, back, body, sewings=sewings))
frames = []
for _ in range({frames}):
    sys.stdout.flush()
    log.seek(0, 2)
    start = log.tell()
    t0 = time.perf_counter()
    sim.update(1.0 / 30)
    seconds = time.perf_counter() - t0
    sys.stdout.flush()
    log.seek(start)
    lines = log.read().splitlines()
    substeps = sum(int(l.split()[1]) for l in lines if l.startswith("substeps: "))
    passes = sum(1 for l in lines if l.startswith("pp_result_size_h = "))
    frames.append({{"seconds": seconds, "substeps": substeps, "passes": passes}})
os.dup2(saved, 1)
print(json.dumps(frames))
"""


def run_garment_frames(threads, frames=6, spacing=0.02):
    code = GARMENT_FRAMES.format(root=str(ROOT), spacing=spacing, frames=frames)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def scene_meshes(kind, n):
    """The meshes and sewings of a case, from the test scene builders."""
    sys.path.insert(0, str(ROOT))
    from sorvel_scenes import scenes
    if kind == "hung":
        spacing = 0.04
        size = (n - 1) * spacing
        fixed = np.zeros(n * n, np.float32)
        fixed[[n * (n - 1), n * n - 1]] = 1.0
        return [scenes.grid_panel(size, size, spacing, fixed=fixed, mass=0.5, granularity=3.0)], []
    front, back, sewings, body = scenes.dressed_garment(n * 0.001, mass=0.2, granularity=3.0)
    return [front, back, body], sewings


def write_scene(path, meshes, sewings):
    """The scene file that bench_cloth_phases reads (format in its header)."""
    def values(a, dtype):
        a = np.asarray(a, dtype).ravel()
        return " ".join(f"{v:.9g}" for v in a) if dtype == np.float32 else " ".join(map(str, a))
    lines = [f"meshes {len(meshes)}"]
    for m in meshes:
        v = np.asarray(m["vertices"], np.float32).reshape(-1, 3)
        e = np.asarray(m["edges"], np.int32).reshape(-1, 2)
        t = np.asarray(m["triangles"], np.int32).reshape(-1, 3)
        cloth = m["object_type"] == 0
        lines.append(f"{m['object_type']} {len(v)} {len(e)} {len(t)} {m.get('mass', 1.0)} {m.get('granularity', 0.0)} "
                     f"{m.get('friction', 0.0)} {m.get('thickness', 0.0)}")
        lines += [values(m["world_matrix"], np.float32), values(v, np.float32),
                  values(m.get("vertices_sim", v), np.float32), values(e, np.int32), values(t, np.int32)]
        if cloth:
            lines += [values(m["fixed_vertices"], np.float32), values(m["attached_vertices"], np.float32),
                      values(np.concatenate([m["stretch"], m["shear"], m["bending"]]), np.float32)]
        else:
            lines.append(values(m["normals"], np.float32))
    lines.append(f"sewings {len(sewings)}")
    for s in sewings:
        st = np.asarray(s["stitches"], np.int32).reshape(-1, 2)
        lines.append(f"{s['patterns'][0]} {s['patterns'][1]} {len(st)} {values(st, np.int32)}")
    Path(path).write_text("\n".join(lines) + "\n")


def phases_program():
    exe = ROOT / "build" / "host" / "bench" / "bench_cloth_phases"
    if not exe.exists():
        sys.exit(f"{exe} is missing: build the host backend with -DSORVEL_BUILD_TESTS=ON")
    return exe


def run_phases(kind, n, frames, threads):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "scene.txt"
        write_scene(path, *scene_meshes(kind, n))
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        out = subprocess.run([str(phases_program()), str(path), str(frames)], env=env, check=True,
                             capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def print_phases(label, r):
    steps = r["substeps"] or 1.0
    print(f"{label}, {r['threads']} threads: {r['frame_ms']:.1f} ms/frame, {r['substeps']:.0f} substeps/frame "
          f"({r['frame_ms'] * 1e3 / steps:.1f} us/substep); empty launch {r['empty_launch_us']:.2f} us, "
          f"empty {r['grid_blocks']}-block launch {r['empty_grid_launch_us']:.2f} us")
    print(f"  {'phase':<18} {'ms/frame':>9} {'us/subst':>9} {'host ms':>8} {'launch/s':>8} {'pooled/s':>8} "
          f"{'fills/s':>7} {'DtoH/s':>7} {'HtoD/s':>7} {'syncs/s':>7}")
    for p in r["phases"]:
        print(f"  {p['phase']:<18} {p['ms']:9.2f} {p['ms'] * 1e3 / steps:9.2f} {p['host_ms']:8.2f} "
              f"{p['launches'] / steps:8.3f} {p['pooled'] / steps:8.3f} {p['fills'] / steps:7.3f} "
              f"{p['to_host'] / steps:7.3f} {p['to_device'] / steps:7.3f} {p['syncs'] / steps:7.4f}")
    total = {k: sum(p[k] for p in r["phases"]) for k in ("launches", "pooled", "fills", "to_host", "syncs")}
    print(f"  {'all':<18} {sum(p['ms'] for p in r['phases']):9.2f} "
          f"{sum(p['ms'] for p in r['phases']) * 1e3 / steps:9.2f} {sum(p['host_ms'] for p in r['phases']):8.2f} "
          f"{total['launches'] / steps:8.3f} {total['pooled'] / steps:8.3f} {total['fills'] / steps:7.3f} "
          f"{total['to_host'] / steps:7.3f} {'':>7} {total['syncs'] / steps:7.4f}")
    print(f"  outside the step's calls (checkpoint, finiteness check): {r['outside_ms']:.2f} ms/frame")
    print(f"  {'kernel':<38} {'phase':<18} {'per frame':>9} {'us each':>8} {'ms/frame':>9} {'blocks':>7} {'pooled':>7}")
    for k in sorted(r["kernels"], key=lambda k: -k["ms"])[:12]:
        print(f"  {k['name']:<38} {k['phase']:<18} {k['count']:9.1f} {k['ms'] * 1e3 / max(k['count'], 1e-9):8.2f} "
              f"{k['ms']:9.2f} {k['blocks']:7.1f} {k['pooled'] / max(k['count'], 1e-9):7.2f}")
    sys.stdout.flush()


def run_case(kind, n, frames, solver, threads):
    code = CASE.format(root=str(ROOT), kind=kind, n=n, frames=frames, solver=solver)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_scaling(repeats, n=101, frames=2):
    """Interleaved runs of the hung sheet at 1 and 8 threads, each with the
    load average at its start; the medians' ratio is the speed-up."""
    times = {1: [], 8: []}
    print(f"hung sheet {n}^2, {frames} frames per run after one warm-up frame, 1 and 8 threads interleaved")
    for k in range(repeats):
        for t in (1, 8):
            load = os.getloadavg()[0]
            ms = run_phases("hung", n, frames, t)["frame_ms"]
            times[t].append(ms)
            print(f"  run {k + 1}, {t} threads: {ms:8.1f} ms/frame (load average {load:.1f})", flush=True)
    one, eight = float(np.median(times[1])), float(np.median(times[8]))
    print(f"  median: 1 thread {one:.1f} ms/frame, 8 threads {eight:.1f} ms/frame, speed-up {one / eight:.2f}x; "
          f"best 8-thread run {one / min(times[8]):.2f}x")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--solver", default="Explicit", choices=SOLVERS)
    parser.add_argument("--frames", type=int, default=10, help="timed frames per case (after one warm-up frame)")
    parser.add_argument("--quick", action="store_true", help="smallest sizes, 2 frames, 1 thread (smoke check)")
    parser.add_argument("--phases", action="store_true", help="split the explicit frame into its phases")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8], help="thread counts (default 1 8)")
    parser.add_argument("--garment-frames", action="store_true",
                        help="time each of the sewn garment's first six frames (Explicit)")
    parser.add_argument("--scaling", type=int, metavar="N", default=0,
                        help="time the 101^2 sheet N times at 1 and 8 threads, interleaved")
    args = parser.parse_args()
    if args.scaling:
        run_scaling(args.scaling)
        return
    if args.garment_frames:
        threads = [8] if args.threads == [1, 8] else args.threads
        print(f"garment at 20 mm, frames 1-6 of 1/30 s, no warm-up; load average {os.getloadavg()[0]:.1f}")
        for t in threads:
            fr = run_garment_frames(t)
            for k, f in enumerate(fr, 1):
                print(f"  {t} threads, frame {k}: {f['seconds'] * 1e3:8.1f} ms, {f['substeps']} substeps, "
                      f"{f['passes']} contact passes", flush=True)
            print(f"  {t} threads: {sum(f['seconds'] for f in fr) / len(fr) * 1e3:.1f} ms/frame over frames 1-{len(fr)}")
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
        return
    if args.phases:
        cases = [("hung", 11), ("garment", 80)] if args.quick else [("garment", 20), ("hung", 51), ("hung", 101)]
        threads = [1] if args.quick else args.threads
        frames = 1 if args.quick else min(args.frames, 3)
        print(f"explicit frame by phase, {frames} frames of 1/30 s per case after one warm-up frame; "
              f"load average {os.getloadavg()[0]:.1f}; /s = per substep")
        for kind, n in cases:
            per_frame = {}
            for t in threads:
                label = f"hung sheet {n}^2" if kind == "hung" else f"garment at {n} mm"
                r = run_phases(kind, n, frames, t)
                per_frame[t] = r["frame_ms"]
                print_phases(label, r)
            if kind == "hung" and 1 in per_frame and len(per_frame) > 1:
                print("  speed-up over 1 thread: " + ", ".join(
                    f"{t} threads {per_frame[1] / ms:.2f}x" for t, ms in per_frame.items() if t != 1))
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
        return
    if args.quick:
        cases, threads, frames = [("hung", 11), ("garment", 80)], [1], 2
    else:
        cases, threads, frames = [("hung", 51), ("hung", 101), ("garment", 20)], [1, 8], args.frames
        if args.solver != "Explicit":
            cases.insert(2, ("hung", 201))
    print(f"solver {args.solver}, {frames} frames of 1/30 s per case; load average {os.getloadavg()[0]:.1f}")
    for kind, n in cases:
        for t in threads:
            r = run_case(kind, n, frames, args.solver, t)
            label = f"hung sheet {n}^2" if kind == "hung" else f"garment at {n} mm"
            counts = f"{r['substeps']:.0f} substeps/frame, " if r["substeps"] is not None else ""
            if r["iterations"] is not None:
                counts += f"{r['iterations']:.1f} iterations/frame, "
            if args.solver == "Chebyshev":
                done, at = r["breaks"]
                counts += f"early break in {done} of {frames} frames" + (f" (at {at:.0f}), " if done else ", ")
            print(f"{label} ({r['vertices']} cloth vertices), {t} threads: {r['seconds_per_frame'] * 1e3:.1f} ms/frame, "
                  f"{counts}{r['passes']:.0f} contact passes/frame, finite {r['finite']}", flush=True)
    if args.quick and args.solver == "Explicit":
        # Smoke check of the phase split too, when the C++ suite was built.
        if (ROOT / "build" / "host" / "bench" / "bench_cloth_phases").exists():
            print_phases("hung sheet 11^2 by phase", run_phases("hung", 11, 1, 1))
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
