"""The shared scene builders of scenes.py produce what other tests rely on:
valid uploads, counter-clockwise cloth, coincident seams, closed outward
colliders (the sphere, the plane, the flat-topped cylinder)."""
import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import measure
from sorvel_scenes import scenes

sim = Sorvel_DP.simulator


def signed_areas(vertices, triangles):
    v = np.asarray(vertices, float)
    a, b, c = (v[triangles[:, k]] for k in range(3))
    return 0.5 * np.cross(b - a, c - a)


def world(mesh):
    v = mesh.get("vertices_sim", mesh["vertices"]).astype(float)
    m = mesh["world_matrix"].astype(float)
    return v @ m[:3, :3].T + m[:3, 3]


def test_grid_panel_covers_its_rectangle_counter_clockwise():
    panel = scenes.grid_panel(1.0, 0.5, 0.1, origin=(2.0, -1.0))
    assert panel["vertices"].shape == (66, 3) and panel["triangles"].shape == (100, 3)
    areas = signed_areas(panel["vertices"], panel["triangles"])[:, 2]
    assert np.all(areas > 0)
    assert np.isclose(areas.sum(), 0.5)
    assert np.allclose(panel["vertices"].min(0), [2.0, -1.0, 0]) and np.allclose(panel["vertices"].max(0), [3.0, -0.5, 0])
    assert len(panel["edges"]) == 66 + 100 - 1  # Euler: V - E + F = 1 for a disc
    assert np.array_equal(panel["vertices"][5 * 11 + 3], np.float32([2.3, -0.5, 0]))


@pytest.mark.parametrize("through_world_matrix", [True, False])
def test_stitched_panels_meet_in_3d_and_lie_apart_in_the_pattern(through_world_matrix):
    a, b, sewing = scenes.stitched_panels(1.0, 0.5, 0.1, gap=0.5, through_world_matrix=through_world_matrix)
    for panel in (a, b):
        assert np.all(signed_areas(panel["vertices"], panel["triangles"])[:, 2] > 0)
    assert b["vertices"][:, 0].min() >= a["vertices"][:, 0].max() + 0.5 - 1e-6
    stitches = sewing["stitches"]
    assert sewing["patterns"] == [0, 1] and len(stitches) == 6
    np.testing.assert_allclose(world(a)[stitches[:, 0]], world(b)[stitches[:, 1]], atol=1e-6)
    # Consecutive stitches run along an edge on both sides.
    for side, panel in ((0, a), (1, b)):
        edges = {tuple(e) for e in panel["edges"]}
        for p, q in zip(stitches[:-1, side], stitches[1:, side]):
            assert (min(p, q), max(p, q)) in edges
    # Together the panels cover the sheet once.
    sheet = sum(abs(signed_areas(world(p), p["triangles"])[:, 2]).sum() for p in (a, b))
    assert np.isclose(sheet, 0.5)
    # The simulator places them the same way.
    sim.set_solver("Explicit")
    sim.input_data(scenes.scene(a, b, sewings=[sewing]))
    placed = sim.get_simulation_data(world_space=True)
    np.testing.assert_allclose(placed[stitches[:, 0]], placed[len(a["vertices"]) + stitches[:, 1]], atol=1e-6)


@pytest.mark.parametrize("subdivisions", [0, 1, 3])
def test_icosphere_is_closed_with_outward_normals(subdivisions):
    sphere = scenes.icosphere(0.5, subdivisions, center=(1, 2, 3))
    v, t, n = sphere["vertices"], sphere["triangles"], sphere["normals"]
    assert len(v) == 10 * 4 ** subdivisions + 2 and len(t) == 20 * 4 ** subdivisions
    np.testing.assert_allclose(np.linalg.norm(v - [1, 2, 3], axis=1), 0.5, rtol=1e-6)
    sides = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, uses = np.unique(sides, axis=0, return_counts=True)
    assert np.all(uses == 2) and len(sphere["edges"]) == len(uses)
    centroids = v[t].mean(axis=1) - [1, 2, 3]
    assert np.all(np.einsum("ij,ij->i", n, centroids) > 0)
    np.testing.assert_allclose(np.linalg.norm(n, axis=1), 1, rtol=1e-6)


def test_plane_collider_faces_up_and_uploads_under_cloth():
    floor = scenes.plane_collider(2.0, 1.0, 0.25, height=-0.5, center=(0.5, 0.25))
    assert np.all(floor["vertices"][:, 2] == np.float32(-0.5))
    assert np.allclose(floor["vertices"][:, :2].min(0), [-0.5, -0.25])
    np.testing.assert_array_equal(floor["normals"], np.tile(np.float32([0, 0, 1]), (len(floor["triangles"]), 1)))
    panel = scenes.grid_panel(1.0, 0.5, 0.1)
    sim.input_data(scenes.scene(panel, floor, scenes.icosphere(0.2, 1, object_type=2)))
    np.testing.assert_array_equal(sim.get_simulation_data(), panel["vertices"])


def test_flat_topped_cylinder_is_closed_convex_and_wound_outwards():
    cylinder = scenes.flat_topped_cylinder(0.12, 0.3, (0.2, 0.2))
    v, t = cylinder["vertices"].astype(np.float64), cylinder["triangles"]
    sides = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, uses = np.unique(sides, axis=0, return_counts=True)
    assert np.all(uses == 2)
    assert v[:, 2].max() == 0.0 and v[:, 2].min() == pytest.approx(-0.3)
    # Outward winding: the winding number is 1 inside and 0 outside, and
    # every vertex lies on or below every face plane (convex).
    inside, outside = [0.2, 0.2, -0.15], [0.2, 0.2, 0.05]
    np.testing.assert_allclose(measure.winding_number([inside, outside], v, t), [1.0, 0.0], atol=1e-9)
    assert measure.face_plane_distance(v, v, t).max() <= 1e-6


def test_dress_form_is_closed_outward_and_shaped_as_a_torso():
    body = scenes.dress_form()
    v, t = body["vertices"].astype(np.float64), body["triangles"]
    assert 5000 <= len(t) <= 20000
    sides = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, uses = np.unique(sides, axis=0, return_counts=True)
    assert np.all(uses == 2)
    span = v.max(0) - v.min(0)
    np.testing.assert_allclose(span, [0.32, 0.2, 0.58], atol=0.005)
    # Inside: the chest, the neck; outside: above a shoulder, beside the neck,
    # in front of the chest, above the top.
    shoulder = scenes.DRESS_FORM_SHOULDER_TOP
    inside = [[0.0, 0.0, 0.3], [0.12, 0.0, 0.4], [0.0, 0.0, 0.55]]
    outside = [[0.1, 0.0, shoulder + 0.01], [0.08, 0.0, 0.54], [0.0, -0.11, 0.36], [0.0, 0.0, 0.6]]
    np.testing.assert_allclose(measure.winding_number(inside + outside, v, t), [1, 1, 1, 0, 0, 0, 0], atol=1e-9)
    # The shoulders' top beside the neck: body there, nothing above it.
    beside_neck = np.abs(v[:, 0] - 0.07) < 0.01
    assert v[beside_neck, 2].max() == pytest.approx(shoulder, abs=0.01)
    # Outward: every face's normal leaves the body (a point just outside its
    # centroid is outside).
    centroids = v[t].mean(axis=1)
    probes = centroids + 1e-3 * body["normals"]
    assert measure.winding_number(probes[::7], v, t).max() < 0.5


@pytest.mark.parametrize("spacing", [0.04, 0.02])
def test_dressed_garment_is_placed_round_the_body_with_matching_seams(spacing):
    front, back, sewings, body = scenes.dressed_garment(spacing, mass=0.2)
    np.testing.assert_array_equal(front["vertices"], back["vertices"])
    for panel in (front, back):
        assert np.all(signed_areas(panel["vertices"], panel["triangles"])[:, 2] > 0)
        edges = measure.edge_lengths(panel["vertices"], panel["edges"])
        assert 0.4 * spacing < np.median(edges) < 1.5 * spacing
    f, b = world(front), world(back)
    v, t = body["vertices"].astype(np.float64), body["triangles"]
    # Panels in front of and behind the torso, a few centimetres off it, not
    # touching it.
    assert f[:, 1].max() < v[:, 1].min() - 0.02 and b[:, 1].min() > v[:, 1].max() + 0.02
    assert measure.surface_distance(np.vstack([f, b])[::5], v, t).min() > 0.02
    names = ["left side", "right side", "left shoulder", "right shoulder"]
    assert len(sewings) == len(names)
    for sewing, name in zip(sewings, names):
        st = sewing["stitches"]
        assert sewing["patterns"] == [0, 1] and len(st) >= 3
        # Each stitch joins the same pattern point; front and back meet
        # across the body.
        np.testing.assert_array_equal(front["vertices"][st[:, 0]], back["vertices"][st[:, 1]])
        np.testing.assert_allclose(f[st[:, 0]][:, [0, 2]], b[st[:, 1]][:, [0, 2]], atol=1e-6)
        # Consecutive stitches run along a boundary edge on both sides, as
        # long on the front as on the back.
        for panel in (front, back):
            edge_set = {tuple(e) for e in panel["edges"]}
            for p, q in zip(st[:-1, 0], st[1:, 0]):
                assert (min(p, q), max(p, q)) in edge_set
        steps = np.linalg.norm(np.diff(f[st[:, 0]], axis=0), axis=1)
        np.testing.assert_allclose(steps, np.linalg.norm(np.diff(b[st[:, 1]], axis=0), axis=1), atol=1e-6)
        assert steps.max() < 1.5 * spacing
        seam = f[st[:, 0]]
        if "side" in name:
            # Side seams beside the torso's sides, from the hem up to the armhole.
            assert np.all(np.abs(seam[:, 0]) > v[:, 0].max() + 0.05)
        else:
            # Shoulder seams above the shoulders: over the body, higher than it.
            over = np.array([v[np.abs(v[:, 0] - x) < 0.01, 2].max() for x in seam[:, 0]])
            assert np.all(seam[:, 2] > over + 0.02)
            assert np.all(np.abs(seam[:, 0]) < v[:, 0].max())
    # Neck opening: wider than the neck, the neck passes through it.
    neck = v[v[:, 2] > scenes.DRESS_FORM_SHOULDER_TOP + 0.03]
    assert np.abs(neck[:, 0]).max() < min(np.abs(f[sewings[2]["stitches"][:, 0], 0]).min(),
                                          np.abs(f[sewings[3]["stitches"][:, 0], 0]).min())
