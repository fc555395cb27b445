"""The PNCG solver against its peer, the same spring network stepped by
backward Euler and solved to convergence in numpy (sorvel_scenes/measure.py's
reference: Newton's method with scipy's sparse solve), on a sheet hung by
two corners from rest (free fall and swing, no contact), at 4 cm /
0.5 kg/m^2 (0.6 m) and 2 cm / 0.2 kg/m^2 (0.3 m), with 1 and 2 threads; and
PNCG alone on the pedestal drape (a 0.6 m disc clamped within 10 cm of its
centre on a 0.3 m cylinder), where the reference has no contact. Prints the
iterations per frame (mean and largest, from the "iter = " lines),
milliseconds per frame of PNCG and of the reference, how far PNCG's sheet
is from the reference's at the end (largest vertex distance) and the
fastest vertex's speed at the end. Each PNCG run is its own process. The
host is shared: the load average is printed with the figures, and times are
noisy.

    python3 bench/bench_pncg.py [--quick] [--frames N]
"""
import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))
from sorvel_scenes import measure, scenes  # noqa: E402  (the numpy references, the scene builders)
from module_output import run_result  # noqa: E402

FRAME = 1.0 / 30


def hung_sheet(spacing, mass):
    side = 0.6 if spacing >= 0.04 else 0.3
    cloth, _ = scenes.flat_hung_sheet(side, spacing, mass=mass, granularity=3.0)
    return [cloth]


def pedestal(spacing, mass):
    return list(scenes.pedestal_drape(spacing, mass))


SCENES = {"hung": hung_sheet, "pedestal": pedestal}

RUN = """
import json, re, sys, time
sys.path.insert(0, {bench!r})
import numpy as np
import Sorvel_DP
import bench_pncg
from module_output import captured_stdout
from sorvel_scenes import measure, scenes
sim = Sorvel_DP.simulator
world = lambda: sim.get_simulation_data(world_space=True)
frames = {frames}
sim.set_solver("PNCG")
sim.input_data(scenes.scene(*bench_pncg.SCENES[{scene!r}]({spacing}, {mass})))


def frames_run():
    before = world()
    for frame in range(frames):
        if frame == frames - 1:
            before = world()
        sim.update(1.0 / 30)
    return before


start = time.perf_counter()
before, text = captured_stdout(frames_run)
elapsed = time.perf_counter() - start
iterations = [int(k) for k in re.findall(r"^iter = (\\d+),", text, re.M)]
end = world()
print("result " + json.dumps({{"iter_mean": sum(iterations) / len(iterations), "iter_max": max(iterations),
                               "ms": 1000.0 * elapsed / frames, "speed": measure.settle_speed(before, end, 1.0 / 30),
                               "end": end.tolist()}}))
"""


def reference(spacing, mass, frames):
    """The hung sheet stepped by the numpy backward-Euler reference: (end
    positions, milliseconds per frame)."""
    cloth = hung_sheet(spacing, mass)[0]
    x = cloth["vertices"].astype(np.float64)
    held = cloth["fixed_vertices"] > 0
    rest = measure.edge_lengths(x, cloth["edges"])
    masses = measure.lumped_masses(cloth["vertices"], cloth["triangles"], cloth["mass"])
    v = np.zeros_like(x)
    start = time.perf_counter()
    for _ in range(frames):
        x, v = measure.spring_backward_euler_step(x, v, cloth["edges"], rest, masses, held, FRAME)
    return x, 1000.0 * (time.perf_counter() - start) / frames


def run_pncg(scene, spacing, mass, frames, threads):
    code = RUN.format(bench=str(ROOT / "bench"), scene=scene, spacing=spacing, mass=mass,
                      frames=frames)
    return run_result(code, threads, str(ROOT / "build/host/python"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--quick", action="store_true", help="4 cm only, 3 frames, 1 thread (smoke check)")
    args = parser.parse_args()
    frames = 3 if args.quick else args.frames
    resolutions = ((0.04, 0.5),) if args.quick else ((0.04, 0.5), (0.02, 0.2))
    thread_counts = (1,) if args.quick else (1, 2)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, {frames} frames of 1/30 s")
    print(f"{'scene':9} {'edge':>5} {'kg/m2':>6} {'threads':>7} {'iter mean':>9} {'iter max':>8} {'ms/frame':>9} "
          f"{'peer ms':>8} {'off peer mm':>11} {'end speed cm/s':>14}")
    for scene in ("hung", "pedestal"):
        for spacing, mass in resolutions:
            peer = reference(spacing, mass, frames) if scene == "hung" else None
            for threads in thread_counts:
                r = run_pncg(scene, spacing, mass, frames, threads)
                peer_ms = f"{peer[1]:8.1f}" if peer else f"{'-':>8}"
                off = (f"{1000 * np.linalg.norm(np.array(r['end']) - peer[0], axis=1).max():11.2f}" if peer
                       else f"{'-':>11}")
                print(f"{scene:9} {spacing * 100:4.0f}cm {mass:6.1f} {threads:7d} {r['iter_mean']:9.1f} "
                      f"{r['iter_max']:8d} {r['ms']:9.1f} {peer_ms} {off} {r['speed'] * 100:14.2f}", flush=True)
    print("peer: the numpy backward-Euler reference solved to convergence (no contact, so the pedestal has none)")


if __name__ == "__main__":
    main()
