"""Arguments as a user writes them: every binding takes its arguments by the
names the README gives them, and a wrong kind raises one short TypeError
that names the method, the argument and what it needs, never the argument's
contents. The scene dictionary's faults are in test_simulator.py."""
import numpy as np
import pytest

import Sorvel_DP

geometry, pattern_helper, sim = Sorvel_DP.geometry, Sorvel_DP.pattern_helper, Sorvel_DP.simulator

S = np.arange(20) * 0.02  # float64, as numpy gives it
OUTLINE64 = np.concatenate([np.c_[S, 0 * S], np.c_[0.4 + 0 * S, S], np.c_[0.4 - S, 0.4 + 0 * S], np.c_[0 * S, 0.4 - S]])
OUTLINE = OUTLINE64.astype(np.float32)
NEXT = np.roll(np.arange(80, dtype=np.int32), -1)
SQUARE = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
SIZES = np.array([4], np.int32)
IDENTITY = np.eye(4, dtype=np.float32)
TRI = np.array([[0, 1, 2]], np.int32)


def wrong(method, name, needs, got):
    return rf"^{method}\(\): {name} must be {needs}, got {got}$"


F32, I32, FLOAT = "a float32 numpy array", "an int32 numpy array", "a Python float"

# (call, message pattern)
BAD_KINDS = [
    (lambda: geometry.sample_points(OUTLINE64, NEXT, 0.02), wrong("sample_points", "points", F32, r"a float64 array of shape \(80, 2\)")),
    (lambda: geometry.sample_points(OUTLINE, NEXT.astype(np.int64), 0.02), wrong("sample_points", "successors", I32, r"an int64 array of shape \(80,\)")),
    (lambda: geometry.sample_points(OUTLINE, NEXT.tolist(), 0.02), wrong("sample_points", "successors", I32, "list")),
    (lambda: geometry.sample_points(OUTLINE, NEXT, 1), wrong("sample_points", "spacing", FLOAT, "int")),
    (lambda: geometry.sample_points(OUTLINE, NEXT, np.float32(0.02)), wrong("sample_points", "spacing", FLOAT, "float32")),
    (lambda: geometry.sample_points_dbg(OUTLINE64, NEXT, 0.02), wrong("sample_points_dbg", "points", F32, r"a float64 array of shape \(80, 2\)")),
    (lambda: geometry.delaunay_2d(OUTLINE64, np.zeros(0, np.int32)), wrong("delaunay_2d", "pointVecIn", F32, r"a float64 array of shape \(80, 2\)")),
    (lambda: geometry.delaunay_2d(OUTLINE, [0, 1]), wrong("delaunay_2d", "constraintVec", I32, "list")),
    (lambda: geometry.find_map_weight(SQUARE, TRI.astype(np.int64), SQUARE), wrong("find_map_weight", "triangles", I32, r"an int64 array of shape \(1, 3\)")),
    (lambda: geometry.find_map_weight(SQUARE, TRI, SQUARE.astype(np.float64)), wrong("find_map_weight", "queries", F32, r"a float64 array of shape \(4, 2\)")),
    (lambda: pattern_helper.update_edges(SQUARE, SIZES, IDENTITY.astype(np.float64)), wrong("update_edges", "transforms", F32, r"a float64 array of shape \(4, 4\)")),
    (lambda: pattern_helper.update_edges(SQUARE, [4], IDENTITY), wrong("update_edges", "loop_sizes", I32, "list")),
    (lambda: pattern_helper.check_edge_intersection(SQUARE.tolist()), wrong("check_edge_intersection", "edge_points", F32, "list")),
]


@pytest.mark.parametrize("call, message", BAD_KINDS)
def test_a_wrong_kind_is_named_in_one_short_line(call, message):
    with pytest.raises(TypeError, match=message) as raised:
        call()
    assert "\n" not in str(raised.value) and len(str(raised.value)) < 160


@pytest.mark.parametrize("call, name", [
    (lambda: sim.update(dt="1/30"), "dt"),
    (lambda: sim.set_solver(name=3), "name"),
    (lambda: sim.get_simulation_data(world_space=[1, 2]), "world_space"),
    (lambda: sim.set_parameter(key="IPC_k", value="stiff"), "value"),
])
def test_a_converting_argument_is_named_in_the_signature(call, name):
    with pytest.raises(TypeError, match=rf"\b{name}: "):
        call()


def test_geometry_takes_the_readme_names_as_keywords():
    points, triangles = geometry.sample_points(points=OUTLINE, successors=NEXT, spacing=0.02)
    assert points.shape == (809, 2) and triangles.shape[1] == 3
    assert geometry.sample_points_dbg(points=OUTLINE, successors=NEXT, spacing=0.02).dtype == np.uint8
    tris = geometry.delaunay_2d(pointVecIn=SQUARE, constraintVec=np.zeros(0, np.int32))
    faces, weights = geometry.find_map_weight(vertices=SQUARE, triangles=tris, queries=np.float32([[0.25, 0.5]]))
    assert faces.shape == (1,) and weights.shape == (1, 3)


def test_pattern_helper_takes_the_readme_names_as_keywords():
    pattern_helper.update_edges(edge_points=SQUARE, loop_sizes=SIZES, transforms=IDENTITY)
    assert pattern_helper.find_nearest_edge(query_point=(0.5, -0.1))["res_index"] == 0
    assert not pattern_helper.check_edge_intersection(edge_points=SQUARE)["intersected"]


def test_simulator_takes_the_readme_names_as_keywords():
    cloth = {"vertices": np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), "object_type": 0,
             "edges": np.int32([[0, 1], [1, 2], [0, 2]]), "triangles": TRI, "world_matrix": IDENTITY,
             "fixed_vertices": np.ones(3), "attached_vertices": np.zeros(3), "mass": 0.2, "granularity": 2.0,
             "friction": 0.0, "thickness": 0.001, "stretch": np.ones(3), "shear": np.ones(3), "bending": np.ones(3)}
    sim.set_solver(name="Explicit")
    sim.input_data(scene={"mesh_list": [cloth], "sewings": []})
    sim.set_parameter(key="IPC_k", value=1500.0)
    sim.set_parameters(params={"IPC_k": 1500.0})
    sim.update_world_matrix(object=0, matrix=IDENTITY)
    sim.update_local_vertices(object=0, positions=cloth["vertices"])
    sim.update(dt=1 / 30)
    pick = sim.pick_triangle(object=0, triangle=0, position=[0.2, 0.2, 0.0])
    sim.pick_triangle_update(id=pick, position=[0.2, 0.2, 0.0])
    sim.pick_triangle_remove(id=pick)
    picker = sim.add_picker(position=[0.2, 0.2, 0.0])
    sim.picker_update(picker=picker, position=[0.2, 0.2, 0.0])
    sim.picker_remove(picker=picker)
    assert sim.get_simulation_data(world_space=True).shape == (3, 3)
