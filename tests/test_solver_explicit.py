"""What only the explicit frame step does: its substep and contact-detection
schedule, the substep cap and its report, the speed limit, and vertices
without mass. Scenes use 8 cm cells at 0.5 kg/m^2, which the default
substep integrates stably."""
import re

import numpy as np
import pytest

import scenes
from runs import frames, sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)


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
    # A collider far below the panel: the travel trigger runs, and finds
    # nothing near, so only the interval detects.
    upload("Explicit", scenes.light_panel(0.16, 0.16), scenes.plane_collider(0.4, 0.4, 0.1, height=-20.0))
    sim.set_parameters(parameters)
    capfd.readouterr()
    sim.update(dt)
    out = capfd.readouterr().out
    assert out.count("pp_result_size_h = ") == detections


def test_substep_cap_prints_the_substep_it_needed(capfd):
    upload("Explicit", scenes.grid_panel(0.16, 0.16, 0.08, mass=0.5, granularity=3.0))
    capfd.readouterr()
    sim.update(2.0)  # 20000 substeps of the default 1e-4 (in float)
    out = capfd.readouterr().out
    assert re.search(r"substep cap: a frame of 2 s needs 2000[01] substeps of 0.0001 s; 10001 run", out), out[:300]
    assert "substeps: 10001 of 0.0001 s" in out


@pytest.mark.parametrize("dt", [float("inf"), float("-inf"), float("nan")])
def test_non_finite_frame_length_is_refused(dt):
    upload("Explicit", scenes.light_panel())
    before = world()
    with pytest.raises(ValueError, match="update: dt must be finite"):
        sim.update(dt)
    np.testing.assert_array_equal(world(), before)


def test_zero_speed_limit_stops_free_vertices():
    upload("Explicit", scenes.light_panel())
    start = world()
    sim.set_parameter("max_vel", 0.0)
    frames(2)
    np.testing.assert_array_equal(world(), start)


def test_mass_less_cloth_vertex_is_not_integrated():
    cloth = scenes.light_panel()
    lonely = np.float32([[5.0, 5.0, 0.0]])
    cloth["vertices"] = np.vstack([cloth["vertices"], lonely])
    for key in ("fixed_vertices", "attached_vertices"):
        cloth[key] = np.zeros(len(cloth["vertices"]), np.float32)
    upload("Explicit", cloth)
    frames(2)
    now = world()
    assert np.isfinite(now).all()
    np.testing.assert_array_equal(now[-1], lonely[0])
    assert now[0, 2] < -0.01
