"""A sheet hung by two corners: held corners stay put, the sheet swings
down, hangs one side below them without stretching and comes to rest (one
table over the solvers and cloth settings, each row with its own bounds),
far from the origin too; the PCG and PNCG frames report their solve each
frame; PCG's rest state is also one of the explicit solver."""
import numpy as np
import pytest

from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import frame_output, frames, local, quiet_frames, REPORTS, sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)

FRAME = 1.0 / 30
SPEED_CAP = 20.0  # the implicit solvers' speed cap, m/s


def rest(solver, side, spacing, mass, *, stretch_every_frame, settle_frames, frames=300):
    """One row: the sheet (flat, held by the corners of its far side), the
    stretch bound at every frame (None: 1.10 once it hangs), over how many
    last frames it must have settled, and after how many frames."""
    return pytest.param(solver, side, spacing, mass, stretch_every_frame, settle_frames, frames,
                        id=f"{solver}-{spacing * 100:g}cm-{mass:g}kg")


# Chebyshev's 97 block-Jacobi iterations leave a 2 cm sheet swinging (a
# limit of its design), so it is judged on 4 cm edges only. The explicit
# swing is a pendulum damped only by the step's exp(-0.5 t): it takes some
# 8 s to fall below 2 cm/s, hence its small sheets. The explicit membrane
# (8000 per unit area) stretches these sheets by at most about 1e-3 in
# their swing (their weight alone by 1e-5): an edge 1 % long means the step
# itself rings, as a substep beyond its stability bound makes it do.
HUNG_TO_REST = [
    rest("Explicit", 0.16, 0.04, 0.5, stretch_every_frame=1.01, settle_frames=10),
    rest("Explicit", 0.08, 0.02, 0.2, stretch_every_frame=1.01, settle_frames=10),
    # PNCG's 0.6 m sheet still swings at about 2.6 cm/s after 10 s on one
    # thread, and below 1 cm/s from 11.7 s on.
    rest("PNCG", 0.6, 0.04, 0.5, stretch_every_frame=None, settle_frames=1, frames=400),
    rest("PNCG", 0.3, 0.02, 0.2, stretch_every_frame=None, settle_frames=1),
    rest("Chebyshev", 0.6, 0.04, 0.5, stretch_every_frame=None, settle_frames=1),
]


@pytest.mark.parametrize("solver, side, spacing, mass, stretch_every_frame, settle_frames, frames", HUNG_TO_REST)
def test_sheet_hung_by_two_corners_comes_to_rest_one_side_below_them(
        solver, side, spacing, mass, stretch_every_frame, settle_frames, frames, capfd):
    # Reference: the cloth stretches by well under 1 % under its own weight,
    # so at rest its two free sides hang straight below the held corners and
    # its lowest point lies one side length below them; the explicit solver
    # on the 0.6 m scene (stable at its default substep) ends 10 s at
    # -0.600 m as well.
    sheet, _ = scenes.flat_hung_sheet(side, spacing, mass=mass, granularity=3.0)
    upload(solver, sheet)
    start = previous = world()
    speeds = []
    for k in range(frames):
        quiet_frames(capfd, 1, FRAME)
        x = world()
        assert np.isfinite(x).all(), f"frame {k}"
        if stretch_every_frame is not None:
            stretch = measure.edge_stretch(x, start, sheet["edges"]).max()
            assert stretch <= stretch_every_frame, f"frame {k}: an edge stretched to {stretch:.4f} of its rest length"
        speeds.append(measure.settle_speed(previous, x, FRAME))
        previous = x
    assert abs(x[:, 2].min() / -side - 1.0) < 0.10
    assert max(speeds[-settle_frames:]) < 0.02, f"still moving at {max(speeds[-settle_frames:]):.3f} m/s"
    assert measure.edge_stretch(x, start, sheet["edges"]).max() <= 1.10


@pytest.mark.parametrize("solver", ["PCG", "PNCG"])
def test_heavy_sheet_hung_by_two_corners_reports_a_bounded_solve_each_frame(solver, capfd):
    dt = 1.0 / 240
    cloth = scenes.heavy_panel()
    corners = [0, 5]  # the two ends of the edge y = 0
    cloth["fixed_vertices"][corners] = 1.0
    upload(solver, cloth)
    motion = []
    previous = world()
    for _ in range(100):
        lines = frame_output(capfd, dt)
        reports = [REPORTS[solver].match(line) for line in lines]
        reports = [m for m in reports if m]
        assert len(reports) == 1, lines
        k, value = int(reports[0].group(1)), float(reports[0].group(2))
        if solver == "PCG":
            assert k < 1000 and value < 1e-6
        else:
            assert 1 <= k <= 40
            timings = [line for line in lines if line.startswith("collision_collect_near_pairs time:")]
            assert 2 <= len(timings) <= 40
        x = world()
        assert np.isfinite(x).all()
        np.testing.assert_array_equal(x[corners], cloth["vertices"][corners])
        motion.append(np.abs(x - previous).max())
        previous = x
    assert world()[:, 2].min() < -0.05  # it swung down
    # No runaway: the late frames move well below the speed cap of 20.
    assert np.mean(motion[-10:]) < 0.5 * SPEED_CAP * dt


def test_explicit_fixed_vertices_stay_bit_for_bit_and_a_hung_sheet_settles():
    fixed = np.zeros(7 * 5, np.float32)
    top = [4 * 7, 4 * 7 + 6]  # the two corners of the far side
    fixed[top] = 1.0
    cloth = scenes.light_panel(fixed=fixed)  # flat: it swings down from the two corners
    upload("Explicit", cloth)
    start = world()
    speeds = []
    previous = start
    for k in range(200):
        sim.update(FRAME)
        now = world()
        assert np.isfinite(now).all(), f"frame {k}"
        np.testing.assert_array_equal(now[top], start[top])
        speeds.append(np.abs(now - previous).max() / FRAME)
        previous = now
    assert now[:, 2].min() < -0.2  # it swung down below the corners
    assert max(speeds[-10:]) < 0.1 * max(speeds)  # and came to rest


def test_chebyshev_sheet_hung_by_two_corners_far_from_the_origin(capfd):
    # 1 m x 1 m of 0.1 m cells, hung by the two corners of its far side.
    far = scenes.translation((10.0, 0.0, 0.0))
    mesh, corners = scenes.flat_hung_sheet(1.0, 0.1, world_matrix=far)
    fixed = mesh["fixed_vertices"]
    upload("Chebyshev", mesh)
    start_world, start_local = world(), local()
    edges = scenes.edges_of(mesh["triangles"])
    frames(1)
    # The first frame already falls: by about g dt^2 under implicit Euler.
    drop = start_world[:, 2] - world()[:, 2]
    free = np.flatnonzero(fixed == 0)
    assert drop[0] > 0.5 * measure.GRAVITY * FRAME**2 and (drop[free] > 0.0).all()
    frames(99)
    x, p = world(), local()
    assert np.isfinite(x).all() and np.isfinite(p).all()
    pinned = np.flatnonzero(fixed)
    np.testing.assert_array_equal(p[pinned], start_local[pinned])
    np.testing.assert_array_equal(x[pinned], start_world[pinned])
    assert measure.edge_stretch(x, start_world, edges).max() <= 1.1
    assert x[:, 2].min() < -0.3, "the sheet hangs down"
    for c in pinned:
        neighbours = np.concatenate([edges[edges[:, 0] == c, 1], edges[edges[:, 1] == c, 0]])
        distance = np.linalg.norm(x[neighbours] - x[c], axis=1)
        assert distance.max() <= 2 * 0.1, (c, distance)
    # The world read-back is the local one through the world matrix.
    np.testing.assert_allclose(x, p + far[:3, 3], atol=1e-5)


@pytest.fixture
def explicit_substep():
    """The explicit solver's substep, set for a test and put back to its default."""
    def set_substep(h):
        sim.set_parameter("step_h", h)
    yield set_substep
    sim.set_parameter("step_h", 0.0001)


@pytest.mark.parametrize("spacing, mass", [(0.04, 0.5), (0.02, 0.2)], ids=["4cm-0.5kg", "2cm-0.2kg"])
def test_pcg_sheet_hung_by_two_corners_settles_at_a_rest_state_of_the_explicit_solver(
        spacing, mass, explicit_substep):
    def hung(**cloth):
        return scenes.flat_hung_sheet(0.32, spacing, held="near", mass=mass, granularity=2.0, **cloth)[0]

    sheet = hung()
    upload("PCG", sheet)
    previous = world()
    for frame in range(300):
        sim.update(FRAME)
        x = world()
        speed = measure.settle_speed(previous, x, FRAME)
        assert speed < 0.99 * SPEED_CAP, f"frame {frame}: a vertex runs at the speed cap"
        previous = x
    assert speed < 0.02  # settled
    assert measure.largest_stretch(x, sheet) <= 1.10
    lowest = x[:, 2].min()
    assert lowest < -0.9 * 0.32  # it hangs from its corners, not lies

    # The reference: the explicit solver with a substep short enough for this
    # cloth, started at rest where the PCG solver settled. At its own
    # equilibrium it stays there: nothing falls, the lowest point holds.
    # (The PCG frame's parameters stay set.)
    explicit_substep(2e-5)
    sim.set_solver("Explicit")
    sim.input_data(scenes.scene(hung(vertices_sim=x)))
    for _ in range(6):
        sim.update(FRAME)
    y = world()
    assert np.isfinite(y).all()
    assert abs(y[:, 2].min() - lowest) <= 0.1 * abs(y[:, 2].min())
    assert np.linalg.norm(y - x, axis=1).max() < 0.005


@pytest.mark.parametrize("side, spacing, mass, frames, settled", [
    (0.48, 0.08, 0.5, 360, True),
    (0.16, 0.02, 0.2, 240, False),
], ids=["8cm-0.5kg", "2cm-0.2kg"])
def test_explicit_hung_sheet_swing_loses_energy_at_least_at_the_damping_rate(side, spacing, mass, frames, settled):
    # Nothing may feed the swing of a sheet hung by two corners. The step's
    # damping multiplies every velocity by exp(-0.5 t); on an oscillation,
    # half kinetic and half potential over a swing, that takes energy out at
    # 0.5 per second (the swing's speed falls as exp(-0.25 t)), and the
    # smoothing only adds to it. Energy: kinetic by central differences of
    # the read-backs plus potential above the last frame, by the pattern's
    # lumped masses; judged over 2 s windows while it is well above noise.
    sheet, _ = scenes.flat_hung_sheet(side, spacing, mass=mass, granularity=3.0)
    m = measure.lumped_masses(sheet["vertices"], sheet["triangles"], mass)
    upload("Explicit", sheet)
    xs = [world().astype(np.float64)]
    for _ in range(frames):
        sim.update(FRAME)
        xs.append(world().astype(np.float64))
    xs = np.array(xs)
    v = (xs[2:] - xs[:-2]) / (2 * FRAME)
    energy = (0.5 * (m[None, :, None] * v**2).sum(axis=(1, 2))
              + measure.GRAVITY * (m[None, :] * (xs[1:-1, :, 2] - xs[-1, :, 2])).sum(axis=1))
    window = 60  # 2 s
    means = np.array([energy[k:k + window].mean() for k in range(0, 4 * window, window)])
    rates = -np.diff(np.log(means)) / (window * FRAME)
    assert (rates > 0.45).all(), f"energy falls at {np.round(rates, 3)} per second"
    if settled:
        assert measure.settle_speed(xs[-2], xs[-1], FRAME) < 0.02
