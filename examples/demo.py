"""Sorvel_DP walk-through: a sewing-pattern panel from outline to cloth scene.

1. checks the outline for self-intersection,
2. keeps it on the device and answers a "which edge did I click" query,
3. meshes it with a constrained Delaunay triangulation,
4. locates points on the mesh with barycentric weights,
5. uploads the panel as cloth over a collider and reads the positions back.

Run with: python3 examples/demo.py
"""
import numpy as np

import Sorvel_DP
from Sorvel_DP import geometry, pattern_helper, simulator


def panel_outline():
    """A front panel (units: cm), counter-clockwise."""
    return np.array(
        [[0, 0], [40, 0], [40, 45], [32, 55], [26, 60], [14, 60], [8, 55], [0, 45]], np.float32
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

    # 5. The panel as cloth (in metres, hanging in the x-z plane) over a ground collider.
    verts3 = np.column_stack([points[:, 0] / 100, np.zeros(len(points)), points[:, 1] / 100 + 0.5]).astype(np.float32)
    edges = {tuple(sorted((int(t[i]), int(t[(i + 1) % 3])))) for t in triangles for i in range(3)}
    cloth = {
        "vertices": verts3, "object_type": 0,
        "edges": np.array(sorted(edges), np.int32), "triangles": triangles,
        "world_matrix": np.eye(4, dtype=np.float32),
        "fixed_vertices": np.zeros(len(points), np.float32), "attached_vertices": np.zeros(len(points), np.float32),
        "mass": 0.2, "granularity": 0.01, "friction": 0.2, "thickness": 0.002,
        "stretch": np.ones(3, np.float32), "shear": np.ones(3, np.float32), "bending": np.ones(3, np.float32),
    }
    ground = {
        "vertices": np.array([[-1, -1, 0], [2, -1, 0], [-1, 2, 0], [2, 2, 0]], np.float32), "object_type": 1,
        "edges": np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 3]], np.int32),
        "triangles": np.array([[0, 1, 2], [1, 3, 2]], np.int32),
        "normals": np.array([[0, 0, 1], [0, 0, 1]], np.float32), "world_matrix": np.eye(4, dtype=np.float32),
    }
    print("solvers:", ", ".join(simulator.get_all_solver()))
    simulator.set_solver("Explicit")
    simulator.input_data({"mesh_list": [cloth, ground], "sewings": []})
    positions = simulator.get_simulation_data(world_space=True)
    print(f"cloth on the device: {positions.shape[0]} vertices, "
          f"z from {positions[:, 2].min():.2f} to {positions[:, 2].max():.2f} m")
    simulator.on_exit()


if __name__ == "__main__":
    main()
