"""The cost of a garment frame and of its contact work: the demo's garment
(tests/scenes.py `dressed_garment`, two panels sewn round the dress form,
0.2 kg/m^2, granularity 3) with "PNCG" at 2.5 cm and 4 cm, and with
"Explicit" at 2 cm, for N frames each. Each row runs at 1, 4 and 8 threads
in its own process and prints the load average and the thread count with
milliseconds a frame, iterations (PNCG) or substeps (Explicit) a frame, the
share of the frame spent in contact work, the contact records a detection
pass keeps and the records the contact kernels ran over (the module's phase
times: SORVEL_PHASE_TIMES=1). The host is shared: the load is printed with
the figures, and times are noisy; compare rows of one run. The module is
taken from build/host/python, or from SORVEL_BENCH_BUILD.

    python3 bench/bench_garment.py [--quick] [--frames N] [--threads 1,4,8] [--rows pncg2.5,pncg4,explicit2]
"""
import argparse
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from module_output import run_result  # noqa: E402

# name: (solver, edge length in m, mass per area in kg/m^2)
ROWS = {"pncg2.5": ("PNCG", 0.025, 0.2), "pncg4": ("PNCG", 0.04, 0.2), "explicit2": ("Explicit", 0.02, 0.2)}

RUN = """
import json, re, sys, time
sys.path.insert(0, {bench!r})
sys.path.insert(0, {tests!r})
sys.path.insert(0, {root!r})
from sorvel_scenes import scenes
from module_output import captured_stdout
from runs import upload, sim
front, back, sewings, body = scenes.dressed_garment({spacing}, mass={mass}, granularity=3.0)
upload({solver!r}, front, back, body, sewings=sewings)


def frames_run():
    for _ in range({frames}):
        sim.update(1.0 / 30)


start = time.perf_counter()
_, text = captured_stdout(frames_run)
elapsed = time.perf_counter() - start
steps = [int(k) for k in re.findall(r"^(?:iter = |substeps: )(\\d+)", text, re.M)]
phases = [tuple(float(v) for v in m) for m in re.findall(
    r"^phase times: contact (\\S+) ms of frame (\\S+) ms; records (\\S+), active (\\S+)$", text, re.M)]
print("result " + json.dumps({{"ms": 1000.0 * elapsed / {frames}, "steps": sum(steps) / max(len(steps), 1),
                               "phases": phases}}))
"""


def run_row(solver, spacing, mass, frames, threads):
    code = RUN.format(bench=str(ROOT / "bench"), tests=str(ROOT / "tests"), root=str(ROOT), solver=solver, spacing=spacing,
                      mass=mass, frames=frames)
    build = os.environ.get("SORVEL_BENCH_BUILD", str(ROOT / "build/host/python"))
    return run_result(code, threads, build, {"SORVEL_PHASE_TIMES": "1"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--threads", default="1,4,8")
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--quick", action="store_true", help="PNCG at 4 cm, 1 frame, 1 thread (smoke check)")
    args = parser.parse_args()
    frames = 1 if args.quick else args.frames
    rows = ["pncg4"] if args.quick else args.rows.split(",")
    thread_counts = (1,) if args.quick else tuple(int(t) for t in args.threads.split(","))
    print(f"{frames} frames of 1/30 s; the load average is taken before each row, on {os.cpu_count()} cores")
    print(f"{'row':10} {'edge':>5} {'load':>5} {'threads':>7} {'ms/frame':>9} {'steps/frame':>11} "
          f"{'ms/step':>8} {'contact %':>9} {'contact ms/step':>15} {'records':>8} {'active':>8}")
    for name in rows:
        solver, spacing, mass = ROWS[name]
        for threads in thread_counts:
            load = os.getloadavg()[0]
            r = run_row(solver, spacing, mass, frames, threads)
            phases = r["phases"]
            contact = sum(p[0] for p in phases)
            frame = sum(p[1] for p in phases) or 1.0
            records = sum(p[2] for p in phases) / max(len(phases), 1)
            active = sum(p[3] for p in phases) / max(len(phases), 1)
            steps = max(r["steps"], 1.0)
            print(f"{name:10} {spacing * 100:4.1f}cm {load:5.1f} {threads:7d} {r['ms']:9.1f} {r['steps']:11.1f} "
                  f"{r['ms'] / steps:8.3f} {100.0 * contact / frame:9.1f} {contact / max(len(phases), 1) / steps:15.3f} "
                  f"{records:8.0f} {active:8.0f}", flush=True)
    print("steps: PNCG iterations or Explicit substeps; records: the mean contact list a step saw; active: the mean "
          "records its contact kernels ran over")


if __name__ == "__main__":
    main()
