"""Sorvel_DP walk-through: a sewing-pattern panel from outline to cloth scene.

1. checks the outline for self-intersection,
2. keeps it on the device and answers a "which edge did I click" query,
3. meshes it with a constrained Delaunay triangulation,
4. locates points on the mesh with barycentric weights,
5. meshes front and back panels with the point sampler, sews them along the
   side seams and shoulders around a sphere, drapes the garment with the
   explicit solver and its default parameters (a progress bar over the
   frames), prints the largest depth of a garment vertex into the sphere and
   the settle speed, and draws front and side views into a PNG.

Run with: python3 examples/demo.py
"""
import os
import sys
import time

import numpy as np
from tqdm import tqdm

import Sorvel_DP
from Sorvel_DP import geometry, pattern_helper, simulator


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

    # 5. A garment: front and back panels meshed by the sampler, sewn around a sphere.
    drape(outline)


def resample(outline, spacing):
    """The closed outline with points about `spacing` apart along each side
    (the corners kept)."""
    out = []
    for a, b in zip(outline, np.roll(outline, -1, 0)):
        steps = max(1, int(np.ceil(np.linalg.norm(b - a) / spacing)))
        out += [a + (b - a) * k / steps for k in range(steps)]
    return np.array(out, np.float32)


def mesh_panel(outline):
    """Points and triangles of one closed outline from geometry.sample_points."""
    successors = np.roll(np.arange(len(outline), dtype=np.int32), -1)
    points, triangles = geometry.sample_points(outline, successors, SPACING)
    assert np.allclose(points[: len(outline)], outline), "the sampler keeps the outline first"
    return points, triangles


def edges_of(triangles):
    sides = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    return np.unique(np.sort(sides, axis=1), axis=0).astype(np.int32)


def cloth(pattern, triangles, positions):
    n = len(pattern)
    return {
        "vertices": np.column_stack([pattern, np.zeros(n)]).astype(np.float32), "object_type": 0,
        "vertices_sim": positions.astype(np.float32), "edges": edges_of(triangles), "triangles": triangles,
        "world_matrix": np.eye(4, dtype=np.float32),
        "fixed_vertices": np.zeros(n, np.float32), "attached_vertices": np.zeros(n, np.float32),
        "mass": MASS, "granularity": GRANULARITY, "friction": 0.2, "thickness": 0.002,
        "stretch": np.ones(3, np.float32), "shear": np.ones(3, np.float32), "bending": np.ones(3, np.float32),
    }


def icosphere(radius, center, subdivisions=3):
    """A tessellated sphere (the contact queries skip collider triangles
    larger than a few contact cells), faces wound outwards."""
    g = (1 + 5 ** 0.5) / 2
    points = [np.array(p, float) / np.linalg.norm(p) for p in
              [(-1, g, 0), (1, g, 0), (-1, -g, 0), (1, -g, 0), (0, -1, g), (0, 1, g), (0, -1, -g), (0, 1, -g),
               (g, 0, -1), (g, 0, 1), (-g, 0, -1), (-g, 0, 1)]]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
             (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                m = points[a] + points[b]
                points.append(m / np.linalg.norm(m))
                middle[key] = len(points) - 1
            return middle[key]

        faces = [f for a, b, c in faces for f in (
            (a, midpoint(a, b), midpoint(c, a)), (b, midpoint(b, c), midpoint(a, b)),
            (c, midpoint(c, a), midpoint(b, c)), (midpoint(a, b), midpoint(b, c), midpoint(c, a)))]
    v = (np.array(points) * radius + center).astype(np.float32)
    t = np.array(faces, np.int32)
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    return {"vertices": v, "object_type": 1, "edges": edges_of(t), "triangles": t,
            "normals": (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32),
            "world_matrix": np.eye(4, dtype=np.float32)}


SPACING = 0.036     # m: sampler spacing of the panels (edges of about 2.5 cm)
# kg/m^2. The explicit solver bends every cloth with one fixed stiffness
# (the record's "bending" is not read), stiff enough that a shirt fabric of
# 0.3 kg/m^2 sewn into a tube springs back like sheet metal and, the sphere
# being frictionless, pops up and off it. A heavy cloth lets gravity win.
MASS = 10.0
GRANULARITY = 3.0   # the contact barrier acts within 0.001 x granularity = 3 mm
RADIUS = 0.1        # m: the sphere; the sewn body's girth (0.8 m) is looser than its 0.63 m
SPHERE_Z = 0.57     # m: height of its centre
LIFT = 0.01         # m: the closed top starts this far above the sphere
FRAMES = 150        # of 1/30 s
SETTLE_FRAMES = 5   # the settle speed is the fastest vertex over these last frames
# Outline runs sewn, front to back: both side seams and the whole top, so the
# garment is a sack over the sphere that cannot slide off it without friction.
SEAMS = [(1, 2), (5, 0), (2, 5)]


def drape(outline_cm):
    corners = outline_cm / 100.0                       # the front panel, in metres
    width = corners[:, 0].max()
    front = resample(corners, SPACING)
    corner_at = [int(np.argmin(np.linalg.norm(front - c, axis=1))) for c in corners]
    # The back panel is the front mirrored; reversing the order keeps it counter-clockwise.
    back = front[::-1] * np.float32([-1, 1]) + np.float32([width, 0])
    n = len(front)
    back_of = lambda i: (n - 1 - i) % n                # outline point i of the front, on the back

    front_points, front_triangles = mesh_panel(front)
    back_points, back_triangles = mesh_panel(back)
    # Both panels bent round a vertical cylinder of the sewn body's girth (a
    # bend that stretches nothing), so the side seams start closed and the
    # body hangs loose round the sphere; only the top is pulled shut over it.
    centre = np.array([width / 2, 0.0, SPHERE_Z])
    lift = SPHERE_Z + RADIUS + LIFT - corners[:, 1].max()
    front_3d = wrapped(front_points, width, centre, lift, -1.0)
    # The back's point u lies where the front's point width - u does.
    back_3d = wrapped(np.column_stack([width - back_points[:, 0], back_points[:, 1]]), width, centre, lift, 1.0)
    sphere = icosphere(RADIUS, centre)

    sewings, sewn = [], set()
    for a, b in SEAMS:
        i, j = corner_at[a], corner_at[b]
        run = [(i + k) % n for k in range(((j - i) % n) + 1) if (i + k) % n not in sewn]  # corners sewn once
        sewn.update(run)
        sewings.append({"stitches": np.array([(k, back_of(k)) for k in run], np.int32), "patterns": [0, 1]})
    stitches = sum(len(s["stitches"]) for s in sewings)
    print(f"garment: front {len(front_points)} and back {len(back_points)} points "
          f"({len(front_triangles)} + {len(back_triangles)} triangles), {stitches} stitches; "
          f"sphere of {len(sphere['triangles'])} triangles")

    simulator.set_solver("Explicit")  # with its default parameters
    simulator.input_data({"mesh_list": [cloth(front_points, front_triangles, front_3d),
                                        cloth(back_points, back_triangles, back_3d), sphere],
                          "sewings": sewings})

    # The module writes one line per contact pass to the process's standard
    # output: send file descriptor 1 to a log while the frames run so the bar
    # stays readable.
    log_path = os.path.abspath("demo_frames.log")
    sys.stdout.flush()
    saved = os.dup(1)
    deepest, previous, speeds = 0.0, simulator.get_simulation_data(world_space=True), []
    with open(log_path, "w") as log:
        os.dup2(log.fileno(), 1)
        try:
            started = time.perf_counter()
            for _ in tqdm(range(FRAMES), desc="frames", unit="frame", file=sys.stderr):
                simulator.update(1.0 / 30)
                positions = simulator.get_simulation_data(world_space=True)
                deepest = max(deepest, depth_into(positions, sphere).max())
                speeds.append(np.linalg.norm(positions - previous, axis=1).max() * 30.0)
                previous = positions
            seconds = time.perf_counter() - started
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    lines = open(log_path).read().splitlines()
    sewn = [line for line in lines if line.startswith("stitches: ")]
    substeps = [line for line in lines if line.startswith("substeps: ")]
    print(f"{FRAMES} frames in {seconds:.1f} s; last sewing report: {sewn[-1] if sewn else 'none'}; "
          f"last frame: {substeps[-1] if substeps else 'none'}; module output in {log_path}")
    print(f"garment z from {positions[:, 2].min():.3f} to {positions[:, 2].max():.3f} m, "
          f"finite: {bool(np.isfinite(positions).all())}")
    print(f"largest depth of a garment vertex into the sphere over all frames: {deepest * 1000:.2f} mm "
          f"(the barrier acts within {GRANULARITY:.0f} mm)")
    print(f"settle speed (fastest garment vertex over the last {SETTLE_FRAMES} frames): "
          f"{max(speeds[-SETTLE_FRAMES:]) * 100:.2f} cm/s")
    path = render(positions, [front_triangles, back_triangles + len(front_points)], sphere)
    print(f"picture: {path}")
    simulator.on_exit()


def wrapped(uv, width, centre, lift, side):
    """Panel points (u across, v up, metres) on the half of the vertical
    cylinder of girth 2 x width round `centre` in front of (side -1) or
    behind (side +1) it, raised by `lift`."""
    radius = width / np.pi
    angle = np.pi * uv[:, 0] / width
    return np.column_stack([centre[0] - radius * np.cos(angle), centre[1] + side * radius * np.sin(angle),
                            uv[:, 1] + lift])


def depth_into(points, collider):
    """Depth of each point inside the tessellated (convex) sphere: minus the
    largest signed distance to its face planes, 0 outside."""
    v = collider["vertices"].astype(np.float64)
    t = collider["triangles"]
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    signed = points.astype(np.float64) @ n.T - np.einsum("fk,fk->f", n, v[t[:, 0]])[None]
    return np.maximum(0.0, -signed.max(axis=1))


def render(positions, triangle_sets, sphere):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    # One collection, so that faces of the garment and the sphere are depth-sorted together.
    faces, colors = [], []
    light = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    parts = [(sphere["vertices"], sphere["triangles"], np.array([0.75, 0.75, 0.75]))]
    parts += [(positions, t, np.array(c)) for t, c in zip(triangle_sets, ([0.2, 0.45, 0.8], [0.9, 0.5, 0.15]))]
    for index, (vertices, triangles, base) in enumerate(parts):
        corners = vertices[triangles]
        normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-12)
        shade = 0.45 + 0.55 * np.abs(normals @ light)
        faces += list(corners)
        alpha = 1.0 if index == 0 else 0.55  # a see-through garment shows the sphere inside it
        colors += [(*rgb, alpha) for rgb in np.clip(base[None] * shade[:, None], 0, 1)]
    fig = plt.figure(figsize=(12, 6.5))
    positions = np.vstack([positions, sphere["vertices"]])
    lo, hi = positions.min(0), positions.max(0)
    centre, half = (lo + hi) / 2, (hi - lo).max() / 2
    for k, (title, azim) in enumerate((("front", -90), ("side", 0))):
        ax = fig.add_subplot(1, 2, k + 1, projection="3d")
        ax.add_collection3d(Poly3DCollection(faces, facecolors=colors, edgecolors=(0, 0, 0, 0.15), linewidths=0.2))
        ax.set_xlim(centre[0] - half, centre[0] + half)
        ax.set_ylim(centre[1] - half, centre[1] + half)
        ax.set_zlim(centre[2] - half, centre[2] + half)
        ax.view_init(elev=10, azim=azim)
        ax.set_title(f"{title} view")
    fig.suptitle("Garment sewn and draped over a sphere (explicit solver, default parameters)")
    path = os.path.abspath("demo_drape.png")
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


if __name__ == "__main__":
    main()
