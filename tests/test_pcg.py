"""The implicit solvers through `simulator.update`: checks shared by "PCG" and
"PNCG" (hanging sheet, forced sewing, world and local read-back, picks as
fixing) as one table over both, then what only the PCG step does (the forced
sewing frame parameter, no penetration of a tessellated sphere).

Scenes use 10 cm cells at 20 kg/m^2 and 1/240 s frames: the membrane's shear
force has no Jacobian block, so lighter cloth or longer frames make the PCG
step unstable."""
import re

import numpy as np
import pytest

import Sorvel_DP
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
