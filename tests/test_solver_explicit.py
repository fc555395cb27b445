"""What only the explicit frame step does: its substep and contact-detection
schedule, the substep cap and its report, the speed limit, vertices
without mass, and the main job: a garment sewn round the dress form. Small
scenes use 8 cm cells at 0.5 kg/m^2, which the default substep integrates
stably."""
import re

import numpy as np
import pytest

from sorvel_scenes import scenes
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
        (1.0 / 30, {"step_h": 1e-9}, 501),  # below the floor 1e-6: 33334 substeps, capped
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


# ---- a garment sewn round the dress form ---------------------------------------------------

GARMENT_RUN = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
from scipy.spatial import Delaunay
from sorvel_scenes import measure, scenes
import runs
spacing, mass, frames = {spacing!r}, {mass!r}, {frames!r}
front, back, sewings, body = scenes.dressed_garment(spacing, mass=mass, granularity=3.0)
runs.upload("Explicit", front, back, body, sewings=sewings)
n = len(front["vertices"])
masses = np.concatenate([measure.lumped_masses(p["vertices"], p["triangles"], mass) for p in (front, back)])
triangles = np.vstack([front["triangles"], back["triangles"] + n])
edges = np.vstack([front["edges"], back["edges"] + n])
stitches = np.vstack([np.stack([s["stitches"][:, 0], s["stitches"][:, 1] + n], 1) for s in sewings])
bv, bt = body["vertices"].astype(np.float64), body["triangles"]
hull = Delaunay(bv)


def depth(points):
    # Only points inside the body's convex hull can be inside the body.
    near = hull.find_simplex(points) >= 0
    return float(measure.depth_into(points[near], bv, bt).max()) if near.any() else 0.0


previous = runs.world().astype(np.float64)
rows = []
for frame in range(frames):
    runs.sim.update(1.0 / 30)
    x = runs.world().astype(np.float64)
    v = (x - previous) / (1.0 / 30)
    samples = np.vstack([x[triangles].mean(axis=1), 0.5 * (x[edges[:, 0]] + x[edges[:, 1]])])
    gaps = np.linalg.norm(x[stitches[:, 0]] - x[stitches[:, 1]], axis=1)
    rows.append(dict(vertex_depth=depth(x), sample_depth=depth(samples),
                     kinetic=float(0.5 * (masses * (v ** 2).sum(1)).sum()),
                     potential=float(measure.GRAVITY * (masses * x[:, 2]).sum()),
                     open=int((gaps > 0.003).sum())))
    previous = x
# A shoulder-seam vertex rests on the shoulders when it is within 3 cm of
# the body and over it (the body within 6 cm straight below), or touches it
# (within 1 cm).
shoulders = np.concatenate([s["stitches"][:, 0] for s in sewings[2:]])
distance = measure.surface_distance(x[shoulders], bv, bt)
over = measure.winding_number(x[shoulders] - [0.0, 0.0, 0.06], bv, bt) > 0.5
resting = (over & (distance < 0.03)) | (distance < 0.01)
print(json.dumps(dict(rows=rows, finite=bool(np.isfinite(x).all()),
                      closest=float(measure.surface_distance(x, bv, bt).min()),
                      resting=float(resting.mean()), shoulder_heights=x[shoulders, 2].tolist())))
"""

# Kinetic energy may rise from one frame's end to the next by what the
# potential's fall gives and by float noise (of a garment's kinetic energy
# measured from positions a frame apart), no more.
ENERGY_NOISE = 1e-5  # J


SEAMS_OPEN = pytest.mark.xfail(
    reason="the garment rests on the body (closest vertex 2.6 mm, kinetic energy 1e-4 J from frame 6, no vertex or "
           "face sample inside it in any frame), but 11 stitches are still open after 20 frames: the plate-stiff "
           "shoulder straps stand 16 cm apart in front of and behind the shoulders, since a pull of at most 150 x "
           "the ends' weight does not fold them over (with 300 x it folds them but squeezes the garment 25 cm up "
           "the body by frame 20), and the side seams stall 4-7 mm open where the stiff panels bend round the "
           "sides", strict=True)


SLIDES_OFF = pytest.mark.xfail(
    reason="at 2 cm / 0.2 kg/m^2 the pull of at most 150 x the light ends' weight closes no stitch in the first 8 "
           "frames (the shoulder seams 18 cm open after 3): the garment slides down the frictionless body and "
           "falls past it (1.2 m below it after 20 frames, 10 stitches still open); contact holds (no vertex or "
           "face sample inside the body in any frame)", strict=True)


# The 2 cm row runs at 4 threads only: at 1 thread it takes 5.5 minutes of
# the CI's time (2 minutes at 4), and it slides off the same way.
@pytest.mark.timeout(3000)
@pytest.mark.parametrize("spacing, mass, frames, threads", [
    pytest.param(0.04, 0.5, 20, "1", marks=SEAMS_OPEN, id="4cm-1"),
    pytest.param(0.04, 0.5, 20, "4", marks=SEAMS_OPEN, id="4cm-4"),
    pytest.param(0.02, 0.2, 20, "4", marks=SLIDES_OFF, id="2cm-4"),
])
def test_garment_sewn_round_the_dress_form_hangs_from_its_shoulders(spacing, mass, frames, threads,
                                                                    subprocess_python):
    # The two panels are arranged in front of and behind the body, their
    # shoulder seams above its shoulders: the seams close before the garment
    # can fall past the shoulders, and it ends hanging from them (its closest
    # vertex within 3 cm of the body, every shoulder-seam vertex within 3 cm
    # of it and over it, or touching it). No cloth vertex goes deeper into
    # the body than half the barrier, no face (centroids, edge midpoints)
    # deeper than 5 mm, at any frame; once the last stitch is welded the
    # kinetic energy never rises by more than the potential's fall gives.
    import json
    import os
    code = GARMENT_RUN.format(tests=os.path.dirname(__file__), spacing=spacing, mass=mass, frames=frames)
    done = subprocess_python(code, env={"OMP_NUM_THREADS": threads}, timeout=3000)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    rows = result["rows"]
    assert result["finite"]
    assert rows[-1]["open"] == 0, [(r["open"], round(r["potential"], 4)) for r in rows]
    welded = next(k for k, r in enumerate(rows) if r["open"] == 0)
    assert welded < 10, "the seams close within a third of a second"
    assert result["closest"] < 0.03, result["closest"]
    assert result["resting"] == 1.0, f"shoulder seams at heights {result['shoulder_heights']} not all on the shoulders"
    barrier = measure.barrier_distance(3.0)
    assert max(r["vertex_depth"] for r in rows) <= 0.5 * barrier, [r["vertex_depth"] for r in rows]
    assert max(r["sample_depth"] for r in rows) <= 0.005, [r["sample_depth"] for r in rows]
    after = rows[welded + 1:]
    rises = [(b["kinetic"] - a["kinetic"]) - max(0.0, a["potential"] - b["potential"])
             for a, b in zip(after, after[1:])]
    assert max(rises, default=0.0) <= ENERGY_NOISE, rises
