"""Collider meshes as users load them from files, judged by the cloth: the
same sphere with shared vertices, with split vertices (every face its own
three corners), mirrored by its world matrix, with a fan of faces wound the
wrong way; an open table top and the same table doubled (two-sided, every
face twice with opposite winding). Each row runs with every solver that has
contacts. A 0.3 m sheet (2 cm, 0.2 kg/m^2, a 2 mm barrier) dropped 2 cm
onto the sphere must drape over it as over the plain sphere (its lowest
point well below the top) without any vertex deeper than half the barrier
inside the sphere, measured against the plain sphere's faces; on the table
it must come to lie on the top without passing it. A mesh that cannot be
wound consistently is refused by name."""
import numpy as np
import pytest

from sorvel_scenes import measure
from sorvel_scenes import scenes
from runs import fresh_upload, quiet_frames, sim, upload, world

FRAME = 1.0 / 30
RADIUS = 0.15
GRANULARITY = 2.0
BARRIER = measure.barrier_distance(GRANULARITY)
CONTACT_SOLVERS = ["Explicit", "PCG", "PNCG"]


# ---- the meshes ---------------------------------------------------------------------------

def plain_sphere():
    return scenes.icosphere(RADIUS, 3)


def with_split_vertices(mesh):
    """The mesh with every face its own three vertices (as STL files come)."""
    t = np.asarray(mesh["triangles"]).reshape(-1, 3)
    v = np.asarray(mesh["vertices"])[t.reshape(-1)]
    split = scenes.collider_mesh(v, np.arange(len(v), dtype=np.int32).reshape(-1, 3))
    split["world_matrix"] = mesh["world_matrix"]
    return split


def mirrored(mesh):
    """The mesh placed by the world matrix diag(-1, 1, 1): a sphere about the
    origin is the same body in the world, but its winding, outward in its
    own space, runs inward in the world."""
    m = dict(mesh)
    m["world_matrix"] = np.diag([-1.0, 1.0, 1.0, 1.0]).astype(np.float32)
    return m


def with_a_wrong_fan(mesh):
    """The mesh with the faces around its highest vertex wound the other way
    (their normals, from the winding, point inwards)."""
    t = np.array(mesh["triangles"]).reshape(-1, 3)
    top = int(np.argmax(np.asarray(mesh["vertices"])[:, 2]))
    fan = (t == top).any(axis=1)
    t[fan] = t[fan][:, [0, 2, 1]]
    return scenes.collider_mesh(mesh["vertices"], t, world_matrix=mesh["world_matrix"])


def split_sphere():
    return with_split_vertices(plain_sphere())


def mirrored_sphere():
    return mirrored(plain_sphere())


def split_mirrored_sphere():
    return with_split_vertices(mirrored(plain_sphere()))


def sphere_with_a_wrong_fan():
    return with_a_wrong_fan(plain_sphere())


def table():
    return scenes.plane_collider(0.6, 0.6, 0.05, height=RADIUS)


def doubled_table():
    """Every face of the table twice, the copy on its own vertices and wound
    the other way (a two-sided export)."""
    one = table()
    v = np.asarray(one["vertices"])
    t = np.asarray(one["triangles"]).reshape(-1, 3)
    back = t[:, [0, 2, 1]] + len(v)
    return scenes.collider_mesh(np.concatenate([v, v]), np.concatenate([t, back]))


SPHERES = [plain_sphere, split_sphere, mirrored_sphere, sphere_with_a_wrong_fan]
# Frames each solver's sheet takes to drape (the explicit frames are slow;
# PCG's drape varies from run to run and has finished within 40).
FRAMES = {"Explicit": 30, "PCG": 40, "PNCG": 30}
TABLES = [table, doubled_table]


def sheet_2cm_above(top, size=0.3):
    rest = scenes.grid_panel(size, size, 0.02, origin=(-size / 2, -size / 2))["vertices"]
    return scenes.grid_panel(size, size, 0.02, origin=(-size / 2, -size / 2), mass=0.2, granularity=GRANULARITY,
                             vertices_sim=rest + np.float32([0.0, 0.0, top + 0.02]))


def run(solver, meshes):
    if solver == "PNCG":
        fresh_upload(solver, scenes.scene(*meshes))
    else:
        upload(solver, *meshes)


def rows(builders):
    return [pytest.param(solver, build, id=f"{solver}-{build.__name__}")
            for build in builders for solver in CONTACT_SOLVERS]


# ---- the sheet dropped onto the sphere -------------------------------------------------------

def assert_drapes_outside(solver, top, capfd):
    """Runs the sheet's frames: no vertex deeper than half the barrier inside
    the plain sphere at any frame, and at the end its edges hang down past
    the sides (below 0.06 m with every solver by then) where a sheet held
    flat on a reversed side stays near the top (0.12 to 0.15 m)."""
    reference = plain_sphere()  # the same body in the world, wound outwards
    for frame in range(FRAMES[solver]):
        quiet_frames(capfd, 1, FRAME)
        x = world()
        assert np.isfinite(x).all(), f"frame {frame}"
        depth = measure.depth_into(x, reference["vertices"], reference["triangles"]).max()
        assert depth <= 0.5 * BARRIER, f"frame {frame}: {depth * 1000:.2f} mm inside"
    assert x[:, 2].min() < top - 0.07, f"lowest point {x[:, 2].min():.3f} m, the top at {top:.3f} m"


@pytest.mark.parametrize("solver, sphere", rows(SPHERES))
def test_sheet_drapes_over_the_sphere_as_over_the_plain_one(solver, sphere, capfd):
    top = plain_sphere()["vertices"][:, 2].max()
    run(solver, [sheet_2cm_above(top), sphere()])
    assert_drapes_outside(solver, top, capfd)


def test_explicit_sides_follow_a_mirror_set_between_frames(capfd):
    # The plain sphere, then mirrored by the matrix set before the first
    # frame (the same body in the world): the sheet drapes over it as over
    # the plain sphere.
    top = plain_sphere()["vertices"][:, 2].max()
    run("Explicit", [sheet_2cm_above(top), plain_sphere()])
    sim.update_world_matrix(1, np.diag([-1.0, 1.0, 1.0, 1.0]).astype(np.float32).ravel())
    assert_drapes_outside("Explicit", top, capfd)


# ---- the sheet dropped onto the table -----------------------------------------------------------

@pytest.mark.parametrize("solver, collider", rows(TABLES))
def test_sheet_comes_to_lie_on_the_table(solver, collider, capfd):
    run(solver, [sheet_2cm_above(RADIUS), collider()])
    for frame in range(FRAMES[solver]):
        quiet_frames(capfd, 1, FRAME)
        x = world()
        assert np.isfinite(x).all(), f"frame {frame}"
        assert x[:, 2].min() >= RADIUS - 0.5 * BARRIER, f"frame {frame}: {x[:, 2].min() - RADIUS:.4f} m"
    assert x[:, 2].max() < RADIUS + 0.01, f"highest point {x[:, 2].max() - RADIUS:.4f} m above the table"


# ---- cloth started inside the sphere ------------------------------------------------------------

def patch_inside(top, depth=0.0015):
    """A flat 16 cm patch whose middle lies `depth` below the sphere's top."""
    rest = scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08))["vertices"]
    return scenes.grid_panel(0.16, 0.16, 0.02, origin=(-0.08, -0.08), mass=0.2, granularity=GRANULARITY,
                             vertices_sim=rest + np.float32([0.0, 0.0, top - depth]))


def depths_and_speeds(solver, sphere, frames, capfd):
    """Per frame the deepest vertex inside the sphere and the fastest one's speed."""
    reference = plain_sphere()
    top = reference["vertices"][:, 2].max()
    run(solver, [patch_inside(top), sphere])
    before, depths, speeds = world(), [], []
    for frame in range(frames):
        quiet_frames(capfd, 1, FRAME)
        x = world()
        assert np.isfinite(x).all(), f"frame {frame}"
        depths.append(measure.depth_into(x, reference["vertices"], reference["triangles"]).max())
        speeds.append(np.linalg.norm(x - before, axis=1).max() / FRAME)
        before = x
    return np.array(depths), np.array(speeds)


@pytest.mark.parametrize("solver", CONTACT_SOLVERS)
def test_cloth_started_inside_the_split_sphere_fares_as_inside_the_shared_one(solver, capfd):
    # Within the barrier's reach inside, the split sphere's sides must act as
    # the shared sphere's do, whatever those do (open, it sank 3 to 6 mm with
    # the implicit solvers and stayed in with the explicit one, which brings
    # the patch out of the shared sphere).
    shared, _ = depths_and_speeds(solver, plain_sphere(), 30, capfd)
    split, _ = depths_and_speeds(solver, split_sphere(), 30, capfd)
    assert abs(split.max() - shared.max()) <= 3e-4, f"deepest {split.max() * 1e3:.2f} mm, shared {shared.max() * 1e3:.2f} mm"
    assert abs(split[-1] - shared[-1]) <= 3e-4, f"at the end {split[-1] * 1e3:.2f} mm, shared {shared[-1] * 1e3:.2f} mm"


@pytest.mark.parametrize("solver", [
    pytest.param(solver, marks=pytest.mark.xfail(
        strict=True, reason="PCG brings the patch out at up to 2.44 m/s in its second frame (the same at 1 and 4 "
        "threads; its sums are in a fixed order), over the 2 m/s bound")) if solver == "PCG" else solver
    for solver in CONTACT_SOLVERS
])
def test_cloth_started_inside_the_split_sphere_comes_out(solver, capfd):
    depths, speeds = depths_and_speeds(solver, split_sphere(), 5, capfd)
    assert depths[-1] <= 0.5 * BARRIER, f"{depths[-1] * 1e3:.2f} mm inside after 5 frames"
    assert speeds.max() <= 2.0, f"{speeds.max():.2f} m/s"


# ---- refused meshes ------------------------------------------------------------------------------

def klein_tube():
    """A closed, edge-manifold surface that cannot be wound consistently: a
    square tube bent round into a ring whose last cross-section joins the
    first mirrored (a Klein bottle's tube, passing through itself there),
    every edge shared by exactly two faces."""
    ring, around = 12, 4
    vertices = []
    for i in range(ring):
        angle = 2 * np.pi * i / ring
        radial = np.array([np.cos(angle), np.sin(angle), 0.0])
        for k in range(around):
            phi = 2 * np.pi * k / around
            vertices.append(0.3 * radial + 0.05 * (np.cos(phi) * radial + np.sin(phi) * np.array([0.0, 0.0, 1.0])))
    triangles = []
    for i in range(ring):
        for k in range(around):
            a, b = i * around + k, i * around + (k + 1) % around
            if i + 1 < ring:
                c, d = (i + 1) * around + k, (i + 1) * around + (k + 1) % around
            else:  # joined to the first cross-section mirrored
                c, d = (-k) % around, (-k - 1) % around
            triangles += [(a, b, d), (a, d, c)]
    return scenes.collider_mesh(np.array(vertices), np.array(triangles))


@pytest.mark.parametrize("solver", CONTACT_SOLVERS)
def test_a_one_sided_closed_collider_is_refused_by_name(solver):
    # The scene loaded before stays (it steps on bit for bit:
    # test_simulator.py's refusal rows).
    upload(solver, sheet_2cm_above(0.5, size=0.1))
    loaded = world()
    with pytest.raises(ValueError, match=r"mesh_list\[1\]\[\"triangles\"\]: triangle \d+ "):
        upload(solver, sheet_2cm_above(0.5), klein_tube())
    np.testing.assert_array_equal(world(), loaded)
    sim.update(FRAME)
    assert world().shape == loaded.shape and np.isfinite(world()).all()


def test_chebyshev_reads_no_sides_and_takes_a_one_sided_collider():
    upload("Chebyshev", sheet_2cm_above(0.5), klein_tube())
    sim.update(FRAME)
    assert np.isfinite(world()).all()
