"""Pinning at input_data: one "vert_idx:" line per attached vertex, printed by
every upload, none without attached vertices or without collider triangles;
attached beats fixed and a weight of 0.01 does not count."""
import numpy as np
import pytest

import Sorvel_DP

sim = Sorvel_DP.simulator


def cloth_triangle(attached, fixed, apex=(1 / 3, 1 / 3, 0.1)):
    """One cloth triangle whose first vertex sits at `apex`; the others far away."""
    a = np.array(apex, np.float32)
    return {
        "vertices": np.array([a, a + [50, 0, 0], a + [50, 1, 0]], np.float32),
        "object_type": 0,
        "edges": np.array([[0, 1], [1, 2], [0, 2]], np.int32),
        "triangles": np.array([[0, 1, 2]], np.int32),
        "world_matrix": np.eye(4, dtype=np.float32),
        "fixed_vertices": np.array(fixed, np.float32),
        "attached_vertices": np.array(attached, np.float32),
        "mass": 0.2, "granularity": 0.01, "friction": 0.1, "thickness": 0.001,
        "stretch": np.ones(3, np.float32), "shear": np.ones(3, np.float32), "bending": np.ones(3, np.float32),
    }


def collider_triangle():
    return {
        "vertices": np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32),
        "object_type": 1,
        "edges": np.array([[0, 1], [1, 2], [2, 0]], np.int32),
        "triangles": np.array([[0, 1, 2]], np.int32),
        "normals": np.array([[0, 0, 1]], np.float32),
        "world_matrix": np.eye(4, dtype=np.float32),
    }


def pin_lines(capfd, meshes):
    capfd.readouterr()
    sim.set_solver("Explicit")
    sim.input_data({"mesh_list": meshes, "sewings": []})
    out = capfd.readouterr().out
    return [line for line in out.splitlines() if line.startswith("vert_idx:")]


def test_attached_vertex_above_the_centroid_prints_its_record(capfd):
    expected = ["vert_idx:0,tri_id:1,u:0.333333,v:0.333333,d:0.100000"]
    meshes = [cloth_triangle([1, 0, 0], [0, 0, 0]), collider_triangle()]
    assert pin_lines(capfd, meshes) == expected
    assert pin_lines(capfd, meshes) == expected, "every upload attaches again"


@pytest.mark.parametrize("attached, fixed, lines", [
    ([0.5, 0, 0], [0.5, 0, 0], ["vert_idx:0,"]),                # attached beats fixed
    ([0.01, 0.01, 0], [0.01, 0, 0], []),                       # 0.01 does not count
    ([0.02, 0, 0.011], [0, 1, 0], ["vert_idx:0,", "vert_idx:2,"]),
    ([0, 0, 0], [1, 1, 1], []),                                # fixed only
])
def test_weights_decide_which_vertices_attach(capfd, attached, fixed, lines):
    got = pin_lines(capfd, [cloth_triangle(attached, fixed), collider_triangle()])
    assert [line[:len(prefix)] for line, prefix in zip(got, lines)] == lines
    assert len(got) == len(lines)


def test_no_collider_prints_nothing(capfd):
    assert pin_lines(capfd, [cloth_triangle([1, 1, 1], [0, 0, 0])]) == []
    assert sim.get_simulation_data().shape == (3, 3)
