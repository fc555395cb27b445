"""The implicit solvers through `simulator.update`: checks shared by "PCG" and
"PNCG" (hanging sheet, forced sewing, world and local read-back, picks as
fixing) as one table over both, then what only the PCG step does: the forced
sewing frame parameter, garment-weight cloth hung, falling and dropped on a
tessellated sphere at 1/30 s frames (it slides off without stretching, and
the frame that meets the sphere solves as far as a free one), and its linear
solve against a dense solve of the backward-Euler system built here.

The shared table uses 10 cm cells at 20 kg/m^2 and 1/240 s frames, a setting
both solvers share; the PCG-only scenes use garment cells and weights."""
import re

import numpy as np
import pytest
import scipy.linalg

import Sorvel_DP
import measure
import scenes

sim = Sorvel_DP.simulator

SPACING = 0.1
MASS = 20.0
GRANULARITY = 2.0
BARRIER = 0.001 * GRANULARITY
FRAME = 1.0 / 240
SOLVERS = ["PCG", "PNCG"]
# The report line of each solver's frame, with its bounds.
REPORTS = {"PCG": re.compile(r"^iter = (\d+), delta=(\S+)$"), "PNCG": re.compile(r"^iter = (\d+), dE=(\S+)$")}
PCG_DEFAULTS = {"sewing_forced_connect_frame": 20, "collision_collect_ee": 1, "collision_collect_tp": 1,
                "bending_k": 1, "sewing_k": 1000000, "IPC_k": 1500, "smooth_times": 1}


@pytest.fixture(autouse=True)
def pcg_defaults():
    sim.set_parameters(PCG_DEFAULTS)
    yield
    sim.set_parameters(PCG_DEFAULTS)
    sim.set_solver("Explicit")


def panel(width=0.5, height=0.5, **cloth):
    cloth.setdefault("mass", MASS)
    cloth.setdefault("granularity", GRANULARITY)
    return scenes.grid_panel(width, height, SPACING, **cloth)


def world():
    return sim.get_simulation_data(world_space=True)


def local():
    return sim.get_simulation_data()


def frame_output(capfd, dt=FRAME):
    capfd.readouterr()
    sim.update(dt)
    return capfd.readouterr().out.splitlines()


def upload(solver, *meshes, sewings=()):
    sim.set_solver(solver)
    sim.input_data(scenes.scene(*meshes, sewings=sewings))


@pytest.mark.parametrize("solver", SOLVERS)
def test_sheet_hung_by_two_corners(solver, capfd):
    cloth = panel()
    corners = [0, 5]  # the two ends of the edge y = 0
    cloth["fixed_vertices"][corners] = 1.0
    upload(solver, cloth)
    motion = []
    previous = world()
    for _ in range(100):
        lines = frame_output(capfd)
        reports = [REPORTS[solver].match(line) for line in lines]
        reports = [m for m in reports if m]
        assert len(reports) == 1, lines
        k, value = int(reports[0].group(1)), float(reports[0].group(2))
        if solver == "PCG":
            assert k < 1000 and value < 1e-6
        else:
            assert 1 <= k <= 40
            timings = [line for line in lines if line.startswith("collision_collect_near_pairs time:")]
            assert 2 <= len(timings) <= 40
        x = world()
        assert np.isfinite(x).all()
        np.testing.assert_array_equal(x[corners], cloth["vertices"][corners])
        motion.append(np.abs(x - previous).max())
        previous = x
    assert world()[:, 2].min() < -0.05  # it swung down
    # No runaway: the late frames move well below the speed cap of 20.
    assert np.mean(motion[-10:]) < 0.5 * 20 * FRAME


def separated_panels():
    """The two stitched panels with panel B lifted 5 cm (no stitch closes by
    distance) and a granularity that keeps the stitch springs weak."""
    a, b, sewing = scenes.stitched_panels(0.6, 0.3, SPACING, mass=MASS, granularity=0.0001)
    b["world_matrix"][2, 3] += 0.05
    return a, b, sewing


@pytest.mark.parametrize("solver", SOLVERS)
def test_sewing_is_forced_after_frame_20(solver, capfd):
    a, b, sewing = separated_panels()
    n = len(sewing["stitches"])
    upload(solver, a, b, sewings=[sewing])
    for frame in range(22):
        lines = frame_output(capfd)
        stitched = [line for line in lines if line.startswith("stitches: ")]
        if frame < 21:
            assert f"stitches: {n}/{n}" not in stitched, frame
        else:
            assert stitched and stitched[0] == f"stitches: {n}/{n}"


@pytest.mark.parametrize("solver", SOLVERS)
def test_world_read_back_is_the_local_one_mapped_and_welds_sit_on_representatives(solver):
    a, b, sewing = scenes.stitched_panels(0.6, 0.3, SPACING, mass=MASS, granularity=GRANULARITY)
    upload(solver, a, b, sewings=[sewing])
    for _ in range(3):
        sim.update(FRAME)
    x, p = world(), local()
    n_a = len(a["vertices"])
    mapped = np.concatenate([p[:n_a] @ a["world_matrix"][:3, :3].T + a["world_matrix"][:3, 3],
                             p[n_a:] @ b["world_matrix"][:3, :3].T + b["world_matrix"][:3, 3]])
    np.testing.assert_allclose(x, mapped, atol=1e-5)
    stitches = sewing["stitches"]
    np.testing.assert_allclose(x[stitches[:, 0]], x[n_a + stitches[:, 1]], atol=1e-6)


@pytest.mark.parametrize("solver", SOLVERS)
def test_a_pick_behaves_like_fixing_the_picked_vertices(solver):
    cloth = panel()
    triangle = 12
    corners = cloth["triangles"][triangle]
    grab = cloth["vertices"][corners].mean(axis=0)
    target = grab + np.float32([0.02, -0.01, 0.03])
    upload(solver, cloth)
    pick = sim.pick_triangle(0, triangle, grab)
    sim.pick_triangle_update(pick, target)
    sim.update(1.0 / 30)
    picked = world()

    placed = cloth["vertices"].copy()
    placed[corners] += target - grab
    fixed = panel(vertices_sim=placed)
    fixed["fixed_vertices"][corners] = 1.0
    upload(solver, fixed)
    sim.update(1.0 / 30)
    np.testing.assert_allclose(picked, world(), atol=1e-5)


@pytest.mark.parametrize("value, first_forced_frame", [(0, 2), (-5, 2), (1, 2), (20, 21)])
def test_pcg_forced_connect_frame_parameter(value, first_forced_frame, capfd):
    sim.set_parameter("sewing_forced_connect_frame", value)
    a, b, sewing = separated_panels()
    n = len(sewing["stitches"])
    upload("PCG", a, b, sewings=[sewing])
    for frame in range(first_forced_frame + 1):
        stitched = [line for line in frame_output(capfd) if line.startswith("stitches: ")]
        assert (f"stitches: {n}/{n}" in stitched) == (frame == first_forced_frame), (frame, stitched)


def polyhedron_depth(points, collider):
    """Signed distance of each point to the convex collider's surface where
    the point is inside (negative), a lower bound outside: the largest
    distance above the planes of its faces."""
    v, t, normals = collider["vertices"], collider["triangles"], collider["normals"]
    offsets = np.einsum("ij,ij->i", normals, v[t[:, 0]])
    return (points @ normals.T - offsets).max(axis=1)


def test_pcg_cloth_released_above_a_sphere_stays_outside_it():
    # A patch of 3 x 3 vertices just above the top (its edges fall about 2 cm
    # onto the facets there) and a barrier of 1 cm: a frame's motion stays
    # below the barrier.
    granularity = 10.0
    barrier = 0.001 * granularity
    sphere = scenes.icosphere(0.3, 2)
    top = sphere["vertices"][:, 2].max()
    rest = scenes.grid_panel(0.2, 0.2, SPACING, origin=(-0.1, -0.1))["vertices"]
    cloth = scenes.grid_panel(0.2, 0.2, SPACING, origin=(-0.1, -0.1), mass=MASS, granularity=granularity,
                              vertices_sim=rest + np.float32([0, 0, top + 0.5 * barrier]))
    upload("PCG", cloth, sphere)
    lowest = np.inf
    for _ in range(60):
        sim.update(FRAME)
        x = world()
        assert np.isfinite(x).all()
        lowest = min(lowest, polyhedron_depth(x, sphere).min())
    assert lowest >= -0.25 * barrier


# ---- garment-weight cloth at 1/30 s frames ------------------------------------------------

DRAPE_FRAME = 1.0 / 30
SPEED_CAP = 20.0
GRAVITY = 9.8
DAMPING_RATE = 0.5  # the step's velocities decay by exp(-0.5 dt)
GARMENT_CLOTH = [(0.04, 0.5), (0.02, 0.2)]  # (cell, kg/m^2)


@pytest.fixture
def explicit_substep():
    """The explicit solver's substep, set for a test and put back to its default."""
    def set_substep(h):
        sim.set_parameter("step_h", h)
    yield set_substep
    sim.set_parameter("step_h", 0.0001)


def hung_sheet(spacing, mass, size=0.32, **cloth):
    """A square sheet in z = 0 held at the two corners of its side y = 0."""
    sheet = scenes.grid_panel(size, size, spacing, mass=mass, granularity=GRANULARITY, **cloth)
    columns = int(round(size / spacing)) + 1
    sheet["fixed_vertices"][[0, columns - 1]] = 1.0
    return sheet


def largest_stretch(x, mesh):
    """The largest edge length over its rest length."""
    e, rest = mesh["edges"], mesh["vertices"]
    return (np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1) / np.linalg.norm(rest[e[:, 0]] - rest[e[:, 1]], axis=1)).max()


@pytest.mark.parametrize("spacing, mass", GARMENT_CLOTH)
def test_pcg_sheet_hung_by_two_corners_hangs_settles_and_is_a_rest_state_of_the_explicit_solver(
        spacing, mass, explicit_substep):
    sheet = hung_sheet(spacing, mass)
    upload("PCG", sheet)
    previous = world()
    for frame in range(300):
        sim.update(DRAPE_FRAME)
        x = world()
        speed = np.linalg.norm(x - previous, axis=1).max() / DRAPE_FRAME
        assert speed < 0.99 * SPEED_CAP, f"frame {frame}: a vertex runs at the speed cap"
        previous = x
    assert speed < 0.02  # settled
    assert largest_stretch(x, sheet) <= 1.10
    lowest = x[:, 2].min()
    assert lowest < -0.9 * 0.32  # it hangs from its corners, not lies

    # The reference: the explicit solver with a substep short enough for this
    # cloth, started at rest where the PCG solver settled. At its own
    # equilibrium it stays there: nothing falls, the lowest point holds.
    explicit_substep(2e-5)
    upload("Explicit", hung_sheet(spacing, mass, vertices_sim=x))
    for _ in range(6):
        sim.update(DRAPE_FRAME)
    y = world()
    assert np.isfinite(y).all()
    assert abs(y[:, 2].min() - lowest) <= 0.1 * abs(y[:, 2].min())
    assert np.linalg.norm(y - x, axis=1).max() < 0.005


@pytest.mark.parametrize("spacing, mass, dt", [(0.02, 0.2, 1.0 / 30), (0.01, 0.1, 1.0 / 60), (0.04, 0.5, 1.0 / 240)])
def test_pcg_free_sheet_falls_as_backward_euler_under_gravity(spacing, mass, dt):
    sheet = scenes.grid_panel(0.2, 0.2, spacing, mass=mass, granularity=GRANULARITY)
    upload("PCG", sheet)
    start = world()
    v = z = 0.0
    for _ in range(10):
        sim.update(dt)
        v = np.exp(-DAMPING_RATE * dt) * (v - GRAVITY * dt)  # backward Euler, then the step's damping
        z += dt * v
    fall = (world() - start)[:, 2]
    assert abs(fall.mean() - z) <= 0.05 * abs(z)
    assert np.ptp(fall) <= 0.05 * abs(z)  # falls flat


@pytest.mark.parametrize("spacing, mass", GARMENT_CLOTH)
def test_pcg_sheet_dropped_on_a_tessellated_sphere_stays_outside_it(spacing, mass):
    sphere = scenes.icosphere(0.3, 3)
    top = sphere["vertices"][:, 2].max()
    size = 0.4
    rest = scenes.grid_panel(size, size, spacing, origin=(-size / 2, -size / 2))["vertices"]
    sheet = scenes.grid_panel(size, size, spacing, origin=(-size / 2, -size / 2), mass=mass, granularity=GRANULARITY,
                              vertices_sim=rest + np.float32([0, 0, top + 0.05]))
    upload("PCG", sheet, sphere)
    deepest = np.inf
    for _ in range(30):
        sim.update(DRAPE_FRAME)
        x = world()
        assert np.isfinite(x).all()
        deepest = min(deepest, polyhedron_depth(x, sphere).min())
    assert deepest >= -0.5 * BARRIER
    assert polyhedron_depth(x, sphere).min() < 0.005  # it came down onto the sphere


@pytest.mark.parametrize("gap", [0.0, 1e-7, 1e-6])
def test_pcg_sheet_touching_an_open_plane_at_one_edge_comes_down_onto_it(gap):
    # A 20 cm sheet tilted 45 degrees over a one-layer plane, its lowest row
    # `gap` above it (at or inside the barrier's inner limit): those vertices
    # must neither hold the rest of the sheet up nor pass through the plane.
    sheet = scenes.grid_panel(0.2, 0.2, 0.02, mass=0.2, granularity=GRANULARITY)
    v = sheet["vertices"].astype(np.float64)
    sheet["vertices_sim"] = np.stack([v[:, 0] - 0.097, v[:, 1] - 0.097, gap + v[:, 0]], axis=1).astype(np.float32)
    upload("PCG", sheet, scenes.plane_collider(0.4, 0.4, 0.04, height=0.0))
    for k in range(12):
        sim.update(DRAPE_FRAME)
        x = world()
        assert np.isfinite(x).all(), f"frame {k}"
        assert x[:, 2].min() >= -0.5 * BARRIER, f"frame {k}: {-x[:, 2].min() * 1000:.2f} mm under the plane"
    assert x[:, 2].max() < 2.5 * BARRIER, f"the sheet is held {x[:, 2].max() * 1000:.1f} mm up"


def sphere_depth(x, sphere, radius):
    """The deepest cloth vertex inside the tessellated sphere (centred at the
    origin), measured only for the vertices within its radius: the facets lie
    inside the sphere through their corners, so no other vertex can be in."""
    near = np.linalg.norm(x, axis=1) < radius
    return measure.depth_into(x[near], sphere["vertices"], sphere["triangles"]).max() if near.any() else 0.0


def sheet_above_sphere(size, radius, drop, offset=0.0, spacing=0.02, mass=0.2):
    """A flat sheet of `size` (2 cm, 0.2 kg/m^2 by default) `drop` above a
    sphere of 1280 faces, its centre `offset` along x from the sphere's axis."""
    sphere = scenes.icosphere(radius, 3)
    top = sphere["vertices"][:, 2].max()
    rest = scenes.grid_panel(size, size, spacing, origin=(-size / 2, -size / 2))["vertices"]
    sheet = scenes.grid_panel(size, size, spacing, origin=(-size / 2, -size / 2), mass=mass, granularity=GRANULARITY,
                              vertices_sim=rest + np.float32([offset, 0, top + drop]))
    return sheet, sphere


def test_pcg_sheet_dropped_on_a_sphere_slides_down_it_without_stretching_or_entering_it():
    # Light cloth dropped 2 cm on a sphere, 10 cm off its axis. Nothing holds
    # it there (no friction): it slides down that side, each touching vertex
    # sliding with its neighbours, not held back alone.
    radius, offset = 0.15, 0.1
    sheet, sphere = sheet_above_sphere(0.3, radius, 0.02, offset=offset)
    upload("PCG", sheet, sphere)
    start = world()
    for frame in range(120):
        sim.update(DRAPE_FRAME)
        x = world()
        assert np.isfinite(x).all()
        assert measure.largest_stretch(x, sheet) <= 1.10, frame
        assert sphere_depth(x, sphere, radius) <= 0.5 * BARRIER, frame
    centre, moved = x.mean(axis=0), x.mean(axis=0) - start.mean(axis=0)
    assert centre[2] < 0.0  # below the sphere's middle: it left the top
    assert moved[0] > radius / 3  # to the side it was dropped off


def pcg_reports(lines):
    reports = [m for m in map(REPORTS["PCG"].match, lines) if m]
    assert len(reports) == 1, lines
    return int(reports[0].group(1)), float(reports[0].group(2))


def test_pcg_frame_that_meets_a_sphere_solves_as_far_as_a_free_frame(capfd):
    # The barrier's force on a vertex a fraction of a millimetre from the
    # sphere is many times the cloth's momentum; the solve that meets it must
    # still bring the residual as far down as a frame in free fall does.
    radius = 0.15
    sheet, sphere = sheet_above_sphere(0.3, radius, 0.02)
    upload("PCG", sheet, sphere)
    free = None
    for frame in range(6):
        x = world()
        gap = measure.surface_distance(x, sphere["vertices"], sphere["triangles"]).min()
        k, delta = pcg_reports(frame_output(capfd, DRAPE_FRAME))
        if frame == 0:
            assert gap > 0.005  # a free frame: nothing within reach of the barrier
            free = (k, delta)
        elif gap < BARRIER:  # this frame starts with cloth inside the barrier
            break
    else:
        pytest.fail("the sheet never reached the sphere")
    assert k >= 0.5 * free[0], (k, free)
    assert delta <= 1000 * free[1], (delta, free)


# ---- the linear solve against a dense one ----------------------------------------------------------

def central_gradient(f, y, h=1e-6):
    """d f / d y by central differences, y of shape (k, 3)."""
    g = np.zeros_like(y)
    for idx in np.ndindex(*y.shape):
        up, down = y.copy(), y.copy()
        up[idx] += h
        down[idx] -= h
        g[idx] = (f(up) - f(down)) / (2 * h)
    return g


def central_hessian(f, y, h=1e-4):
    """d^2 f / d y^2 by central differences, as a (3k, 3k) matrix."""
    flat = y.ravel()
    n = len(flat)
    H = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            total = 0.0
            for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                z = flat.copy()
                z[i] += si * h
                z[j] += sj * h
                total += si * sj * f(z.reshape(y.shape))
            H[i, j] = total / (4 * h * h)
    return H


def membrane_corners(pattern, triangles):
    """Corners (A, B, C) as the simulator orders them (A the smallest index,
    counter-clockwise about +z) and each rest matrix's inverse G."""
    out = []
    for t in triangles:
        k = int(np.argmin(t))
        A, B, C = int(t[k]), int(t[(k + 1) % 3]), int(t[(k + 2) % 3])
        u, v = pattern[B] - pattern[A], pattern[C] - pattern[A]
        if np.cross(u, v)[2] < 0:
            B, C = C, B
            u, v = v, u
        uh = u / np.linalg.norm(u)
        nh = np.cross(u, v) / np.linalg.norm(np.cross(u, v))
        D = np.array([[np.linalg.norm(u), v @ uh], [0.0, v @ np.cross(nh, uh)]])
        out.append(((A, B, C), np.linalg.inv(D), 0.5 * abs(np.linalg.det(D))))
    return out


def membrane_measures(y, G):
    """Stretch of the two deformation-gradient columns and their shear cosine."""
    F = np.stack([y[1] - y[0], y[2] - y[0]], axis=1) @ G
    lu, lv = np.linalg.norm(F[:, 0]), np.linalg.norm(F[:, 1])
    return lu - 1, lv - 1, F[:, 0] @ F[:, 1] / (lu * lv)


def hinge_angle(y):
    """Dihedral angle of the hinge (a, b, o0, o1), 0 when flat."""
    n0 = np.cross(y[0] - y[2], y[1] - y[2])
    n1 = np.cross(y[1] - y[3], y[0] - y[3])
    n0, n1 = n0 / np.linalg.norm(n0), n1 / np.linalg.norm(n1)
    e = (y[1] - y[0]) / np.linalg.norm(y[1] - y[0])
    return np.arctan2(np.cross(n0, n1) @ e, n0 @ n1)


def backward_euler_system(mesh, x, fixed, dt, bending_k=1.0, membrane_k=8000.0):
    """A = M - dt^2 J and b = dt (f + m g) at rest velocities: f the membrane
    and dihedral bending forces, J their Gauss-Newton Jacobian with each stretch
    measure's curvature where it is stretched; held vertices weigh 1e6."""
    pattern, tris = mesh["vertices"].astype(float), mesh["triangles"]
    n = len(x)
    mass = np.zeros(n)
    f = np.zeros((n, 3))
    J = np.zeros((3 * n, 3 * n))

    def add(vertices, block):
        idx = np.concatenate([[3 * v, 3 * v + 1, 3 * v + 2] for v in vertices])
        J[np.ix_(idx, idx)] += block

    for corners, G, area in membrane_corners(pattern, tris):
        mass[list(corners)] += area * mesh["mass"] / 3
        y = x[list(corners)]
        k = membrane_k * area
        f[list(corners)] -= central_gradient(lambda z: 0.5 * k * sum(c * c for c in membrane_measures(z, G)), y)
        values = membrane_measures(y, G)
        for j, weight in enumerate((max(values[0], 0.0), max(values[1], 0.0), 0.0)):
            measure = lambda z, j=j: membrane_measures(z, G)[j]
            g = central_gradient(measure, y).ravel()
            add(corners, -k * np.outer(g, g))
            if weight > 0:
                add(corners, -k * weight * central_hessian(measure, y))
    opposite = {}
    for t in tris:
        for i in range(3):
            a, b, o = int(t[i]), int(t[(i + 1) % 3]), int(t[(i + 2) % 3])
            opposite.setdefault((min(a, b), max(a, b)), []).append(o)
    for (a, b), others in opposite.items():
        if len(others) != 2:
            continue
        hinge = (a, b, others[0], others[1])
        y = x[list(hinge)]
        f[list(hinge)] -= central_gradient(lambda z: 0.5 * bending_k * hinge_angle(z) ** 2, y)
        g = central_gradient(hinge_angle, y).ravel()
        add(hinge, -bending_k * np.outer(g, g))
    system_mass = np.where(fixed, 1e6, mass)
    A = np.diag(np.repeat(system_mass, 3)) - dt * dt * J
    b = dt * (f + mass[:, None] * np.array([0.0, 0.0, -GRAVITY]))
    return A, b.ravel()


def test_pcg_first_solve_of_light_cloth_matches_a_dense_solve_of_the_backward_euler_system(capfd):
    # Light cloth at a long frame, stretched along x and compressed along y:
    # A is stiff against the vertices' masses.
    spacing, mass, dt = 0.02, 0.2, 1.0 / 30
    sheet = hung_sheet(spacing, mass, size=0.06)
    rng = np.random.default_rng(4)
    x0 = (sheet["vertices"] * np.float32([1.05, 0.8, 1.0]) + rng.uniform(-0.001, 0.001, sheet["vertices"].shape))
    x0 = x0.astype(np.float32)
    sheet["vertices_sim"] = x0
    upload("PCG", sheet)
    reports = [m for m in map(REPORTS["PCG"].match, frame_output(capfd, dt)) if m]
    assert len(reports) == 1 and 1 <= int(reports[0].group(1)) < 1000
    x1 = world()
    fixed = sheet["fixed_vertices"] > 0
    A, b = backward_euler_system(sheet, x0.astype(float), fixed, dt)
    expected = scipy.linalg.solve(A, b, assume_a="pos")
    got = ((x1.astype(float) - x0) / (dt * np.exp(-DAMPING_RATE * dt))).ravel()
    got[np.repeat(fixed, 3)] = expected[np.repeat(fixed, 3)]  # held vertices do not move
    error = got - expected
    # The solve stops once r . z is 1e-4 of its first value, the
    # preconditioned residual 1 % of the first: the velocity error left is of
    # that order in the system's own norm. (Kept curvature under compression,
    # an indefinite system, gives 5 %.)
    assert np.sqrt(error @ A @ error) <= 0.03 * np.sqrt(expected @ A @ expected)
