"""Objects moved between frames by the explicit step: a world matrix moves
fixed cloth at the frame start (the last one given wins, applied once), one
without an inverse is refused, staged local vertices apply once, and a frame
without substeps still applies them."""
import numpy as np
import pytest

from sorvel_scenes import scenes
from runs import frames, local, sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)
from sorvel_scenes.scenes import translation

FRAME = 1.0 / 30


def fixed_panel(**cloth):
    return scenes.light_panel(fixed=np.ones(35, np.float32), **cloth)


def test_world_matrix_moves_fixed_cloth_at_the_frame_start():
    cloth = fixed_panel()
    upload("Explicit", cloth)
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
    upload("Explicit", fixed_panel())
    before = world()
    with pytest.raises(ValueError, match=f"update_world_matrix: .*{message}"):
        sim.update_world_matrix(0, np.asarray(matrix, np.float32))
    sim.update(FRAME)
    np.testing.assert_array_equal(world(), before)


def test_staged_local_vertices_apply_once():
    cloth = fixed_panel(world_matrix=translation((0, 0, 2.0)))
    upload("Explicit", cloth)
    moved = cloth["vertices"] + np.float32([0.0, 0.0, 0.5])
    sim.update_local_vertices(0, moved)
    sim.update(FRAME)
    np.testing.assert_array_equal(local(), moved)
    np.testing.assert_array_equal(world(), moved + np.float32([0, 0, 2.0]))
    frames(1)
    np.testing.assert_array_equal(local(), moved)


def test_frames_without_substeps_still_apply_object_updates():
    cloth = fixed_panel()
    upload("Explicit", cloth)
    sim.update_world_matrix(0, translation((0.0, 0.0, 1.0)))
    sim.update(0.0)
    np.testing.assert_array_equal(world(), cloth["vertices"] + np.float32([0, 0, 1]))
    np.testing.assert_array_equal(local(), cloth["vertices"])
