"""The explicit solver as a garment-draping user meets it: cloth pulled
tight against a collider stays outside it (depth measured against the
tessellated collider by a numpy signed distance to its faces), sheets hung
by two corners from flat at garment resolutions settle with the default
parameters, welded seams hold the cloth together, and a pin on a sliver
triangle holds."""
import re

import numpy as np
import pytest

import Sorvel_DP
import scenes

sim = Sorvel_DP.simulator

GRANULARITY = 3.0
BARRIER = 0.001 * GRANULARITY  # the barrier acts within this distance
FRAME = 1.0 / 30


@pytest.fixture(autouse=True)
def explicit_defaults():
    sim.set_solver("Explicit")
    defaults = {"sewing_forced_connect_frame": 80, "step_h": 0.0001, "update_pick_substeps": 10, "IPC_k": 1500,
                "sewing_k": 2000, "max_vel": 1000, "update_collision_substeps": 20, "collision_collect_ee": 1,
                "collision_collect_tp": 1, "smooth_times": 5}
    sim.set_parameters(defaults)
    yield
    sim.set_parameters(defaults)


def depth_into(points, vertices, triangles):
    """Depth of each point inside a closed convex tessellated collider: the
    signed distance to the planes of its faces (outward by winding), which
    inside the collider is exactly minus the distance to its surface."""
    v = np.asarray(vertices, np.float64)
    t = np.asarray(triangles)
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    signed = np.asarray(points, np.float64) @ n.T - np.einsum("fk,fk->f", n, v[t[:, 0]])[None]
    return np.maximum(0.0, -signed.max(axis=1))


def edge_stretch(positions, vertices, edges):
    rest = np.linalg.norm(vertices[edges[:, 0]] - vertices[edges[:, 1]], axis=1)
    return np.linalg.norm(positions[edges[:, 0]] - positions[edges[:, 1]], axis=1) / rest


def test_garment_sewn_around_a_sphere_stays_outside_it(capfd):
    front, back, sewings, sphere = scenes.sewn_garment(0.05, mass=0.3, granularity=GRANULARITY, subdivisions=2)
    sim.input_data(scenes.scene(front, back, sphere, sewings=sewings))
    stitches = sum(len(s["stitches"]) for s in sewings)
    done = f"stitches: {stitches}/{stitches}"
    sewn = []
    # The seams close by themselves (welding is forced only from frame 80),
    # in 19 to 26 frames depending on the order of the atomic sums: run
    # until two frames after the last weld.
    for k in range(60):
        sim.update(FRAME)
        p = sim.get_simulation_data(world_space=True)
        assert np.isfinite(p).all(), f"frame {k}"
        depth = depth_into(p, sphere["vertices"], sphere["triangles"]).max()
        assert depth <= 0.5 * BARRIER, f"frame {k}: {depth * 1000:.2f} mm inside the sphere"
        sewn += [line for line in capfd.readouterr().out.splitlines() if line.startswith("stitches: ")]
        if sewn.count(done) >= 3:
            break
    assert sewn[-1] == done
    # Each welded vertex is read back at its representative; whether the
    # cloth around it is really joined there shows in the simulated edges:
    # the back panel's edges into the seam run from its own simulated
    # vertices to the front panel's seam vertices, and a seam that did not
    # hold them (connectivity not rewritten, a weld to the wrong vertex)
    # tears them. Every edge of both panels stays within 10 % of its rest
    # length.
    n = len(front["vertices"])
    for name, mesh, rows in (("front", front, p[:n]), ("back", back, p[n:])):
        stretch = edge_stretch(rows, mesh["vertices"], mesh["edges"]).max()
        assert stretch <= 1.10, f"{name} panel: an edge stretched to {stretch:.3f} of its rest length"


def translation_z(z):
    m = np.eye(4, dtype=np.float32)
    m[2, 3] = z
    return m


def test_sphere_rising_into_a_held_sheet_does_not_pierce_it():
    sheet = scenes.grid_panel(0.6, 0.6, 0.05, mass=0.5, granularity=GRANULARITY)
    n = int(round(len(sheet["vertices"]) ** 0.5))
    sheet["fixed_vertices"][[0, n - 1, n * (n - 1), n * n - 1]] = 1.0  # the four corners
    sphere = scenes.icosphere(0.15, 2, center=(0.3, 0.3, -0.155))
    sim.input_data(scenes.scene(sheet, sphere))
    for k in range(30):  # 1 cm per frame, 30 cm in all
        rise = 0.01 * (k + 1)
        sim.update_world_matrix(1, translation_z(rise))
        sim.update(FRAME)
        p = sim.get_simulation_data(world_space=True)
        assert np.isfinite(p).all(), f"frame {k}"
        depth = depth_into(p, sphere["vertices"] + np.float32([0, 0, rise]), sphere["triangles"]).max()
        assert depth <= 0.5 * BARRIER, f"frame {k}: {depth * 1000:.2f} mm inside the sphere"
    assert p[:, 2].max() > 0.12  # the sphere did lift the sheet


@pytest.mark.parametrize("spacing, mass, size", [(0.04, 0.5, 0.16), (0.02, 0.2, 0.08)],
                         ids=["4cm-0.5kg", "2cm-0.2kg"])
def test_hung_sheet_settles_with_the_default_substep(spacing, mass, size):
    # The sheet starts flat, held by its two top corners, swings down and
    # must come to rest. The swing is a pendulum damped only by the step's
    # exp(-0.5 t): it takes some 8 s to fall below 2 cm/s, hence the small
    # sheets.
    sheet, top = scenes.hung_sheet(size, spacing, mass=mass, granularity=GRANULARITY)
    sheet["vertices_sim"] = sheet["vertices"].copy()  # flat in z = 0
    sim.input_data(scenes.scene(sheet))
    previous = sim.get_simulation_data(world_space=True)
    speeds = []
    for k in range(300):
        sim.update(FRAME)
        p = sim.get_simulation_data(world_space=True)
        assert np.isfinite(p).all(), f"frame {k}"
        stretch = edge_stretch(p, sheet["vertices"], sheet["edges"]).max()
        assert stretch <= 1.10, f"frame {k}: an edge stretched to {stretch:.3f} of its rest length"
        speeds.append(np.linalg.norm(p - previous, axis=1).max() / FRAME)
        previous = p
    assert max(speeds[-10:]) < 0.02, f"still moving at {max(speeds[-10:]):.3f} m/s"
    assert p[:, 2].min() < -0.9 * size  # it hangs from its corners


def test_substep_cap_prints_the_substep_it_needed(capfd):
    sim.input_data(scenes.scene(scenes.grid_panel(0.16, 0.16, 0.08, mass=0.5, granularity=GRANULARITY)))
    capfd.readouterr()
    sim.update(2.0)  # 20000 substeps of the default 1e-4 (in float)
    out = capfd.readouterr().out
    assert re.search(r"substep cap: a frame of 2 s needs 2000[01] substeps of 0.0001 s; 10001 run", out), out[:300]
    assert "substeps: 10001 of 0.0001 s" in out


def test_seam_neighbours_get_no_contact_after_the_weld(capfd):
    # A flat sheet of two sewn panels, its seam closed at rest: after the
    # weld every pair of vertices closer than the contact distance is joined
    # by an edge, so the point-point query finds nothing.
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, 0.08, mass=0.5, granularity=GRANULARITY)
    sim.set_parameters({"collision_collect_ee": 0, "collision_collect_tp": 0})
    sim.input_data(scenes.scene(a, b, sewings=[sewing]))
    sim.update(FRAME)  # the first sewing pass welds the coincident stitches
    capfd.readouterr()
    sim.update(FRAME)
    out = capfd.readouterr().out
    counts = {int(line.split("=")[1]) for line in out.splitlines() if line.startswith("pp_result_size_h = ")}
    assert counts == {0}


def test_pin_on_a_sliver_triangle_holds(capfd):
    # A sliver collider triangle 10 cm long and 10 micrometres wide, and a
    # cloth triangle whose corner 0 is attached just above it.
    cloth = scenes.cloth_mesh([[0.05, 0.000005, 0.002], [0.3, 0.0, 0.1], [0.0, 0.3, 0.1]], [[0, 1, 2]],
                              attached=[1.0, 0.0, 0.0], mass=0.5, granularity=GRANULARITY)
    sliver = scenes.collider_mesh([[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.05, 0.00001, 0.0]], [[0, 1, 2]])
    sim.input_data(scenes.scene(cloth, sliver))
    line = [l for l in capfd.readouterr().out.splitlines() if l.startswith("vert_idx:0,")][0]
    assert "nan" not in line
    u, v = (float(part.split(":")[1]) for part in line.split(",")[2:4])
    foot = np.float64([0.0, 0.0, 0.0]) + u * np.float64([0.1, 0.0, 0.0]) + v * np.float64([0.05, 0.00001, 0.0])
    np.testing.assert_allclose(foot[:2], [0.05, 0.000005], atol=1e-6)
    for _ in range(2):
        sim.update(FRAME)
    p = sim.get_simulation_data(world_space=True)
    assert np.isfinite(p).all()
    np.testing.assert_allclose(p[0], [0.05, 0.000005, 0.002], atol=1e-4)
