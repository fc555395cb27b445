"""Sewings at upload: the seam continuity report of input_data and the rule
that sewings join cloth meshes only."""
import numpy as np
import pytest

import Sorvel_DP
import scenes
from scenes import cloth_square, collider_triangle

sim = Sorvel_DP.simulator

SEAM_ERROR = "Error: edge not found for sewing!"


def sewing(rows, patterns=(0, 1)):
    return {"stitches": np.array(rows, np.int32).reshape(-1, 2), "patterns": list(patterns)}


def seam_errors(stdout):
    return sum(line == SEAM_ERROR for line in stdout.splitlines())


@pytest.fixture(autouse=True)
def explicit_solver():
    sim.set_solver("Explicit")
    yield


# Panel 0's right side (1, 3) against panel 1's left side (0, 2).
@pytest.mark.parametrize("sewings, errors", [
    ([[[1, 0], [3, 2]]], 0),
    ([[[3, 2], [1, 0], [3, 2]]], 0),
    ([[[0, 0], [3, 2]]], 1),            # panel 0 has no edge (0, 3)
    ([[[1, 0], [3, 3]]], 1),            # panel 1 has no edge (0, 3)
    ([[[0, 1], [3, 2], [0, 1]]], 2),    # both pairs broken on both sides
    ([[[1, 0]], [[3, 3]]], 0),          # consecutive stitches of different sewings
    ([[[1, 0], [3, 2]], [[0, 0], [3, 3]]], 1),
], ids=["good", "good_back_and_forth", "side_a_broken", "side_b_broken", "two_broken_pairs",
        "separate_sewings", "second_sewing_broken"])
def test_seam_continuity_is_reported_at_upload(capfd, sewings, errors):
    capfd.readouterr()
    sim.input_data({"mesh_list": [cloth_square(), cloth_square(offset=1.0)],
                    "sewings": [sewing(rows) for rows in sewings]})
    assert seam_errors(capfd.readouterr().out) == errors
    assert sim.get_simulation_data().shape == (8, 3)


@pytest.mark.parametrize("patterns, mesh", [((0, 2), 2), ((2, 1), 2), ((2, 2), 2)])
@pytest.mark.parametrize("rows", [[[0, 0]], np.zeros((0, 2))], ids=["one_stitch", "no_stitch"])
def test_sewing_naming_a_collider_is_refused_and_keeps_the_loaded_scene(patterns, mesh, rows):
    sim.input_data({"mesh_list": [cloth_square(offset=3.0), cloth_square(offset=4.0)], "sewings": []})
    before = sim.get_simulation_data()
    bad = {"mesh_list": [cloth_square(), cloth_square(offset=1.0), collider_triangle()],
           "sewings": [sewing([[1, 0], [3, 2]]), sewing(rows, patterns)]}
    message = rf'sewings\[1\]\["patterns"\]: mesh {mesh} is not a cloth mesh \(object type 1\)'
    with pytest.raises(ValueError, match=message):
        sim.input_data(bad)
    np.testing.assert_array_equal(sim.get_simulation_data(), before)


@pytest.mark.parametrize("drop, errors", [(None, 0), (2, 1), (slice(1, 3), 1)], ids=["whole", "one_gap", "two_gaps_in_a_row"])
def test_shared_two_panel_seam_is_continuous_until_stitches_are_left_out(capfd, drop, errors):
    panel_a, panel_b, seam = scenes.stitched_panels(1.0, 1.0, 0.25)
    if drop is not None:
        seam["stitches"] = np.delete(seam["stitches"], drop, axis=0)
    capfd.readouterr()
    sim.input_data(scenes.scene(panel_a, panel_b, sewings=[seam]))
    assert seam_errors(capfd.readouterr().out) == errors
