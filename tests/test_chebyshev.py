"""The "Chebyshev" solver from Python: its printed lines and colours, a sheet
hung by two corners far from the origin, picks acting like fixed vertices,
welded vertices in both read-backs, the forced weld, zero-length frames, and
colliders and attached vertices that never move."""
import numpy as np
import pytest

import Sorvel_DP
import scenes

sim = Sorvel_DP.simulator

DT = 1.0 / 30.0
FAR = np.array([[1, 0, 0, 10], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32)


@pytest.fixture(autouse=True)
def chebyshev_solver():
    sim.set_solver("Chebyshev")
    yield
    sim.set_solver("Explicit")


def upload(*meshes, sewings=()):
    sim.input_data(scenes.scene(*meshes, sewings=sewings))


def frames(count, dt=DT):
    for _ in range(count):
        sim.update(dt)


def corners_fixed(columns, rows, corners):
    """Fixed weights of a grid panel with the given (column, row) corners fixed."""
    fixed = np.zeros((rows + 1) * (columns + 1), np.float32)
    for i, j in corners:
        fixed[j * (columns + 1) + i] = 1.0
    return fixed


def test_one_time_line_per_frame_and_grey_colours(capfd):
    upload(scenes.grid_panel(0.5, 0.5, 0.1))
    np.testing.assert_array_equal(sim.get_debug_colors(), np.full((36, 3), 0.5, np.float32))
    capfd.readouterr()
    frames(3)
    lines = capfd.readouterr().out.splitlines()
    times = [line for line in lines if line.startswith("dynamic time: ")]
    assert len(times) == 3
    assert all(float(line[len("dynamic time: "):]) >= 0.0 for line in times)


def test_sheet_hung_by_two_corners_far_from_the_origin(capfd):
    # 1 m x 1 m of 0.1 m cells, hung by the two corners of its far side.
    fixed = corners_fixed(10, 10, [(0, 10), (10, 10)])
    mesh = scenes.grid_panel(1.0, 1.0, 0.1, fixed=fixed, world_matrix=FAR)
    upload(mesh)
    start_world = sim.get_simulation_data(True)
    start_local = sim.get_simulation_data()
    edges = scenes.edges_of(mesh["triangles"])
    rest = np.linalg.norm(start_world[edges[:, 0]] - start_world[edges[:, 1]], axis=1)
    frames(1)
    # The first frame already falls: by about g dt^2 under implicit Euler.
    drop = start_world[:, 2] - sim.get_simulation_data(True)[:, 2]
    free = np.flatnonzero(fixed == 0)
    assert drop[0] > 0.5 * 9.8 * DT**2 and (drop[free] > 0.0).all()
    frames(99)
    world, local = sim.get_simulation_data(True), sim.get_simulation_data()
    assert np.isfinite(world).all() and np.isfinite(local).all()
    pinned = np.flatnonzero(fixed)
    np.testing.assert_array_equal(local[pinned], start_local[pinned])
    np.testing.assert_array_equal(world[pinned], start_world[pinned])
    stretch = np.linalg.norm(world[edges[:, 0]] - world[edges[:, 1]], axis=1) / rest
    assert stretch.max() <= 1.1
    assert world[:, 2].min() < -0.3, "the sheet hangs down"
    for p in pinned:
        neighbours = np.concatenate([edges[edges[:, 0] == p, 1], edges[edges[:, 1] == p, 0]])
        distance = np.linalg.norm(world[neighbours] - world[p], axis=1)
        assert distance.max() <= 2 * 0.1, (p, distance)
    # The world read-back is the local one through the world matrix.
    np.testing.assert_allclose(world, local + FAR[:3, 3], atol=1e-5)


def test_a_pick_acts_like_fixing_the_picked_vertices(capfd):
    mesh = scenes.grid_panel(0.6, 0.6, 0.1)
    upload(mesh)
    triangle = 7
    corners = mesh["triangles"][triangle]
    grab = mesh["vertices"][corners].mean(axis=0)
    move = np.array([0.02, -0.01, 0.05], np.float32)
    pick = sim.pick_triangle(0, triangle, grab)
    assert pick == 0
    sim.pick_triangle_update(pick, grab + move)
    frames(1)
    picked = sim.get_simulation_data(True)

    moved = mesh["vertices"].copy()
    moved[corners] += move
    fixed = np.zeros(len(moved), np.float32)
    fixed[corners] = 1.0
    upload(scenes.grid_panel(0.6, 0.6, 0.1, vertices_sim=moved, fixed=fixed))
    frames(1)
    held = sim.get_simulation_data(True)
    # The pick places its corners by its own float arithmetic, a few 1e-8
    # from `moved`; a full iteration budget carries that to about 2e-5.
    np.testing.assert_allclose(picked, held, atol=1e-4)
    np.testing.assert_allclose(picked[corners], moved[corners], atol=1e-6)


def stitch_lines(out):
    return [line for line in out.splitlines() if line.startswith("stitches: ")]


def test_welded_vertices_sit_on_their_representatives_in_both_read_backs(capfd):
    panel_a, panel_b, seam = scenes.stitched_panels(1.0, 0.5, 0.1)
    upload(panel_a, panel_b, sewings=[seam])
    frames(5)
    assert stitch_lines(capfd.readouterr().out)[0] == "stitches: 6/6"
    world, local = sim.get_simulation_data(True), sim.get_simulation_data()
    assert np.isfinite(world).all()
    a_count = len(panel_a["vertices"])
    a_side, b_side = seam["stitches"][:, 0], seam["stitches"][:, 1] + a_count
    # The smaller index represents: panel A's seam vertex.
    np.testing.assert_array_equal(world[b_side], world[a_side])
    to_b = np.linalg.inv(panel_b["world_matrix"].astype(np.float64))
    expected_local = world[a_side] @ to_b[:3, :3].T + to_b[:3, 3]
    np.testing.assert_allclose(local[b_side], expected_local, atol=1e-5)


def test_every_stitch_welds_at_frame_21(capfd):
    # Panel B 40 m away: at most 20 m/s per vertex, so 21 frames cannot close the gap.
    panel_a, panel_b, seam = scenes.stitched_panels(1.0, 0.5, 0.1)
    away = panel_b["world_matrix"].copy()
    away[0, 3] += 40.0
    panel_b["world_matrix"] = away
    upload(panel_a, panel_b, sewings=[seam])
    capfd.readouterr()
    frames(21)
    before = stitch_lines(capfd.readouterr().out)
    assert len(before) == 21 and "stitches: 0/6" in before
    frames(1)
    assert stitch_lines(capfd.readouterr().out) == ["stitches: 6/6"]
    world = sim.get_simulation_data(True)
    a_count = len(panel_a["vertices"])
    np.testing.assert_array_equal(world[seam["stitches"][:, 1] + a_count], world[seam["stitches"][:, 0]])
    frames(3)
    assert np.isfinite(sim.get_simulation_data(True)).all()


@pytest.mark.parametrize("dt", [0.0, -DT])
def test_a_frame_without_time_changes_nothing(capfd, dt):
    fixed = corners_fixed(5, 5, [(0, 5)])
    upload(scenes.grid_panel(0.5, 0.5, 0.1, fixed=fixed))
    frames(4)
    before_world, before_local = sim.get_simulation_data(True), sim.get_simulation_data()
    sim.update(dt)
    np.testing.assert_array_equal(sim.get_simulation_data(True), before_world)
    np.testing.assert_allclose(sim.get_simulation_data(), before_local, atol=1e-7)
    frames(2)
    with_pause = sim.get_simulation_data(True)
    # The same frames without the pause: both velocity arrays were kept.
    upload(scenes.grid_panel(0.5, 0.5, 0.1, fixed=fixed))
    frames(6)
    np.testing.assert_allclose(with_pause, sim.get_simulation_data(True), atol=1e-5)
    assert np.isfinite(with_pause).all()


def test_colliders_and_attached_vertices_never_move(capfd):
    attached = corners_fixed(5, 5, [(0, 0)])
    cloth = scenes.grid_panel(0.5, 0.5, 0.1, attached=attached)
    floor = scenes.plane_collider(1.0, 1.0, 0.25, height=-0.01, center=(0.25, 0.25))
    upload(cloth, floor)
    start = sim.get_simulation_data(True)
    corner = np.flatnonzero(attached)
    lifted = np.eye(4, dtype=np.float32)
    lifted[2, 3] = 0.5
    sim.update_world_matrix(1, lifted)
    frames(10)
    world = sim.get_simulation_data(True)
    np.testing.assert_array_equal(world[corner], start[corner])
    # The rest of the cloth falls through the floor: no contact, no collider motion.
    assert world[:, 2].max() <= start[:, 2].max()
    far_corner = 5 * 6 + 5
    assert world[far_corner, 2] < -0.05
