"""Our three cloth solvers with contacts (Explicit, PCG, PNCG) against MuJoCo
on the same hung sheet, side by side in one run.

The sheet: a square grid of 4 cm cells (101^2 vertices, 4 m a side),
0.5 kg/m^2, lying flat in z = 0 and held by the two corners of its side
y = 4 m, let go from rest for 30 frames of 1/30 s (1 s). Ours: the sheet as
tests/scenes.py builds it (flat_hung_sheet), each solver with the defaults
its frame reads. The peer: a MuJoCo flexcomp grid of the same size, count,
mass and pins, with 2D stretch elasticity (Young's modulus 4 MPa at 1 mm,
E t = 4000 N/m, the stiffness of our implicit springs), no contacts, one
step of its "discrete" integrator a frame and its CG solver (on one core,
as MuJoCo steps one model).

Each row runs in its own process (ours at 1 and 8 threads through
OMP_NUM_THREADS), with the load average at its start; prints milliseconds a
frame, the sag after the last frame (how far the lowest vertex hangs below
the held corners), the largest edge stretch (length over rest length, minus
1) and, for the implicit solvers, iterations a frame. The host is shared:
judge the ratios of one run, and read absolute times with their load.
Without MuJoCo installed (requirements-dev.txt) its row says so.

    python3 bench/bench_cloth_peers.py [--quick] [--frames N] [--threads 1 8]
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FRAME = 1.0 / 30
SPACING = 0.04
DENSITY = 0.5

OURS = r"""
import json, re, sys, time
sys.path.insert(0, {bench!r})
sys.path.insert(0, {tests!r})
sys.path.insert(0, {root!r})
import numpy as np
from sorvel_scenes import scenes
from module_output import captured_stdout
from runs import fresh_upload, upload, sim, world
n, frames, solver = {n}, {frames}, {solver!r}
sheet, _ = scenes.flat_hung_sheet({spacing} * (n - 1), {spacing}, mass={density}, granularity=3.0)
if solver == "PNCG":
    captured_stdout(lambda: fresh_upload(solver, scenes.scene(sheet)))
else:
    captured_stdout(lambda: upload(solver, sheet))
def run():
    for _ in range(frames):
        sim.update({frame})
start = time.perf_counter()
_, text = captured_stdout(run)
elapsed = time.perf_counter() - start
x = world().astype(np.float64)
e = np.asarray(sheet["edges"]).reshape(-1, 2)
x0 = sheet["vertices"].astype(np.float64)
rest = np.linalg.norm(x0[e[:, 0]] - x0[e[:, 1]], axis=1)
stretch = np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1) / rest - 1.0
iterations = [int(k) for k in re.findall(r"^iter = (\d+),", text, re.M)]
print("result " + json.dumps({{"ms": 1000.0 * elapsed / frames, "sag": float(x0[:, 2].max() - x[:, 2].min()),
                               "stretch": float(stretch.max()), "finite": bool(np.isfinite(x).all()),
                               "iterations": sum(iterations) / len(iterations) if iterations else None}}))
"""

PEER = r"""
import json, time
import numpy as np
import mujoco
n, frames, spacing, density = {n}, {frames}, {spacing}, {density}
side = spacing * (n - 1)
# Flexcomp grid vertex (i, j) is i n + j, at x = i spacing, y = j spacing:
# the held corners (0, side) and (side, side) are n - 1 and n^2 - 1.
xml = f'''
<mujoco>
  <option timestep="{frame}" integrator="discrete" solver="CG" gravity="0 0 -9.8"/>
  <worldbody>
    <flexcomp name="sheet" type="grid" count="{{n}} {{n}} 1" spacing="{{spacing}} {{spacing}} {{spacing}}"
              mass="{{density * side * side}}" dim="2" radius="0.001" pos="{{side / 2}} {{side / 2}} 0">
      <elasticity young="4e6" poisson="0" thickness="1e-3" elastic2d="stretch"/>
      <contact contype="0" conaffinity="0" selfcollide="none"/>
      <edge equality="false"/>
      <pin id="{{n - 1}} {{n * n - 1}}"/>
    </flexcomp>
  </worldbody>
</mujoco>'''
# MuJoCo's warnings (an ill-conditioned inner solve) go to stderr; they are
# counted, not shown.
model = mujoco.MjModel.from_xml_string(xml)
data = mujoco.MjData(model)
mujoco.mj_forward(model, data)
x0 = data.flexvert_xpos.astype(np.float64).copy()
start = time.perf_counter()
for _ in range(frames):
    mujoco.mj_step(model, data)
elapsed = time.perf_counter() - start
x = data.flexvert_xpos.astype(np.float64)
e = np.asarray(model.flex_edge).reshape(-1, 2)
rest = np.linalg.norm(x0[e[:, 0]] - x0[e[:, 1]], axis=1)
stretch = np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1) / rest - 1.0
print("result " + json.dumps({{"ms": 1000.0 * elapsed / frames, "sag": float(x0[:, 2].max() - x[:, 2].min()),
                               "stretch": float(stretch.max()), "finite": bool(np.isfinite(x).all()),
                               "iterations": None}}))
"""


def run_row(code, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [str(ROOT / "build/host/python"), env.get("PYTHONPATH", "")] if p)
    # In a scratch folder: MuJoCo writes its warnings to MUJOCO_LOG.TXT there.
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=scratch)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["exit status %d" % out.returncode])[-1]}
    line = next(l for l in out.stdout.splitlines() if l.startswith("result "))
    result = json.loads(line[len("result "):])
    result["warnings"] = out.stderr.count("WARNING")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="an 11^2 sheet, 3 frames, 1 thread (smoke check)")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--solvers", nargs="+", default=["Explicit", "PCG", "PNCG"])
    args = parser.parse_args()
    n, frames, threads = (11, 3, [1]) if args.quick else (101, args.frames, args.threads)
    print(f"hung sheet {n}^2 at {SPACING * 100:.0f} cm, {DENSITY} kg/m^2, held by two corners, {frames} frames of "
          f"1/30 s from flat; {os.cpu_count()} cores")
    rows = [(solver, t) for solver in args.solvers for t in threads] + [("MuJoCo", 1)]
    fields = dict(bench=str(ROOT / "bench"), tests=str(ROOT / "tests"), root=str(ROOT), n=n, frames=frames, spacing=SPACING,
                  density=DENSITY, frame=FRAME)
    times = {}
    for solver, t in rows:
        load = os.getloadavg()[0]
        if solver == "MuJoCo":
            if importlib.util.find_spec("mujoco") is None:
                print("  MuJoCo: not installed (requirements-dev.txt), no peer row")
                continue
            r = run_row(PEER.format(**fields), t)
            name = "MuJoCo (discrete, CG)"
        else:
            r = run_row(OURS.format(solver=solver, **fields), t)
            name = solver
        if "error" in r:
            print(f"  {name:22s} {t} thread(s), load {load:5.1f}: failed: {r['error']}", flush=True)
            continue
        times[(solver, t)] = r["ms"]
        iterations = f", {r['iterations']:.0f} iterations a frame" if r["iterations"] is not None else ""
        warned = f", {r['warnings']} warnings" if r.get("warnings") else ""
        print(f"  {name:22s} {t} thread(s), load {load:5.1f}: {r['ms']:9.1f} ms a frame, sag {r['sag']:.3f} m, "
              f"largest stretch {100 * r['stretch']:5.1f} %{iterations}{warned}"
              f"{'' if r['finite'] else ', NOT FINITE'}", flush=True)
    peer = times.get(("MuJoCo", 1))
    if peer:
        for (solver, t), ms in times.items():
            if solver != "MuJoCo":
                print(f"  {solver} at {t} thread(s) / MuJoCo: {ms / peer:.2f} (below 1: ours is faster)")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
