"""What only the "Chebyshev" step does: one time line per frame and grey
debug colours, and a frame without time that changes nothing (both velocity
arrays are kept)."""
import numpy as np
import pytest

from sorvel_scenes import scenes
from runs import frames, local, sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)

DT = 1.0 / 30.0


def corner_fixed(size, spacing):
    """Fixed weights of a grid panel with its corner (0, top) fixed."""
    cells = int(round(size / spacing))
    fixed = np.zeros((cells + 1) ** 2, np.float32)
    fixed[cells * (cells + 1)] = 1.0
    return fixed


def test_one_time_line_per_frame_and_grey_colours(capfd):
    upload("Chebyshev", scenes.grid_panel(0.5, 0.5, 0.1))
    np.testing.assert_array_equal(sim.get_debug_colors(), np.full((36, 3), 0.5, np.float32))
    capfd.readouterr()
    frames(3, DT)
    lines = capfd.readouterr().out.splitlines()
    times = [line for line in lines if line.startswith("dynamic time: ")]
    assert len(times) == 3
    assert all(float(line[len("dynamic time: "):]) >= 0.0 for line in times)


@pytest.mark.parametrize("dt", [0.0, -DT])
def test_a_frame_without_time_changes_nothing(capfd, dt):
    fixed = corner_fixed(0.5, 0.1)
    upload("Chebyshev", scenes.grid_panel(0.5, 0.5, 0.1, fixed=fixed))
    frames(4, DT)
    before_world, before_local = world(), local()
    sim.update(dt)
    np.testing.assert_array_equal(world(), before_world)
    np.testing.assert_allclose(local(), before_local, atol=1e-7)
    frames(2, DT)
    with_pause = world()
    # The same frames without the pause: both velocity arrays were kept.
    upload("Chebyshev", scenes.grid_panel(0.5, 0.5, 0.1, fixed=fixed))
    frames(6, DT)
    np.testing.assert_allclose(with_pause, world(), atol=1e-5)
    assert np.isfinite(with_pause).all()


@pytest.mark.parametrize("offset", [0.05, 0.3])
def test_seam_between_panels_apart_closes_without_a_fling(offset, capfd):
    # Two 0.4 m panels (4 cm, 0.5 kg/m^2) hung by their outer top corners,
    # one `offset` out of the other's plane, sewn along the middle. The
    # stitches must close the seam before its weld is forced (after frame
    # 20): a forced weld 30 cm apart stretched the cloth round it, and
    # vertices ran at the 20 m/s cap for frames. The stitches close the
    # gap within a frame or two (their ends meet at up to 5 m/s from 30 cm
    # apart); after that nothing moves faster than a pendulum of the
    # sheet's size swinging from level allows, sqrt(2 g L) with L = 0.5 m
    # (about 3 m/s), with a margin.
    from sorvel_scenes import measure
    from test_scene_state import sewn_sheet
    a, b, sewing = sewn_sheet(0.8, 0.4, 0.04, mass=0.5, granularity=2.0)
    b["world_matrix"] = b["world_matrix"].copy()
    b["world_matrix"][2, 3] += offset
    upload("Chebyshev", a, b, sewings=[sewing])
    capfd.readouterr()
    before = world()
    for frame in range(40):
        sim.update(DT)
        x = world()
        assert np.isfinite(x).all(), f"frame {frame}"
        speed = measure.settle_speed(before, x, DT)
        assert speed < (10.0 if frame < 2 else 5.0), f"frame {frame}: {speed:.1f} m/s"
        before = x
        if frame == 19:
            stitched = [line for line in capfd.readouterr().out.splitlines() if line.startswith("stitches: ")]
            total = len(sewing["stitches"])
            assert stitched and stitched[-1] == f"stitches: {total}/{total}", stitched[-3:]
