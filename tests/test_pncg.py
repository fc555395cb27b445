"""What only the "PNCG" step does (the checks shared with "PCG" are the table
in test_pcg.py): its first frame from rest lowers the incremental potential,
and a frame of length 0 moves nothing. Then the two iterative solvers,
"PNCG" and "Chebyshev", as one table where a user judges them alike: a free
sheet falls as backward Euler gives, a sheet hung by two corners comes to
rest; and PNCG's cloth stays outside a collider."""
import numpy as np
import pytest

import Sorvel_DP
import measure
import scenes
from test_pcg import MASS, SPACING, panel, upload, world, local

sim = Sorvel_DP.simulator
GRAVITY = np.array([0.0, 0.0, -9.8])


@pytest.fixture(autouse=True)
def back_to_explicit():
    yield
    sim.set_solver("Explicit")


def fresh_upload(solver, scene):
    """Uploads `scene` to a newly created solver of the given type (via the
    explicit one), so that nothing a solver kept from an earlier scene acts."""
    sim.set_solver("Explicit")
    sim.input_data(scene)
    sim.set_solver(solver)
    sim.input_data(scene)


def lumped_masses(cloth):
    """Area x density / 3 at each corner of every triangle, from the pattern."""
    v = cloth["vertices"].astype(np.float64)
    t = cloth["triangles"]
    area = 0.5 * np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1)
    m = np.zeros(len(v))
    for k in range(3):
        np.add.at(m, t[:, k], area * cloth["mass"] / 3)
    return m


def potential(x, cloth, held, dt):
    """Phi(x) = 1/2 sum m |x - x~|^2 + dt^2 sum 1/2 (4000 / L0) (L - L0)^2 over
    the uploaded edges, x~ = x0 + g dt^2 for the free vertices of a sheet at
    rest (held vertices target where they are)."""
    x = x.astype(np.float64)
    x0 = cloth["vertices"].astype(np.float64)
    target = np.where(held[:, None], x0, x0 + GRAVITY * dt * dt)
    m = lumped_masses(cloth)
    inertia = 0.5 * np.sum(m[~held] * np.sum((x - target)[~held] ** 2, axis=1))
    e = cloth["edges"]
    rest = np.linalg.norm(x0[e[:, 0]] - x0[e[:, 1]], axis=1)
    length = np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1)
    springs = np.sum(0.5 * (4000.0 / rest) * (length - rest) ** 2)
    return inertia + dt * dt * springs


@pytest.mark.parametrize("dt", [1.0 / 30, 1.0 / 240])
def test_first_frame_from_rest_lowers_the_incremental_potential(dt):
    cloth = panel()
    held = np.zeros(len(cloth["vertices"]), bool)
    held[[0, 5]] = True
    cloth["fixed_vertices"][held] = 1.0
    upload("PNCG", cloth)
    before = potential(cloth["vertices"], cloth, held, dt)
    sim.update(dt)
    after = potential(local(), cloth, held, dt)
    assert after < before


def test_frame_of_length_zero_moves_nothing():
    cloth = panel()
    upload("PNCG", cloth)
    for _ in range(2):
        sim.update(1.0 / 240)
    x, p = world(), local()
    sim.update(0.0)
    assert np.isfinite(local()).all()
    np.testing.assert_array_equal(local(), p)
    np.testing.assert_array_equal(world(), x)
    sim.update(1.0 / 240)  # the velocities it kept carry on
    assert (local()[:, 2] < p[:, 2]).all()


# ---- the iterative solvers as a user sees them: falling, hanging, contact ------------------

ITERATIVE = ["PNCG", "Chebyshev"]
FRAME_30 = 1.0 / 30


def quiet_frames(capfd, count, dt=FRAME_30):
    for _ in range(count):
        sim.update(dt)
    capfd.readouterr()  # the per-iteration lines are not what these tests read


def backward_euler_fall(frames, dt=FRAME_30, g=9.8):
    """Distance a free point falls in `frames` backward-Euler steps whose
    velocity is damped by exp(-0.5 dt), as both solvers end a frame."""
    v = z = 0.0
    for _ in range(frames):
        v = np.exp(-0.5 * dt) * (v + g * dt)
        z += dt * v
    return z


@pytest.mark.parametrize("solver", ITERATIVE)
@pytest.mark.parametrize("spacing, mass", [(0.04, 0.5), (0.02, 0.2)])
def test_a_free_sheet_falls_as_the_integrator_gives(solver, spacing, mass, capfd):
    sheet = scenes.grid_panel(0.4, 0.4, spacing, mass=mass, granularity=3.0)
    sim.set_solver(solver)
    sim.input_data(scenes.scene(sheet))
    start = sim.get_simulation_data(True)[:, 2].mean()
    quiet_frames(capfd, 10)
    fallen = start - sim.get_simulation_data(True)[:, 2].mean()
    assert abs(fallen / backward_euler_fall(10) - 1.0) < 0.05


def hung_sheet(side=0.6, spacing=0.04, mass=0.5):
    """A flat square sheet held by the two corners of its side y = side."""
    n = int(round(side / spacing)) + 1
    fixed = np.zeros(n * n, np.float32)
    fixed[[n * (n - 1), n * n - 1]] = 1.0
    return scenes.grid_panel(side, side, spacing, mass=mass, granularity=3.0, fixed=fixed)


# Chebyshev's 97 block-Jacobi iterations leave a 2 cm sheet swinging (a
# limit of its design), so it is judged on 4 cm edges only.
@pytest.mark.parametrize("solver, side, spacing, mass", [
    ("PNCG", 0.6, 0.04, 0.5), ("Chebyshev", 0.6, 0.04, 0.5), ("PNCG", 0.3, 0.02, 0.2)])
def test_a_sheet_hung_by_two_corners_comes_to_rest_one_side_below_them(solver, side, spacing, mass, capfd):
    # Reference: the cloth stretches by well under 1 % under its own weight,
    # so at rest its two free sides hang straight below the held corners and
    # its lowest point lies one side length below them; the explicit solver
    # on the 0.6 m scene (stable at its default substep) ends 10 s at
    # -0.600 m as well.
    sheet = hung_sheet(side, spacing, mass)
    sim.set_solver(solver)
    sim.input_data(scenes.scene(sheet))
    x = sim.get_simulation_data(True)
    edges = sheet["edges"]
    rest = np.linalg.norm(x[edges[:, 0]] - x[edges[:, 1]], axis=1)
    quiet_frames(capfd, 299)
    before = sim.get_simulation_data(True)
    quiet_frames(capfd, 1)
    x = sim.get_simulation_data(True)
    assert abs(x[:, 2].min() / -side - 1.0) < 0.10
    assert np.linalg.norm(x - before, axis=1).max() / FRAME_30 < 0.02
    assert (np.linalg.norm(x[edges[:, 0]] - x[edges[:, 1]], axis=1) / rest).max() <= 1.10


def depth_below_faces(points, collider):
    """Signed distance of each point to a convex tessellated collider: the
    largest height over the planes of its faces (negative inside)."""
    v, t = collider["vertices"].astype(np.float64), collider["triangles"]
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    return (points @ n.T - np.einsum("ij,ij->i", n, v[t[:, 0]])).max(axis=1)


def flat_topped_cylinder(radius, height, center, segments=24, rings=4):
    """A closed convex cylinder collider with its top at z = 0: the top disk
    cut into rings of triangles, the side into tall quads, a fan below;
    outward normals."""
    cx, cy = center
    angles = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)
    vertices = [(cx, cy, 0.0)]
    for r in range(1, rings + 1):
        radius_r = radius * r / rings
        vertices += [(cx + radius_r * np.cos(a), cy + radius_r * np.sin(a), 0.0) for a in angles]
    low = len(vertices)
    vertices += [(cx + radius * np.cos(a), cy + radius * np.sin(a), -height) for a in angles]
    vertices.append((cx, cy, -height))

    def ring(r, i):
        return 1 + (r - 1) * segments + i % segments

    triangles = [(0, ring(1, i), ring(1, i + 1)) for i in range(segments)]
    for r in range(1, rings):
        for i in range(segments):
            a, b, c, d = ring(r, i), ring(r, i + 1), ring(r + 1, i), ring(r + 1, i + 1)
            triangles += [(a, c, d), (a, d, b)]
    for i in range(segments):
        a, b, c, d = ring(rings, i), ring(rings, i + 1), low + i, low + (i + 1) % segments
        triangles += [(a, c, d), (a, d, b), (len(vertices) - 1, d, c)]
    return scenes.collider_mesh(np.array(vertices), np.array(triangles))


def sphere_below(top):
    return scenes.icosphere(0.15, 3, center=(0.2, 0.2, top - 0.15))


def cylinder_below(top):
    cylinder = flat_topped_cylinder(0.12, 0.3, (0.2, 0.2))
    cylinder["vertices"][:, 2] += top
    return cylinder


@pytest.mark.parametrize("collider, spacing, mass", [
    (sphere_below, 0.04, 0.5), (cylinder_below, 0.04, 0.5), (sphere_below, 0.02, 0.2),
    pytest.param(cylinder_below, 0.02, 0.2, marks=pytest.mark.xfail(
        reason="on 2 cm edges the overhang has not slid off the cylinder's rim within 1 s")),
])
def test_pncg_sheet_dropped_onto_a_collider_stays_outside_it(collider, spacing, mass, capfd):
    # A 0.4 m sheet 2 cm above a collider narrower than it: it falls, drapes
    # and slides over the collider's top and rim for 1 s.
    granularity = 3.0
    barrier = 0.001 * granularity
    solid = collider(-0.02)
    rest = scenes.grid_panel(0.4, 0.4, spacing)["vertices"]
    sheet = scenes.grid_panel(0.4, 0.4, spacing, mass=mass, granularity=granularity, vertices_sim=rest)
    sim.set_solver("PNCG")
    sim.input_data(scenes.scene(sheet, solid))
    for frame in range(30):
        quiet_frames(capfd, 1)
        depth = depth_below_faces(sim.get_simulation_data(True).astype(np.float64), solid).min()
        assert depth > -0.5 * barrier, (frame, depth)
    assert sim.get_simulation_data(True)[:, 2].min() < -0.1, "the sheet draped over the collider"


@pytest.mark.parametrize("spacing, mass", [(0.04, 0.5), (0.02, 0.2)])
def test_pncg_sheet_dropped_onto_an_open_plane_lies_on_it(spacing, mass, capfd):
    # An open collider, one layer of triangles (a table top) wider than the
    # sheet, 2 cm below it: the sheet falls onto it and lies there, never
    # deeper than half the barrier distance below its upper side.
    granularity = 3.0
    barrier = measure.barrier_distance(granularity)
    table = scenes.plane_collider(0.8, 0.8, 0.05, height=-0.02, center=(0.2, 0.2))
    sheet = scenes.grid_panel(0.4, 0.4, spacing, mass=mass, granularity=granularity)
    fresh_upload("PNCG", scenes.scene(sheet, table))
    for frame in range(30):
        quiet_frames(capfd, 1)
        x = sim.get_simulation_data(True).astype(np.float64)
        height = x[:, 2] - (-0.02)  # above the table's upper side
        assert height.min() > -0.5 * barrier, (frame, height.min())
    assert np.abs(height).max() < 0.01, "the sheet lies on the table"



def test_pncg_sewn_panels_far_below_the_origin_fall_without_undoing_rounding_noise(capfd):
    # Two sewn panels, one tilted, falling freely 3 m below the origin: the
    # minimiser of each frame lies within float32 rounding of the positions
    # (a few 1e-7 m there), so no energy rise the iteration meets is real,
    # and none may end a frame by undoing its step; the fall itself is
    # backward Euler's.
    a, b, sewing = scenes.stitched_panels(0.4, 0.4, 0.04, through_world_matrix=False, mass=0.5, granularity=3.0)
    b["vertices_sim"][:, 2] += 0.1 * (b["vertices_sim"][:, 0] - b["vertices_sim"][:, 0].min())
    for panel_mesh in (a, b):
        base = panel_mesh["vertices_sim"] if "vertices_sim" in panel_mesh else panel_mesh["vertices"]
        panel_mesh["vertices_sim"] = (base + np.array([0.0, 0.0, -3.0], np.float32)).astype(np.float32)
    fresh_upload("PNCG", scenes.scene(a, b, sewings=[sewing]))
    start = sim.get_simulation_data(True)[:, 2].astype(np.float64).mean()
    capfd.readouterr()
    frames = 40
    undone = []
    for frame in range(frames):
        sim.update(FRAME_30)
        undone += [(frame, line) for line in capfd.readouterr().out.splitlines() if line.startswith("step undone")]
    assert not undone
    fallen = start - sim.get_simulation_data(True)[:, 2].astype(np.float64).mean()
    assert abs(fallen / measure.backward_euler_fall(frames, FRAME_30) - 1.0) < 0.05


@pytest.mark.parametrize("side, spacing, mass", [
    (0.6, 0.04, 0.5),
    pytest.param(0.3, 0.02, 0.2, marks=pytest.mark.xfail(
        reason="40 iterations from the guess fall short on 2 cm edges: about half of backward Euler's speed")),
])
def test_pncg_sheet_falling_from_rest_by_two_corners_moves_as_backward_euler(side, spacing, mass, capfd):
    # A flat sheet held by two corners of one side starts from rest: most of
    # it falls freely while the part near the corners swings about them.
    # Reference: the same spring network stepped by backward Euler solved to
    # convergence in numpy, ending each frame as the solver does.
    sheet = hung_sheet(side, spacing, mass)
    x = sheet["vertices"].astype(np.float64)
    held = sheet["fixed_vertices"] > 0
    edges = sheet["edges"]
    rest = np.linalg.norm(x[edges[:, 0]] - x[edges[:, 1]], axis=1)
    masses = lumped_masses(sheet)
    reference, v = [], np.zeros_like(x)
    for _ in range(3):
        x_next, v = measure.spring_backward_euler_step(x, v, edges, rest, masses, held, FRAME_30)
        reference.append(measure.mean_speed(x, x_next, FRAME_30))
        x = x_next
    fresh_upload("PNCG", scenes.scene(sheet))
    speeds, before = [], sim.get_simulation_data(True)
    for _ in range(3):
        quiet_frames(capfd, 1)
        after = sim.get_simulation_data(True)
        speeds.append(measure.mean_speed(before, after, FRAME_30))
        before = after
    np.testing.assert_allclose(speeds[1:], reference[1:], rtol=0.10)


def clamped_disc(radius, spacing, clamp, mass, granularity=3.0):
    """A disc of cloth centred on the origin, cut from a grid sheet (the
    triangles whose centres lie within `radius`), its vertices within
    `clamp` of the centre fixed."""
    sheet = scenes.grid_panel(2 * radius, 2 * radius, spacing, origin=(-radius, -radius))
    v, t = sheet["vertices"], sheet["triangles"]
    t = t[np.linalg.norm(v[t].mean(axis=1)[:, :2], axis=1) <= radius]
    used = np.unique(t)
    index = np.full(len(v), -1)
    index[used] = np.arange(len(used))
    v = v[used]
    fixed = (np.linalg.norm(v[:, :2], axis=1) <= clamp + 1e-6).astype(np.float32)
    return scenes.cloth_mesh(v, index[t], fixed=fixed, mass=mass, granularity=granularity)


@pytest.mark.xfail(reason="frames with contacts add mechanical energy: the rim still moves at several cm/s after 4 s")
def test_pncg_disc_clamped_on_a_pedestal_comes_to_rest(capfd):
    # A drape test: a 0.6 m disc of cloth clamped within 10 cm of its centre
    # lies on a 0.3 m cylinder; the part beyond the cylinder's rim falls,
    # folds over the rim and must hang still within 4 s (backward Euler's
    # damping of the swing alone takes it far below 2 cm/s by then), never
    # deeper in the cylinder than half the barrier distance.
    granularity = 3.0
    cloth = clamped_disc(0.3, 0.06, 0.1, 0.5, granularity)
    pedestal = flat_topped_cylinder(0.15, 0.3, (0.0, 0.0))
    pedestal["vertices"][:, 2] -= 0.005
    fresh_upload("PNCG", scenes.scene(cloth, pedestal))
    quiet_frames(capfd, 119)
    before = sim.get_simulation_data(True)
    quiet_frames(capfd, 1)
    x = sim.get_simulation_data(True)
    assert x[:, 2].min() < -0.1, "the rim hangs over the cylinder's side"
    assert measure.depth_into(x, pedestal["vertices"], pedestal["triangles"]).max() <= 0.5 * measure.barrier_distance(
        granularity)
    assert measure.settle_speed(before, x, FRAME_30) < 0.02
