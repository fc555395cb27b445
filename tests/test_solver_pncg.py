"""What only the "PNCG" step does: a frame that stops before its cap ends
near the converged potential, a frame of length 0 moves nothing, a frame's energy
rise within float32 rounding never undoes its step, and a sheet starting
from rest moves as backward Euler solved to convergence."""
import numpy as np
import pytest

import measure
import scenes
from runs import fresh_upload, local, quiet_frames, sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)

FRAME_30 = 1.0 / 30
GRAVITY = np.array([0.0, 0.0, -measure.GRAVITY])


def potential(x, cloth, held, dt):
    """Phi(x) = 1/2 sum m |x - x~|^2 + dt^2 sum 1/2 (4000 / L0) (L - L0)^2 over
    the uploaded edges, x~ = x0 + g dt^2 for the free vertices of a sheet at
    rest (held vertices target where they are)."""
    x = x.astype(np.float64)
    x0 = cloth["vertices"].astype(np.float64)
    target = np.where(held[:, None], x0, x0 + GRAVITY * dt * dt)
    m = measure.lumped_masses(cloth["vertices"], cloth["triangles"], cloth["mass"])
    inertia = 0.5 * np.sum(m[~held] * np.sum((x - target)[~held] ** 2, axis=1))
    e = cloth["edges"]
    rest = measure.edge_lengths(x0, e)
    length = measure.edge_lengths(x, e)
    springs = np.sum(0.5 * (4000.0 / rest) * (length - rest) ** 2)
    return inertia + dt * dt * springs


@pytest.mark.parametrize("dt", [1.0 / 30, 1.0 / 240])
def test_frame_that_stops_before_its_cap_ends_near_the_converged_potential(dt, capfd):
    # A heavy panel held by two corners, one frame from rest. Reference:
    # the minimiser of the same potential found by Newton's method in numpy.
    # A frame that stops before its 200-iteration cap must have taken Phi
    # to within 1 % of its whole decrease to the minimum; the position
    # reached, undamped, is the iterate.
    cloth = scenes.heavy_panel()
    held = np.zeros(len(cloth["vertices"]), bool)
    held[[0, 5]] = True
    cloth["fixed_vertices"][held] = 1.0
    x0 = cloth["vertices"].astype(np.float64)
    masses = measure.lumped_masses(cloth["vertices"], cloth["triangles"], cloth["mass"])
    rest = measure.edge_lengths(x0, cloth["edges"])
    end, _ = measure.spring_backward_euler_step(x0, np.zeros_like(x0), cloth["edges"], rest, masses, held, dt)
    damping = np.exp(-0.5 * dt)
    converged = x0 + (end - x0) / damping
    upload("PNCG", cloth)
    capfd.readouterr()
    sim.update(dt)
    lines = capfd.readouterr().out.splitlines()
    iterations = [int(line.split()[2].rstrip(",")) for line in lines if line.startswith("iter = ")]
    assert len(iterations) == 1 and iterations[0] < 200, iterations
    reached = x0 + (local().astype(np.float64) - x0) / damping
    start, best = potential(x0, cloth, held, dt), potential(converged, cloth, held, dt)
    assert best < start
    assert potential(reached, cloth, held, dt) - best <= 0.01 * (start - best)


def test_frame_of_length_zero_moves_nothing():
    upload("PNCG", scenes.heavy_panel())
    for _ in range(2):
        sim.update(1.0 / 240)
    x, p = world(), local()
    sim.update(0.0)
    assert np.isfinite(local()).all()
    np.testing.assert_array_equal(local(), p)
    np.testing.assert_array_equal(world(), x)
    sim.update(1.0 / 240)  # the velocities it kept carry on
    assert (local()[:, 2] < p[:, 2]).all()


def test_pncg_sewn_panels_far_below_the_origin_fall_without_undoing_rounding_noise(capfd):
    # Two sewn panels, one tilted, falling freely 3 m below the origin: the
    # minimiser of each frame lies within float32 rounding of the positions
    # (a few 1e-7 m there), so no energy rise the iteration meets is real,
    # and none may end a frame by undoing its step; the fall itself is
    # backward Euler's.
    a, b, sewing = scenes.stitched_panels(0.4, 0.4, 0.04, through_world_matrix=False, mass=0.5, granularity=3.0)
    b["vertices_sim"][:, 2] += 0.1 * (b["vertices_sim"][:, 0] - b["vertices_sim"][:, 0].min())
    for panel_mesh in (a, b):
        base = panel_mesh["vertices_sim"] if "vertices_sim" in panel_mesh else panel_mesh["vertices"]
        panel_mesh["vertices_sim"] = (base + np.array([0.0, 0.0, -3.0], np.float32)).astype(np.float32)
    fresh_upload("PNCG", scenes.scene(a, b, sewings=[sewing]))
    start = world()[:, 2].astype(np.float64).mean()
    capfd.readouterr()
    frames = 40
    undone = []
    for frame in range(frames):
        sim.update(FRAME_30)
        undone += [(frame, line) for line in capfd.readouterr().out.splitlines() if line.startswith("step undone")]
    assert not undone
    fallen = start - world()[:, 2].astype(np.float64).mean()
    assert abs(fallen / measure.backward_euler_fall(frames, FRAME_30) - 1.0) < 0.05


@pytest.mark.parametrize("side, spacing, mass", [
    pytest.param(0.6, 0.04, 0.5, id="0.6m-4cm-0.5kg"),
    pytest.param(0.3, 0.02, 0.2, id="0.3m-2cm-0.2kg"),
    pytest.param(1.0, 0.02, 0.2, id="1m-2cm-0.2kg"),
])
def test_pncg_sheet_falling_from_rest_by_two_corners_moves_as_backward_euler(side, spacing, mass, capfd):
    # A flat sheet held by two corners of one side starts from rest: most of
    # it falls freely while the part near the corners swings about them.
    # Reference: the same spring network stepped by backward Euler solved to
    # convergence in numpy, ending each frame as the solver does. Each of
    # the first three frames' mean speed is within 10 % of it.
    sheet, _ = scenes.flat_hung_sheet(side, spacing, mass=mass, granularity=3.0)
    x = sheet["vertices"].astype(np.float64)
    held = sheet["fixed_vertices"] > 0
    edges = sheet["edges"]
    rest = measure.edge_lengths(x, edges)
    masses = measure.lumped_masses(sheet["vertices"], sheet["triangles"], sheet["mass"])
    reference, v = [], np.zeros_like(x)
    for _ in range(3):
        x_next, v = measure.spring_backward_euler_step(x, v, edges, rest, masses, held, FRAME_30)
        reference.append(measure.mean_speed(x, x_next, FRAME_30))
        x = x_next
    fresh_upload("PNCG", scenes.scene(sheet))
    speeds, before = [], world()
    for _ in range(3):
        quiet_frames(capfd, 1)
        after = world()
        speeds.append(measure.mean_speed(before, after, FRAME_30))
        before = after
    np.testing.assert_allclose(speeds, reference, rtol=0.10)
