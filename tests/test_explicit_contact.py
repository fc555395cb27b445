"""Explicit contact that adds no energy, judged from the meshes in numpy
(measure.py): cloth started inside a closed body comes out slowly and stays
on it, cloth touching an open plane is not thrown, cloth lying on a body
does not gain energy, a vibrating sheet does not re-detect more often than
the interval asks, and a collider far from the cloth does not set the
substep. Scenes are small: explicit frames cost seconds at 2 cm."""
import re

import numpy as np
import pytest

from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)

FRAME = 1.0 / 30
GRANULARITY = 2.0
BARRIER = measure.barrier_distance(GRANULARITY)


def radially_inside(points, collider, depth):
    """`points` moved along the rays from the origin to `depth` inside the
    tessellated closed collider (bisection on its signed distance)."""
    d = np.asarray(points, np.float64)
    d = d / np.linalg.norm(d, axis=1, keepdims=True)
    lo, hi = np.zeros(len(d)), np.full(len(d), 10.0)
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        inside = measure.signed_distance(d * mid[:, None], collider["vertices"], collider["triangles"]) < -depth
        lo, hi = np.where(inside, mid, lo), np.where(inside, hi, mid)
    return (d * (0.5 * (lo + hi))[:, None]).astype(np.float32)


def patch_inside_a_box(depth):
    box = scenes.closed_box(0.4, 0.4, 0.1, 0.05)
    patch = scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08), mass=0.2, granularity=GRANULARITY)
    v = patch["vertices"].copy()
    v[:, 2] = -depth
    patch["vertices_sim"] = v
    return patch, box


def patch_inside_a_sphere(depth):
    # A coarse sphere turned so that one facet faces up, the patch flat on
    # it: a flat pattern bent over facets would store bending energy that
    # the plate-stiff cloth releases against the body whatever the contact.
    sphere = scenes.icosphere(0.4, 1)
    v, t = sphere["vertices"].astype(np.float64), sphere["triangles"]
    a, b, c = v[t[0]]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n)
    axis = np.cross(n, [0.0, 0.0, 1.0])
    angle = np.arctan2(np.linalg.norm(axis), n[2])
    axis /= np.linalg.norm(axis)
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    R = np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K
    v = v @ R.T
    centre = v[t[0]].mean(axis=0)
    v -= centre  # the facet's centroid at the origin, its plane z = 0
    sphere["vertices"] = v.astype(np.float32)
    patch = scenes.grid_panel(0.08, 0.08, 0.02, origin=(-0.04, -0.04), mass=0.2, granularity=GRANULARITY)
    p = patch["vertices"].copy()
    p[:, 2] = -depth
    patch["vertices_sim"] = p
    return patch, sphere


@pytest.mark.parametrize("scene", [patch_inside_a_box, patch_inside_a_sphere])
def test_cloth_started_inside_a_closed_body_comes_out_slowly_and_stays_on_it(scene):
    # Every vertex 1.5 mm inside the body, within the 2 mm barrier: it must
    # be out within 5 frames, never faster than 2 m/s, and end on the body.
    patch, body = scene(0.0015)
    start = measure.signed_distance(patch["vertices_sim"], body["vertices"], body["triangles"])
    assert np.allclose(start, -0.0015, atol=2e-5)  # the scene starts where it should
    upload("Explicit", patch, body)
    previous = world()
    for k in range(10):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        speed = np.linalg.norm(p - previous, axis=1).max() / FRAME
        assert speed <= 2.0, f"frame {k}: a vertex moved at {speed:.2f} m/s"
        if k >= 4:
            depth = measure.depth_into(p, body["vertices"], body["triangles"]).max()
            assert depth == 0.0, f"frame {k}: still {depth * 1000:.2f} mm inside"
        previous = p
    closest = np.abs(measure.signed_distance(p, body["vertices"], body["triangles"])).min()
    assert closest < 0.03, f"the cloth ended {closest * 1000:.0f} mm from the body"


def test_cloth_touching_an_open_plane_is_not_thrown():
    # A sheet lying 5e-7 m over a one-layer plane, far inside the barrier:
    # the barrier may lift it to its reach, never throw it.
    sheet = scenes.grid_panel(0.16, 0.16, 0.04, mass=0.5, granularity=GRANULARITY)
    sheet["vertices_sim"] = sheet["vertices"] + np.float32([-0.08, -0.08, 5e-7])
    upload("Explicit", sheet, scenes.plane_collider(0.4, 0.4, 0.05, height=0.0))
    highest = 0.0
    for k in range(6):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        assert p[:, 2].min() >= -0.5 * BARRIER, f"frame {k}: {-p[:, 2].min() * 1000:.2f} mm under the plane"
        highest = max(highest, p[:, 2].max())
    assert highest < 2 * BARRIER, f"the sheet was thrown {highest * 1000:.1f} mm up"


def test_vibrating_cloth_does_not_detect_more_often_than_the_interval(capfd):
    # A small sheet with its middle vertex started 1.5 mm out of its plane
    # rings at the membrane's frequency: its vertices swing back and forth
    # by a millimetre or two many times a frame, each substep moving up to
    # about a millimetre. It falls far above a plane, so the travel trigger
    # runs but nothing comes near: every frame detects on the interval of
    # 100 substeps only.
    sheet = scenes.grid_panel(0.08, 0.08, 0.02, mass=0.2, granularity=GRANULARITY)
    v = sheet["vertices"].copy()
    v[np.argmin(np.linalg.norm(v[:, :2] - 0.04, axis=1)), 2] = 0.0015
    sheet["vertices_sim"] = v
    upload("Explicit", sheet, scenes.plane_collider(0.4, 0.4, 0.1, height=-1.0))
    sim.set_parameter("update_collision_substeps", 100)
    capfd.readouterr()
    for k in range(3):
        sim.update(FRAME)
        out = capfd.readouterr().out
        substeps = int(re.search(r"substeps: (\d+) of", out).group(1))
        passes = out.count("pp_result_size_h = ")
        assert passes == -(-substeps // 100), f"frame {k}: {passes} detection passes over {substeps} substeps"


def falling_sheet_frames(capfd, colliders, per_frame, frames):
    """A free sheet falling `frames` frames beside `colliders` (moved by
    per_frame along x every frame): its mean fall and each frame's substep line."""
    sheet = scenes.grid_panel(0.1, 0.1, 0.05, mass=0.5, granularity=GRANULARITY)
    upload("Explicit", sheet, *colliders)
    capfd.readouterr()
    start = world()
    lines = []
    for k in range(frames):
        if colliders:
            sim.update_world_matrix(1, scenes.translation((per_frame * (k + 1), 0.0, 0.0)))
        sim.update(FRAME)
        lines.append(re.search(r"substeps: .*", capfd.readouterr().out).group(0))
    return (start - world())[:, 2].mean(), lines


@pytest.mark.parametrize("per_frame", [1.0, 4.0])
def test_far_moving_collider_leaves_the_substep_and_the_fall_alone(per_frame, capfd):
    # A free sheet falls; a sphere 5 m beside it, moving away from it fast,
    # neither shortens the substep nor takes fall time from the frame.
    frames = 10
    alone, alone_lines = falling_sheet_frames(capfd, [], 0.0, frames)
    sphere = scenes.icosphere(0.2, 1, center=(5.0, 0.0, 0.0))
    fall, lines = falling_sheet_frames(capfd, [sphere], per_frame, frames)
    assert lines == alone_lines
    free = measure.explicit_fall(frames, FRAME, h=float(re.search(r"of (\S+) s", lines[0]).group(1)))
    assert abs(alone - free) <= 0.02 * free  # the sheet alone falls freely
    assert abs(fall - free) <= 0.02 * free, f"fell {fall * 1000:.1f} mm, free fall {free * 1000:.1f} mm"


def frame_energy(before, after, masses, height_zero, meshes):
    """The frame's kinetic energy (by its mean velocities) and the energy it
    can turn into motion (potential above `height_zero`, membrane, bending),
    both at the middle of the frame, so that a free fall's frame gains in
    kinetic exactly what it loses in potential."""
    before, after = np.asarray(before, np.float64), np.asarray(after, np.float64)
    kinetic, _ = measure.mechanical_energy(before, after, FRAME, masses, height_zero)
    potential = float((masses * measure.GRAVITY * (0.5 * (before[:, 2] + after[:, 2]) - height_zero)).sum())
    offsets = np.cumsum([0] + [len(m["vertices"]) for m in meshes])
    elastic = 0.5 * sum(measure.membrane_energy(x[a:b], m) + measure.bending_energy(x[a:b], m)
                        for x in (before, after) for m, a, b in zip(meshes, offsets[:-1], offsets[1:]))
    return kinetic, potential + elastic


@pytest.mark.parametrize("spacing, mass", [(0.04, 0.3), (0.02, 0.2)], ids=["4cm-0.3kg", "2cm-0.2kg"])
def test_sheet_draped_on_a_sphere_never_gains_energy(spacing, mass):
    # A 0.3 m sheet dropped from 1 cm onto a sphere drapes over it and slides
    # off its smooth facets. Once it has landed, its kinetic energy never
    # rises by more than what the fall and the release of membrane and
    # bending energy give, plus 1 % of the kinetic energy, from one frame to
    # the next; over the frames the damping (exp(-0.5 t), about 3 % of the
    # kinetic energy a frame) must take more than it gives.
    sphere = scenes.icosphere(0.15, 3)
    top = sphere["vertices"][:, 2].max()
    sheet = scenes.grid_panel(0.3, 0.3, spacing, origin=(-0.15, -0.15), mass=mass, granularity=3.0)
    sheet["vertices_sim"] = sheet["vertices"] + np.float32([-0.15, -0.15, top + 0.01])
    upload("Explicit", sheet, sphere)
    masses = measure.lumped_masses(sheet["vertices"], sheet["triangles"], mass)
    bottom = sphere["vertices"][:, 2].min()
    previous, last, gained = world(), None, 0.0
    for k in range(16):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        kinetic, stored = frame_energy(previous, p, masses, bottom, [sheet])
        if k >= 4:
            rise = (kinetic - last[0]) - (last[1] - stored)
            gained += rise
            assert rise <= 0.01 * kinetic, (
                f"frame {k}: kinetic energy rose {rise:.2e} J beyond the fall and the elastic release "
                f"({rise / kinetic:.1%} of {kinetic:.2e} J)")
        depth = measure.depth_into(p, sphere["vertices"], sphere["triangles"]).max()
        assert depth <= 0.5 * measure.barrier_distance(3.0), f"frame {k}: {depth * 1000:.2f} mm inside"
        previous, last = p, (kinetic, stored)
    assert gained < 0.0, f"over frames 4-15 the sheet gained {gained:.2e} J beyond the fall"


def seam_over_a_sphere(spacing, mass):
    # Two 0.24 x 0.16 m panels upright either side of a sphere (r 0.1), 5 cm
    # off its surface, sewn along their top edges: the straight line between
    # each stitch's ends runs through the sphere, so the closing seam has to
    # come up and over it. Once sewn it hangs over the sphere like a saddle,
    # which on a smooth (frictionless) sphere tips over and slides off within
    # a second: it is judged on the sphere until 5 frames after its weld.
    sphere = scenes.icosphere(0.1, 3)
    columns, rows = int(round(0.24 / spacing)) + 1, int(round(0.16 / spacing)) + 1
    panels = []
    for side in (-1.0, 1.0):
        panel = scenes.grid_panel(0.24, 0.16, spacing, mass=mass, granularity=3.0)
        v = panel["vertices"]
        panel["vertices_sim"] = np.stack([v[:, 0] - 0.12, np.full(len(v), side * 0.15), v[:, 1] - 0.1],
                                         axis=1).astype(np.float32)
        panels.append(panel)
    top = np.arange(columns) + (rows - 1) * columns
    sewing = {"stitches": np.stack([top, top], axis=1).astype(np.int32), "patterns": [0, 1]}
    return panels, [sewing], sphere, {"sewing_k": 200, "max_vel": 1, "sewing_forced_connect_frame": 40}, False


def garment_on_a_sphere(spacing, mass, forced):
    front, back, sewings, sphere = scenes.sewn_garment(spacing, mass=mass, granularity=3.0, subdivisions=2)
    # Closed round the sphere, the garment can neither slide off it nor
    # drift sideways.
    return [front, back], sewings, sphere, {"sewing_forced_connect_frame": forced}, True


def closest_to(points, body):
    return float(np.abs(measure.signed_distance(points, body["vertices"], body["triangles"])).min())


@pytest.mark.parametrize("build, frames", [
    pytest.param(lambda: garment_on_a_sphere(0.05, 0.3, 100) + (False,), 30, id="garment-5cm-0.3kg-while-sewing",
                 marks=pytest.mark.xfail(
        reason="the shoulder seams, closing at 1 m/s, are still 7-11 cm open when the garment slides down past the "
               "frictionless sphere's equator; the side seams then close under it and their stitch pull drives it "
               "off: 125-135 mm from the sphere at frame 6-7 (1 and 4 threads)", strict=True)),
    pytest.param(lambda: garment_on_a_sphere(0.05, 0.3, 100), 40, id="garment-5cm-0.3kg-seams-closing",
                 marks=pytest.mark.xfail(
        reason="as while sewing: the garment leaves the sphere at frame 7, its shoulder seams still open",
        strict=True)),
    pytest.param(lambda: garment_on_a_sphere(0.05, 0.3, 40), 50, id="garment-5cm-0.3kg-forced-weld", marks=pytest.mark.xfail(
        reason="as while sewing: the garment leaves the sphere at frame 7, before the forced weld", strict=True)),
    pytest.param(lambda: garment_on_a_sphere(0.02, 0.2, 40), 15, id="garment-2cm-0.2kg", marks=pytest.mark.xfail(
        reason="at 2 cm / 0.2 kg/m^2 the capped stitch pull closes the shoulder seams too slowly: the garment falls "
               "past the sphere before they meet (125 mm off at frame 6)", strict=True)),
    pytest.param(lambda: seam_over_a_sphere(0.04, 0.3), 50, id="seam-4cm-0.3kg"),
    pytest.param(lambda: seam_over_a_sphere(0.02, 0.2), 50, id="seam-2cm-0.2kg"),
])
def test_cloth_sewn_round_a_sphere_stays_on_it(build, frames):
    # The cloth drapes on a still sphere while its seams close and after they
    # are welded: it never goes deeper than half the barrier into it
    # (vertices and points on its faces and edges); its closest vertex stays
    # within 3 cm of the surface (to the end when it is closed round the
    # sphere, else until 5 frames after the weld) and, once every stitch is
    # welded, kinetic, potential, membrane and bending energy never rise
    # above what they were at the weld by more than 1 % (a gain, however it
    # is spread over the frames, adds up) nor by more than 2 % from one
    # frame to the next and, closed round the sphere, its centre of mass
    # does not drift sideways (below 0.1 m/s). The garment is also judged
    # while it is being sewn, before any forced weld.
    # The welded saddle lands on the sphere's top on a few vertices, and the
    # barrier's stored energy, which these sums leave out, comes back as a
    # bounce: their total rose by 0.5-0.7 % from frame 8 to 9 in every run
    # at 1 to 8 threads, and by 1.04 % in one.
    panels, sewings, sphere, parameters, held_round, *welds = build()
    must_weld = welds[0] if welds else True
    upload("Explicit", *panels, sphere, sewings=sewings)
    sim.set_parameters(parameters)
    barrier = measure.barrier_distance(3.0)
    mass = panels[0]["mass"]
    masses = np.concatenate([measure.lumped_masses(p["vertices"], p["triangles"], mass) for p in panels])
    offsets = np.cumsum([0] + [len(p["vertices"]) for p in panels])
    triangles = np.concatenate([p["triangles"] + o for p, o in zip(panels, offsets)])
    bottom = sphere["vertices"][:, 2].min()
    previous, energy, sewn, welded_at, at_weld = world(), None, False, None, None
    for k in range(frames):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        samples = measure.surface_samples(p, triangles, 2)
        depth = measure.depth_into(samples, sphere["vertices"], sphere["triangles"]).max()
        assert depth <= 0.5 * barrier, f"frame {k}: cloth {depth * 1000:.2f} mm inside the sphere"
        closest = closest_to(p, sphere)
        if k >= 5 and (held_round or welded_at is None or k <= welded_at + 5):
            assert closest < 0.03, f"frame {k}: the cloth is {closest * 1000:.0f} mm from the sphere"
        kinetic, potential = measure.mechanical_energy(previous, p, FRAME, masses, bottom)
        total = kinetic + potential + sum(measure.membrane_energy(p[a:b], m) + measure.bending_energy(p[a:b], m)
                                          for m, a, b in zip(panels, offsets[:-1], offsets[1:]))
        if sewn and energy is not None:
            assert total <= at_weld + 0.01 * abs(at_weld), (
                f"frame {k}: energy rose from {at_weld:.4f} J at the weld to {total:.4f} J")
            assert total <= energy + 0.02 * abs(energy), f"frame {k}: energy rose from {energy:.4f} J to {total:.4f} J"
        if sewn and held_round:
            drift = (masses[:, None] * (p - previous)).sum(axis=0)[:2] / masses.sum() / FRAME
            assert np.linalg.norm(drift) < 0.1, f"frame {k}: the centre of mass drifts at {np.linalg.norm(drift):.2f} m/s"
        # Welded vertices sit on their representatives: all stitches closed.
        gaps = [np.linalg.norm(p[offsets[0] + s["stitches"][:, 0]] - p[offsets[1] + s["stitches"][:, 1]], axis=1)
                for s in sewings]
        sewn = sewn or bool(np.all(np.concatenate(gaps) < 1e-6))
        if sewn and welded_at is None:
            welded_at, at_weld = k, total
            if not must_weld:
                break  # judged while it is being sewn only
        previous, energy = p, total
    assert welded_at is not None or not must_weld, "the seams never closed"


def flat_patch_over(body, top):
    """A flat 16 cm patch (2 cm, 0.2 kg/m^2) centred over `body`, its plane
    1.5 mm below the body's highest point `top`: its middle starts inside."""
    patch = scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08), mass=0.2, granularity=GRANULARITY)
    v = patch["vertices"].copy()
    v[:, 2] = top - 0.0015
    patch["vertices_sim"] = v
    return patch, body


def flat_patch_on_a_sphere_top():
    sphere = scenes.icosphere(0.15, 3)
    return flat_patch_over(sphere, sphere["vertices"][:, 2].max())


def flat_patch_on_a_box_top():
    return flat_patch_over(scenes.closed_box(0.4, 0.4, 0.1, 0.05), 0.0)


@pytest.mark.parametrize("scene", [flat_patch_on_a_sphere_top, flat_patch_on_a_box_top], ids=["sphere", "box"])
def test_flat_patch_partly_inside_a_body_comes_out_gently_and_stays_on(scene):
    # Nothing is bent or stretched: only the part inside has to come out.
    # In its first 5 frames no vertex moves faster than 0.5 m/s, the patch
    # stays on the body (its closest vertex within 3 cm of the surface) and,
    # from the third frame, nothing of it is deeper than half the barrier.
    patch, body = scene()
    start = measure.signed_distance(patch["vertices_sim"], body["vertices"], body["triangles"])
    assert start.min() < -0.001  # its middle starts inside
    upload("Explicit", patch, body)
    previous = world()
    for k in range(5):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        speed = np.linalg.norm(p - previous, axis=1).max() / FRAME
        assert speed <= 0.5, f"frame {k}: a vertex moved at {speed:.2f} m/s"
        closest = np.abs(measure.signed_distance(p, body["vertices"], body["triangles"])).min()
        assert closest < 0.03, f"frame {k}: the patch is {closest * 1000:.1f} mm off the body"
        if k >= 2:
            samples = measure.surface_samples(p, patch["triangles"], 2)
            depth = measure.depth_into(samples, body["vertices"], body["triangles"]).max()
            assert depth <= 0.5 * BARRIER, f"frame {k}: {depth * 1000:.2f} mm inside"
        previous = p


def held_sheet(spacing):
    """A 0.6 m sheet in z = 0 centred on the origin, held by its four corners."""
    n = int(round(0.6 / spacing)) + 1
    fixed = np.zeros(n * n, np.float32)
    fixed[[0, n - 1, (n - 1) * n, n * n - 1]] = 1.0
    return scenes.grid_panel(0.6, 0.6, spacing, origin=(-0.3, -0.3), fixed=fixed, mass=0.5 if spacing > 0.03 else 0.2,
                             granularity=3.0)


@pytest.mark.parametrize("spacing", [0.04, 0.02], ids=["4cm", "2cm"])
def test_sphere_rising_into_a_held_sheet_stays_outside_it(spacing):
    # A sphere (r 0.15) rises 30 cm at 1.8 m/s from 10 cm under a sheet held
    # by its corners and lifts it 20 cm: at every frame no cloth vertex and
    # no point on its faces or edges is deeper than half the barrier.
    sheet = held_sheet(spacing)
    sphere = scenes.icosphere(0.15, 3)
    below = -0.25
    upload("Explicit", sheet, scenes.collider_mesh(sphere["vertices"], sphere["triangles"],
                                                   world_matrix=scenes.translation((0.0, 0.0, below))))
    half = 0.5 * measure.barrier_distance(3.0)
    for k in range(7):
        centre = below + min(0.3, 1.8 * FRAME * (k + 1))
        sim.update_world_matrix(1, scenes.translation((0.0, 0.0, centre)))
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        body = sphere["vertices"] + np.float32([0.0, 0.0, centre])
        assert p[:, 2].max() > centre + 0.15 - 0.01 or k < 3, f"frame {k}: the sheet is not on the sphere"
        depth = measure.depth_into(p, body, sphere["triangles"]).max()
        assert depth <= half, f"frame {k}: a vertex {depth * 1000:.2f} mm inside the sphere"
        samples = measure.surface_samples(p, sheet["triangles"], 2)
        depth = measure.depth_into(samples, body, sphere["triangles"]).max()
        assert depth <= half, f"frame {k}: a face {depth * 1000:.2f} mm inside the sphere"


def depth_under_a_sheet(points, half_width):
    """How far points over the open sheet collider z = 0, |x|, |y| < half_width, lie under it."""
    over = (np.abs(points[:, 0]) < half_width) & (np.abs(points[:, 1]) < half_width)
    return float(max(0.0, -points[over, 2].min())) if over.any() else 0.0


def sphere_body():
    sphere = scenes.icosphere(0.15, 3)
    top = sphere["vertices"][:, 2].max()
    return sphere, top, lambda q: measure.depth_into(q, sphere["vertices"], sphere["triangles"]).max()


def open_sheet_body():
    return scenes.plane_collider(0.6, 0.6, 0.05, height=0.0), 0.0, lambda q: depth_under_a_sheet(q, 0.3)


@pytest.mark.parametrize("build", [sphere_body, open_sheet_body], ids=["sphere", "open-sheet"])
def test_cloth_dropped_on_a_collider_stays_outside_and_gains_no_kinetic_energy(build):
    # A 0.3 m sheet (4 cm, 0.5 kg/m^2) dropped from 1 cm: at every frame no
    # vertex and no point on its faces and edges is deeper than half the
    # barrier and, once it has landed, its kinetic energy never rises by
    # more than what the fall and its elastic energy's release give it (plus
    # 1/2 M (1 mm/s)^2 of float noise).
    body, top, depth_of = build()
    sheet = scenes.grid_panel(0.3, 0.3, 0.04, origin=(-0.15, -0.15), mass=0.5, granularity=3.0)
    sheet["vertices_sim"] = sheet["vertices"] + np.float32([-0.15, -0.15, top + 0.01])
    upload("Explicit", sheet, body)
    masses = measure.lumped_masses(sheet["vertices"], sheet["triangles"], 0.5)
    noise = 0.5 * masses.sum() * 1e-3 ** 2
    half = 0.5 * measure.barrier_distance(3.0)
    previous, last = world(), None
    for k in range(14):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all(), f"frame {k}"
        assert depth_of(p) <= half, f"frame {k}: a vertex {depth_of(p) * 1000:.2f} mm inside"
        faces = depth_of(measure.surface_samples(p, sheet["triangles"], 2))
        assert faces <= half, f"frame {k}: a face {faces * 1000:.2f} mm inside"
        kinetic, potential = measure.mechanical_energy(previous, p, FRAME, masses)
        stored = potential + measure.membrane_energy(p, sheet) + measure.bending_energy(p, sheet)
        if k >= 3:
            released = max(0.0, last[1] - stored)
            assert kinetic <= last[0] + released + noise, (
                f"frame {k}: kinetic energy rose from {last[0]:.3e} J to {kinetic:.3e} J, {released:.3e} J released")
        previous, last = p, (kinetic, stored)
