"""The PNCG solver's contact and free frames: the pedestal drape (a 0.6 m
disc clamped within 10 cm of its centre on a 0.3 m cylinder) and a sheet
hung by two corners from rest, at 4 cm / 0.5 kg/m^2 and 2 cm / 0.2 kg/m^2,
with 1 and 2 threads (each run in its own process). Prints the iterations
per frame (mean and largest, from the "iter = " lines), milliseconds per
frame and the fastest vertex's speed at the end. The host is shared: the
load average is printed with the figures, and times are noisy.

    python3 bench/bench_pncg.py [--quick] [--frames N]
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

RUN = """
import os, re, sys, time
sys.path.insert(0, {tests!r})
import numpy as np
import measure, scenes, test_contact
from runs import fresh_upload, sim, world
spacing, mass, frames = {spacing}, {mass}, {frames}
if {scene!r} == "pedestal":
    cloth, collider, _ = test_contact.pedestal(spacing, mass)
    meshes = [cloth, collider]
else:
    side = 0.6 if spacing >= 0.04 else 0.3
    cloth, _ = scenes.flat_hung_sheet(side, spacing, mass=mass, granularity=3.0)
    meshes = [cloth]
fresh_upload("PNCG", scenes.scene(*meshes))
path = "/tmp/bench_pncg_%d.txt" % os.getpid()
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC)
saved = os.dup(1)
os.dup2(fd, 1)
start = time.perf_counter()
before = world()
for frame in range(frames):
    if frame == frames - 1:
        before = world()
    sim.update(1.0 / 30)
elapsed = time.perf_counter() - start
os.dup2(saved, 1)
os.lseek(fd, 0, 0)
text = os.read(fd, 1 << 28).decode()
os.close(fd)
os.remove(path)
iterations = [int(k) for k in re.findall(r"^iter = (\\d+),", text, re.M)]
speed = measure.settle_speed(before, world(), 1.0 / 30)
print("result", sum(iterations) / len(iterations), max(iterations), 1000.0 * elapsed / frames, speed)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--quick", action="store_true", help="4 cm only, 3 frames, 1 thread (smoke check)")
    args = parser.parse_args()
    frames = 3 if args.quick else args.frames
    resolutions = ((0.04, 0.5),) if args.quick else ((0.04, 0.5), (0.02, 0.2))
    thread_counts = (1,) if args.quick else (1, 2)
    env_base = dict(os.environ)
    env_base["PYTHONPATH"] = os.pathsep.join([str(ROOT / "build/host/python"), env_base.get("PYTHONPATH", "")])
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'scene':10} {'edge':>5} {'kg/m2':>6} {'threads':>7} {'iter mean':>9} {'iter max':>8} {'ms/frame':>9} "
          f"{'end speed cm/s':>14}")
    for scene in ("pedestal", "hung"):
        for spacing, mass in resolutions:
            for threads in thread_counts:
                code = RUN.format(tests=str(ROOT / "tests"), scene=scene, spacing=spacing, mass=mass,
                                  frames=frames)
                env = dict(env_base, OMP_NUM_THREADS=str(threads))
                out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
                line = next(l for l in out.stdout.splitlines() if l.startswith("result "))
                mean, largest, ms, speed = (float(v) for v in line.split()[1:])
                print(f"{scene:10} {spacing * 100:4.0f}cm {mass:6.1f} {threads:7d} {mean:9.1f} {largest:8.0f} "
                      f"{ms:9.1f} {speed * 100:14.2f}", flush=True)


if __name__ == "__main__":
    main()
