"""Sewings: the seam continuity report of input_data and the rule that
sewings join cloth meshes only; then welding over frames, per solver: the
forced weld frame (and its parameter), welds of three panels into one
point, welded vertices at their representatives in both read-backs, and no
contact between seam neighbours once welded."""
import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import measure
import runs
from runs import explicit_afterwards  # noqa: F401 (a fixture)
from sorvel_scenes import scenes
from sorvel_scenes.scenes import cloth_square, collider_triangle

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


# ---- welding over frames ----------------------------------------------------------------------


def apart_panels(gap=0.1):
    """Two stitched panels of 8 cm cells with panel B moved `gap` along x in
    3D, so no stitch closes by itself."""
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, 0.08, through_world_matrix=False, mass=0.5, granularity=3.0)
    b["vertices_sim"] = b["vertices_sim"] + np.float32([gap, 0, 0])
    return a, b, sewing


def lifted_panels():
    """The two stitched panels of 10 cm cells at 20 kg/m^2 with panel B lifted
    5 cm (no stitch closes by distance) and a granularity that keeps the
    stitch springs weak."""
    a, b, sewing = scenes.stitched_panels(0.6, 0.3, 0.1, mass=20.0, granularity=0.0001)
    b["world_matrix"][2, 3] += 0.05
    return a, b, sewing


def test_explicit_stitches_weld_at_the_forced_frame_and_replay_after_a_new_upload(capfd):
    a, b, sewing = apart_panels()
    n = len(sewing["stitches"])
    runs.choose("Explicit")
    sim.set_parameters({"sewing_forced_connect_frame": 3, "sewing_k": 0})
    for _ in range(2):
        sim.input_data(scenes.scene(a, b, sewings=[sewing]))
        capfd.readouterr()
        runs.frames(6)
        assert runs.stitch_lines(capfd.readouterr().out) == [f"stitches: 0/{n}"] * 4 + [f"stitches: {n}/{n}"]
        first, second = sewing["stitches"][:, 0], len(a["vertices"]) + sewing["stitches"][:, 1]
        for positions in (runs.world(), runs.local()):
            np.testing.assert_array_equal(positions[first], positions[second])


def test_explicit_three_panels_weld_into_one_point():
    pieces = [scenes.light_panel(0.16, 0.16, origin=(0.3 * k, 0.0)) for k in range(3)]
    n = len(pieces[0]["vertices"])  # 3 x 3 vertices each; corner 2 is (0.16, 0)
    # The third piece's corner 2 lies 5 cm above the second's corner 0,
    # within the forced weld's reach.
    pieces[2]["vertices_sim"] = pieces[2]["vertices"] - np.float32([0.76 - 0.3, 0.0, -0.05])
    sewings = [{"stitches": np.array([[2, 0]], np.int32), "patterns": [0, 1]},
               {"stitches": np.array([[0, 2]], np.int32), "patterns": [1, 2]}]
    runs.choose("Explicit")
    sim.set_parameters({"sewing_forced_connect_frame": 1, "sewing_k": 0})
    sim.input_data(scenes.scene(*pieces, sewings=sewings))
    runs.frames(3)
    p = runs.world()
    junction = p[[2, n + 0, 2 * n + 2]]
    np.testing.assert_array_equal(junction, np.repeat(junction[:1], 3, axis=0))


@pytest.mark.parametrize("solver", ["PCG", "PNCG"])
def test_sewing_is_forced_after_frame_20(solver, capfd):
    a, b, sewing = lifted_panels()
    n = len(sewing["stitches"])
    runs.upload(solver, a, b, sewings=[sewing])
    for frame in range(22):
        lines = runs.frame_output(capfd, 1.0 / 240)
        stitched = [line for line in lines if line.startswith("stitches: ")]
        if frame < 21:
            assert f"stitches: {n}/{n}" not in stitched, frame
        else:
            assert stitched and stitched[0] == f"stitches: {n}/{n}"


@pytest.mark.parametrize("value, first_forced_frame", [(0, 2), (-5, 2), (1, 2), (20, 21)])
def test_pcg_forced_connect_frame_parameter(value, first_forced_frame, capfd):
    a, b, sewing = lifted_panels()
    n = len(sewing["stitches"])
    runs.choose("PCG")
    sim.set_parameter("sewing_forced_connect_frame", value)
    sim.input_data(scenes.scene(a, b, sewings=[sewing]))
    for frame in range(first_forced_frame + 1):
        stitched = [line for line in runs.frame_output(capfd, 1.0 / 240) if line.startswith("stitches: ")]
        assert (f"stitches: {n}/{n}" in stitched) == (frame == first_forced_frame), (frame, stitched)


@pytest.mark.parametrize("solver", ["PCG", "PNCG", "Chebyshev"])
def test_forced_weld_leaves_ends_beyond_reach_open(solver, capfd):
    # Panel B 40 m away: at most 20 m/s per vertex, so 25 frames cannot close
    # the gap. Past the forced weld frame (20) the stitches still wait:
    # joining ends that far apart would tear the cloth between them.
    panel_a, panel_b, seam = scenes.stitched_panels(1.0, 0.5, 0.1)
    away = panel_b["world_matrix"].copy()
    away[0, 3] += 40.0
    panel_b["world_matrix"] = away
    runs.upload(solver, panel_a, panel_b, sewings=[seam])
    capfd.readouterr()
    runs.frames(25, 1.0 / 240)
    lines = runs.stitch_lines(capfd.readouterr().out)
    assert lines and set(lines) == {"stitches: 0/6"}  # PCG reports twice a frame
    world = runs.world()
    assert np.isfinite(world).all()
    a_count = len(panel_a["vertices"])
    gaps = np.linalg.norm(world[seam["stitches"][:, 1] + a_count] - world[seam["stitches"][:, 0]], axis=1)
    assert gaps.min() > 30.0


# ---- welded vertices in the read-backs ---------------------------------------------------------


@pytest.mark.parametrize("solver", ["PCG", "PNCG"])
def test_world_read_back_is_the_local_one_mapped_and_welds_sit_on_representatives(solver):
    a, b, sewing = scenes.stitched_panels(0.6, 0.3, 0.1, mass=20.0, granularity=2.0)
    runs.upload(solver, a, b, sewings=[sewing])
    runs.frames(3, 1.0 / 240)
    x, p = runs.world(), runs.local()
    n_a = len(a["vertices"])
    mapped = np.concatenate([scenes.apply(a["world_matrix"], p[:n_a]), scenes.apply(b["world_matrix"], p[n_a:])])
    np.testing.assert_allclose(x, mapped, atol=1e-5)
    stitches = sewing["stitches"]
    np.testing.assert_allclose(x[stitches[:, 0]], x[n_a + stitches[:, 1]], atol=1e-6)


def test_chebyshev_welded_vertices_sit_on_their_representatives_in_both_read_backs(capfd):
    panel_a, panel_b, seam = scenes.stitched_panels(1.0, 0.5, 0.1)
    runs.upload("Chebyshev", panel_a, panel_b, sewings=[seam])
    runs.frames(5)
    assert runs.stitch_lines(capfd.readouterr().out)[0] == "stitches: 6/6"
    world, local = runs.world(), runs.local()
    assert np.isfinite(world).all()
    a_count = len(panel_a["vertices"])
    a_side, b_side = seam["stitches"][:, 0], seam["stitches"][:, 1] + a_count
    # The smaller index represents: panel A's seam vertex.
    np.testing.assert_array_equal(world[b_side], world[a_side])
    expected_local = scenes.apply(np.linalg.inv(panel_b["world_matrix"].astype(np.float64)), world[a_side])
    np.testing.assert_allclose(local[b_side], expected_local, atol=1e-5)


def test_explicit_seam_neighbours_get_no_contact_after_the_weld(capfd):
    # A flat sheet of two sewn panels, its seam closed at rest: after the
    # weld every pair of vertices closer than the contact distance is joined
    # by an edge, so the point-point query finds nothing.
    a, b, sewing = scenes.stitched_panels(0.48, 0.32, 0.08, mass=0.5, granularity=3.0)
    runs.choose("Explicit")
    sim.set_parameters({"collision_collect_ee": 0, "collision_collect_tp": 0})
    sim.input_data(scenes.scene(a, b, sewings=[sewing]))
    sim.update(1.0 / 30)  # the first sewing pass welds the coincident stitches
    capfd.readouterr()
    sim.update(1.0 / 30)
    out = capfd.readouterr().out
    counts = {int(line.split("=")[1]) for line in out.splitlines() if line.startswith("pp_result_size_h = ")}
    assert counts == {0}


# ---- a seam closing between moving panels --------------------------------------------------


def two_density_seam(spacing, density):
    """Two flat panels of the 0.24 x 0.16 m sheet, the second at 0.4 x the
    first's density and 5 cm further along x, sewn along their facing sides;
    nothing holds them. Returns (panel_a, panel_b, sewing, vertex masses)."""
    a, b, sewing = scenes.stitched_panels(0.24, 0.16, spacing, mass=density, granularity=3.0)
    b["mass"] = 0.4 * density
    b["world_matrix"] = b["world_matrix"].copy()
    b["world_matrix"][0, 3] += 0.05
    m = np.concatenate([measure.lumped_masses(p["vertices"], p["triangles"], p["mass"]) for p in (a, b)])
    return a, b, sewing, m


@pytest.mark.parametrize("spacing, density", [(0.04, 0.5), (0.02, 0.2)], ids=["4cm", "2cm"])
def test_explicit_seam_closing_between_panels_of_two_densities_keeps_their_momentum(spacing, density, capfd):
    # The panels fall freely while the stitches pull their sides 5 cm
    # together and weld them. Stitch pulls, welds and smoothing act inside
    # the pair, so its centre of mass (by the pattern's lumped masses)
    # stays where it was across the plane and falls as a free point does;
    # a weld that got a mass or the joined velocity wrong, or moved the seam
    # off the pair's centre, would shift it. The seam closes in about
    # 0.06 s whatever its length (its two sides approach each other at most
    # at their starting gap over 0.06 s, 0.8 m/s here, and slow down to meet),
    # and no weld puts energy into the motion about the centre.
    a, b, sewing, m = two_density_seam(spacing, density)
    runs.upload("Explicit", a, b, sewings=[sewing])
    n, frame = len(sewing["stitches"]), 1.0 / 30
    previous = runs.world().astype(np.float64)
    start = (m[:, None] * previous).sum(0) / m.sum()
    inner, welded_from = [], None
    for k in range(20):
        capfd.readouterr()
        sim.update(frame)
        if welded_from is None and f"stitches: {n}/{n}" in capfd.readouterr().out:
            welded_from = k + 1
        x = runs.world().astype(np.float64)
        centre = (m[:, None] * x).sum(0) / m.sum()
        v = (x - previous) / frame
        about = v - (m[:, None] * v).sum(0) / m.sum()
        inner.append(0.5 * (m[:, None] * about**2).sum())
        assert np.abs(centre[:2] - start[:2]).max() < 5e-5, f"frame {k}: the centre moved {centre[:2] - start[:2]}"
        fastest = np.linalg.norm(about, axis=1).max()
        assert fastest < 1.0, f"frame {k}: a vertex flung at {fastest:.2f} m/s (the seam closes at 0.8 m/s at most)"
        previous = x
    assert welded_from is not None and welded_from <= 3, "the seam closes within a few frames"
    assert start[2] - centre[2] == pytest.approx(measure.explicit_fall(20, frame), rel=2e-3)
    assert max(inner[welded_from:]) <= max(inner[:welded_from]), "a weld added energy to the motion about the centre"
    first, second = sewing["stitches"][:, 0], len(a["vertices"]) + sewing["stitches"][:, 1]
    np.testing.assert_array_equal(x[first], x[second])


@pytest.mark.parametrize("gap", [0.05, 0.2, 0.4], ids=["5cm", "20cm", "40cm"])
def test_explicit_seam_closes_in_a_few_frames_whatever_its_length(gap, capfd):
    # Two free panels `gap` apart, sewn along their facing sides: the seam
    # closes within the same few frames at every length (each stitch's ends
    # approach at its gap over a fixed time, then slow down to meet), and
    # the closing is inelastic: once welded, the motion about the pair's
    # centre has less kinetic energy than it had at any frame while it was
    # closing, and no vertex moves about the centre faster than the seam's
    # closing speed.
    a, b, sewing = scenes.stitched_panels(0.24, 0.16, 0.04, mass=0.5, granularity=3.0)
    b["world_matrix"] = b["world_matrix"].copy()
    b["world_matrix"][0, 3] += gap
    m = np.concatenate([measure.lumped_masses(p["vertices"], p["triangles"], p["mass"]) for p in (a, b)])
    runs.upload("Explicit", a, b, sewings=[sewing])
    n, frame = len(sewing["stitches"]), 1.0 / 30
    previous = runs.world().astype(np.float64)
    inner, welded_from = [], None
    for k in range(8):
        capfd.readouterr()
        sim.update(frame)
        if welded_from is None and f"stitches: {n}/{n}" in capfd.readouterr().out:
            welded_from = k
        x = runs.world().astype(np.float64)
        v = (x - previous) / frame
        about = v - (m[:, None] * v).sum(0) / m.sum()
        inner.append(0.5 * (m[:, None] * about**2).sum())
        fastest = np.linalg.norm(about, axis=1).max()
        assert fastest < gap / 0.06, f"frame {k}: a vertex at {fastest:.2f} m/s about the centre"
        previous = x
    assert welded_from is not None and welded_from <= 3, f"the {gap * 100:.0f} cm seam is still open after 4 frames"
    assert max(inner[welded_from:]) < max(inner[:welded_from]), inner


# ---- sewn cloth falling freely ---------------------------------------------------------------


def sewn_falling_panels(apart, two_densities):
    """Two 0.3 x 0.3 m panels (2 cm, 0.2 kg/m^2) of one sheet cut down its
    middle, panel B moved `apart` along x and, with two densities, at 0.4 x
    panel A's density; sewn along their facing sides, nothing held, no
    collider. Returns (panel_a, panel_b, sewing, vertex masses)."""
    a, b, sewing = scenes.stitched_panels(0.6, 0.3, 0.02, mass=0.2, granularity=2.0)
    if two_densities:
        b["mass"] = 0.4 * a["mass"]
    b["world_matrix"] = b["world_matrix"].copy()
    b["world_matrix"][0, 3] += apart
    m = np.concatenate([measure.lumped_masses(p["vertices"], p["triangles"], p["mass"]) for p in (a, b)])
    return a, b, sewing, m


SEWN_FALL_FRAMES = 20


def sewn_fall_row(solver, apart, densities, reason=None):
    marks = [pytest.mark.xfail(reason=reason, strict=True)] if reason else []
    return pytest.param(solver, apart, densities, marks=marks, id=f"{solver}-{round(apart * 100)}cm-{densities}")


@pytest.mark.parametrize("solver, apart, densities", [
    sewn_fall_row("PCG", 0.03, "one"),
    sewn_fall_row("PCG", 0.05, "one"),
    sewn_fall_row("PCG", 0.10, "one"),
    sewn_fall_row("PCG", 0.03, "two"),
    sewn_fall_row("PCG", 0.05, "two"),
    sewn_fall_row("PCG", 0.10, "two"),
    sewn_fall_row("PNCG", 0.03, "one"),
    sewn_fall_row("PNCG", 0.05, "one"),
    sewn_fall_row("PNCG", 0.10, "one"),
    sewn_fall_row("PNCG", 0.03, "two"),
    sewn_fall_row("PNCG", 0.05, "two"),
    sewn_fall_row("PNCG", 0.10, "two"),
    sewn_fall_row("Chebyshev", 0.03, "one"),
    sewn_fall_row("Chebyshev", 0.05, "one"),
    sewn_fall_row("Chebyshev", 0.10, "one"),
    sewn_fall_row("Chebyshev", 0.03, "two"),
    sewn_fall_row("Chebyshev", 0.05, "two"),
    sewn_fall_row("Chebyshev", 0.10, "two"),
])
def test_implicit_sewn_panels_fall_as_free_cloth(solver, apart, densities):
    # Stitches, welds and smoothing act inside the pair; nothing outside it
    # holds the cloth, so its centre of mass (by the patterns' lumped masses)
    # falls as a free point does under the solver's damped backward Euler.
    a, b, sewing, m = sewn_falling_panels(apart, densities == "two")
    runs.upload(solver, a, b, sewings=[sewing])
    frame = 1.0 / 30
    start = (m * runs.world()[:, 2].astype(np.float64)).sum() / m.sum()
    runs.frames(SEWN_FALL_FRAMES, frame)
    x = runs.world().astype(np.float64)
    assert np.isfinite(x).all()
    fall = start - (m * x[:, 2]).sum() / m.sum()
    assert fall == pytest.approx(measure.backward_euler_fall(SEWN_FALL_FRAMES, frame), rel=0.05)
