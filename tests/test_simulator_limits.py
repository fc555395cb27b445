"""The simulator's limits: inputs that no frame can use are refused at the
call with ValueError (naming the argument or key and the accepted range);
inputs it accepts give frames that end in bounded time with a finite
read-back (collider triangles and edges too large for the hash walk are found
through a tree instead; cloth edges too long for it are skipped, and said),
and a frame that still ends non-finite is undone, said on standard error each
time."""
import os

import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes import scenes

sim = Sorvel_DP.simulator
FRAME = 1.0 / 30
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
UNDONE = "[Sorvel] A frame left non-finite cloth positions"
LONG_EDGE = "ERROR: Very long edge!"
SCENE_RANGE = r"\[-1e\+06, 1e\+06\]"
IMPLICIT_DT = r"dt must be within \[-10, 0\] or \[1e-06, 10\] for the {} solver"


def panel(size=0.08, spacing=0.02, **cloth):
    """A square cloth panel in the z = 0 plane (8 cm of 2 cm edges)."""
    return scenes.grid_panel(size, size, spacing, **cloth)


def floor(half_width, z=-0.01):
    """A collider square of two triangles centred on the origin at height z,
    facing up (normals given: the cross product of huge sides overflows)."""
    v = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], np.float32)
    v = v * np.float32([half_width, half_width, 0]) + np.float32([0, 0, z])
    return {
        "vertices": v.astype(np.float32), "object_type": 1,
        "edges": np.array([[0, 1], [1, 2], [2, 3], [0, 3], [0, 2]], np.int32),
        "triangles": np.array([[0, 1, 2], [0, 2, 3]], np.int32),
        "normals": np.array([[0, 0, 1], [0, 0, 1]], np.float32),
        "world_matrix": np.eye(4, dtype=np.float32),
    }


def scaled(factor):
    return np.diag([factor, factor, factor, 1.0]).astype(np.float32)


def frames(n=3, dt=FRAME):
    for _ in range(n):
        sim.update(dt)


def upload(solver, *meshes):
    sim.set_solver(solver)
    sim.input_data(scenes.scene(*meshes))


# ---- the cases: each runs a small scene through the call under test ----------------


def parameter(solver, key, value, dt=FRAME):
    def run():
        upload(solver, panel(), floor(0.2))
        sim.set_parameter(key, value)
        frames(3, dt)
    return run


def scene_of(solver, *meshes, dt=FRAME):
    def run():
        upload(solver, *(m() for m in meshes))
        frames(3, dt)
    return run


def frame_length(solver, dt):
    def run():
        upload(solver, panel(), floor(0.2))
        frames(1, dt)
    return run


def local_vertices(value):
    def run():
        cloth = panel()
        upload("Explicit", cloth, floor(0.2))
        sim.update_local_vertices(0, np.full(cloth["vertices"].size, value, np.float32))
        frames(1)
    return run


def world_matrix(matrix):
    def run():
        upload("Explicit", panel(), floor(0.2))
        sim.update_world_matrix(0, matrix)
        frames(1)
    return run


def pick_target(target):
    def run():
        upload("Explicit", panel(), floor(0.2))
        pick = sim.pick_triangle(0, 0, [0.01, 0.005, 0.0])
        sim.pick_triangle_update(pick, np.float32(target))
        frames(3)
    return run


def flat_cloth_edges():
    """A held cloth triangle in the z = 0 plane whose sides run diagonally
    across some 10^9 hash cells: its simulation positions are 10^9 times its
    micrometre rest shape, which sets the cell size. A small floor 10 m
    below makes the cloth edges worth hashing: only collider edges query them."""
    rest = np.array([[0, 0, 0], [2, 1, 0], [1, 2, 0]], np.float32) * 1e-6
    upload("Explicit", scenes.cloth_mesh(rest, [[0, 1, 2]], vertices_sim=rest * 1e9, fixed=[1, 1, 1]), floor(0.5, -10.0))
    frames(3)


def barrier_overflow_scene():
    """Accepted values whose log barrier alone would overflow float: a
    contact reach of 1000 m (granularity 1e6) and "IPC_k" 1e32 (beyond 1e40
    for each of the floor's records under the cloth). The barrier's core
    within the substep bounds it: the frames stay finite."""
    upload("Explicit", panel(granularity=1e6), floor(0.2))
    sim.set_parameter("IPC_k", 1e32)


def barrier_overflow():
    barrier_overflow_scene()
    frames(3)


# (name, run, refusal message pattern or None, what the output shows). Cases
# without a pattern run in a fresh interpreter under a time limit; what they
# skip is said on standard output, an undone frame on standard error.
CASES = [
    # hangs
    ("smooth_times 1e30, Explicit", parameter("Explicit", "smooth_times", 1e30), r'"smooth_times" must be at most 1000 passes, got 1e\+30', ()),
    ("smooth_times inf, PCG", parameter("PCG", "smooth_times", float("inf")), r'"smooth_times" must be at most 1000 passes, got inf', ()),
    ("smooth_times 3e9, PCG", parameter("PCG", "smooth_times", 3e9), r'"smooth_times" must be at most 1000 passes, got 3e\+09', ()),
    ("smooth_times 1000, PCG", parameter("PCG", "smooth_times", 1000.0), None, ()),
    ("1000 m collider under an 8 cm panel", scene_of("Explicit", panel, lambda: floor(500.0)), None, ()),
    ("1e6 collider under an 8 cm panel", scene_of("Explicit", panel, lambda: floor(1e6)), None, ()),
    ("1 um cloth edges over a 1 m floor", scene_of("Explicit", lambda: panel(4e-6, 1e-6), lambda: floor(0.5, -2e-6)), None, ()),
    ("1e38 collider", scene_of("Explicit", panel, lambda: floor(5e37)), r'mesh_list\[1\]\["vertices"\]: value 0 is -5e\+37, outside the accepted ' + SCENE_RANGE, ()),
    ("flat cloth edges across 1e9 cells", flat_cloth_edges, None, (LONG_EDGE,)),
    ("pick target at 1e30", pick_target([1e30, 0, 0]), r"pick_triangle_update: the position must be finite, each coordinate within " + SCENE_RANGE, ()),
    ("pick target at 1e6", pick_target([1e6, 0.005, 0]), None, (LONG_EDGE,)),
    ("cloth world matrix scaled by 1e13", scene_of("Explicit", lambda: panel(world_matrix=scaled(1e13)), lambda: floor(0.2)), r'mesh_list\[0\]\["world_matrix"\]: entry \(0, 0\) is 1e\+13, outside the accepted ' + SCENE_RANGE, ()),
    ("cloth world matrix scaled by 1e6", scene_of("Explicit", lambda: panel(world_matrix=scaled(1e6)), lambda: floor(0.2)), None, (LONG_EDGE,)),
    # non-finite cloth from accepted input
    ("local vertices nan", local_vertices(np.nan), r"update_local_vertices: value 0 is nan, not finite \(accepted: " + SCENE_RANGE, ()),
    ("local vertices inf", local_vertices(np.inf), r"update_local_vertices: value 0 is inf, not finite \(accepted: " + SCENE_RANGE, ()),
    ("IPC_k inf", parameter("Explicit", "IPC_k", float("inf")), r'"IPC_k" must be a finite number, got inf', ()),
    ("IPC_k 1e39 (inf as a float)", parameter("PCG", "IPC_k", 1e39), r'"IPC_k" must be a finite number, got inf', ()),
    ("IPC_k nan", parameter("PCG", "IPC_k", float("nan")), r'"IPC_k" must be a finite number, got nan', ()),
    ("Chebyshev dt 1e-45", frame_length("Chebyshev", 1e-45), IMPLICIT_DT.format("Chebyshev") + r", got 1\.4013e-45", ()),
    ("PNCG dt 1e-45", frame_length("PNCG", 1e-45), IMPLICIT_DT.format("PNCG") + r", got 1\.4013e-45", ()),
    ("PCG dt -1e30", frame_length("PCG", -1e30), IMPLICIT_DT.format("PCG") + r", got -1e\+30", ()),
    ("PCG dt 1e30", frame_length("PCG", 1e30), IMPLICIT_DT.format("PCG") + r", got 1e\+30", ()),
    ("granularity 1e30", scene_of("Explicit", lambda: panel(granularity=1e30), lambda: floor(0.2)), r'mesh_list\[0\]\["granularity"\]: 1e\+30 is outside the accepted ' + SCENE_RANGE, ()),
    ("cloth world matrix scaled by 1e20", scene_of("PCG", lambda: panel(world_matrix=scaled(1e20)), lambda: floor(0.2)), r'mesh_list\[0\]\["world_matrix"\]: entry \(0, 0\) is 1e\+20, outside the accepted ' + SCENE_RANGE, ()),
    ("update_world_matrix scaled by 1e20", world_matrix(scaled(1e20)), r"update_world_matrix: value 0 is 1e\+20, outside the accepted " + SCENE_RANGE, ()),
    ("pick target at -3e38", pick_target([-3e38] * 3), r"pick_triangle_update: the position must be finite, each coordinate within " + SCENE_RANGE, ()),
    ("barrier stiffness 1e32 over a 1000 m reach", barrier_overflow, None, ()),
]
RUNS = {name: run for name, run, _, _ in CASES}

CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import test_simulator_limits as limits
limits.RUNS[{name!r}]()
for world_space in (False, True):
    x = limits.sim.get_simulation_data(world_space)
    print("read-back", x.shape[0], "rows", "finite" if np.isfinite(x).all() else "NOT FINITE")
"""


@pytest.fixture(autouse=True)
def explicit_after():
    yield
    sim.set_solver("Explicit")


@pytest.mark.parametrize("name, run, refusal, shows", CASES, ids=[c[0] for c in CASES])
def test_input(subprocess_python, name, run, refusal, shows):
    if refusal is not None:
        with pytest.raises(ValueError, match=refusal):
            run()
        return
    # A frame that does not end fails here, not by hanging the suite.
    done = subprocess_python(CHILD.format(tests=TESTS_DIR, name=name), timeout=20)
    assert done.returncode == 0, done.stderr
    readbacks = [line for line in done.stdout.splitlines() if line.startswith("read-back")]
    assert len(readbacks) == 2 and all(line.endswith(" finite") for line in readbacks), readbacks
    for text in shows:
        assert text in done.stdout + done.stderr
    # Every undone frame says so (the child runs 3 frames).
    assert done.stderr.count(UNDONE) == (3 if UNDONE in shows else 0), done.stderr


def heavy_seam_scene():
    """Accepted values whose frames end non-finite once a stitch welds: two
    single-cell 1 m panels 2 m apart, so heavy (7.5e37 kg/m^2) that each
    stitched corner weighs just below float's largest value (2.5e37 kg,
    2.45e38 N) and the two joined into one vertex do not. Welding is forced
    from the third frame; raising "sewing_forced_connect_frame" holds it off."""
    a = scenes.grid_panel(1.0, 1.0, 1.0, mass=7.5e37)
    b = scenes.grid_panel(1.0, 1.0, 1.0, mass=7.5e37)
    b["vertices_sim"] = b["vertices"] + np.float32([3.0, 0.0, 0.0])
    sim.set_solver("Explicit")
    sim.input_data(scenes.scene(a, b, sewings=[{"stitches": np.array([[3, 0]], np.int32), "patterns": [0, 1]}]))
    sim.set_parameter("sewing_forced_connect_frame", 1)
    frames(2)


def test_undone_frame_keeps_the_cloth(capfd):
    """Frames that end non-finite leave the cloth as it was before them, each
    says so (a cause that persists is never silent), and the scene goes on
    from there."""
    heavy_seam_scene()
    capfd.readouterr()
    kept = [sim.get_simulation_data(w) for w in (False, True)]
    for k in range(3):
        sim.update(FRAME)
        for x, y in zip((sim.get_simulation_data(w) for w in (False, True)), kept):
            np.testing.assert_array_equal(x, y, err_msg=f"frame {k}")
        assert capfd.readouterr().err.count(UNDONE) == 1, f"frame {k}"
    sim.set_parameter("sewing_forced_connect_frame", 1000)
    frames(1)
    sim.set_parameter("sewing_forced_connect_frame", 80)
    moved = sim.get_simulation_data()
    assert np.isfinite(moved).all() and not np.array_equal(moved, kept[0])
    assert UNDONE not in capfd.readouterr().err


# ---- non-finite parameter values ---------------------------------------------------

# Every key a solver reads, by how its reader takes the value: counts and
# lengths floored to a minimum, and on/off switches (above 0 is on).
NUMBER_KEYS = ["sewing_forced_connect_frame", "step_h", "update_pick_substeps", "update_collision_substeps", "IPC_k",
               "sewing_k", "max_vel", "smooth_times", "bending_k"]
SWITCH_KEYS = ["collision_collect_ee", "collision_collect_tp"]
NON_FINITE = [float("nan"), float("inf"), float("-inf")]


def refused_values():
    for key in NUMBER_KEYS:
        for value in NON_FINITE:
            yield key, value
    for key in SWITCH_KEYS:
        yield key, float("nan")


@pytest.mark.parametrize("setter", ["set_parameter", "set_parameters"])
@pytest.mark.parametrize("key, value", list(refused_values()))
def test_a_non_finite_value_is_refused_by_name(setter, key, value):
    with pytest.raises(ValueError, match=rf'^set_parameter: "{key}" must be .*, got {value:g}'):
        if setter == "set_parameter":
            sim.set_parameter(key, value)
        else:
            sim.set_parameters({"IPC_k": 1500.0, key: value})
    if key != "smooth_times" or value != float("inf"):  # at most 1000 passes names the range already
        with pytest.raises(ValueError, match=r"\(accepted: "):
            sim.set_parameter(key, value)


@pytest.mark.parametrize("key", SWITCH_KEYS)
def test_a_switch_takes_infinities(key):
    sim.set_parameter(key, float("-inf"))
    sim.set_parameter(key, float("inf"))
    sim.set_parameter(key, 1.0)


FREE_FALL_RUN = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import Sorvel_DP
from sorvel_scenes import scenes
import test_simulator_limits as limits
sim = Sorvel_DP.simulator
sim.set_solver({solver!r})

def fall():
    sim.input_data(scenes.scene(scenes.grid_panel(0.12, 0.12, 0.04)))
    for _ in range(5):
        sim.update(1.0 / 30)
    return sim.get_simulation_data(True)

falls = [fall()]
for key, value in limits.refused_values():
    for setter in (lambda: sim.set_parameter(key, value), lambda: sim.set_parameters({{key: value}})):
        try:
            setter()
            sys.exit(key + " took " + str(value))
        except ValueError:
            pass
falls.append(fall())
np.save({out!r}, np.stack(falls))
"""


@pytest.mark.parametrize("solver", ["Explicit", "PCG"])
def test_a_free_fall_after_refused_values_is_the_default_one(solver, subprocess_python, tmp_path):
    """After every refused value the free panel falls exactly as with the
    defaults (a non-finite "max_vel", "step_h" or "bending_k" that reached the
    solver would stop or slow it), and the default fall is the one gravity
    gives (backward Euler: a little more than 0.5 g t^2)."""
    out = str(tmp_path / "falls.npy")
    code = FREE_FALL_RUN.format(tests=TESTS_DIR, solver=solver, out=out)
    done = subprocess_python(code, env={"OMP_NUM_THREADS": "1"}, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    default, after = np.load(out)
    drop = -default[:, 2].mean()
    t = 5.0 / 30
    assert 0.5 * 9.8 * t * t * 0.95 <= drop <= 0.5 * 9.8 * t * t * 1.5, drop
    np.testing.assert_array_equal(after, default)
