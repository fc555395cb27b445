"""What only the PCG step does: the frame that meets a collider solves as far
as a free frame, its linear solve against a dense solve of the
backward-Euler system built here in numpy, and a seam closing across a
sphere goes round it."""
import numpy as np
import pytest
import scipy.linalg

from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import frame_output, report, same_bits_at_any_thread_count, sim, upload, world
from runs import explicit_afterwards  # noqa: F401 (a fixture)

FRAME = 1.0 / 30
DAMPING_RATE = 0.5  # the step's velocities decay by exp(-0.5 dt)
GRAVITY = measure.GRAVITY
# Measured at 1, 2 and 4 threads (4 cm; the same bits at each) and 2 threads (2 cm):
GARMENT_REASON = ("the garment slides down the sphere while its seams close: at 4 cm they weld at frame 11, then "
                  "edges stretch up to 11x and its nearest vertex leaves 21 cm from the sphere; at 2 cm they weld "
                  "at frame 33 and edges stretch 3.0x in the five frames after")
DRESSED_REASON = ("the garment falls past the dress form before its seams close (they weld about frame 27, 0.6 m "
                  "down): after 60 frames its nearest vertex is 0.67 m from the body")


def test_pcg_frame_that_meets_a_sphere_solves_as_far_as_a_free_frame(capfd):
    # The barrier's force on a vertex a fraction of a millimetre from the
    # sphere is many times the cloth's momentum; the solve that meets it must
    # still bring the residual as far down as a frame in free fall does.
    radius = 0.15
    sheet, sphere = scenes.sheet_above_sphere(0.3, radius, 0.02)
    barrier = measure.barrier_distance(sheet["granularity"])
    upload("PCG", sheet, sphere)
    free = None
    for frame in range(6):
        x = world()
        gap = measure.surface_distance(x, sphere["vertices"], sphere["triangles"]).min()
        k, delta = report("PCG", frame_output(capfd, FRAME))
        if frame == 0:
            assert gap > 0.005  # a free frame: nothing within reach of the barrier
            free = (k, delta)
        elif gap < barrier:  # this frame starts with cloth inside the barrier
            break
    else:
        pytest.fail("the sheet never reached the sphere")
    assert k >= 0.5 * free[0], (k, free)
    assert delta <= 1000 * free[1], (delta, free)


# ---- the linear solve against a dense one ----------------------------------------------------------

def central_gradient(f, y, h=1e-6):
    """d f / d y by central differences, y of shape (k, 3)."""
    g = np.zeros_like(y)
    for idx in np.ndindex(*y.shape):
        up, down = y.copy(), y.copy()
        up[idx] += h
        down[idx] -= h
        g[idx] = (f(up) - f(down)) / (2 * h)
    return g


def central_hessian(f, y, h=1e-4):
    """d^2 f / d y^2 by central differences, as a (3k, 3k) matrix."""
    flat = y.ravel()
    n = len(flat)
    H = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            total = 0.0
            for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                z = flat.copy()
                z[i] += si * h
                z[j] += sj * h
                total += si * sj * f(z.reshape(y.shape))
            H[i, j] = total / (4 * h * h)
    return H


def membrane_corners(pattern, triangles):
    """Corners (A, B, C) as the simulator orders them (A the smallest index,
    counter-clockwise about +z) and each rest matrix's inverse G."""
    out = []
    for t in triangles:
        k = int(np.argmin(t))
        A, B, C = int(t[k]), int(t[(k + 1) % 3]), int(t[(k + 2) % 3])
        u, v = pattern[B] - pattern[A], pattern[C] - pattern[A]
        if np.cross(u, v)[2] < 0:
            B, C = C, B
            u, v = v, u
        uh = u / np.linalg.norm(u)
        nh = np.cross(u, v) / np.linalg.norm(np.cross(u, v))
        D = np.array([[np.linalg.norm(u), v @ uh], [0.0, v @ np.cross(nh, uh)]])
        out.append(((A, B, C), np.linalg.inv(D), 0.5 * abs(np.linalg.det(D))))
    return out


def membrane_measures(y, G):
    """Stretch of the two deformation-gradient columns and their shear cosine."""
    F = np.stack([y[1] - y[0], y[2] - y[0]], axis=1) @ G
    lu, lv = np.linalg.norm(F[:, 0]), np.linalg.norm(F[:, 1])
    return lu - 1, lv - 1, F[:, 0] @ F[:, 1] / (lu * lv)


def hinge_angle(y):
    """Dihedral angle of the hinge (a, b, o0, o1), 0 when flat."""
    n0 = np.cross(y[0] - y[2], y[1] - y[2])
    n1 = np.cross(y[1] - y[3], y[0] - y[3])
    n0, n1 = n0 / np.linalg.norm(n0), n1 / np.linalg.norm(n1)
    e = (y[1] - y[0]) / np.linalg.norm(y[1] - y[0])
    return np.arctan2(np.cross(n0, n1) @ e, n0 @ n1)


def backward_euler_system(mesh, x, fixed, dt, bending_k=1.0, membrane_k=8000.0):
    """A = M - dt^2 J and b = dt (f + m g) at rest velocities: f the membrane
    and dihedral bending forces, J their Gauss-Newton Jacobian with each stretch
    measure's curvature where it is stretched; held vertices weigh 1e6."""
    pattern, tris = mesh["vertices"].astype(float), mesh["triangles"]
    n = len(x)
    mass = np.zeros(n)
    f = np.zeros((n, 3))
    J = np.zeros((3 * n, 3 * n))

    def add(vertices, block):
        idx = np.concatenate([[3 * v, 3 * v + 1, 3 * v + 2] for v in vertices])
        J[np.ix_(idx, idx)] += block

    for corners, G, area in membrane_corners(pattern, tris):
        mass[list(corners)] += area * mesh["mass"] / 3
        y = x[list(corners)]
        k = membrane_k * area
        f[list(corners)] -= central_gradient(lambda z: 0.5 * k * sum(c * c for c in membrane_measures(z, G)), y)
        values = membrane_measures(y, G)
        for j, weight in enumerate((max(values[0], 0.0), max(values[1], 0.0), 0.0)):
            measure = lambda z, j=j: membrane_measures(z, G)[j]
            g = central_gradient(measure, y).ravel()
            add(corners, -k * np.outer(g, g))
            if weight > 0:
                add(corners, -k * weight * central_hessian(measure, y))
    opposite = {}
    for t in tris:
        for i in range(3):
            a, b, o = int(t[i]), int(t[(i + 1) % 3]), int(t[(i + 2) % 3])
            opposite.setdefault((min(a, b), max(a, b)), []).append(o)
    for (a, b), others in opposite.items():
        if len(others) != 2:
            continue
        hinge = (a, b, others[0], others[1])
        y = x[list(hinge)]
        f[list(hinge)] -= central_gradient(lambda z: 0.5 * bending_k * hinge_angle(z) ** 2, y)
        g = central_gradient(hinge_angle, y).ravel()
        add(hinge, -bending_k * np.outer(g, g))
    system_mass = np.where(fixed, 1e6, mass)
    A = np.diag(np.repeat(system_mass, 3)) - dt * dt * J
    b = dt * (f + mass[:, None] * np.array([0.0, 0.0, -GRAVITY]))
    return A, b.ravel()


def test_pcg_first_solve_of_light_cloth_matches_a_dense_solve_of_the_backward_euler_system(capfd):
    # Light cloth at a long frame, stretched along x and compressed along y:
    # A is stiff against the vertices' masses.
    spacing, mass, dt = 0.02, 0.2, 1.0 / 30
    sheet, _ = scenes.flat_hung_sheet(0.06, spacing, held="near", mass=mass, granularity=2.0)
    rng = np.random.default_rng(4)
    x0 = (sheet["vertices"] * np.float32([1.05, 0.8, 1.0]) + rng.uniform(-0.001, 0.001, sheet["vertices"].shape))
    x0 = x0.astype(np.float32)
    sheet["vertices_sim"] = x0
    upload("PCG", sheet)
    iterations, _ = report("PCG", frame_output(capfd, dt))
    assert 1 <= iterations < 1000
    x1 = world()
    fixed = sheet["fixed_vertices"] > 0
    A, b = backward_euler_system(sheet, x0.astype(float), fixed, dt)
    expected = scipy.linalg.solve(A, b, assume_a="pos")
    got = ((x1.astype(float) - x0) / (dt * np.exp(-DAMPING_RATE * dt))).ravel()
    got[np.repeat(fixed, 3)] = expected[np.repeat(fixed, 3)]  # held vertices do not move
    error = got - expected
    # The solve stops once r . z is 1e-4 of its first value, the
    # preconditioned residual 1 % of the first: the velocity error left is of
    # that order in the system's own norm. (Kept curvature under compression,
    # an indefinite system, gives 5 %.)
    assert np.sqrt(error @ A @ error) <= 0.03 * np.sqrt(expected @ A @ expected)


# ---- seams closing round a sphere ---------------------------------------------------------------

SEWN_RUN = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
from sorvel_scenes import measure
import runs
from test_solver_pcg import sewn_scene
cloth, sewings, sphere = sewn_scene({name!r}, {spacing!r}, {mass!r})
runs.upload("PCG", *cloth, sphere, sewings=sewings)
offsets = np.cumsum([0] + [len(c["vertices"]) for c in cloth])
edges = np.concatenate([c["edges"] + o for c, o in zip(cloth, offsets)])
rest = np.concatenate([c["vertices"] for c in cloth]).astype(np.float64)
a = np.concatenate([offsets[s["patterns"][0]] + s["stitches"][:, 0] for s in sewings])
b = np.concatenate([offsets[s["patterns"][1]] + s["stitches"][:, 1] for s in sewings])
deepest, welded, stretch, farthest = 0.0, None, 1.0, 0.0
for frame in range({frames}):
    runs.sim.update(1.0 / 30)
    x = runs.world().astype(np.float64)
    d = measure.signed_distance(x, sphere["vertices"], sphere["triangles"])
    deepest = max(deepest, float(-d.min()))
    if welded is None and np.linalg.norm(x[a] - x[b], axis=1).max() < 1e-6:
        welded = frame
    if welded is not None:
        stretch = max(stretch, float(measure.edge_stretch(x, rest, edges).max()))
        farthest = max(farthest, float(np.abs(d).min()))
        if frame >= welded + 5:
            break
print(json.dumps(dict(deepest=deepest, welded=welded, stretch=stretch, farthest=farthest,
                      finite=bool(np.isfinite(x).all()))))
"""


def sewn_scene(name, spacing, mass):
    """(cloth meshes, sewings, sphere) of a sewn scene by name."""
    if name == "seam":
        a, b, sewing, sphere = scenes.panels_sewn_over_a_sphere(spacing, mass, below_top=0.04)
        return [a, b], [sewing], sphere
    front, back, sewings, sphere = scenes.sewn_garment(spacing, mass=mass, granularity=2.0)
    return [front, back], sewings, sphere


def sewn_row(name, spacing, mass, threads, reason=None):
    marks = [pytest.mark.xfail(reason=reason, strict=True)] if reason else []
    return pytest.param(name, spacing, mass, threads, marks=marks,
                        id=f"{name}-{round(spacing * 100)}cm-{threads}threads")


@pytest.mark.timeout(1200)  # its run's own limit
@pytest.mark.parametrize("name, spacing, mass, threads", [
    sewn_row(name, spacing, mass, threads)
    for name in ("seam",) for spacing, mass in ((0.04, 0.5), (0.02, 0.2)) for threads in ("1", "2", "4")
] + [
    sewn_row("garment", 0.04, 0.5, threads, GARMENT_REASON) for threads in ("1", "2", "4")
] + [
    sewn_row("garment", 0.02, 0.2, "2", GARMENT_REASON),
])
def test_pcg_seam_closing_round_a_sphere_goes_round_it_and_welds_without_tearing(name, spacing, mass, threads,
                                                                                  subprocess_python):
    # The stitches pull the seam's sides together through where the sphere
    # is: the cloth must go round it, never deeper inside than half the
    # barrier distance in any frame, weld once the sides meet, and then hang
    # on it, unstretched, for the five frames after the weld (a welded
    # saddle on a frictionless sphere later tips off: that is no fault).
    import json
    import os
    code = SEWN_RUN.format(tests=os.path.dirname(__file__), name=name, spacing=spacing, mass=mass, frames=60)
    done = subprocess_python(code, env={"OMP_NUM_THREADS": threads}, timeout=1200)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["finite"]
    assert result["deepest"] <= 0.5 * measure.barrier_distance(2.0), result
    assert result["welded"] is not None, result
    assert result["stretch"] <= 1.10, result
    assert result["farthest"] < 0.03, result


# ---- flat patches starting inside a body -----------------------------------------------------


def patch_inside(body):
    """A flat 16 cm patch (2 cm, 0.2 kg/m^2, granularity 2) 1.5 mm below the
    top of a closed box 0.3 x 0.3 x 0.1 m (2 cm tessellation), or centred
    over a sphere's top (r 0.1, 1280 faces) with its middle 1.5 mm inside.
    Returns (patch, body, frames to judge)."""
    patch = scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08), mass=0.2, granularity=2.0)
    if body == "box":
        collider, top, frames = scenes.closed_box(0.3, 0.3, 0.1, 0.02, top=0.0), 0.0, 30
    else:
        collider = scenes.icosphere(0.1, 3)
        top, frames = float(collider["vertices"][:, 2].max()), 5
    patch["vertices_sim"] = patch["vertices"] + np.float32([0.0, 0.0, top - 0.0015])
    return patch, collider, frames


@pytest.mark.parametrize("body", ["box", "sphere"])
def test_pcg_flat_patch_starting_inside_a_body_comes_out_slowly_and_stays_on(body):
    # The barrier's stiffness is not scaled by mass: what it stores across
    # its reach must not come out as speed. Out within five frames, never
    # faster than 0.5 m/s; on the box still lying on its top after 30
    # frames (a flat plate on a frictionless sphere's top is in unstable
    # balance, so the sphere's patch is judged over its first five frames).
    patch, collider, frames = patch_inside(body)
    upload("PCG", patch, collider)
    before = world().astype(np.float64)
    middle = np.argmin(np.linalg.norm(before[:, :2], axis=1))
    assert measure.signed_distance(before[middle:middle + 1], collider["vertices"], collider["triangles"])[0] < 0
    for frame in range(frames):
        sim.update(FRAME)
        x = world().astype(np.float64)
        d = measure.signed_distance(x, collider["vertices"], collider["triangles"])
        speed = np.linalg.norm(x - before, axis=1).max() / FRAME
        assert speed <= 0.5, f"frame {frame}: a vertex moves at {speed:.2f} m/s"
        if frame >= 4:
            assert d.min() >= 0.0, f"frame {frame}: a vertex {-d.min() * 1000:.2f} mm inside"
        before = x
    if body == "box":
        assert np.abs(x[:, :2]).max() < 0.15, "the patch slid off the box top"
        assert np.abs(x[:, 2]).max() < 0.005, "the patch left the box top"


# ---- a garment on the dressed body -----------------------------------------------------------


@pytest.mark.xfail(strict=True, reason=DRESSED_REASON)
def test_pcg_garment_on_the_dressed_body_drapes_onto_it():
    # Sewn round the dress form (2 cm, 0.2 kg/m^2): the seams close, the hem
    # falls below where it started and the cloth ends resting on the body,
    # a share of it within a few millimetres of its surface, at rest.
    front, back, sewings, body = scenes.dressed_garment(0.02, mass=0.2, granularity=2.0)
    upload("PCG", front, back, body, sewings=sewings)
    pattern = np.concatenate([front["vertices"], back["vertices"]]).astype(np.float64)
    hem = np.flatnonzero(pattern[:, 1] < pattern[:, 1].min() + 1e-4)
    start = world().astype(np.float64)
    for _ in range(59):
        sim.update(FRAME)
    before = world().astype(np.float64)
    sim.update(FRAME)
    x = world().astype(np.float64)
    d = measure.signed_distance(x, body["vertices"], body["triangles"])
    assert -d.min() <= 0.5 * measure.barrier_distance(2.0)
    assert x[hem, 2].mean() < start[hem, 2].mean(), "the hem did not fall"
    assert np.abs(d).min() < 0.03, f"the garment hangs {np.abs(d).min() * 100:.1f} cm off the body"
    assert (np.abs(d) < 0.005).mean() > 0.1, "too little of the garment rests on the body"
    assert measure.settle_speed(before, x, FRAME) < 0.02


# ---- the same cloth at any thread count ------------------------------------------------------

THREADS_RUN = """
import os, sys
if {one_cpu!r}:
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
sys.path.insert(0, {tests!r})
import numpy as np
from sorvel_scenes import scenes
import runs
from test_solver_pcg import patch_inside, sewn_scene
if {scene!r} == "hung":
    sheet, _ = scenes.flat_hung_sheet(0.3, 0.02, mass=0.2, granularity=2.0)
    runs.upload("PCG", sheet)
elif {scene!r} == "box":
    patch, box, _ = patch_inside("box")
    runs.upload("PCG", patch, box)
elif {scene!r} == "split sphere":
    import test_collider_meshes as meshes
    top = meshes.plain_sphere()["vertices"][:, 2].max()
    runs.upload("PCG", meshes.patch_inside(top), meshes.split_sphere())
else:
    cloth, sewings, sphere = sewn_scene("seam", 0.04, 0.5)
    runs.upload("PCG", *cloth, sphere, sewings=sewings)
runs.frames({frames})
np.save({path!r}, runs.world())
"""


@pytest.mark.parametrize("scene, frames", [
    ("hung", 10),
    ("box", 10),
    ("seam", 8),
    ("split sphere", 3),
])
def test_pcg_cloth_is_the_same_at_any_thread_count(scene, frames, subprocess_python, tmp_path):
    # Forces, contacts, products and dot products are summed in a fixed
    # order, and the contact list is ordered by its records, so neither the
    # thread count nor the CPUs the process may use change a bit of the
    # cloth: a sheet held by two corners swinging down, the patch coming out
    # of the box's top, two panels sewn across a sphere, and a patch inside a
    # sphere of split faces (whose nearest-face ties the list order breaks).
    import os
    same_bits_at_any_thread_count(subprocess_python, tmp_path, lambda path, one_cpu: THREADS_RUN.format(
        tests=os.path.dirname(__file__), scene=scene, frames=frames, path=path, one_cpu=one_cpu))
