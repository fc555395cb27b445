"""geometry.find_map_weight: barycentric location of query points on a 2D
triangle mesh, checked against float64 barycentrics and a brute-force
point-to-triangle distance."""
import numpy as np
import pytest
from scipy.spatial import Delaunay

import Sorvel_DP

find_map_weight = Sorvel_DP.geometry.find_map_weight


def point_triangle_dist2(q, tri):
    """Squared distances (M, T) from queries q (M, 2) to triangles tri (T, 3, 2)."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    qq = q[:, None, :]

    def seg(p0, p1):
        e = p1 - p0
        len2 = np.maximum((e * e).sum(-1), 1e-300)
        s = np.clip(((qq - p0) * e).sum(-1) / len2, 0.0, 1.0)
        d = qq - (p0 + s[..., None] * e)
        return (d * d).sum(-1)

    d = np.minimum(np.minimum(seg(a, b), seg(b, c)), seg(c, a))
    cross = lambda u, v: u[..., 0] * v[..., 1] - u[..., 1] * v[..., 0]
    s0, s1, s2 = cross(b - a, qq - a), cross(c - b, qq - b), cross(a - c, qq - c)
    inside = ((s0 >= 0) & (s1 >= 0) & (s2 >= 0)) | ((s0 <= 0) & (s1 <= 0) & (s2 <= 0))
    return np.where(inside, 0.0, d)


def min_angle_deg(tri):
    """Smallest interior angle of each triangle tri (T, 3, 2), in degrees."""
    angles = []
    for i in range(3):
        u = tri[:, (i + 1) % 3] - tri[:, i]
        v = tri[:, (i + 2) % 3] - tri[:, i]
        cos = (u * v).sum(-1) / np.linalg.norm(u, axis=-1) / np.linalg.norm(v, axis=-1)
        angles.append(np.degrees(np.arccos(np.clip(cos, -1, 1))))
    return np.min(angles, axis=0)


def random_mesh(seed, n=300, flip_every=3):
    """A Delaunay mesh of random points without its slivers (float32 weights
    of a sliver are ill-conditioned), every third triangle made clockwise."""
    rng = np.random.default_rng(seed)
    pts = (rng.random((n, 2)) * 10.0 - 5.0).astype(np.float32)
    tris = Delaunay(pts.astype(np.float64)).simplices.astype(np.int32)
    tris = tris[min_angle_deg(pts.astype(np.float64)[tris]) > 10.0]
    tris[::flip_every] = tris[::flip_every][:, [0, 2, 1]]
    return pts, np.ascontiguousarray(tris), rng


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_weights_reproduce_queries_inside_and_outside(seed):
    verts, tris, rng = random_mesh(seed)
    v64 = verts.astype(np.float64)
    on_mesh = v64[tris[:, 0]] * 0.2 + v64[tris[:, 1]] * 0.3 + v64[tris[:, 2]] * 0.5
    queries = np.concatenate([on_mesh, rng.random((600, 2)) * 16.0 - 8.0]).astype(np.float32)
    q64 = queries.astype(np.float64)
    brute = point_triangle_dist2(q64, v64[tris]).min(1)
    inside, outside = brute == 0.0, brute > 1e-6
    assert inside.sum() > 300 and outside.sum() > 200

    faces, weights = find_map_weight(verts, tris, queries)
    assert faces.dtype == np.int32 and faces.shape == (len(queries),)
    assert weights.dtype == np.float32 and weights.shape == (len(queries), 3)
    assert (faces >= 0).all() and (faces < len(tris)).all()

    w = weights.astype(np.float64)
    corners = v64[tris[faces]]  # (K, 3, 2)
    np.testing.assert_allclose(w.sum(1), 1.0, atol=1e-4)
    np.testing.assert_allclose((w[:, :, None] * corners).sum(1), q64, atol=1e-3)

    own = np.einsum("kk->k", point_triangle_dist2(q64, corners))
    assert (w[inside] >= -1e-4).all()
    assert (own[inside] <= 1e-10).all(), "an inside query got a face that does not contain it"
    np.testing.assert_allclose(own[outside], brute[outside], rtol=1e-4, atol=1e-6)
    assert (w[outside].min(1) < 0).all()  # extrapolated weights


def test_one_triangle_and_exact_weights():
    verts = np.array([[0, 0], [4, 0], [0, 4]], np.float32)
    tris = np.array([[0, 1, 2]], np.int32)
    q = np.array([[1, 1], [0, 0], [-2, -2], [4, 4]], np.float32)
    faces, weights = find_map_weight(verts, tris, q)
    assert faces.tolist() == [0, 0, 0, 0]
    np.testing.assert_allclose(weights, [[0.5, 0.25, 0.25], [1, 0, 0], [2, -0.5, -0.5], [-1, 1, 1]], atol=1e-6)


def test_degenerate_only_mesh_gives_no_face():
    verts = np.array([[0, 0], [1, 1], [2, 2], [3, 3], [5, 0]], np.float32)
    tris = np.array([[0, 1, 2], [1, 2, 3], [4, 4, 0]], np.int32)  # collinear and repeated corners
    faces, weights = find_map_weight(verts, tris, np.array([[1, 1], [0.5, 3], [9, 9]], np.float32))
    assert faces.tolist() == [-1, -1, -1]
    assert (weights == 0).all()


def test_degenerate_triangles_are_skipped_next_to_good_ones():
    verts = np.array([[0, 0], [1, 0], [0, 1], [2, 0], [3, 0]], np.float32)
    tris = np.array([[1, 3, 4], [0, 1, 2]], np.int32)  # face 0 is a sliver on a line
    faces, _ = find_map_weight(verts, tris, np.array([[2.5, 0.0], [0.2, 0.2]], np.float32))
    assert faces.tolist() == [1, 1]


@pytest.mark.parametrize(
    "verts, tris, queries",
    [
        (np.zeros((0, 2), np.float32), np.zeros((0, 3), np.int32), np.zeros((0, 2), np.float32)),
        (np.array([[0, 0], [1, 0], [0, 1]], np.float32), np.zeros((0, 3), np.int32), np.ones((4, 2), np.float32)),
        (np.array([[0, 0], [1, 0], [0, 1]], np.float32), np.array([[0, 1, 2]], np.int32), np.zeros((0, 2), np.float32)),
    ],
    ids=["all-empty", "no-triangles", "no-queries"],
)
def test_empty_mesh_or_queries_give_empty_shapes(verts, tris, queries):
    faces, weights = find_map_weight(verts, tris, queries)
    assert faces.shape == (0,) and faces.dtype == np.int32
    assert weights.shape == (0, 3) and weights.dtype == np.float32


@pytest.mark.parametrize("bad", [3, 100, -1])
def test_triangle_index_outside_vertices_raises(bad):
    verts = np.array([[0, 0], [1, 0], [0, 1]], np.float32)
    tris = np.array([[0, 1, 2], [0, bad, 1]], np.int32)
    with pytest.raises(RuntimeError, match="triangles"):
        find_map_weight(verts, tris, np.array([[0.1, 0.1]], np.float32))


def test_non_contiguous_views_read_in_logical_order():
    verts, tris, rng = random_mesh(5, n=60)
    q = (rng.random((50, 2)) * 12 - 6).astype(np.float32)
    expected = find_map_weight(verts, tris, q)
    big = np.zeros((2 * len(verts), 2), np.float32)
    big[::2] = verts
    got = find_map_weight(big[::2], np.asfortranarray(tris), np.asfortranarray(q))
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


V = np.array([[0, 0], [1, 0], [0, 1]], np.float32)
T = np.array([[0, 1, 2]], np.int32)
Q = np.array([[0.2, 0.2]], np.float32)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((V.astype(np.float64), T, Q), {}),
        ((V, T.astype(np.int64), Q), {}),
        ((V, T, Q.astype(np.float64)), {}),
        ((V.tolist(), T, Q), {}),
        ((V, T), {}),
    ],
    ids=["float64-vertices", "int64-triangles", "float64-queries", "list", "two-args"],
)
def test_argument_kinds(args, kwargs):
    with pytest.raises(TypeError):
        find_map_weight(*args, **kwargs)


def sliver_fan():
    """Fifty slivers (about 500:1) around the origin."""
    angles = np.arange(51) * 0.002
    verts = np.concatenate([[[0.0, 0.0]], np.stack([np.cos(angles), np.sin(angles)], 1)])
    tris = np.array([[0, i, i + 1] for i in range(1, 51)])
    return verts, tris


def unit_square_delaunay(n=1000, seed=7):
    pts = np.random.default_rng(seed).random((n, 2))
    return pts, Delaunay(pts).simplices


ONE_TRIANGLE = (np.array([[0.0, 0.0], [1.0, 0.1], [0.3, 0.9]]), np.array([[0, 1, 2]]))


@pytest.mark.parametrize(
    "mesh, scale, offset",
    [
        (unit_square_delaunay(), 1.0, 0.0),
        (sliver_fan(), 1.0, 0.0),
        (ONE_TRIANGLE, 1e-3, 0.0),
        (ONE_TRIANGLE, 1e3, 0.0),
        (unit_square_delaunay(400, 3), 1.0, 1e3),
        (unit_square_delaunay(400, 4), 1e10, 0.0),
        (unit_square_delaunay(400, 5), 1e-12, 0.0),
    ],
    ids=["delaunay", "sliver-fan", "scaled-1e-3", "scaled-1e3", "offset-1e3", "scale-1e10", "scale-1e-12"],
)
def test_weights_reproduce_queries_on_ill_conditioned_meshes(mesh, scale, offset):
    verts, tris = mesh
    verts = (verts * scale + offset).astype(np.float32)
    tris = tris.astype(np.int32)
    v64 = verts.astype(np.float64)
    rng = np.random.default_rng(11)
    # Inside: random convex combinations; outside: a box around the mesh.
    which = rng.integers(0, len(tris), 1000)
    bary = rng.dirichlet(np.ones(3), len(which))
    inner = (bary[:, :, None] * v64[tris[which]]).sum(1)
    lo, hi = v64.min(0), v64.max(0)
    span = hi - lo
    outer = lo - 0.5 * span + rng.random((1000, 2)) * 2.0 * span
    queries = np.concatenate([inner, outer]).astype(np.float32)
    q64 = queries.astype(np.float64)

    faces, weights = find_map_weight(verts, tris, queries)
    assert (faces >= 0).all()
    w = weights.astype(np.float64)
    corners = v64[tris[faces]]
    diameter = np.max([np.linalg.norm(corners[:, i] - corners[:, (i + 1) % 3], axis=1) for i in range(3)], axis=0)
    # Relative to the face's first vertex, so that the float32 rounding of
    # weights that sum to 1 is not multiplied by the mesh's distance from the
    # origin.
    rel = corners - corners[:, :1]
    miss = np.linalg.norm((w[:, :, None] * rel).sum(1) - (q64 - corners[:, 0]), axis=1)
    bound = 1e-6 * (1.0 + np.abs(w).max(1)) * diameter
    assert (miss <= bound).all(), f"worst miss {np.max(miss / bound):.3g} x the bound"

    # Triangles with an angle below about 1e-3 rad are degenerate and never chosen.
    e0, e1 = v64[tris[:, 1]] - v64[tris[:, 0]], v64[tris[:, 2]] - v64[tris[:, 0]]
    area2 = e0[:, 0] * e1[:, 1] - e0[:, 1] * e1[:, 0]
    kept = area2**2 > 1e-6 * (e0 * e0).sum(1) * (e1 * e1).sum(1)
    brute = point_triangle_dist2(q64, v64[tris[kept]]).min(1)
    own = np.einsum("kk->k", point_triangle_dist2(q64, corners))
    inside = brute == 0.0
    np.testing.assert_allclose(w[inside].sum(1), 1.0, atol=1e-6)
    # Within the weights' 1e-6 border tolerance the first triangle met wins.
    slack = 2e-6 * diameter
    assert (np.sqrt(own[inside]) <= slack[inside]).all(), "an inside query got a face that does not contain it"
    assert (np.abs(np.sqrt(own) - np.sqrt(brute)) <= 1e-4 * np.sqrt(brute) + slack).all(), "not the nearest face"


def test_input_too_large_for_the_device_raises_and_the_next_call_works(monkeypatch):
    # HOST: the layer's switch makes 1 MiB the largest device allocation.
    verts, tris = ONE_TRIANGLE[0].astype(np.float32), ONE_TRIANGLE[1].astype(np.int32)
    queries = np.full((200_000, 2), 0.3, np.float32)
    monkeypatch.setenv("PORT_HOST_DEVICE_MEMORY_LIMIT", str(1 << 20))
    with pytest.raises(MemoryError, match=r"^device allocation of 1600000 bytes failed"):
        find_map_weight(verts, tris, queries)
    monkeypatch.delenv("PORT_HOST_DEVICE_MEMORY_LIMIT")
    faces, weights = find_map_weight(verts, tris, queries)
    assert (faces == 0).all() and weights.shape == (200_000, 3)
