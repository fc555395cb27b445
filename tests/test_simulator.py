"""The `simulator` class: its methods and argument rules, scene upload and
read-back through the facade, the scene checks of input_data (a bad scene
leaves the loaded one intact), solver choice, on_exit and concurrency."""
import contextlib
import io
import re
import threading

import numpy as np
import pytest

import Sorvel_DP
from sorvel_scenes.scenes import cloth_square, collider_triangle

sim = Sorvel_DP.simulator

METHODS = [
    "print", "get_all_solver", "set_solver", "input_data", "update", "update_world_matrix",
    "update_local_vertices", "get_simulation_data", "get_debug_colors", "pick_triangle",
    "pick_triangle_update", "pick_triangle_remove", "add_picker", "picker_update", "picker_remove",
    "set_parameter", "set_parameters", "on_exit",
]

SHIFT = np.array([[1, 0, 0, 0.5], [0, 0, -1, 2.0], [0, 1, 0, -1.0], [0, 0, 0, 1]], np.float32)


def scene(*meshes, sewings=()):
    return {"mesh_list": list(meshes), "sewings": list(sewings)}


def own_lines(stdout):
    """Process output without the GPU start-up's device line."""
    return [line for line in stdout.splitlines() if not line.startswith("[Sorvel] Reusing active CUDA device")]


def world_of(points, matrix):
    homogeneous = np.hstack([points, np.ones((len(points), 1), np.float32)])
    return (homogeneous @ matrix.T)[:, :3]


@pytest.fixture
def loaded():
    """A cloth panel (moved by SHIFT) with a collider, uploaded with the explicit solver."""
    sim.set_solver("Explicit")
    cloth = cloth_square(world=SHIFT)
    sim.input_data(scene(cloth, collider_triangle()))
    yield cloth
    sim.set_solver("Explicit")


def test_methods_in_registration_order():
    names = [k for k in vars(sim) if k in METHODS]
    assert names == METHODS


def test_instantiation_refused():
    with pytest.raises(TypeError, match=r"simulator: No constructor defined!$"):
        sim()


def test_fresh_process_lists_solvers_and_refuses_solver_calls(subprocess_python):
    code = """
        import Sorvel_DP
        s = Sorvel_DP.simulator
        print(s.get_all_solver())
        calls = [lambda: s.update(0.1), lambda: s.get_simulation_data(), lambda: s.get_debug_colors(),
                 lambda: s.update_world_matrix(0, [0.0] * 16), lambda: s.update_local_vertices(0, [0.0]),
                 lambda: s.pick_triangle(0, 0, [0, 0, 0]), lambda: s.pick_triangle_update(0, [0, 0, 0]),
                 lambda: s.pick_triangle_remove(0), lambda: s.add_picker([0, 0, 0]),
                 lambda: s.picker_update(0, [0, 0, 0]), lambda: s.picker_remove(0)]
        for call in calls:
            try:
                call()
                print("no error")
            except RuntimeError as e:
                assert "no scene loaded" in str(e), e
        s.on_exit()
        s.on_exit()
        print("done")
    """
    proc = subprocess_python(code)
    assert proc.returncode == 0, proc.stderr
    assert own_lines(proc.stdout) == ["('Explicit', 'PCG', 'Chebyshev', 'PNCG')", "done"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: sim.pick_triangle(0.5, 0, [0, 0, 0]),          # float for int
        lambda: sim.picker_remove(1.0),
        lambda: sim.update("0.1"),                              # str for float
        lambda: sim.input_data([("mesh_list", [])]),            # non-dict
        lambda: sim.update_world_matrix(0, ["a"] * 16),         # not convertible to float32
        lambda: sim.set_parameters({1: 2.0}),                   # non-str key
        lambda: sim.set_parameters({"IPC_k": "big"}),           # non-numeric value
        lambda: sim.set_parameter("IPC_k", None),
        lambda: sim.set_solver(3),
    ],
)
def test_argument_kinds_refused(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_print_goes_to_the_process_stdout_only(capfd):
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        assert sim.print() is None
    assert redirected.getvalue() == ""
    assert capfd.readouterr().out == "SimulatorInterface::print\n"


def test_start_up_runs_for_solver_calls_but_not_print_or_empty_parameters(subprocess_python):
    # Without a device the start-up ends the process with the CUDA error
    # report, so reaching the end proves it never ran.
    quiet = subprocess_python(
        """
        import Sorvel_DP
        Sorvel_DP.simulator.print()
        Sorvel_DP.simulator.set_parameters({})
        print("end")
        """,
        env={"CUDA_VISIBLE_DEVICES": "-1"},
    )
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout == "SimulatorInterface::print\nend\n"
    started = subprocess_python(
        "import Sorvel_DP\nSorvel_DP.simulator.set_parameters({'IPC_k': 1.0})\nprint('end')",
        env={"CUDA_VISIBLE_DEVICES": "-1"},
    )
    assert started.returncode == 1
    assert "end" not in started.stdout
    assert "CUDA Error: " in started.stderr


def test_scene_reads_back_in_local_and_world_space(loaded):
    local = sim.get_simulation_data()
    assert local.dtype == np.float32 and local.shape == (4, 3) and local.flags.c_contiguous
    np.testing.assert_array_equal(local, loaded["vertices"])
    np.testing.assert_array_equal(sim.get_simulation_data(world_space=False), local)
    world = sim.get_simulation_data(world_space=True)
    np.testing.assert_allclose(world, world_of(loaded["vertices"], SHIFT), rtol=0, atol=1e-6)
    np.testing.assert_array_equal(sim.get_simulation_data(True), world)
    assert sim.get_debug_colors().shape == (4, 3)


def test_vertices_sim_is_the_simulation_position():
    cloth = cloth_square()
    cloth["vertices_sim"] = cloth["vertices"] + np.float32(0.25)
    sim.input_data(scene(cloth))
    np.testing.assert_array_equal(sim.get_simulation_data(), cloth["vertices_sim"])


def test_collider_only_scene_has_no_cloth_rows():
    sim.input_data(scene(collider_triangle()))
    assert sim.get_simulation_data().shape == (0, 3)


def test_sewn_scene_uploads():
    sewing = {"stitches": np.array([[1, 0], [3, 2]], np.int32), "patterns": (0, 1)}
    sim.input_data(scene(cloth_square(), cloth_square(offset=2.0), collider_triangle(), sewings=[sewing]))
    assert sim.get_simulation_data().shape == (8, 3)


@pytest.mark.parametrize("solver", ["Explicit", "PCG", "Chebyshev", "PNCG"])
def test_each_solver_takes_a_scene_and_steps(solver):
    sim.set_solver(solver)
    try:
        cloth = cloth_square()
        sim.input_data(scene(cloth, collider_triangle()))
        sim.update(1)
        sim.update(1.0 / 30)
        for world_space in (False, True):
            positions = sim.get_simulation_data(world_space)
            assert positions.shape == (4, 3) and positions.dtype == np.float32
            assert np.isfinite(positions).all()
        colors = sim.get_debug_colors()
        if solver == "Chebyshev":
            np.testing.assert_array_equal(colors, np.full((4, 3), 0.5, np.float32))
    finally:
        sim.set_solver("Explicit")


@pytest.mark.parametrize("name", ["Verlet", "explicit", "PCG ", ""])
def test_unknown_solver_name_is_refused_and_the_scene_stays(loaded, name):
    before = sim.get_simulation_data(world_space=True)
    with pytest.raises(ValueError, match=r"^Unknown solver type: .* \(valid: Explicit, PCG, Chebyshev, PNCG\)$"):
        sim.set_solver(name)
    sim.update(1.0 / 30)
    assert sim.get_simulation_data(world_space=True).shape == before.shape
    sim.input_data(scene(cloth_square()))  # still the explicit solver
    np.testing.assert_array_equal(sim.get_simulation_data(), cloth_square()["vertices"])


def test_on_exit_then_new_scene(loaded):
    sim.on_exit()
    with pytest.raises(RuntimeError, match="no scene loaded"):
        sim.update(0.1)
    sim.on_exit()
    sim.input_data(scene(cloth_square(offset=1.0)))
    np.testing.assert_array_equal(sim.get_simulation_data(), cloth_square(offset=1.0)["vertices"])


def test_on_exit_without_a_usable_device_drops_the_solver(subprocess_python):
    proc = subprocess_python(
        """
        import os
        import numpy as np
        import Sorvel_DP
        s = Sorvel_DP.simulator
        v = np.zeros((3, 3), np.float32)
        s.input_data({"mesh_list": [{"vertices": v, "object_type": 1, "edges": np.zeros((0, 2), np.int32),
                                     "triangles": np.zeros((0, 3), np.int32), "normals": np.zeros(0, np.float32),
                                     "world_matrix": np.eye(4, dtype=np.float32)}], "sewings": []})
        os.environ["CUDA_VISIBLE_DEVICES"] = "-1"
        s.on_exit()
        del os.environ["CUDA_VISIBLE_DEVICES"]
        try:
            s.get_simulation_data()
        except RuntimeError as e:
            print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert own_lines(proc.stdout) == [
        "[Sorvel] The CUDA context has been destroyed; skip releasing the solver. ",
        "no scene loaded: call simulator.input_data first",
    ], proc.stdout


def test_object_updates_check_their_arguments(loaded):
    sim.update_world_matrix(0, SHIFT.tolist())              # nested list of 16 numbers
    sim.update_world_matrix(1, np.eye(4))                   # float64 converts
    sim.update_local_vertices(0, loaded["vertices"] * 2)
    sim.update_local_vertices(1, np.zeros(9))
    with pytest.raises(ValueError, match="exactly 16 values, got 15"):
        sim.update_world_matrix(0, np.zeros(15, np.float32))
    with pytest.raises(ValueError, match="exactly 16 values, got 17"):
        sim.update_world_matrix(0, np.zeros(17, np.float32))
    with pytest.raises(ValueError, match="object 0 needs exactly 12 values"):
        sim.update_local_vertices(0, np.zeros(9, np.float32))
    for bad in (-1, 2):
        with pytest.raises(IndexError, match=f"object index {bad} is outside"):
            sim.update_world_matrix(bad, np.eye(4, dtype=np.float32))
        with pytest.raises(IndexError, match=f"object index {bad} is outside"):
            sim.update_local_vertices(bad, np.zeros(12, np.float32))


def test_picking_reaches_the_solver_and_needs_three_values(loaded):
    assert isinstance(sim.pick_triangle(0, 0, np.array([0.2, 0.2, 0], np.float32)), int)
    sim.pick_triangle_update(0, [0, 0, 1])
    sim.pick_triangle_remove(0)
    assert isinstance(sim.add_picker([[0.5], [0.5], [0.0]]), int)
    sim.picker_update(0, (1, 2, 3))
    sim.picker_remove(0)
    for call in (lambda: sim.pick_triangle(0, 0, [0, 0]), lambda: sim.pick_triangle_update(0, [1.0]),
                 lambda: sim.add_picker([]), lambda: sim.picker_update(0, [1, 2])):
        with pytest.raises(ValueError, match="expected at least 3 values"):
            call()


# ---- scene checks: each row breaks one rule; the loaded scene survives ----------


def _set(mesh_index, key, value):
    def apply(s):
        s["mesh_list"][mesh_index][key] = value
    return apply


def _drop(mesh_index, key):
    def apply(s):
        del s["mesh_list"][mesh_index][key]
    return apply


def _sewing(**fields):
    def apply(s):
        base = {"stitches": np.array([[0, 0]], np.int32), "patterns": [0, 1]}
        base.update(fields)
        s["sewings"].append(base)
    return apply


def _swap_order(s):
    s["mesh_list"].reverse()


BAD_SCENES = [
    (_set(0, "vertices", np.zeros(11, np.float32)), ValueError, r'mesh_list\[0\]\["vertices"\]: length 11 is not a multiple of 3'),
    (_set(0, "vertices_sim", np.zeros(9, np.float32)), ValueError, r'mesh_list\[0\]\["vertices_sim"\]: holds 9 values'),
    (_set(0, "edges", np.arange(9, dtype=np.int32) % 4), ValueError, r'mesh_list\[0\]\["edges"\]: length 9 is not a multiple of 2'),
    (_set(0, "triangles", np.array([0, 1, 2, 1], np.int32)), ValueError, r'mesh_list\[0\]\["triangles"\]: length 4'),
    (_set(1, "normals", np.zeros(6, np.float32)), ValueError, r'mesh_list\[1\]\["normals"\]: holds 6 values'),
    (_set(1, "normals", np.zeros(2, np.float32)), ValueError, r'mesh_list\[1\]\["normals"\]: holds 2 values'),
    (_set(0, "fixed_vertices", np.zeros(5, np.float32)), ValueError, r'mesh_list\[0\]\["fixed_vertices"\]: holds 5 values for 4'),
    (_set(0, "attached_vertices", np.zeros(5, np.float32)), ValueError, r'mesh_list\[0\]\["attached_vertices"\]'),
    (_set(0, "edges", np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 4]], np.int32)), ValueError, r'\["edges"\]: vertex index 4 is outside 0 \.\. 3'),
    (_set(1, "edges", np.array([[0, 1], [1, 2], [2, -1]], np.int32)), ValueError, r'mesh_list\[1\]\["edges"\]: vertex index -1'),
    (_set(0, "triangles", np.array([[0, 1, 2], [1, 3, 7]], np.int32)), ValueError, r'\["triangles"\]: vertex index 7'),
    (_set(0, "triangles", np.array([[0, 1, 2], [0, 3, 2]], np.int32)), ValueError, r'\["triangles"\]: triangle 1 has the side \(0, 3\)'),
    (_set(1, "triangles", np.array([[0, 1, 1]], np.int32)), ValueError, r'mesh_list\[1\]\["triangles"\]: triangle 0 has the side \(1, 1\)'),
    (_set(1, "object_type", -2), ValueError, r'mesh_list\[1\]\["object_type"\]: negative object type -2'),
    (_swap_order, ValueError, r'mesh_list\[1\]\["object_type"\]: a cloth mesh follows a non-cloth mesh'),
    (_set(0, "world_matrix", np.zeros(15, np.float32)), ValueError, r'^mesh_list\[0\]\["world_matrix"\]: expected 16 values \(a 4x4 matrix\), got 15$'),
    (_set(0, "world_matrix", np.eye(3)), ValueError, r'^mesh_list\[0\]\["world_matrix"\]: expected 16 values \(a 4x4 matrix\), got 9$'),
    (_set(0, "stretch", np.zeros(2, np.float32)), ValueError, r'^mesh_list\[0\]\["stretch"\]: expected 3 values, got 2$'),
    (_sewing(patterns=[0, 2]), ValueError, r'sewings\[0\]\["patterns"\]: mesh index 2 is outside 0 \.\. 1'),
    (_sewing(patterns=[-1, 0]), ValueError, r'sewings\[0\]\["patterns"\]: mesh index -1'),
    (_sewing(stitches=np.array([[0, 3]], np.int32)), ValueError, r'sewings\[0\]\["stitches"\]: row 0 \(0, 3\) is outside'),
    (_sewing(stitches=np.array([[0, 0], [4, 0]], np.int32)), ValueError, r'sewings\[0\]\["stitches"\]: row 1 \(4, 0\)'),
    # Values the solver cannot use: non-finite numbers, no mass, no inverse world map.
    (_set(0, "world_matrix", np.diag([1, 1, 0, 1]).astype(np.float32)), ValueError, r'mesh_list\[0\]\["world_matrix"\]: is singular'),
    (_set(1, "world_matrix", np.zeros((4, 4), np.float32)), ValueError, r'mesh_list\[1\]\["world_matrix"\]: is singular'),
    (_set(0, "world_matrix", np.array([[1, 0, 0, np.nan], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32)), ValueError, r'mesh_list\[0\]\["world_matrix"\]: entry \(0, 3\) is nan, not finite'),
    (_set(0, "vertices", np.array([[0, 0, 0], [1, np.nan, 0], [0, 1, 0], [1, 1, 0]], np.float32)), ValueError, r'mesh_list\[0\]\["vertices"\]: value 4 is nan, not finite'),
    (_set(0, "vertices_sim", np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, np.inf]], np.float32)), ValueError, r'mesh_list\[0\]\["vertices_sim"\]: value 11 is inf, not finite'),
    (_set(1, "vertices", np.array([[0, 0, -1], [2, 0, -1], [0, 2, -np.inf]], np.float32)), ValueError, r'mesh_list\[1\]\["vertices"\]: value 8 is -inf'),
    (_set(1, "normals", np.array([[0, np.nan, 1]], np.float32)), ValueError, r'mesh_list\[1\]\["normals"\]: value 1 is nan'),
    (_set(0, "mass", 0.0), ValueError, r'mesh_list\[0\]\["mass"\]: 0 is not above 0$'),
    (_set(0, "mass", -0.1), ValueError, r'mesh_list\[0\]\["mass"\]: -0.1 is not above 0$'),
    (_set(0, "mass", float("nan")), ValueError, r'mesh_list\[0\]\["mass"\]: nan is not finite'),
    (_set(0, "granularity", float("inf")), ValueError, r'mesh_list\[0\]\["granularity"\]: inf is not finite'),
    # Index values that do not fit the int32 the solver keeps.
    (_set(0, "edges", np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 2**32 + 3]], np.int64)), ValueError, r'mesh_list\[0\]\["edges"\]: value 4294967299 does not fit int32'),
    (_sewing(stitches=np.array([[0, 2**32 + 1]], np.int64)), ValueError, r'sewings\[0\]\["stitches"\]: value 4294967297'),
    (_set(1, "edges", np.array([[0, 1], [1, 2], [2, 2**31 - 1]], np.int32)), ValueError, r'vertex index 2147483647 does not fit int32 once offset by 4'),
    # Index arrays given as floats take whole numbers only (5.7 is no vertex).
    (_set(0, "triangles", np.array([[0, 1, 2], [1, 3, 2.7]])), ValueError, r'^mesh_list\[0\]\["triangles"\]: value 5 is 2\.7, not a whole number'),
    (_set(0, "triangles", [[0, 1, 2], [1, 3, 2.5]]), ValueError, r'^mesh_list\[0\]\["triangles"\]: value 5 is 2\.5, not a whole number'),
    (_set(1, "edges", np.array([[0, 1], [1, 2], [2, 0.5]], np.float32)), ValueError, r'^mesh_list\[1\]\["edges"\]: value 5 is 0\.5, not a whole number'),
    (_sewing(stitches=np.array([[3.5, 0.5]])), ValueError, r'^sewings\[0\]\["stitches"\]: value 0 is 3\.5, not a whole number'),
    (_sewing(stitches=np.array([[0, 0], [1, -0.25]])), ValueError, r'^sewings\[0\]\["stitches"\]: value 3 is -0\.25, not a whole number'),
    # The conversion errors of the packer, each naming the mesh (or sewing) and the key.
    (_drop(0, "edges"), KeyError, r'^mesh_list\[0\]\["edges"\]: missing$'),
    (_drop(1, "normals"), KeyError, r'^mesh_list\[1\]\["normals"\]: missing$'),
    (_drop(0, "mass"), KeyError, r'^mesh_list\[0\]\["mass"\]: missing$'),
    (lambda s: s.pop("sewings"), KeyError, r'^scene\["sewings"\]: missing$'),
    (lambda s: s["sewings"].append({"patterns": [0, 1]}), KeyError, r'^sewings\[0\]\["stitches"\]: missing$'),
    (_set(0, "vertices", np.array(["x"] * 12)), ValueError, r'^mesh_list\[0\]\["vertices"\]: could not convert string to float'),
    (_set(0, "mass", "0.2"), TypeError, r'^mesh_list\[0\]\["mass"\]: expected a number, got str$'),
    (_set(0, "mass", None), TypeError, r'^mesh_list\[0\]\["mass"\]: expected a number, got NoneType$'),
    (_set(0, "granularity", [2.0]), TypeError, r'^mesh_list\[0\]\["granularity"\]: expected a number, got list$'),
    (_set(1, "object_type", 1.0), TypeError, r'^mesh_list\[1\]\["object_type"\]: expected an int, got float$'),
    (_sewing(angle="wide"), TypeError, r'^sewings\[0\]\["angle"\]: expected a number, got str$'),
    (_sewing(patterns=[0, "1"]), TypeError, r'^sewings\[0\]\["patterns"\]\[1\]: expected an int, got str$'),
    (_sewing(patterns=[0]), IndexError, r'^sewings\[0\]\["patterns"\]: expected two mesh indices, got 1$'),
    (_sewing(stitches=np.array([0, 0], np.int32)), TypeError, r'^sewings\[0\]\["stitches"\]: .*dictionary update sequence'),
    (_sewing(stitches=np.zeros((1, 3), np.int32)), ValueError, r'^sewings\[0\]\["stitches"\]: dictionary update sequence element #0 has length 3'),
    (lambda s: s.update(mesh_list=5), TypeError, "not iterable"),
]


@pytest.mark.parametrize("breaks, error, message", BAD_SCENES)
def test_bad_scene_raises_and_keeps_the_loaded_one(loaded, breaks, error, message):
    before_local = sim.get_simulation_data()
    before_world = sim.get_simulation_data(world_space=True)
    bad = scene(cloth_square(offset=5.0), collider_triangle())
    breaks(bad)
    with pytest.raises(error) as raised:
        sim.input_data(bad)
    # KeyError's str() quotes its text: match the text itself.
    assert re.search(message, str(raised.value.args[0])), raised.value.args[0]
    np.testing.assert_array_equal(sim.get_simulation_data(), before_local)
    np.testing.assert_array_equal(sim.get_simulation_data(world_space=True), before_world)


def test_shorter_weights_and_empty_stitches_are_accepted():
    cloth = cloth_square()
    cloth["fixed_vertices"] = np.ones(2, np.float32)
    sewing = {"stitches": np.zeros((0, 2), np.int32), "patterns": [0, 0], "angle": 1, "compress": 0.5}
    sim.input_data(scene(cloth, sewings=[sewing]))
    assert sim.get_simulation_data().shape == (4, 3)


@pytest.mark.timeout(120)
def test_frames_on_another_thread_overlap_safely(loaded):
    errors = []

    def frames():
        try:
            for _ in range(300):
                sim.update(1.0 / 60)
                sim.pick_triangle_update(0, [0, 0, 0])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [threading.Thread(target=frames) for _ in range(2)]
    for w in workers:
        w.start()
    for k in range(40):
        sim.input_data(scene(cloth_square(offset=float(k)), collider_triangle()))
        assert sim.get_simulation_data().shape == (4, 3)
        sim.update_world_matrix(0, np.eye(4, dtype=np.float32))
        sim.set_parameter("IPC_k", float(k))
    for w in workers:
        w.join()
    assert not errors
    positions = sim.get_simulation_data()
    assert positions.shape == (4, 3) and np.isfinite(positions).all()


def test_whole_numbers_given_as_floats_are_taken_as_indices():
    """A sewn pair whose edges, triangles and stitches come as float64 (and
    as Python lists of floats) runs as the same scene with int32 indices."""
    from sorvel_scenes import scenes
    sim.set_solver("Explicit")
    runs = []
    for as_floats in (False, True):
        a, b, sewing = scenes.stitched_panels(0.16, 0.08, 0.04, gap=0.5, through_world_matrix=False)
        b["vertices_sim"] = b["vertices_sim"] + np.float32([0.01, 0.0, 0.0])  # a seam to close
        if as_floats:
            for mesh in (a, b):
                mesh["edges"] = mesh["edges"].astype(np.float64)
                mesh["triangles"] = mesh["triangles"].astype(np.float64).tolist()
            sewing = dict(sewing, stitches=sewing["stitches"].astype(np.float32))
        sim.input_data(scene(a, b, sewings=[sewing]))
        for _ in range(2):
            sim.update(1.0 / 30)
        runs.append(sim.get_simulation_data(True))
    # Float sums in another thread order differ in their last bits only.
    np.testing.assert_allclose(runs[1], runs[0], rtol=0, atol=1e-6)


# ---- a refused upload or value keeps the loaded scene stepping as it was --------------

REFUSAL_RUN = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import Sorvel_DP
from sorvel_scenes import scenes
sim = Sorvel_DP.simulator

def loaded_scene():
    sheet = scenes.grid_panel(0.2, 0.2, 0.04, origin=(-0.1, -0.1), granularity=3.0)
    sheet["vertices_sim"] = sheet["vertices"] + np.float32([0.0, 0.0, 0.01])
    return scenes.scene(sheet, scenes.plane_collider(0.4, 0.4, 0.2))

def bad_index():
    bad = loaded_scene()
    bad["mesh_list"][0]["triangles"][3, 2] = 99
    sim.input_data(bad)

def one_sided_collider():
    # The 6-vertex projective plane: closed, every edge in two faces, no
    # consistent winding.
    corners = [(0, 0, 1), (0.9, 0, 0.4), (0.3, 0.9, 0.4), (-0.7, 0.5, 0.4), (-0.7, -0.5, 0.4), (0.3, -0.9, 0.4)]
    faces = [(0, 1, 2), (0, 2, 3), (0, 3, 4), (0, 4, 5), (0, 5, 1),
             (1, 2, 4), (2, 3, 5), (3, 4, 1), (4, 5, 2), (5, 1, 3)]
    scene = loaded_scene()
    scene["mesh_list"].append(scenes.collider_mesh(0.1 * np.array(corners) + [0.0, 0.0, -0.5], faces))
    sim.input_data(scene)

def nan_parameter():
    sim.set_parameters({{"max_vel": float("nan")}})

REFUSALS = {{"packer": bad_index, "winding": one_sided_collider, "parameters": nan_parameter}}
kinds = {kinds!r}
sim.set_solver({solver!r})
runs = []
for refuse in (False, True):
    sim.input_data(loaded_scene())
    states = []
    for kind in kinds:
        sim.update(1.0 / 30)
        if refuse:
            try:
                REFUSALS[kind]()
                sys.exit(kind + " was not refused")
            except ValueError as e:
                print(kind, "refused:", e)
        states.append(sim.get_simulation_data(True))
    sim.update(1.0 / 30)
    states.append(sim.get_simulation_data(True))
    runs.append(np.stack(states))
np.save({out!r}, np.stack(runs))
"""


@pytest.mark.parametrize("solver", ["Explicit", "PCG", "Chebyshev", "PNCG"])
def test_a_refusal_leaves_the_loaded_scene_stepping_bit_for_bit(solver, subprocess_python, tmp_path):
    """A scene refused by the packer (a bad index) or by the collider set-up
    (a closed surface with no outside), and a refused parameter value, each
    between two frames: the loaded scene steps on exactly as in a run without
    them (one thread, so both runs add in one order). Chebyshev reads no
    collider sides and takes the one-sided collider, so it is not refused
    there."""
    import os
    kinds = ["packer", "parameters"] if solver == "Chebyshev" else ["packer", "winding", "parameters"]
    out = str(tmp_path / "states.npy")
    code = REFUSAL_RUN.format(tests=os.path.dirname(__file__), solver=solver, kinds=kinds, out=out)
    done = subprocess_python(code, env={"OMP_NUM_THREADS": "1"}, timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert "winding refused: mesh_list[2][\"triangles\"]: triangle" in done.stdout or "winding" not in kinds, done.stdout
    plain, refused = np.load(out)
    assert np.isfinite(plain).all()
    assert all(not np.array_equal(a, b) for a, b in zip(plain[:-1], plain[1:]))  # the sheet moves every frame
    for k, kind in enumerate(kinds):
        # State k is taken right after refusal k, state k + 1 a frame later.
        for at in (k, k + 1):
            np.testing.assert_array_equal(refused[at], plain[at], err_msg=f"after the {kind} refusal, state {at}")
