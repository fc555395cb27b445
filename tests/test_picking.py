"""Picking through `simulator`: index checks of pick_triangle (any triangle of
any object, cloth or collider), finite positions, the id and picker index
sequences with their -1 at the capacity and their restart, ignored unknown
indices, and picking from two Python threads at once; then picks over
frames: a pick acts like fixing the picked vertices (one table over the
implicit solvers), a picked triangle follows its target rigidly, a picker
attaches within reach and drags, also moved from another thread, and a drag
at walking speed stretches no edge outside the pick."""
import threading
import time

import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import measure
import runs
from sorvel_scenes import scenes
from runs import explicit_afterwards  # noqa: F401 (a fixture)
from sorvel_scenes.scenes import cloth_square, collider_triangle

sim = Sorvel_DP.simulator


def upload():
    sim.set_solver("Explicit")
    sim.input_data({"mesh_list": [cloth_square(), collider_triangle()], "sewings": []})


@pytest.fixture
def loaded():
    """A fresh upload: no picks, no pickers."""
    upload()


P = np.array([0.25, 0.25, 0.0], np.float32)


@pytest.mark.parametrize("obj, tri, message", [
    (-1, 0, "object index -1 is outside the scene's 2 objects"),
    (2, 0, "object index 2 is outside the scene's 2 objects"),
    (0, -1, "triangle index -1 is outside the 2 triangles of object 0"),
    (0, 2, "triangle index 2 is outside the 2 triangles of object 0"),
    (1, 1, "triangle index 1 is outside the 1 triangles of object 1"),
])
def test_pick_triangle_checks_object_and_triangle(loaded, obj, tri, message):
    with pytest.raises(IndexError, match=message):
        sim.pick_triangle(obj, tri, P)
    # Nothing was issued: the next valid pick still gets id 0.
    assert sim.pick_triangle(0, 1, P) == 0


def test_every_triangle_of_cloth_and_collider_is_pickable(loaded):
    assert [sim.pick_triangle(o, t, P) for o, t in [(0, 0), (0, 1), (1, 0)]] == [0, 1, 2]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("name, call", [
    ("pick_triangle", lambda p: sim.pick_triangle(0, 0, p)),
    ("pick_triangle_update", lambda p: sim.pick_triangle_update(0, p)),
    ("add_picker", lambda p: sim.add_picker(p)),
    ("picker_update", lambda p: sim.picker_update(0, p)),
])
def test_positions_must_be_finite(loaded, name, call, bad):
    assert sim.pick_triangle(0, 0, P) == 0
    assert sim.add_picker(P) == 0
    position = np.array([0.1, bad, 0.0], np.float32)
    with pytest.raises(ValueError, match=f"{name}: the position must be finite"):
        call(position)
    assert sim.pick_triangle(0, 0, P) == 2, "the refused call issued nothing"
    assert sim.add_picker(P) == 1


def test_ids_and_picker_indices_count_up_run_out_and_restart(loaded):
    assert [sim.pick_triangle(0, i % 2, P) for i in range(3)] == [0, 1, 2]
    assert [sim.add_picker(P + i) for i in range(2)] == [0, 1]  # picks 3 and 4
    for k in (0, 1):
        sim.picker_remove(k)
    assert sim.add_picker(P) == 0, "the last picker removed returns the slots"
    assert sim.pick_triangle(0, 0, P) == 6, "pick ids go on while picks live"
    for pick_id in (0, 1, 2, 6):
        sim.pick_triangle_remove(pick_id)
    sim.picker_remove(0)
    assert sim.pick_triangle(0, 0, P) == 0
    assert sim.add_picker(P) == 0
    sim.pick_triangle_remove(0)
    sim.picker_remove(0)

    assert [sim.pick_triangle(0, 0, P) for _ in range(1024)] == list(range(1024))
    assert sim.pick_triangle(0, 0, P) == -1
    assert sim.add_picker(P) == 0, "a slot without a pick is still handed out"
    upload()  # a new scene returns everything
    assert [sim.add_picker(P) for _ in range(1024)] == list(range(1024))
    assert sim.add_picker(P) == -1
    assert sim.pick_triangle(0, 0, P) == -1


def test_unknown_ids_and_picker_indices_are_ignored(loaded):
    assert sim.pick_triangle(0, 0, P) == 0
    for bad in (-5, 1, 1023, 1024, 2**31 - 1):
        sim.pick_triangle_update(bad, P)
        sim.pick_triangle_remove(bad)
        sim.picker_update(bad, P)
        sim.picker_remove(bad)
    assert sim.pick_triangle(0, 0, P) == 1, "pick 0 was never reset"
    assert sim.add_picker(P) == 0


@pytest.mark.timeout(300)
def test_two_threads_pick_at_once(loaded):
    errors = []
    ids = [[], []]

    def work(n):
        try:
            for i in range(200):
                pick_id = sim.pick_triangle(0, i % 2, P)
                picker = sim.add_picker(P + 0.001 * n)
                ids[n].append(pick_id)
                sim.pick_triangle_update(pick_id, P + 0.01)
                sim.picker_update(picker, P)
                sim.picker_remove(picker)
                sim.pick_triangle_remove(pick_id)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(i >= 0 for i in ids[0] + ids[1])
    assert sim.pick_triangle(0, 0, P) == 0 and sim.add_picker(P) == 0, "everything was returned"


def two_rings(edges, triangle):
    """The corners of `triangle` and the vertices up to two edges from them."""
    ring = set(int(c) for c in triangle)
    for _ in range(2):
        ring |= {int(x) for a, b in edges if a in ring or b in ring for x in (a, b)}
    return ring


@pytest.mark.parametrize("solver", ["Explicit", "PCG", "Chebyshev", "PNCG"])
def test_pick_drag_at_walking_speed_does_not_stretch_the_cloth(solver):
    # A 32 cm sheet (4 cm, 0.5 kg/m^2) hung by its top corners; a triangle in
    # the middle of its bottom edge is dragged 22 cm out of the sheet's plane
    # and up (leaving the cloth slack) within 5 frames, 1.3 m/s, then held.
    # Outside the pick's two rings no edge may stretch beyond 10 %, and the
    # picked triangle follows its target rigidly.
    sheet, _ = scenes.hung_sheet(0.32, 0.04, mass=0.5, granularity=2.0)
    sim.set_solver(solver)
    try:
        sim.input_data({"mesh_list": [sheet], "sewings": []})
        for _ in range(15):
            sim.update(1.0 / 30)
        p = sim.get_simulation_data(world_space=True)
        rest, triangles, edges = sheet["vertices"], sheet["triangles"], sheet["edges"]
        bottom = [t for t in range(len(triangles)) if rest[triangles[t]][:, 1].max() < 0.041]
        picked = min(bottom, key=lambda t: abs(rest[triangles[t]][:, 0].mean() - 0.16))
        corners = triangles[picked]
        grab = p[corners].mean(axis=0)
        pick = sim.pick_triangle(0, int(picked), grab)
        ring = two_rings(edges, corners)
        far = np.array([a not in ring and b not in ring for a, b in edges])
        move = np.array([0.0, 0.16, 0.15], np.float32)
        worst = 0.0
        for k in range(15):
            sim.pick_triangle_update(pick, grab + min(1.0, (k + 1) / 5) * move)
            sim.update(1.0 / 30)
            q = sim.get_simulation_data(world_space=True)
            worst = max(worst, measure.edge_stretch(q, rest, edges)[far].max())
        assert worst <= 1.10, f"an edge outside the pick's two rings stretched to {worst:.3f}"
        np.testing.assert_allclose(q[corners], p[corners] + move, atol=1e-4)
    finally:
        sim.set_solver("Explicit")


# ---- picks and pickers over frames ------------------------------------------------------------


def pick_case(solver, panel, triangle, move, atol, corners_atol=None):
    """One row: the panel, the picked triangle and its move; how close the
    picked frame must come to the frame with those corners fixed instead, and
    (where given) the picked corners to their targets."""
    return pytest.param(solver, panel, triangle, move, atol, corners_atol, id=solver)


def heavy():
    return scenes.heavy_panel()


def light():
    return scenes.grid_panel(0.6, 0.6, 0.1)


PICK_AS_FIXING = [
    pick_case("PCG", heavy, 12, (0.02, -0.01, 0.03), 1e-5),
    pick_case("PNCG", heavy, 12, (0.02, -0.01, 0.03), 1e-5),
    # The pick places its corners by its own float arithmetic, a few 1e-8
    # from the target; a full iteration budget carries that to about 2e-5.
    pick_case("Chebyshev", light, 7, (0.02, -0.01, 0.05), 1e-4, corners_atol=1e-6),
]


@pytest.mark.parametrize("solver, panel, triangle, move, atol, corners_atol", PICK_AS_FIXING)
def test_a_pick_behaves_like_fixing_the_picked_vertices(solver, panel, triangle, move, atol, corners_atol):
    cloth = panel()
    corners = cloth["triangles"][triangle]
    grab = cloth["vertices"][corners].mean(axis=0)
    runs.upload(solver, cloth)
    pick = sim.pick_triangle(0, triangle, grab)
    if corners_atol is not None:
        assert pick == 0
    target = grab + np.float32(move)
    sim.pick_triangle_update(pick, target)
    sim.update(1.0 / 30)
    picked = runs.world()

    placed = cloth["vertices"].copy()
    placed[corners] += target - grab  # the move as rounded into the target
    fixed = panel()
    fixed["vertices_sim"] = placed
    fixed["fixed_vertices"][corners] = 1.0
    runs.upload(solver, fixed)
    sim.update(1.0 / 30)
    np.testing.assert_allclose(picked, runs.world(), atol=atol)
    if corners_atol is not None:
        np.testing.assert_allclose(picked[corners], placed[corners], atol=corners_atol)


def test_explicit_picked_triangle_follows_its_target_rigidly():
    cloth = scenes.light_panel()
    runs.upload("Explicit", cloth)
    corners = cloth["triangles"][5]
    grab = cloth["vertices"][corners].mean(axis=0)
    pick = sim.pick_triangle(0, 5, grab)
    for target in ([0.1, 0.1, 0.2], [0.3, 0.0, 0.5]):
        sim.pick_triangle_update(pick, np.float32(target))
        runs.frames(2)
        p = runs.world()
        np.testing.assert_allclose(p[corners], cloth["vertices"][corners] - grab + np.float32(target), atol=1e-6)
    sim.pick_triangle_remove(pick)
    before = runs.world()
    runs.frames(1)
    # Released, the triangle moves with the cloth again (which the drag of
    # 0.37 m within a frame has set moving).
    assert np.abs(runs.world()[corners] - before[corners]).max() > 1e-3


def fixed_sheet():
    cloth = scenes.light_panel(fixed=np.ones(35, np.float32))
    runs.upload("Explicit", cloth)
    return cloth


@pytest.mark.parametrize("height, moves", [(0.004, True), (0.01, False)])
def test_explicit_picker_attaches_within_reach_and_drags(height, moves):
    cloth = fixed_sheet()
    corners = cloth["triangles"][7]
    centre = cloth["vertices"][corners].mean(axis=0)
    picker = sim.add_picker(centre + np.float32([0, 0, height]))
    runs.frames(1)
    sim.picker_update(picker, centre + np.float32([0, 0, height + 0.1]))
    runs.frames(2)
    p = runs.world()
    expected = cloth["vertices"].copy()
    if moves:
        expected[corners] += np.float32([0, 0, 0.1])
    np.testing.assert_allclose(p, expected, atol=1e-6)


@pytest.mark.timeout(120)
def test_explicit_picker_moved_by_another_thread_while_frames_run():
    cloth = fixed_sheet()
    corners = cloth["triangles"][7]
    centre = cloth["vertices"][corners].mean(axis=0)
    picker = sim.add_picker(centre)
    sim.update(1.0 / 30)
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
    sim.update(1.0 / 30)
    np.testing.assert_allclose(runs.world()[corners], cloth["vertices"][corners] - centre + last, atol=1e-6)


def test_explicit_slow_pick_drag_of_a_hung_sheet_stretches_nothing_it_does_not_pull():
    # The 0.6 m sheet (4 cm, 0.5 kg/m^2, 16 x 16 vertices) hangs by its two
    # top corners for 45 frames; the first triangle of its bottom row's
    # middle cell is then dragged 20 cm out of the sheet's plane and 10 cm
    # up over 30 frames and held 15. The cloth stays slack (about 0.61 m
    # from each held corner to the grab against 0.67 m of cloth), so the
    # edges at the held corners carry only the sheet's weight, and no edge
    # outside the pick's two rings stretches beyond woven cloth's few %.
    sheet, top = scenes.hung_sheet(0.6, 0.04, mass=0.5, granularity=3.0)
    runs.upload("Explicit", sheet)
    rest, edges, n = sheet["vertices"], sheet["edges"], 16
    at_corners = [int(np.flatnonzero((edges[:, 0] == min(c, c - n)) & (edges[:, 1] == max(c, c - n)))[0])
                  for c in top]
    runs.frames(45)
    start = runs.world()
    triangle = 7  # the bottom row's cell 7 of 15, its first triangle
    corners = sheet["triangles"][triangle]
    grab = start[corners].mean(axis=0)
    pick = sim.pick_triangle(0, triangle, grab)
    ring = two_rings(edges, corners)
    far = np.array([a not in ring and b not in ring for a, b in edges])
    move = np.array([0.0, 0.2, 0.1], np.float32)
    for k in range(45):
        sim.pick_triangle_update(pick, grab + min(1.0, (k + 1) / 30) * move)
        sim.update(1.0 / 30)
        x = runs.world()
        stretch = measure.edge_stretch(x, rest, edges)
        assert stretch[at_corners].max() <= 1.10, f"frame {k}: a held corner's edge stretched to {stretch[at_corners]}"
        assert stretch[far].max() <= 1.10, f"frame {k}: an edge stretched to {stretch[far].max():.3f}"
    np.testing.assert_array_equal(x[top], start[top])
    np.testing.assert_allclose(x[corners], start[corners] + move, atol=1e-4)


@pytest.mark.parametrize("spacing, mass", [(0.04, 0.5), (0.02, 0.2)], ids=["4cm-0.5kg", "2cm-0.2kg"])
def test_explicit_slow_pick_drag_of_a_swinging_sheet_stretches_nothing_it_does_not_pull(spacing, mass):
    # The pick scene: a 0.6 m sheet lying flat in z = 0, held by its corners
    # (0, 0.6) and (0.6, 0.6), falls and swings for 45 frames; the first
    # triangle of its bottom row's middle cell is then dragged 20 cm out of
    # the sheet's plane and 10 cm up over 30 frames and held 15. The
    # explicit cloth still swings then (its damping is exp(-0.5 t)): the
    # drag goes towards the plane of the held corners, where the cloth is
    # slack, so the target stays within the cloth's reach of both corners
    # (checked below from the pattern). Then the edges at the held corners
    # carry little more than the sheet's weight, no edge outside the pick's
    # two rings stretches beyond 10 %, the corners do not move and the picked
    # triangle follows its target.
    n = int(round(0.6 / spacing)) + 1
    fixed = np.zeros(n * n, np.float32)
    top = [(n - 1) * n, n * n - 1]
    fixed[top] = 1.0
    sheet = scenes.grid_panel(0.6, 0.6, spacing, fixed=fixed, mass=mass, granularity=3.0)
    runs.upload("Explicit", sheet)
    rest, edges = sheet["vertices"], sheet["edges"]
    at_corners = np.isin(edges, top).any(axis=1)
    runs.frames(45)
    start = runs.world()
    triangle = (n - 1) // 2
    corners = sheet["triangles"][triangle]
    grab = start[corners].mean(axis=0)
    towards = 1.0 if grab[1] < start[top[0], 1] else -1.0
    move = np.array([0.0, 0.2 * towards, 0.1], np.float32)
    reach = np.linalg.norm(rest[top] - rest[corners].mean(axis=0), axis=1)
    assert (np.linalg.norm(start[top] - (grab + move), axis=1) < reach).all()  # the drag leaves the cloth slack
    pick = sim.pick_triangle(0, triangle, grab)
    ring = two_rings(edges, corners)
    far = np.array([a not in ring and b not in ring for a, b in edges])
    for k in range(45):
        sim.pick_triangle_update(pick, grab + min(1.0, (k + 1) / 30) * move)
        sim.update(1.0 / 30)
        x = runs.world()
        stretch = measure.edge_stretch(x, rest, edges)
        assert stretch[at_corners].max() <= 1.10, (
            f"frame {k}: a held corner's edge stretched to {stretch[at_corners].max():.3f}")
        assert stretch[far].max() <= 1.10, f"frame {k}: an edge stretched to {stretch[far].max():.3f}"
    np.testing.assert_array_equal(x[top], start[top])
    np.testing.assert_allclose(x[corners], start[corners] + move, atol=1e-4)
