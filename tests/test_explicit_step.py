"""The explicit frame step through `simulator.update`: free fall against a
numpy model of the integration, the substep and collision schedule, fixed and
hanging cloth, object motion, sewing over frames, picks and pickers, pins on
moving colliders and non-penetration of tessellated colliders.

Scenes use 8 cm cells at 0.5 kg/m^2, which the default substep integrates
stably, and a granularity of 3 (a barrier distance of 3 mm)."""
import threading
import time

import numpy as np
import pytest

import Sorvel_DP
import scenes

sim = Sorvel_DP.simulator

SPACING = 0.08
MASS = 0.5
GRANULARITY = 3.0
BARRIER = 0.001 * GRANULARITY
FRAME = 1.0 / 30
PARAMETER_DEFAULTS = {
    "sewing_forced_connect_frame": 80, "step_h": 0.0001, "update_pick_substeps": 10, "IPC_k": 1500,
    "sewing_k": 2000, "max_vel": 1000, "update_collision_substeps": 20, "collision_collect_ee": 1,
    "collision_collect_tp": 1, "smooth_times": 5,
}


@pytest.fixture(autouse=True)
def explicit_solver():
    sim.set_solver("Explicit")
    sim.set_parameters(PARAMETER_DEFAULTS)
    yield
    sim.set_parameters(PARAMETER_DEFAULTS)


def panel(width=0.48, height=0.32, **cloth):
    cloth.setdefault("mass", MASS)
    cloth.setdefault("granularity", GRANULARITY)
    return scenes.grid_panel(width, height, SPACING, **cloth)


def world():
    return sim.get_simulation_data(world_space=True)


def local():
    return sim.get_simulation_data()


def frames(n, dt=FRAME):
    for _ in range(n):
        sim.update(dt)


def translation(t):
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = t
    return m


def rotation_z(angle, about=(0.0, 0.0, 0.0)):
    c, s = np.cos(angle), np.sin(angle)
    r = np.eye(4)
    r[:2, :2] = [[c, -s], [s, c]]
    shift, back = np.eye(4), np.eye(4)
    shift[:3, 3] = -np.asarray(about)
    back[:3, 3] = about
    return (back @ r @ shift).astype(np.float32)


def apply(matrix, points):
    return points @ np.asarray(matrix, np.float64)[:3, :3].T + np.asarray(matrix, np.float64)[:3, 3]


def free_fall_drop(frame_count, dt=FRAME, h=1e-4):
    """The integration of a free vertex under gravity alone, in float32 with
    the step's substep sequence: n = ceil(dt / h) substeps of dt / n (at most
    10001 substeps of h); speed limit 1000; damping exp(-0.5 hs) per
    substep."""
    dt, h = np.float32(dt), np.float32(h)
    n = int(np.ceil(np.float64(dt) / np.float64(h)))
    hs = h if n > 10001 else np.float32(dt / np.float32(n))
    n = min(n, 10001)
    z = np.float32(0.0)
    v = np.float32(0.0)
    for _ in range(frame_count):
        for _ in range(n):
            v = np.float32(v + hs * np.float32(-9.8))
            v = np.float32(max(-1000.0, v))
            v = np.float32(v * np.float32(np.exp(np.float32(-0.5) * hs)))
            z = np.float32(z + hs * v)
    return -float(z)


def edge_lengths(positions, mesh):
    e = mesh["edges"]
    return np.linalg.norm(positions[e[:, 0]] - positions[e[:, 1]], axis=1)


# ---- integration and schedule ----------------------------------------------------------


def test_free_fall_follows_the_damped_recurrence():
    cloth = panel()
    sim.input_data(scenes.scene(cloth))
    start = world()
    frames(10)
    end = world()
    drop = free_fall_drop(10)
    assert drop == pytest.approx(0.51555, rel=1e-3)
    np.testing.assert_allclose(start[:, 2] - end[:, 2], drop, rtol=1e-3)
    np.testing.assert_allclose(end[:, :2], start[:, :2], atol=1e-5)
    np.testing.assert_allclose(edge_lengths(end, cloth), edge_lengths(start, cloth), atol=1e-5)
    np.testing.assert_array_equal(local(), end)  # identity world matrix


@pytest.mark.parametrize(
    "dt, parameters, detections",
    [
        (1.0 / 30, {}, 17),
        (1.0 / 60, {}, 9),
        (0.0, {}, 0),
        (-1.0, {}, 0),
        (2.0, {}, 501),  # capped at 10001 substeps
        (1.0 / 30, {"update_collision_substeps": 1}, 334),
        (1.0 / 30, {"update_collision_substeps": 0}, 334),  # floor 1
        (1.0 / 30, {"update_collision_substeps": 1e30}, 1),  # saturates, substep 0 only
        (1.0 / 30, {"step_h": float("nan")}, 501),  # NaN gives the floor 1e-6: 33334 substeps, capped
    ],
)
def test_contact_detection_runs_every_collision_interval(capfd, dt, parameters, detections):
    sim.input_data(scenes.scene(panel(0.16, 0.16)))
    sim.set_parameters(parameters)
    capfd.readouterr()
    sim.update(dt)
    out = capfd.readouterr().out
    assert out.count("pp_result_size_h = ") == detections


def test_frames_without_substeps_still_apply_object_updates():
    cloth = panel(fixed=np.ones(35, np.float32))
    sim.input_data(scenes.scene(cloth))
    sim.update_world_matrix(0, translation((0.0, 0.0, 1.0)))
    sim.update(0.0)
    np.testing.assert_array_equal(world(), cloth["vertices"] + np.float32([0, 0, 1]))
    np.testing.assert_array_equal(local(), cloth["vertices"])


@pytest.mark.parametrize("dt", [float("inf"), float("-inf"), float("nan")])
def test_non_finite_frame_length_is_refused(dt):
    sim.input_data(scenes.scene(panel()))
    before = world()
    with pytest.raises(ValueError, match="update: dt must be finite"):
        sim.update(dt)
    np.testing.assert_array_equal(world(), before)


def test_zero_speed_limit_stops_free_vertices():
    sim.input_data(scenes.scene(panel()))
    start = world()
    sim.set_parameter("max_vel", 0.0)
    frames(2)
    np.testing.assert_array_equal(world(), start)


def test_fixed_vertices_stay_bit_for_bit_and_a_hung_sheet_settles():
    fixed = np.zeros(7 * 5, np.float32)
    top = [4 * 7, 4 * 7 + 6]  # the two corners of the far side
    fixed[top] = 1.0
    cloth = panel(fixed=fixed)  # flat: it swings down from the two corners
    sim.input_data(scenes.scene(cloth))
    start = world()
    speeds = []
    previous = start
    for k in range(200):
        sim.update(FRAME)
        now = world()
        assert np.isfinite(now).all(), f"frame {k}"
        np.testing.assert_array_equal(now[top], start[top])
        speeds.append(np.abs(now - previous).max() / FRAME)
        previous = now
    assert now[:, 2].min() < -0.2  # it swung down below the corners
    assert max(speeds[-10:]) < 0.1 * max(speeds)  # and came to rest


def test_mass_less_cloth_vertex_is_not_integrated():
    cloth = panel()
    lonely = np.float32([[5.0, 5.0, 0.0]])
    cloth["vertices"] = np.vstack([cloth["vertices"], lonely])
    for key in ("fixed_vertices", "attached_vertices"):
        cloth[key] = np.zeros(len(cloth["vertices"]), np.float32)
    sim.input_data(scenes.scene(cloth))
    frames(2)
    now = world()
    assert np.isfinite(now).all()
    np.testing.assert_array_equal(now[-1], lonely[0])
    assert now[0, 2] < -0.01


# ---- object motion -----------------------------------------------------------------------


def test_world_matrix_moves_fixed_cloth_at_the_frame_start():
    cloth = panel(fixed=np.ones(35, np.float32))
    sim.input_data(scenes.scene(cloth))
    shift = np.float32([0.25, -0.5, 0.125])
    sim.update_world_matrix(0, translation(np.zeros(3)))
    sim.update_world_matrix(0, translation(shift))  # the last one given wins
    sim.update(FRAME)
    np.testing.assert_array_equal(world(), cloth["vertices"] + shift)
    # Object space comes back through the inverse matrix (float round trip).
    np.testing.assert_allclose(local(), cloth["vertices"], rtol=0, atol=1e-6)
    frames(2)  # applied once: nothing moves any more
    np.testing.assert_allclose(world(), cloth["vertices"] + shift, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "matrix, message",
    [
        (np.diag([1, 1, 0, 1]), "singular"),
        (np.zeros((4, 4)), "singular"),
        (np.where(np.eye(4) > 0, np.inf, 0), "value 0 is inf, not finite"),
        (translation((np.nan, 0, 0)), "value 3 is nan, not finite"),
    ],
)
def test_world_matrix_without_an_inverse_is_refused(matrix, message):
    sim.input_data(scenes.scene(panel(fixed=np.ones(35, np.float32))))
    before = world()
    with pytest.raises(ValueError, match=f"update_world_matrix: .*{message}"):
        sim.update_world_matrix(0, np.asarray(matrix, np.float32))
    sim.update(FRAME)
    np.testing.assert_array_equal(world(), before)


def test_staged_local_vertices_apply_once():
    cloth = panel(fixed=np.ones(35, np.float32), world_matrix=translation((0, 0, 2.0)))
    sim.input_data(scenes.scene(cloth))
    moved = cloth["vertices"] + np.float32([0.0, 0.0, 0.5])
    sim.update_local_vertices(0, moved)
    sim.update(FRAME)
    np.testing.assert_array_equal(local(), moved)
    np.testing.assert_array_equal(world(), moved + np.float32([0, 0, 2.0]))
    frames(1)
    np.testing.assert_array_equal(local(), moved)


# ---- sewing ---------------------------------------------------------------------------------


def apart_panels(gap=0.1):
    """The shared two-panel scene with panel B moved `gap` along x in 3D, so
    no stitch closes by itself."""
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, SPACING, through_world_matrix=False, mass=MASS,
                                          granularity=GRANULARITY)
    b["vertices_sim"] = b["vertices_sim"] + np.float32([gap, 0, 0])
    return a, b, sewing


def stitch_lines(out):
    return [line for line in out.splitlines() if line.startswith("stitches: ")]


def test_stitches_weld_at_the_forced_frame_and_replay_after_a_new_upload(capfd):
    a, b, sewing = apart_panels()
    n = len(sewing["stitches"])
    sim.set_parameters({"sewing_forced_connect_frame": 3, "sewing_k": 0})
    for _ in range(2):
        sim.input_data(scenes.scene(a, b, sewings=[sewing]))
        capfd.readouterr()
        frames(6)
        assert stitch_lines(capfd.readouterr().out) == [f"stitches: 0/{n}"] * 4 + [f"stitches: {n}/{n}"]
        first, second = sewing["stitches"][:, 0], len(a["vertices"]) + sewing["stitches"][:, 1]
        for positions in (world(), local()):
            np.testing.assert_array_equal(positions[first], positions[second])


def test_three_panels_weld_into_one_point():
    pieces = [panel(0.16, 0.16, origin=(0.3 * k, 0.0)) for k in range(3)]
    n = len(pieces[0]["vertices"])  # 3 x 3 vertices each; corner 2 is (0.16, 0)
    sewings = [{"stitches": np.array([[2, 0]], np.int32), "patterns": [0, 1]},
               {"stitches": np.array([[0, 2]], np.int32), "patterns": [1, 2]}]
    sim.set_parameters({"sewing_forced_connect_frame": 1, "sewing_k": 0})
    sim.input_data(scenes.scene(*pieces, sewings=sewings))
    frames(3)
    p = world()
    junction = p[[2, n + 0, 2 * n + 2]]
    np.testing.assert_array_equal(junction, np.repeat(junction[:1], 3, axis=0))


def test_seam_at_rest_falls_freely():
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, SPACING, mass=MASS, granularity=GRANULARITY)
    sim.input_data(scenes.scene(a, b, sewings=[sewing]))
    start = world()
    frames(10)
    end = world() + np.float32([0, 0, free_fall_drop(10)])
    np.testing.assert_allclose(end, start, atol=1e-4)


# ---- picks and pickers ------------------------------------------------------------------------


def fixed_sheet():
    cloth = panel(fixed=np.ones(35, np.float32))
    sim.input_data(scenes.scene(cloth))
    return cloth


def test_picked_triangle_follows_its_target_rigidly():
    cloth = panel()
    sim.input_data(scenes.scene(cloth))
    corners = cloth["triangles"][5]
    grab = cloth["vertices"][corners].mean(axis=0)
    pick = sim.pick_triangle(0, 5, grab)
    for target in ([0.1, 0.1, 0.2], [0.3, 0.0, 0.5]):
        sim.pick_triangle_update(pick, np.float32(target))
        frames(2)
        p = world()
        np.testing.assert_allclose(p[corners], cloth["vertices"][corners] - grab + np.float32(target), atol=1e-6)
    sim.pick_triangle_remove(pick)
    before = world()
    frames(1)
    # Released, the triangle moves with the cloth again (which the drag of
    # 0.37 m within a frame has set moving).
    assert np.abs(world()[corners] - before[corners]).max() > 1e-3


@pytest.mark.parametrize("height, moves", [(0.004, True), (0.01, False)])
def test_picker_attaches_within_reach_and_drags(height, moves):
    cloth = fixed_sheet()
    corners = cloth["triangles"][7]
    centre = cloth["vertices"][corners].mean(axis=0)
    picker = sim.add_picker(centre + np.float32([0, 0, height]))
    frames(1)
    sim.picker_update(picker, centre + np.float32([0, 0, height + 0.1]))
    frames(2)
    p = world()
    expected = cloth["vertices"].copy()
    if moves:
        expected[corners] += np.float32([0, 0, 0.1])
    np.testing.assert_allclose(p, expected, atol=1e-6)


@pytest.mark.timeout(120)
def test_picker_moved_by_another_thread_while_frames_run():
    cloth = fixed_sheet()
    corners = cloth["triangles"][7]
    centre = cloth["vertices"][corners].mean(axis=0)
    picker = sim.add_picker(centre)
    sim.update(FRAME)
    stop = threading.Event()
    errors = []

    def run_frames():
        try:
            while not stop.is_set():
                sim.update(1.0 / 120)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    worker = threading.Thread(target=run_frames)
    worker.start()
    last = centre
    for k in range(20):
        last = centre + np.float32([0.01 * k, 0.0, 0.005 * k])
        sim.picker_update(picker, last)
        time.sleep(0.01)
    stop.set()
    worker.join(timeout=60)
    assert not worker.is_alive() and not errors
    sim.update(FRAME)
    np.testing.assert_allclose(world()[corners], cloth["vertices"][corners] - centre + last, atol=1e-6)


# ---- pins and colliders ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "motion",
    [translation((0.2, -0.1, 0.3)), rotation_z(0.4, about=(0.24, 0.16, 0.0))],
    ids=["translated", "rotated"],
)
def test_pins_follow_their_collider(motion):
    attached = np.zeros(35, np.float32)
    pinned = [0, 6, 17]
    attached[pinned] = 1.0
    cloth = panel(attached=attached)
    cloth["vertices"][:, 2] = 0.01
    floor = scenes.plane_collider(0.64, 0.48, SPACING, center=(0.24, 0.16))
    sim.input_data(scenes.scene(cloth, floor))
    start = world()[pinned]
    sim.update_world_matrix(1, motion)
    frames(2)
    np.testing.assert_allclose(world()[pinned], apply(motion, start), atol=2e-6)


def sphere():
    return scenes.icosphere(0.2, 3, center=(0.24, 0.16, -0.21))


def floor():
    return scenes.plane_collider(0.8, 0.64, SPACING, height=-0.05, center=(0.24, 0.16))


def clearance(points, collider):
    """Signed distance of each point to a convex collider: the largest signed
    distance to the planes of its faces (exact inside, a lower bound outside)."""
    v, t, n = collider["vertices"], collider["triangles"], collider["normals"]
    planes = np.einsum("fk,pk->pf", n, points) - np.einsum("fk,fk->f", n, v[t[:, 0]])[None]
    return planes.max(axis=1)


@pytest.mark.parametrize("collider", [sphere, floor], ids=["icosphere", "plane"])
def test_cloth_stays_outside_colliders(collider):
    shape = collider()
    sim.input_data(scenes.scene(panel(), shape))
    lowest = []
    for k in range(15):
        sim.update(FRAME)
        p = world()
        assert np.isfinite(p).all()
        gap = clearance(p.astype(np.float64), shape)
        assert gap.min() >= -0.25 * BARRIER, f"frame {k}: {gap.min()}"
        lowest.append(gap.min())
    assert min(lowest) < BARRIER  # the cloth reached the collider


def test_without_triangle_point_contacts_the_cloth_passes_the_plane():
    shape = floor()
    sim.set_parameters({"collision_collect_tp": 0, "collision_collect_ee": 0})
    sim.input_data(scenes.scene(panel(), shape))
    frames(8)
    assert clearance(world().astype(np.float64), shape).max() < -0.01
