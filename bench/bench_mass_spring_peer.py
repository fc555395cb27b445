"""The hung 101^2 sheet's substep against a mass-spring sheet written in a
Python kernel language (Taichi's CPU backend), side by side in one run.

The peer is this file's own baseline, about sixty lines: the same sheet
(4 cm cells split along a diagonal, 0.5 kg/m^2 lumped at the vertices, hung
by the two corners of its last row), a spring on every mesh edge and one
across every interior edge (between its two opposite vertices) for bending,
gravity, symplectic Euler with the damping exp(-0.5 h) and the substep of our
explicit frame (520 a 1/30 s frame). Each vertex gathers its own springs
(no atomics), then a second kernel moves it. It has no membrane model and no
contact detection; ours (bench/cpp/bench_cloth_phases.cu, the explicit
frame's phases) has both, with a detection pass every 20 substeps.

Each case runs in its own process (1 and 8 threads: OMP_NUM_THREADS for ours,
cpu_max_num_threads for the peer), ours and the peer's interleaved, with the
load average at its start; prints microseconds a substep and the ratio
peer / ours (above 1: ours is faster). Without Taichi installed
(requirements-dev.txt) it says so and exits 0.

    python3 bench/bench_mass_spring_peer.py [--repeats N] [--quick]
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]

PEER = r"""
import json, sys, time
import numpy as np
import taichi as ti
n, threads, frames, substeps = {n}, {threads}, {frames}, {substeps}
ti.init(arch=ti.cpu, cpu_max_num_threads=threads, default_fp=ti.f32, log_level=ti.ERROR)
h, spacing, density = (1.0 / 30) / substeps, 0.04, 0.5
ij = np.stack(np.meshgrid(np.arange(n), np.arange(n)), -1).reshape(-1, 2)  # vertex j * n + i
x0 = np.zeros((n * n, 3), np.float32)
x0[:, :2] = ij * spacing
c = (np.arange(n - 1)[None, :] + n * np.arange(n - 1)[:, None]).ravel()  # lower-left corner of each cell
tris = np.concatenate([np.stack([c, c + 1, c + n + 1], 1), np.stack([c, c + n + 1, c + n], 1)])
mass = np.zeros(n * n, np.float32)
np.add.at(mass, tris.ravel(), density * 0.5 * spacing ** 2 / 3)
ends = np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]), 1)
edges, first = np.unique(ends, axis=0, return_index=True)
owner = np.concatenate([tris[:, 2], tris[:, 0], tris[:, 1]])  # vertex opposite each triangle edge
opp = {{}}
for (a, b), o in zip(map(tuple, ends), owner):
    opp.setdefault((a, b), []).append(o)
bend = np.array([v for v in opp.values() if len(v) == 2], np.int32)
springs = np.concatenate([edges, bend]).astype(np.int32)
rest = np.linalg.norm(x0[springs[:, 0]] - x0[springs[:, 1]], axis=1).astype(np.float32)
stiff = np.where(np.arange(len(springs)) < len(edges), 1000.0, 100.0).astype(np.float32) / rest
both = np.concatenate([springs, springs[:, ::-1]])  # each vertex's springs, by vertex
order = np.argsort(both[:, 0], kind="stable")
start = np.searchsorted(both[order, 0], np.arange(n * n + 1)).astype(np.int32)
fixed = np.zeros(n * n, np.int32)
fixed[[n * (n - 1), n * n - 1]] = 1
def field(a, dt, m=1):
    f = ti.Vector.field(m, dt, a.shape[0]) if m > 1 else ti.field(dt, a.shape[0])
    f.from_numpy(a)
    return f
x, v = field(x0, ti.f32, 3), field(np.zeros_like(x0), ti.f32, 3)
m_, fix, beg = field(mass, ti.f32), field(fixed, ti.i32), field(start, ti.i32)
other, k_, L_ = field(both[order, 1].astype(np.int32), ti.i32), field(np.tile(stiff, 2)[order], ti.f32), field(np.tile(rest, 2)[order], ti.f32)
@ti.kernel
def accelerate():
    for i in range(n * n):
        f = ti.Vector([0.0, 0.0, -9.8 * m_[i]])
        for s in range(beg[i], beg[i + 1]):
            d = x[other[s]] - x[i]
            L = d.norm() + 1e-12
            f += k_[s] * (L - L_[s]) / L * d
        if fix[i]:
            v[i] = ti.Vector([0.0, 0.0, 0.0])
        else:
            v[i] = (v[i] + h * f / m_[i]) * ti.exp(-0.5 * h)
@ti.kernel
def move():
    for i in range(n * n):
        x[i] += h * v[i]
def substep():
    accelerate()
    move()
for _ in range(substeps):  # warm-up frame (compiles the kernels)
    substep()
ti.sync()
t0 = time.perf_counter()
for _ in range(frames * substeps):
    substep()
ti.sync()
us = (time.perf_counter() - t0) * 1e6 / (frames * substeps)
print(json.dumps({{"us_per_substep": us, "finite": bool(np.isfinite(x.to_numpy()).all())}}))
"""


def run_peer(n, threads, frames, substeps):
    # Taichi reads a kernel's source from its file: the program is written to one.
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "mass_spring_sheet.py"
        path.write_text(PEER.format(n=n, threads=threads, frames=frames, substeps=substeps))
        out = subprocess.run([sys.executable, str(path)], check=True, capture_output=True, text=True,
                             env=dict(os.environ, OMP_NUM_THREADS=str(threads))).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_ours(n, threads, frames):
    sys.path.insert(0, str(ROOT / "bench"))
    import bench_cloth
    r = bench_cloth.run_phases("hung", n, frames, threads)
    return {"us_per_substep": r["frame_ms"] * 1e3 / r["substeps"], "substeps": r["substeps"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3, help="interleaved runs per case")
    parser.add_argument("--quick", action="store_true", help="an 11^2 sheet, one frame, one thread (smoke check)")
    args = parser.parse_args()
    if importlib.util.find_spec("taichi") is None:
        print("taichi is not installed (requirements-dev.txt): no peer to compare with")
        return
    if not (ROOT / "build" / "host" / "bench" / "bench_cloth_phases").exists():
        print("build/host/bench/bench_cloth_phases is missing (build with -DSORVEL_BUILD_TESTS=ON): nothing to compare")
        return
    n, frames, threads, repeats = (11, 1, [1], 1) if args.quick else (101, 2, [1, 8], args.repeats)
    print(f"hung sheet {n}^2, {frames} frames of 1/30 s after a warm-up frame; ours: the explicit frame, "
          f"peer: mass-spring in Taichi (CPU)")
    results = {(who, t): [] for who in ("ours", "peer") for t in threads}
    substeps = 520
    for k in range(repeats):
        for t in threads:
            load = os.getloadavg()[0]
            ours = run_ours(n, t, frames)
            substeps = int(round(ours["substeps"]))
            peer = run_peer(n, t, frames, substeps)
            results[("ours", t)].append(ours["us_per_substep"])
            results[("peer", t)].append(peer["us_per_substep"])
            print(f"  run {k + 1}, {t} threads (load average {load:.1f}): ours {ours['us_per_substep']:8.1f} us/substep, "
                  f"peer {peer['us_per_substep']:8.1f} us/substep (finite {peer['finite']}), "
                  f"peer / ours {peer['us_per_substep'] / ours['us_per_substep']:.2f}", flush=True)
    for t in threads:
        ours, peer = float(np.median(results[("ours", t)])), float(np.median(results[("peer", t)]))
        print(f"  median, {t} threads: ours {ours:.1f} us/substep, peer {peer:.1f} us/substep, "
              f"peer / ours {peer / ours:.2f}")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
