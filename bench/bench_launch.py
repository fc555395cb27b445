"""Cost of one host-backend launch (PORT_LAUNCH): an empty kernel, a small
one (y = a x + y) and a scatter of atomic float additions like the cloth
forces' (9 per thread) at 1, 8, 64 and 1024 blocks of 256 threads, with one thread
and with all threads, on an idle machine and under a background load that this
script starts itself (one busy process per core, bounded in time, stopped when
the measurement ends).

It also times x += dt v over the 101^2 sheet's float3 vertices launched
against the same plain loop (target: within 1.5x, at one thread and at all).

Targets: under load, every size with all threads at most 1.5x its one-thread
cost; idle, an empty launch (one block) under 5 us. An empty kernel over more
blocks also pays the thread loop (one kernel call per GPU thread), reported
separately in ns per thread.

The measuring program is bench/cpp/bench_launch.cu. It is taken from the build
tree when the build made it (build/host/bench/bench_launch); otherwise it is compiled
here against the host layer (cached in build/host/bench-cache).

    python bench/bench_launch.py            # 0.5 s per case
    python bench/bench_launch.py --quick    # short runs (smoke)
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

from busy_load import background_load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "host")
SOURCES = [os.path.join(ROOT, "bench", "cpp", "bench_launch.cu"),
           os.path.join(ROOT, "src", "port", "host", "runtime.cpp"),
           os.path.join(ROOT, "src", "port", "host", "block_pool.cpp"),
           os.path.join(ROOT, "src", "port", "host", "profile.cpp"),
           os.path.join(ROOT, "src", "port", "host", "block_fibers.cpp")]


def compiler():
    cache = os.path.join(BUILD, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", f.read(), re.M)
            if m and os.path.exists(m.group(1).strip()):
                return m.group(1).strip()
    return shutil.which("c++") or shutil.which("g++")


def program():
    built = os.path.join(BUILD, "bench", "bench_launch")
    if os.path.exists(built):
        return built
    out_dir = os.path.join(BUILD, "bench-cache")
    exe = os.path.join(out_dir, "bench_launch")
    deps = SOURCES + [os.path.join(ROOT, "src", "port", "host", h) for h in os.listdir(
        os.path.join(ROOT, "src", "port", "host"))]
    if os.path.exists(exe) and os.path.getmtime(exe) >= max(os.path.getmtime(d) for d in deps):
        return exe
    os.makedirs(out_dir, exist_ok=True)
    cmd = [compiler(), "-std=c++20", "-O3", "-march=native", "-fopenmp", "-ffp-contract=off", "-DSORVEL_BACKEND_HOST",
           "-I" + os.path.join(ROOT, "src"), "-x", "c++", SOURCES[0], "-x", "none"] + SOURCES[1:] + ["-o", exe]
    subprocess.run(cmd, check=True)
    return exe




def run(exe, threads, seconds):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([exe, str(seconds)], capture_output=True, text=True, env=env, check=True, timeout=600)
    return {(r["case"], r["blocks"]): r["us"] for r in map(json.loads, out.stdout.splitlines())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="short runs")
    ap.add_argument("--program", help="measure this build of bench_launch (e.g. one made from another tree)")
    args = ap.parse_args()
    seconds = 0.03 if args.quick else 0.5
    exe = args.program or program()
    idle1 = run(exe, 1, seconds)
    idle = run(exe, None, seconds)
    with background_load(seconds * 16 * 3 + 30):
        busy1 = run(exe, 1, seconds)
        busy = run(exe, None, seconds)
    cores = os.cpu_count()
    print(f"launch cost, us per launch (256 threads per block; all = {cores} threads; busy = {cores} busy processes)")
    print(f"{'kernel':>7} {'blocks':>6} {'idle 1':>9} {'idle all':>9} {'speed-up':>8} "
          f"{'busy 1':>9} {'busy all':>9} {'all/1':>6}  target")
    missed = 0
    advance = [k for k in idle1 if k[0] == "advance"]
    for key in [k for k in idle1 if k[0] not in ("advance", "advance loop")]:
        ratio = busy[key] / busy1[key]
        ok = ratio <= 1.5 and not (key == ("empty", 1) and idle[key] >= 5.0)
        missed += not ok
        print(f"{key[0]:>7} {key[1]:>6} {idle1[key]:9.3f} {idle[key]:9.3f} {idle1[key] / idle[key]:8.2f} "
              f"{busy1[key]:9.3f} {busy[key]:9.3f} {ratio:6.2f}  {'ok' if ok else 'MISSED'}")
    for key in advance:
        loop = ("advance loop", key[1])
        r1, ra = idle1[key] / idle1[loop], idle[key] / idle[loop]
        ok = r1 <= 1.5 and ra <= 1.5
        missed += not ok
        print(f"x += dt v over {101 * 101} float3, launched / plain loop: {r1:.2f} at 1 thread "
              f"({idle1[key]:.2f} / {idle1[loop]:.2f} us), {ra:.2f} at {cores} "
              f"({idle[key]:.2f} / {idle[loop]:.2f} us); busy: {busy1[key] / busy1[loop]:.2f}, "
              f"{busy[key] / busy[loop]:.2f}  target 1.5: {'ok' if ok else 'MISSED'}")
    print(f"empty kernel, one thread: {1000 * idle1[('empty', 1024)] / (1024 * 256):.2f} ns per GPU thread")
    print(f"targets missed: {missed}")


if __name__ == "__main__":
    main()
