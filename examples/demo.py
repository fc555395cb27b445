"""Sorvel_DP walk-through: a sewing-pattern panel from outline to cloth scene.

1. checks the outline for self-intersection,
2. keeps it on the device and answers a "which edge did I click" query,
3. meshes it with a constrained Delaunay triangulation,
4. locates points on the mesh with barycentric weights,
5. meshes the panel with the point sampler,
6. sews a front and a back panel (meshed by the point sampler) along the
   side seams and the shoulders round a dress form (the test scenes'
   garment and body) and drapes it twice, one progress bar over all frames:
   with "PNCG" at two cloth weights and resolutions, with its default
   parameters (the default "Explicit" solver does not keep this garment on
   its body yet: see DRAPES). Prints per drape what a user checks (the closest
   distance of the garment to the body, its deepest vertex inside it, the
   shoulder seams' height over the shoulders, the settle speed, the largest
   stretch; all measured by the tests' numpy references) and draws both
   drapes side by side into a PNG, each view labelled with its numbers. A
   garment off its body is named in the summary and the demo exits with 1.

Run with: python3 examples/demo.py
"""
import os
import sys
import time

import numpy as np
from tqdm import tqdm

import Sorvel_DP
from Sorvel_DP import geometry, pattern_helper, simulator

# The shared scene builders and numpy references live in the repository
# root's sorvel_scenes package.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sorvel_scenes import measure, scenes  # noqa: E402


def panel_outline():
    """A front panel (units: cm), counter-clockwise."""
    return np.array(
        [[0, 0], [40, 0], [40, 50], [30, 56], [10, 56], [0, 50]], np.float32
    )


def interior_grid(outline, spacing):
    """Grid points strictly inside the (convex) outline."""
    lo, hi = outline.min(0), outline.max(0)
    xs, ys = np.meshgrid(np.arange(lo[0] + spacing, hi[0], spacing), np.arange(lo[1] + spacing, hi[1], spacing))
    pts = np.stack([xs.ravel(), ys.ravel()], 1)
    a, b = outline, np.roll(outline, -1, 0)
    cross = (b[:, 0] - a[:, 0])[None] * (pts[:, 1:2] - a[:, 1][None]) - (b[:, 1] - a[:, 1])[None] * (
        pts[:, 0:1] - a[:, 0][None]
    )
    return pts[(cross > 1e-3).all(1)].astype(np.float32)


def main():
    print(f"Sorvel_DP {Sorvel_DP.__version__}")
    outline = panel_outline()
    n = len(outline)

    # 1. Self-intersection of the outline, and of a twisted copy.
    ok = pattern_helper.check_edge_intersection(outline)
    twisted = outline.copy()
    twisted[[1, 2]] = twisted[[2, 1]]
    bad = pattern_helper.check_edge_intersection(twisted)
    print(f"outline self-intersects: {ok['intersected']}; twisted copy: {bad['intersected']} "
          f"(at edge {bad['res_index']}, t={bad['res_weight']:.2f})")

    # 2. The pattern lives on the device, moved by its own 4x4 transform.
    move = np.eye(4, dtype=np.float32)
    move[0, 3], move[1, 3] = 100.0, 20.0  # row-major: translation in elements 3 and 7
    pattern_helper.update_edges(outline, np.array([n], np.int32), move.ravel())
    click = (121.0, 79.0)
    hit = pattern_helper.find_nearest_edge(click)
    print(f"click {click} is nearest to edge {hit['res_index']} at t={hit['res_weight']:.2f}")

    # 3. Constrained Delaunay mesh of outline + interior points.
    points = np.vstack([outline, interior_grid(outline, 4.0)])
    constraints = np.array([[i, (i + 1) % n] for i in range(n)], np.int32)
    triangles = geometry.delaunay_2d(pointVecIn=points, constraintVec=constraints)
    print(f"mesh: {len(points)} points, {len(triangles)} triangles")

    # 4. Barycentric location of a few points on the mesh.
    queries = np.array([[20, 30], [5, 5], [50, 50]], np.float32)
    faces, weights = geometry.find_map_weight(points, triangles, queries)
    for q, f, w in zip(queries, faces, weights):
        print(f"  point {q} -> triangle {f}, weights {np.round(w, 3)}")

    # 5. The point sampler meshes the panel (in metres) with points about SAMPLER_SPACING apart.
    metres = outline / 100.0
    successors = np.roll(np.arange(n, dtype=np.int32), -1)
    sampled, sampled_triangles = geometry.sample_points(metres, successors, SAMPLER_SPACING)
    print(f"sampler: {len(sampled)} points, {len(sampled_triangles)} triangles at {SAMPLER_SPACING * 100:.1f} cm")

    # 6. The garment sewn round a dress form, draped by two solvers.
    results = drape_all()
    path = render(results)
    print(f"picture: {path}")
    simulator.on_exit()
    off = [f"{r['solver']} ({r['edge'] * 100:g} cm, {r['mass']:g} kg/m^2)" for r in results if not r["on_body"]]
    if off:
        print(f"garment off its body with: {', '.join(off)}")
        sys.exit(1)


SAMPLER_SPACING = 0.025  # m
GRANULARITY = 3.0         # the contact barrier acts within 0.001 x granularity = 3 mm
FRAME = 1.0 / 30
SETTLE_FRAMES = 5         # the settle speed is the fastest vertex over these last frames
ON_BODY = 0.03            # a garment on its body has its closest vertex within this of the surface
OVER_BODY = 0.06          # and every vertex of its shoulder seams that near and over the body
TOUCHING = 0.01           # (the body within this straight below it), or touching it
# One drape per view: (solver, edge length in m, mass per area in kg/m^2,
# frames). "PNCG" drapes the garment at a shirt fabric's weight on 2.5 cm
# edges and, beside it, at the tests' coarser 4 cm / 0.5 kg/m^2. The
# default "Explicit" solver does not keep this garment on the dress form yet
# (its plate-stiff straps need a pull stronger than the garment's weight to
# fold over the shoulders, and that pull squeezes the garment up off them;
# docs/demo.md gives the figures), so it has no view here.
DRAPES = [("PNCG", 0.025, 0.2, 30), ("PNCG", 0.04, 0.5, 30)]


def drape_all():
    """Runs every drape of DRAPES under one progress bar; returns one result
    dictionary per drape."""
    total = sum(frames for *_, frames in DRAPES)
    # The module writes its per-pass lines to the process's standard output:
    # file descriptor 1 goes to a log while the frames run, so the bar stays
    # readable.
    log_path = os.path.abspath("demo_frames.log")
    sys.stdout.flush()
    saved = os.dup(1)
    results = []
    with open(log_path, "w") as log, tqdm(total=total, unit="frame", file=sys.stderr) as bar:
        os.dup2(log.fileno(), 1)
        try:
            for solver, spacing, mass, frames in DRAPES:
                bar.set_description(solver)
                results.append(drape(solver, spacing, mass, frames, bar, log))
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
    for r in results:
        print(f"{r['solver']}: {r['frames']} frames in {r['seconds']:.1f} s; last sewing report: {r['sewn']}; "
              f"{r['steps']}")
        print(f"  {r['vertices']} garment vertices, {r['edge'] * 100:g} cm edges, {r['mass']:g} kg/m^2: "
              f"closest vertex {r['closest'] * 1000:.1f} mm from the body; deepest vertex over all frames "
              f"{r['depth'] * 1000:.2f} mm inside (the barrier acts within "
              f"{measure.barrier_distance(GRANULARITY) * 1000:.0f} mm); {r['shoulder'] * 100:.0f} % of the shoulder "
              f"seams' vertices resting on the shoulders; settle speed (fastest vertex over the last "
              f"{SETTLE_FRAMES} frames) "
              f"{r['settle'] * 100:.2f} cm/s; largest stretch {r['stretch']:.3f}")
        print(f"  {r['verdict']}")
    print(f"module output in {log_path}")
    return results


def shoulders_resting(positions, seams, body):
    """The share of the shoulder seams' vertices that rest on the shoulders:
    within ON_BODY of the body's surface and over the body (it lies within
    OVER_BODY straight below them), or touching it (within TOUCHING). 1 when
    the garment hangs from its shoulders; less when it has been lifted off
    them or has slid off."""
    points = positions[np.concatenate(seams)]
    v, t = body["vertices"], body["triangles"]
    distance = measure.surface_distance(points, v, t)
    over = measure.winding_number(points - [0.0, 0.0, OVER_BODY], v, t) > 0.5
    return float(((over & (distance < ON_BODY)) | (distance < TOUCHING)).mean())


def drape(solver, spacing, mass, frames, bar, log):
    front, back, sewings, body = scenes.dressed_garment(spacing, mass=mass, granularity=GRANULARITY)
    simulator.set_solver(solver)
    simulator.input_data(scenes.scene(front, back, body, sewings=sewings))
    sys.stdout.flush()
    log.flush()
    start = log.tell()
    previous = simulator.get_simulation_data(world_space=True)
    bv, bt = body["vertices"], body["triangles"]
    deepest, speeds = 0.0, []
    started = time.perf_counter()
    for _ in range(frames):
        simulator.update(FRAME)
        positions = simulator.get_simulation_data(world_space=True)
        deepest = max(deepest, float(measure.depth_into(positions, bv, bt).max()))
        speeds.append(measure.settle_speed(previous, positions, FRAME))
        previous = positions
        bar.update(1)
    seconds = time.perf_counter() - started
    sys.stdout.flush()
    log.flush()
    with open(log.name) as f:
        f.seek(start)
        lines = f.read().splitlines()
    sewn = [line for line in lines if line.startswith("stitches: ")]
    steps = [line for line in lines if line.startswith(("substeps: ", "iter = "))]
    last = f"last frame: {steps[-1]}" if steps else "no step report"
    n = len(front["vertices"])
    closest = float(np.abs(measure.signed_distance(positions, bv, bt)).min())
    shoulders = [s["stitches"][:, 0] for s in sewings[2:]] + [s["stitches"][:, 1] + n for s in sewings[2:]]
    shoulder = shoulders_resting(positions, shoulders, body)
    stretch = max(measure.largest_stretch(positions[:n], front), measure.largest_stretch(positions[n:], back))
    finite = bool(np.isfinite(positions).all())
    on_body = finite and closest <= ON_BODY and shoulder == 1.0
    verdict = ("on the body: it hangs from its shoulders" if on_body else
               "OFF THE BODY: " + ("non-finite positions" if not finite else
                                  f"closest vertex {closest * 100:.1f} cm from the body" if closest > ON_BODY else
                                  f"{(1 - shoulder) * 100:.0f} % of its shoulder seams' vertices not on the "
                                  "shoulders"))
    return {"solver": solver, "edge": spacing, "mass": mass, "frames": frames, "seconds": seconds,
            "positions": positions, "triangles": [front["triangles"], back["triangles"] + n],
            "body": body, "vertices": len(positions), "depth": deepest, "closest": closest,
            "shoulder": shoulder, "stretch": stretch, "settle": max(speeds[-SETTLE_FRAMES:]), "finite": finite,
            "on_body": on_body, "verdict": verdict, "sewn": sewn[-1] if sewn else "none", "steps": last}


def render(results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    light = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    fig = plt.figure(figsize=(12, 6.5))
    for k, r in enumerate(results):
        # One collection per view, so that the faces of the garment and the
        # body are depth-sorted together.
        faces, colors = [], []
        body = r["body"]
        parts = [(body["vertices"], body["triangles"], np.array([0.75, 0.75, 0.75]))]
        parts += [(r["positions"], t, np.array(c)) for t, c in zip(r["triangles"], ([0.2, 0.45, 0.8], [0.9, 0.5, 0.15]))]
        for vertices, triangles, base in parts:
            corners = vertices[triangles]
            normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
            normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-12)
            shade = 0.3 + 0.7 * np.abs(normals @ light)
            faces += list(corners)
            colors += [(*rgb, 1.0) for rgb in np.clip(base[None] * shade[:, None], 0, 1)]
        ax = fig.add_subplot(1, len(results), k + 1, projection="3d")
        ax.add_collection3d(Poly3DCollection(faces, facecolors=colors, edgecolors=(0, 0, 0, 0.12), linewidths=0.2))
        points = np.vstack([r["positions"], body["vertices"]])
        lo, hi = points.min(0), points.max(0)
        centre, half = (lo + hi) / 2, (hi - lo).max() / 2
        ax.set_xlim(centre[0] - half, centre[0] + half)
        ax.set_ylim(centre[1] - half, centre[1] + half)
        ax.set_zlim(centre[2] - half, centre[2] + half)
        ax.set_box_aspect((1, 1, 1))
        # From the front, a little from the side and above: the shoulders,
        # the seams over them and the hang of the front panel.
        ax.view_init(elev=20, azim=-60)
        ax.set_title(f"{r['solver']}: {r['edge'] * 100:g} cm edges, {r['mass']:g} kg/m$^2$, "
                     f"after {r['frames'] / 30:.1f} s\n"
                     f"closest to the body {r['closest'] * 1000:.1f} mm, deepest vertex {r['depth'] * 1000:.2f} mm\n"
                     f"settle speed {r['settle'] * 100:.1f} cm/s, largest stretch {r['stretch']:.3f}\n"
                     f"{'on the body' if r['on_body'] else 'OFF THE BODY'}", fontsize=10)
    fig.suptitle("Garment sewn round a dress form and draped, default parameters")
    fig.subplots_adjust(left=0.0, right=1.0, bottom=0.02, top=0.84, wspace=0.0)
    path = os.path.abspath("demo_drape.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


if __name__ == "__main__":
    main()
