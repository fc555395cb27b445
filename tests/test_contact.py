"""Contact with colliders as users give them, judged from the meshes in
numpy (tests/measure.py): an open sheet (a shelf) with cloth just under it,
a thin closed plate, a sphere rising fast into a held sheet, and a far
collider that must not change a free fall."""
import numpy as np
import pytest

import Sorvel_DP
import measure
import scenes

sim = Sorvel_DP.simulator
FRAME = 1.0 / 30
EXPLICIT_DEFAULTS = {"step_h": 0.0001, "IPC_k": 1500, "max_vel": 1000, "update_collision_substeps": 20,
                     "collision_collect_ee": 1, "collision_collect_tp": 1}


@pytest.fixture(autouse=True)
def defaults():
    sim.set_parameters(EXPLICIT_DEFAULTS)
    yield
    sim.set_solver("Explicit")
    sim.set_parameters(EXPLICIT_DEFAULTS)


def translation_z(z):
    m = np.eye(4, dtype=np.float32)
    m[2, 3] = z
    return m


def lightest_vertex_mass(mesh):
    """A third of the area of the triangles around each vertex times the
    area density, the smallest over the vertices."""
    v, t = np.asarray(mesh["vertices"], np.float64), np.asarray(mesh["triangles"])
    area = 0.5 * np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1)
    share = np.zeros(len(v))
    for k in range(3):
        np.add.at(share, t[:, k], area / 3.0)
    return float(mesh["mass"] * share.min())


def barrier_energy(gap, d_hat, stiffness):
    """k b(gap) of the log barrier, -k (gap - d_hat)^2 ln(gap / d_hat)."""
    return 0.0 if gap >= d_hat else -stiffness * (gap - d_hat) ** 2 * np.log(gap / d_hat)


@pytest.mark.parametrize("solver, stiffness", [("Explicit", 1500.0), ("PCG", 1500.0), ("PNCG", 1.0)])
def test_cloth_just_under_an_open_sheet_falls_away(solver, stiffness):
    # A 20 cm sheet 1.5 mm under a shelf of one layer of triangles facing up,
    # inside the 2 mm barrier: the shelf has no inside, so the barrier acts
    # from below and the sheet falls away from it, never up through it and
    # never faster than gravity and the barrier's stored energy allow.
    sim.set_solver(solver)
    sheet = scenes.grid_panel(0.2, 0.2, 0.02, mass=0.2, granularity=2.0)
    sheet["vertices_sim"] = sheet["vertices"] + np.float32([-0.1, -0.1, -0.0015])
    shelf = scenes.plane_collider(0.4, 0.4, 0.04, height=0.0)
    sim.input_data(scenes.scene(sheet, shelf))
    kick = 2.0 * barrier_energy(0.0015, measure.barrier_distance(2.0), stiffness) / lightest_vertex_mass(sheet)
    previous = sim.get_simulation_data(world_space=True)
    frames = 10
    for k in range(frames):
        sim.update(FRAME)
        p = sim.get_simulation_data(world_space=True)
        assert np.isfinite(p).all(), f"frame {k}"
        assert p[:, 2].max() < 0.0, f"frame {k}: cloth {p[:, 2].max() * 1000:.2f} mm above the shelf"
        speed = np.linalg.norm(p - previous, axis=1).max() / FRAME
        free = measure.GRAVITY * (k + 1) * FRAME
        assert speed <= 1.1 * np.sqrt(free ** 2 + kick), f"frame {k}: {speed:.2f} m/s, free fall {free:.2f} m/s"
        previous = p
    fall = -p[:, 2].mean()
    assert fall > 0.8 * measure.explicit_fall(frames, FRAME), f"fell only {fall:.3f} m"


def thin_box(width, depth, thickness, spacing, top=0.0):
    """A closed box collider width x depth x thickness, its top at z = top:
    tessellated top and bottom grids joined by side strips, wound outwards."""
    upper = scenes.plane_collider(width, depth, spacing, height=top)
    v_top, t_top = upper["vertices"], upper["triangles"]
    v_bottom = v_top.copy()
    v_bottom[:, 2] = top - thickness
    n = len(v_top)
    nx = int(round(width / spacing)) + 1
    ny = n // nx
    ring = ([j * nx for j in range(ny)] + [(ny - 1) * nx + i for i in range(1, nx)]
            + [j * nx + nx - 1 for j in range(ny - 2, -1, -1)] + [i for i in range(nx - 2, 0, -1)])
    sides = []
    for a, b in zip(ring, ring[1:] + ring[:1]):
        sides += [(a, b, n + b), (a, n + b, n + a)]
    triangles = np.concatenate([t_top, t_top[:, ::-1] + n, np.array(sides)])
    vertices = np.concatenate([v_top, v_bottom])
    centre = vertices.mean(axis=0)
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    inward = np.einsum("fk,fk->f", np.cross(b - a, c - a), (a + b + c) / 3 - centre) < 0
    triangles[inward] = triangles[inward][:, ::-1]
    return scenes.collider_mesh(vertices, triangles)


def test_cloth_lands_on_a_plate_thinner_than_the_barrier():
    # A closed plate 0.2 mm thick under a 2 mm barrier: cloth touching the
    # top face is less than the barrier distance behind the bottom face too;
    # it must stay on top (the barrier may bounce it), never be pushed down
    # through the plate.
    plate = thin_box(0.3, 0.3, 0.0002, 0.05)
    sheet = scenes.grid_panel(0.2, 0.2, 0.04, mass=0.5, granularity=2.0)
    sheet["vertices_sim"] = sheet["vertices"] + np.float32([-0.1, -0.1, 0.03])
    sim.input_data(scenes.scene(sheet, plate))
    half = 0.5 * measure.barrier_distance(2.0)
    lowest = np.inf
    for k in range(12):
        sim.update(FRAME)
        p = sim.get_simulation_data(world_space=True)
        assert np.isfinite(p).all(), f"frame {k}"
        depth = measure.depth_into(p, plate["vertices"], plate["triangles"]).max()
        assert depth <= half, f"frame {k}: {depth * 1000:.2f} mm inside the plate"
        assert p[:, 2].min() >= -half, f"frame {k}: cloth {-p[:, 2].min() * 1000:.2f} mm under the plate's top"
        lowest = min(lowest, p[:, 2].min())
    assert lowest < measure.barrier_distance(2.0)  # it came down onto the plate


def test_sphere_rising_fast_into_a_held_sheet_stays_outside():
    # A sphere rising 30 cm at 1.8 m/s into a sheet held by its corners.
    sheet = scenes.grid_panel(0.6, 0.6, 0.05, mass=0.5, granularity=3.0)
    n = int(round(len(sheet["vertices"]) ** 0.5))
    sheet["fixed_vertices"][[0, n - 1, n * (n - 1), n * n - 1]] = 1.0
    sphere = scenes.icosphere(0.15, 2, center=(0.3, 0.3, -0.155))
    sim.input_data(scenes.scene(sheet, sphere))
    rise_per_frame = 1.8 * FRAME
    for k in range(7):
        rise = rise_per_frame * min(k + 1, 5)
        sim.update_world_matrix(1, translation_z(rise))
        sim.update(FRAME)
        p = sim.get_simulation_data(world_space=True)
        assert np.isfinite(p).all(), f"frame {k}"
        depth = measure.depth_into(p, sphere["vertices"] + np.float32([0, 0, rise]), sphere["triangles"]).max()
        assert depth <= 0.5 * measure.barrier_distance(3.0), f"frame {k}: {depth * 1000:.2f} mm inside the sphere"
    assert p[:, 2].max() > 0.25  # the sheet went up with the sphere


def test_a_far_collider_does_not_slow_a_free_fall():
    # A heavy sheet falls 1 s; a collider 50 m below it changes nothing.
    speeds = []
    for far_collider in (False, True):
        sheet = scenes.grid_panel(0.1, 0.1, 0.025, mass=10.0, granularity=2.0)
        meshes = [sheet] + ([scenes.plane_collider(0.4, 0.4, 0.1, height=-50.0)] if far_collider else [])
        sim.input_data(scenes.scene(*meshes))
        for _ in range(29):
            sim.update(FRAME)
        before = sim.get_simulation_data(world_space=True)
        sim.update(FRAME)
        speeds.append(measure.mean_speed(before, sim.get_simulation_data(world_space=True), FRAME))
    alone, with_collider = speeds
    free = (measure.explicit_fall(30, FRAME) - measure.explicit_fall(29, FRAME)) / FRAME
    assert abs(alone - free) <= 0.02 * free  # it did fall freely
    assert abs(with_collider - alone) <= 0.02 * alone, f"{with_collider:.2f} m/s with the collider, {alone:.2f} alone"
