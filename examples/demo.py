"""Sorvel_DP walk-through: a sewing-pattern panel from outline to cloth scene.

1. checks the outline for self-intersection,
2. keeps it on the device and answers a "which edge did I click" query,
3. meshes it with a constrained Delaunay triangulation,
4. locates points on the mesh with barycentric weights,
5. meshes the panel with the point sampler,
6. sews a front and a back panel along the side seams and the shoulders
   around a sphere (the test scenes' garment) and drapes it twice, one
   progress bar over all frames: at garment weight with "PNCG" and, beside
   it, with the "Explicit" solver, whose fixed plate-stiff bending needs a
   heavier cloth to hang at all; each with its default parameters. Prints per
   drape the largest depth of a garment vertex into the sphere and the settle
   speed (both measured by the tests' numpy references), and draws both
   drapes side by side into a PNG, each view labelled with its numbers.

Run with: python3 examples/demo.py
"""
import os
import sys
import time

import numpy as np
from tqdm import tqdm

import Sorvel_DP
from Sorvel_DP import geometry, pattern_helper, simulator

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import measure  # noqa: E402  (the tests' numpy references)
import scenes  # noqa: E402  (the tests' scene builders)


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

    # 6. The garment sewn round a sphere, draped by two solvers.
    results = drape_all()
    path = render(results)
    print(f"picture: {path}")
    simulator.on_exit()


SAMPLER_SPACING = 0.025  # m
GRANULARITY = 3.0         # the contact barrier acts within 0.001 x granularity = 3 mm
FRAME = 1.0 / 30
SETTLE_FRAMES = 5         # the settle speed is the fastest vertex over these last frames
# One drape per solver: (solver, edge length in m, mass per area in kg/m^2,
# frames). "PNCG" drapes the garment at a shirt fabric's weight on 2 cm
# edges (it has no bending term, so the cloth folds as it falls). The
# explicit solver bends every cloth with one fixed, plate-stiff constant
# (the record's "bending" is not read): at 0.2 kg/m^2 the sewn garment
# springs up like sheet metal, so its drape keeps a heavy cloth, and only
# half a second to fit the demo's time (its frame costs seconds today).
DRAPES = [("PNCG", 0.02, 0.2, 30), ("Explicit", 0.02, 10.0, 12)]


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
        print(f"  {r['vertices']} garment vertices, {r['edge'] * 100:.0f} cm edges, {r['mass']:g} kg/m^2; "
              f"largest depth into the sphere over all frames {r['depth'] * 1000:.2f} mm "
              f"(the barrier acts within {measure.barrier_distance(GRANULARITY) * 1000:.0f} mm); "
              f"settle speed (fastest vertex over the last {SETTLE_FRAMES} frames) {r['settle'] * 100:.2f} cm/s; "
              f"finite: {r['finite']}")
    print(f"module output in {log_path}")
    return results


def drape(solver, spacing, mass, frames, bar, log):
    front, back, sewings, sphere = scenes.sewn_garment(spacing, mass=mass, granularity=GRANULARITY)
    simulator.set_solver(solver)
    simulator.input_data(scenes.scene(front, back, sphere, sewings=sewings))
    sys.stdout.flush()
    log.flush()
    start = log.tell()
    previous = simulator.get_simulation_data(world_space=True)
    deepest, speeds = 0.0, []
    started = time.perf_counter()
    for _ in range(frames):
        simulator.update(FRAME)
        positions = simulator.get_simulation_data(world_space=True)
        deepest = max(deepest, float(measure.depth_into(positions, sphere["vertices"], sphere["triangles"]).max()))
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
    return {"solver": solver, "edge": spacing, "mass": mass, "frames": frames, "seconds": seconds,
            "positions": positions, "triangles": [front["triangles"], back["triangles"] + len(front["vertices"])],
            "sphere": sphere, "vertices": len(positions), "depth": deepest,
            "settle": max(speeds[-SETTLE_FRAMES:]), "finite": bool(np.isfinite(positions).all()),
            "sewn": sewn[-1] if sewn else "none", "steps": last}


def render(results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    light = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    fig = plt.figure(figsize=(12, 6.5))
    for k, r in enumerate(results):
        # One collection per view, so that the faces of the garment and the
        # sphere are depth-sorted together.
        faces, colors = [], []
        sphere = r["sphere"]
        parts = [(sphere["vertices"], sphere["triangles"], np.array([0.75, 0.75, 0.75]))]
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
        points = np.vstack([r["positions"], sphere["vertices"]])
        lo, hi = points.min(0), points.max(0)
        centre, half = (lo + hi) / 2, (hi - lo).max() / 2
        ax.set_xlim(centre[0] - half, centre[0] + half)
        ax.set_ylim(centre[1] - half, centre[1] + half)
        ax.set_zlim(centre[2] - half, centre[2] + half)
        ax.view_init(elev=12, azim=-60)
        ax.set_title(f"{r['solver']}: {r['edge'] * 100:.0f} cm edges, {r['mass']:g} kg/m$^2$\n"
                     f"after {r['frames'] / 30:.1f} s: depth into the body {r['depth'] * 1000:.2f} mm, "
                     f"settle speed {r['settle'] * 100:.1f} cm/s", fontsize=10)
    fig.suptitle("Garment sewn round a sphere and draped, default parameters")
    fig.subplots_adjust(left=0.0, right=1.0, bottom=0.02, top=0.84, wspace=0.0)
    path = os.path.abspath("demo_drape.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


if __name__ == "__main__":
    main()
