"""Picking through `simulator`: index checks of pick_triangle (any triangle of
any object, cloth or collider), finite positions, the id and picker index
sequences with their -1 at the capacity and their restart, ignored unknown
indices, and picking from two Python threads at once."""
import threading

import numpy as np
import pytest

import Sorvel_DP
import measure
import scenes
from scenes import cloth_square, collider_triangle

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
