"""Pinning at input_data: one "vert_idx:" line per attached vertex, printed by
every upload, none without attached vertices or without collider triangles;
attached beats fixed and a weight of 0.01 does not count; then over frames:
pins follow their moving collider, a pin on a sliver triangle holds, and
attached vertices (and colliders without contact) never move under
Chebyshev."""
import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import measure
import runs
from sorvel_scenes import scenes
from runs import explicit_afterwards  # noqa: F401 (a fixture)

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


# ---- pins over frames -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "motion",
    [scenes.translation((0.2, -0.1, 0.3)), scenes.rotation_z(0.4, about=(0.24, 0.16, 0.0))],
    ids=["translated", "rotated"],
)
def test_explicit_pins_follow_their_collider(motion):
    attached = np.zeros(35, np.float32)
    pinned = [0, 6, 17]
    attached[pinned] = 1.0
    cloth = scenes.light_panel(attached=attached)
    cloth["vertices"][:, 2] = 0.01
    floor = scenes.plane_collider(0.64, 0.48, 0.08, center=(0.24, 0.16))
    runs.upload("Explicit", cloth, floor)
    start = runs.world()[pinned]
    sim.update_world_matrix(1, motion)
    runs.frames(2)
    np.testing.assert_allclose(runs.world()[pinned], scenes.apply(motion, start), atol=2e-6)


def test_explicit_pin_on_a_sliver_triangle_holds(capfd):
    # A sliver collider triangle 10 cm long and 10 micrometres wide, and a
    # cloth triangle whose corner 0 is attached just above it.
    cloth = scenes.cloth_mesh([[0.05, 0.000005, 0.002], [0.3, 0.0, 0.1], [0.0, 0.3, 0.1]], [[0, 1, 2]],
                              attached=[1.0, 0.0, 0.0], mass=0.5, granularity=3.0)
    sliver = scenes.collider_mesh([[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.05, 0.00001, 0.0]], [[0, 1, 2]])
    capfd.readouterr()
    runs.upload("Explicit", cloth, sliver)
    line = [l for l in capfd.readouterr().out.splitlines() if l.startswith("vert_idx:0,")][0]
    assert "nan" not in line
    u, v = (float(part.split(":")[1]) for part in line.split(",")[2:4])
    foot = np.float64([0.0, 0.0, 0.0]) + u * np.float64([0.1, 0.0, 0.0]) + v * np.float64([0.05, 0.00001, 0.0])
    np.testing.assert_allclose(foot[:2], [0.05, 0.000005], atol=1e-6)
    runs.frames(2)
    p = runs.world()
    assert np.isfinite(p).all()
    np.testing.assert_allclose(p[0], [0.05, 0.000005, 0.002], atol=1e-4)


def test_chebyshev_colliders_and_attached_vertices_never_move(capfd):
    attached = np.zeros(36, np.float32)
    attached[0] = 1.0  # corner (0, 0)
    cloth = scenes.grid_panel(0.5, 0.5, 0.1, attached=attached)
    floor = scenes.plane_collider(1.0, 1.0, 0.25, height=-0.01, center=(0.25, 0.25))
    runs.upload("Chebyshev", cloth, floor)
    start = runs.world()
    corner = np.flatnonzero(attached)
    sim.update_world_matrix(1, scenes.translation((0.0, 0.0, 0.5)))
    runs.frames(10)
    world = runs.world()
    np.testing.assert_array_equal(world[corner], start[corner])
    # The rest of the cloth falls through the floor: no contact, no collider motion.
    assert world[:, 2].max() <= start[:, 2].max()
    far_corner = 5 * 6 + 5
    assert world[far_corner, 2] < -0.05


# ---- attached cloth carried by a moving collider ----------------------------------------------


def walking(k):
    """The collider's pose after frame k: 5 cm along x and 2 cm up a frame (1.6 m/s)."""
    return scenes.translation((0.05 * (k + 1), 0.0, 0.02 * (k + 1)))


def turned(k):
    """The collider turned by 0.4 rad about the panel's centre in frame 0, then held."""
    return scenes.rotation_z(0.4, about=(0.24, 0.16, 0.0))


@pytest.mark.parametrize("spacing, mass", [(0.08, 0.5), (0.02, 0.2)], ids=["8cm", "2cm"])
@pytest.mark.parametrize("pose", [walking, turned], ids=["walking", "turned"])
def test_explicit_attached_panel_moved_with_its_collider_does_not_stretch(spacing, mass, pose):
    # A panel attached at two corners of one side and its centre to a plate
    # just below it. The plate walks along, or turns by 0.4 rad within one
    # frame (pins 11 cm apart from the others' path): the pins ride with
    # the plate through the frame as it moves, so the cloth between them is
    # dragged along instead of torn at the frame's first substep.
    cloth = scenes.grid_panel(0.48, 0.32, spacing, mass=mass, granularity=3.0)
    rest = cloth["vertices"]
    pinned = [int(np.argmin(np.linalg.norm(rest[:, :2] - p, axis=1))) for p in ((0, 0), (0.48, 0), (0.24, 0.16))]
    cloth["attached_vertices"][pinned] = 1.0
    cloth["vertices"][:, 2] = 0.01
    plate = scenes.plane_collider(0.64, 0.48, 0.08, center=(0.24, 0.16))
    runs.upload("Explicit", cloth, plate)
    start = runs.world()
    for k in range(6):
        sim.update_world_matrix(1, pose(k))
        sim.update(1.0 / 30)
        x = runs.world()
        stretch = measure.edge_stretch(x, rest, cloth["edges"]).max()
        assert stretch <= 1.10, f"frame {k}: an edge stretched to {stretch:.3f}"
        np.testing.assert_allclose(x[pinned], scenes.apply(pose(k), start[pinned]), atol=1e-5)
