"""geometry.delaunay_2d: exact Delaunay triangulations checked by an
independent exact checker (integer coordinates, Python/numpy integer
arithmetic), a scipy differential, degenerate inputs and bad inputs."""
import numpy as np
import pytest

import Sorvel_DP

pytestmark = pytest.mark.timeout(120)

NO_CONS = np.zeros(0, np.int32)


def delaunay(points, constraints=NO_CONS):
    return Sorvel_DP.geometry.delaunay_2d(np.ascontiguousarray(points, np.float32), constraints)


# ---- the exact checker -------------------------------------------------------
def orient(a, b, c):
    """Exact orientation of integer points (object arrays of Python ints)."""
    return (a[..., 0] - c[..., 0]) * (b[..., 1] - c[..., 1]) - (a[..., 1] - c[..., 1]) * (b[..., 0] - c[..., 0])


def incircle(a, b, c, d):
    """Exact in-circle determinant: > 0 when d is strictly inside circle(a, b, c)."""
    ad, bd, cd = a - d, b - d, c - d
    al = ad[..., 0] ** 2 + ad[..., 1] ** 2
    bl = bd[..., 0] ** 2 + bd[..., 1] ** 2
    cl = cd[..., 0] ** 2 + cd[..., 1] ** 2
    return (al * (bd[..., 0] * cd[..., 1] - cd[..., 0] * bd[..., 1])
            + bl * (cd[..., 0] * ad[..., 1] - ad[..., 0] * cd[..., 1])
            + cl * (ad[..., 0] * bd[..., 1] - bd[..., 0] * ad[..., 1]))


def convex_hull_area2(pts):
    """Twice the area of the convex hull (monotone chain, exact)."""
    p = sorted(set(map(tuple, pts)))
    def half(seq):
        h = []
        for q in seq:
            while len(h) >= 2 and (h[-1][0] - h[-2][0]) * (q[1] - h[-2][1]) - (h[-1][1] - h[-2][1]) * (q[0] - h[-2][0]) <= 0:
                h.pop()
            h.append(q)
        return h
    hull = half(p)[:-1] + half(p[::-1])[:-1]
    return sum(hull[i][0] * hull[(i + 1) % len(hull)][1] - hull[(i + 1) % len(hull)][0] * hull[i][1]
               for i in range(len(hull)))


def check_triangulation(ipts, tris, constraints=()):
    """ipts: integer coordinates (the exact values the float input stands
    for, up to a power-of-two scale). Checks everything a triangulation of
    the distinct points must satisfy and the (constrained) Delaunay property."""
    ipts = np.asarray(ipts, dtype=object)
    n = len(ipts)
    tris = np.asarray(tris)
    assert tris.dtype == np.int32 and tris.ndim == 2 and tris.shape[1] == 3
    assert tris.size > 0 and tris.min() >= 0 and tris.max() < n
    assert np.all((tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2]))
    a, b, c = ipts[tris[:, 0]], ipts[tris[:, 1]], ipts[tris[:, 2]]
    area2 = orient(a, b, c)
    assert all(v > 0 for v in area2), "a triangle is not strictly counter-clockwise"

    directed = {}
    for t, (i, j, k) in enumerate(tris.tolist()):
        for e, (u, v) in enumerate(((j, k), (k, i), (i, j))):
            assert (u, v) not in directed, "directed edge used twice"
            directed[(u, v)] = (t, e)
    boundary = [(u, v) for (u, v) in directed if (v, u) not in directed]

    # Boundary edges form one closed cycle ...
    succ = {}
    for u, v in boundary:
        assert u not in succ, "boundary is not a simple cycle"
        succ[u] = v
    start = boundary[0][0]
    cur, steps = start, 0
    while True:
        cur = succ[cur]
        steps += 1
        if cur == start:
            break
        assert steps <= len(boundary)
    assert steps == len(boundary), "boundary has more than one cycle"
    # ... on the convex hull: no point strictly right of a boundary edge.
    for u, v in boundary:
        assert min(orient(ipts[u][None], ipts[v][None], ipts)) >= 0, "boundary edge not on the hull"
    # Total area equals the hull's.
    assert sum(area2) == convex_hull_area2(ipts.tolist())

    # Every distinct input point is a vertex (duplicates may map to the first).
    distinct = {}
    for i, p in enumerate(map(tuple, ipts.tolist())):
        distinct.setdefault(p, i)
    used = set(tris.ravel().tolist())
    assert set(distinct.values()) <= used
    assert len(used) == len(distinct)

    # Euler characteristic of a triangulated disk.
    edges = {frozenset(e) for e in directed}
    assert len(used) - len(edges) + len(tris) == 1

    # Every interior edge (not a constraint) is locally Delaunay.
    cons = {frozenset(map(int, c)) for c in constraints}
    rows = []
    for (u, v), (t, e) in directed.items():
        if u < v and (v, u) in directed and frozenset((u, v)) not in cons:
            t2, e2 = directed[(v, u)]
            rows.append((t, tris[t2][e2]))
    if rows:
        rows = np.array(rows)
        tt = tris[rows[:, 0]]
        det = incircle(ipts[tt[:, 0]], ipts[tt[:, 1]], ipts[tt[:, 2]], ipts[rows[:, 1]])
        assert max(det) <= 0, "an interior edge is not locally Delaunay"
    return directed


# ---- cases -------------------------------------------------------------------
def lattice(k):
    return np.stack(np.meshgrid(np.arange(k), np.arange(k)), -1).reshape(-1, 2)


def circle_points(r2):
    r = int(np.sqrt(r2))
    return np.array([(x, y) for x in range(-r, r + 1) for y in range(-r, r + 1) if x * x + y * y == r2])


def random_ints(n, hi, seed):
    return np.random.default_rng(seed).integers(0, hi, (n, 2))


CASES = {
    "three points": np.array([[0, 0], [4, 0], [1, 3]]),
    "square": np.array([[0, 0], [1, 0], [1, 1], [0, 1]]),
    "lattice 3": lattice(3),
    "lattice 17": lattice(17),
    "lattice 40": lattice(40),
    "integer circle": circle_points(5 ** 2 * 13 ** 2),
    "circle and centre": np.vstack([circle_points(25 ** 2), [[0, 0]]]),
    "collinear plus apex": np.vstack([np.stack([np.arange(20), np.zeros(20, int)], 1), [[7, 5]]]),
    "collinear both sides": np.vstack([np.stack([np.arange(20), np.arange(20)], 1), [[3, 12], [12, 3]]]),
    "many collinear plus apex": np.vstack([np.stack([np.arange(300), np.zeros(300, int)], 1), [[100, 43]]]),
    "two parallel rows": np.vstack([np.stack([np.arange(150), np.zeros(150, int)], 1),
                                    np.stack([np.arange(150), np.full(150, 10)], 1)]),
    "near one line": np.stack([np.arange(400), (np.arange(400) + 1) // 3], 1),
    "duplicates": np.vstack([lattice(6), lattice(6)[::3], [[2, 2], [2, 2]]]),
    "random ints": random_ints(3000, 1 << 12, 1),
    "clustered ints": np.vstack([random_ints(500, 8, 2), random_ints(50, 1 << 16, 3)]),
}
SCALES = {"unit": 0, "huge": 60, "tiny": -100}


@pytest.mark.parametrize("scale", list(SCALES))
@pytest.mark.parametrize("name", list(CASES))
def test_exact_delaunay_on_integer_and_dyadic_inputs(name, scale):
    ipts = CASES[name]
    pts = np.ldexp(ipts.astype(np.float64), SCALES[scale]).astype(np.float32)
    assert np.array_equal(np.ldexp(pts.astype(np.float64), -SCALES[scale]), ipts)  # exactly representable
    check_triangulation(ipts, delaunay(pts))


def test_general_position_triangle_count_and_simple_shapes():
    assert delaunay(np.array([[0, 0], [1, 0], [0, 1]])).tolist() == [[0, 1, 2]]
    assert sorted(sorted(t) for t in delaunay(np.array([[0, 0], [0, 1], [1, 0]])).tolist()) == [[0, 1, 2]]
    quad = delaunay(np.array([[0, 0], [2, 0], [3, 2], [0, 1]]))
    assert len(quad) == 2
    from scipy.spatial import ConvexHull

    pts = np.random.default_rng(7).random((2000, 2)).astype(np.float32)
    h = len(ConvexHull(pts.astype(np.float64)).vertices)
    assert len(delaunay(pts)) == 2 * len(pts) - 2 - h


def test_matches_scipy_on_points_in_general_position():
    from scipy.spatial import Delaunay

    pts = np.random.default_rng(11).random((5000, 2)).astype(np.float32)
    ours = {tuple(sorted(t)) for t in delaunay(pts).tolist()}
    ref = {tuple(sorted(t)) for t in Delaunay(pts.astype(np.float64)).simplices.tolist()}
    assert ours == ref


def test_duplicates_keep_the_first_occurrence():
    pts = np.array([[0, 0], [1, 0], [0, 1], [0, 0], [1, 1], [1, 0], [-0.0, 0]], np.float32)
    tris = delaunay(pts)
    assert set(tris.ravel().tolist()) == {0, 1, 2, 4}
    assert len(tris) == 2


def test_same_result_across_runs_and_thread_counts(subprocess_python):
    code = """
        import numpy as np, Sorvel_DP
        rng = np.random.default_rng(5)
        pts = np.vstack([np.stack(np.meshgrid(np.arange(30), np.arange(30)), -1).reshape(-1, 2),
                         rng.integers(0, 30, (300, 2)) + 0.5]).astype(np.float32)
        t = Sorvel_DP.geometry.delaunay_2d(pts, np.zeros(0, np.int32))
        print("RESULT", t.tobytes().hex())
    """
    outs = []
    for threads in ("1", "3", str(max(2, __import__("os").cpu_count() or 2))):
        proc = subprocess_python(code, env={"OMP_NUM_THREADS": threads})
        assert proc.returncode == 0, proc.stderr
        outs.append([l for l in proc.stdout.splitlines() if l.startswith("RESULT")][0])
    assert outs[0] == outs[1] == outs[2]


def test_prints_triangle_count_before_time_line(capfd):
    pts = random_ints(500, 1000, 3).astype(np.float32)
    tris = delaunay(pts)
    out = capfd.readouterr().out.splitlines()
    count = [i for i, l in enumerate(out) if l.startswith("# Triangles:     ")]
    times = [i for i, l in enumerate(out) if l.startswith("TIME: ")]
    assert len(count) == 1 and len(times) == 1 and count[0] < times[0]
    assert out[count[0]] == f"# Triangles:     {len(tris)}"
    assert out[times[0]].count(", ") == 6 and "(" in out[times[0]] and out[times[0]].endswith(")")


def test_keywords_and_trailing_odd_values():
    pts = np.array([0, 0, 1, 0, 0, 1, 5], np.float32)
    tris = Sorvel_DP.geometry.delaunay_2d(pointVecIn=pts, constraintVec=np.array([0, 1, 2], np.int32))
    assert tris.tolist() == [[0, 1, 2]]


# ---- bad inputs ----------------------------------------------------------------
@pytest.mark.parametrize("points, constraints", [
    (np.zeros((3, 2), np.float64), NO_CONS),
    ([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], NO_CONS),
    (np.zeros((3, 2), np.float32), np.zeros(0, np.int64)),
    (np.zeros((3, 2), np.float32), [0, 1]),
])
def test_wrong_types_raise_type_error(points, constraints):
    with pytest.raises(TypeError):
        Sorvel_DP.geometry.delaunay_2d(points, constraints)


@pytest.mark.parametrize("points, constraints, message", [
    (np.stack([np.arange(10), 2 * np.arange(10)], 1), NO_CONS, "Input too degenerate!!!"),
    (np.array([[1, 1], [1, 1], [1, 1], [2, 2]]), NO_CONS, "Input too degenerate!!!"),
    (np.array([[0, 0], [1, 0]]), NO_CONS, "Input too degenerate!!!"),
    (np.zeros((0, 2)), NO_CONS, "Input too degenerate!!!"),
    (np.array([[0, 0], [1, 0], [0, np.nan]]), NO_CONS, "pointVecIn"),
    (np.array([[0, 0], [np.inf, 0], [0, 1]]), NO_CONS, "pointVecIn"),
    (np.array([[0, 0], [1, 0], [0, 1]]), np.array([0, 3], np.int32), "constraintVec"),
    (np.array([[0, 0], [1, 0], [0, 1]]), np.array([-1, 2], np.int32), "constraintVec"),
])
def test_bad_inputs_raise_runtime_error_and_the_next_call_works(points, constraints, message):
    with pytest.raises(RuntimeError, match=message.replace("!", r"\!")):
        delaunay(points, constraints)
    assert len(delaunay(np.array([[0, 0], [1, 0], [0, 1]]))) == 1


def test_degenerate_input_does_not_end_the_process(subprocess_python):
    proc = subprocess_python("""
        import numpy as np, Sorvel_DP
        try:
            Sorvel_DP.geometry.delaunay_2d(np.zeros((5, 2), np.float32), np.zeros(0, np.int32))
        except RuntimeError as e:
            print("raised", e)
        print("alive")
    """)
    assert proc.returncode == 0, proc.stderr
    assert "Input too degenerate!!!" in proc.stdout
    assert proc.stdout.splitlines()[-2:] == ["raised Input too degenerate!!!", "alive"]


# ---- constrained triangulations ---------------------------------------------------
def check_constrained(ipts, tris, constraints):
    directed = check_triangulation(ipts, tris, constraints)
    for a, b in np.asarray(constraints).reshape(-1, 2).tolist():
        assert (a, b) in directed or (b, a) in directed, f"constraint ({a}, {b}) is not an edge"


def triangle_set(tris):
    return {tuple(sorted(t)) for t in np.asarray(tris).tolist()}


def segments_cross(p, q, r, s):
    """Proper crossing or touching of segments pq and rs (exact integers)."""
    def o(a, b, c):
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    d1, d2, d3, d4 = o(p, q, r), o(p, q, s), o(r, s, p), o(r, s, q)
    return (d1 * d2 <= 0) and (d3 * d4 <= 0)


def non_crossing_segments(ipts, count, max_len, seed):
    rng = np.random.default_rng(seed)
    chosen = []
    pts = ipts.tolist()
    tries = 0
    while len(chosen) < count and tries < 50 * count:
        tries += 1
        a, b = (int(v) for v in rng.integers(0, len(pts), 2))
        if a == b or abs(pts[a][0] - pts[b][0]) + abs(pts[a][1] - pts[b][1]) > max_len:
            continue
        # No other point on the closed segment, no contact with chosen ones.
        if any(segments_cross(pts[a], pts[b], pts[c], pts[c]) for c in range(len(pts)) if c not in (a, b)):
            continue
        if any(len({a, b, c, d}) == 4 and segments_cross(pts[a], pts[b], pts[c], pts[d]) for c, d in chosen):
            continue
        if any(len({a, b, c, d}) < 4 and (a, b) in ((c, d), (d, c)) for c, d in chosen):
            continue
        chosen.append((a, b))
    return np.array(chosen, np.int32)


def polygon_with_interior(k=48, interior=600, seed=4):
    rng = np.random.default_rng(seed)
    ang = np.arange(k) * 2 * np.pi / k
    outline = np.round(np.stack([np.cos(ang), 0.7 * np.sin(ang)], 1) * 4000).astype(np.int64)
    inner = rng.integers(-2000, 2000, (interior, 2)) * np.array([1, 0.6])
    pts = np.vstack([outline, np.round(inner).astype(np.int64)])
    cons = np.array([(i, (i + 1) % k) for i in range(k)], np.int32)
    return pts, cons


def test_polygon_outline_with_interior_points_matches_triangle():
    import triangle

    ipts, cons = polygon_with_interior()
    tris = delaunay(ipts, cons.ravel())
    check_constrained(ipts, tris, cons)
    ref = triangle.triangulate({"vertices": ipts.astype(np.float64), "segments": cons}, "pcQ")["triangles"]
    assert triangle_set(tris) == triangle_set(ref)


def test_one_long_constraint_across_many_points():
    import triangle

    pts = np.random.default_rng(8).random((10000, 2)).astype(np.float32)
    cons = np.array([[int(np.argmin(pts[:, 0] + pts[:, 1])), int(np.argmax(pts[:, 0] + pts[:, 1]))]], np.int32)
    tris = delaunay(pts, cons.ravel())
    ref = triangle.triangulate({"vertices": pts.astype(np.float64), "segments": cons}, "pcQ")["triangles"]
    assert triangle_set(tris) == triangle_set(ref)
    ipts = (pts.astype(np.float64) * 2 ** 24).astype(np.int64)  # float32 in [0, 1) are dyadic
    check_constrained(ipts, tris, cons)


def test_many_short_constraints():
    import triangle

    ipts = random_ints(1500, 1 << 12, 21)
    ipts = np.unique(ipts, axis=0)
    cons = non_crossing_segments(ipts, 150, 600, 22)
    tris = delaunay(ipts, cons.ravel())
    check_constrained(ipts, tris, cons)
    ref = triangle.triangulate({"vertices": ipts.astype(np.float64), "segments": cons}, "pcQ")["triangles"]
    assert len(ref) == len(tris)


def test_constraints_that_are_delaunay_edges_change_nothing():
    pts = random_ints(800, 1 << 14, 5)
    free = delaunay(pts)
    cons = np.array(free[:50, :2], np.int32)
    assert triangle_set(delaunay(pts, cons.ravel())) == triangle_set(free)


def test_duplicate_reversed_and_degenerate_constraints_act_as_one():
    ipts, cons = polygon_with_interior(k=24, interior=200, seed=9)
    once = delaunay(ipts, cons.ravel())
    noisy = np.vstack([cons, cons[:, ::-1], cons[:5], [[3, 3], [7, 7]]]).astype(np.int32)
    assert triangle_set(delaunay(ipts, noisy.ravel())) == triangle_set(once)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("points, constraints, message", [
    # The two diagonals of a square cross.
    (np.array([[0, 0], [4, 4], [0, 4], [4, 0], [2, 9]]), [0, 1, 2, 3], "constraintVec"),
    # A star of crossing segments through a point cloud.
    (np.vstack([random_ints(300, 1000, 2), [[0, 500], [1000, 500], [500, 0], [500, 1000]]]),
     [300, 301, 302, 303], "constraintVec"),
])
def test_crossing_or_overlapping_constraints_raise(points, constraints, message):
    with pytest.raises(RuntimeError, match=message):
        delaunay(points, np.array(constraints, np.int32))
    assert len(delaunay(np.array([[0, 0], [1, 0], [0, 1]]))) == 1


@pytest.mark.parametrize("points, constraint, pieces", [
    # The point on the constraint is inserted between its ends ...
    (np.array([[0, 0], [1, 0], [2, 0], [1, 1], [1, -1]]), [0, 2], [[0, 1], [1, 2]]),
    # ... or comes before one of them in the input.
    (np.array([[1, 0], [0, 0], [-1, 0], [0, -1]]), [0, 2], [[0, 1], [1, 2]]),
    # Several points on one constraint, and one on a vertical constraint.
    (np.array([[0, 0], [3, 3], [1, 1], [2, 2], [0, 3], [3, 0]]), [1, 0], [[0, 2], [2, 3], [3, 1]]),
    (np.array([[0, 0], [0, 4], [0, 1], [2, 2], [-2, 2]]), [1, 0], [[0, 2], [2, 1]]),
])
def test_constraint_through_input_points_is_represented_by_its_pieces(points, constraint, pieces):
    tris = delaunay(points, np.array(constraint, np.int32))
    check_constrained(points, tris, pieces)
    # The same triangulation as when the pieces are given.
    assert triangle_set(tris) == triangle_set(delaunay(points, np.array(pieces, np.int32).ravel()))


def dyadic_ints(pts):
    """Exact integer images of float32 points (all floats are multiples of 2^-149)."""
    from fractions import Fraction
    return np.array([[int(Fraction(float(v)) * 2 ** 149) for v in p] for p in np.asarray(pts, np.float32)], dtype=object)


RNG = np.random.default_rng(21)
WIDE_RANGE = {
    "cloud and far points": np.vstack([RNG.random((60, 2)), [[1e12, 7e11], [-3e11, 1e12]]]),
    "tiny cloud and unit points": np.vstack([RNG.random((60, 2)) * 1e-12, [[1, 0.7], [-0.3, 1]]]),
    "right angle and far point": np.array([[0, 0], [0, 1], [1, 0], [1e8, 1e14]]),
    "near the float limits": np.array([[0, 0], [0, 2e24], [2e24, 0], [3e38, 3e38], [-3e38, 1e38]]),
    "tiny and far apart": np.array([[0, 0], [0, 1e-30], [1e-30, 0], [1e-20, 1e-18]]),
}


@pytest.mark.parametrize("name", list(WIDE_RANGE))
def test_wide_range_inputs_are_exact(name):
    pts = WIDE_RANGE[name].astype(np.float32)
    check_triangulation(dyadic_ints(pts), delaunay(pts))


@pytest.mark.parametrize("points", [
    [[0, 0], [0, 1], [1, 0], [1e30, 1e38]],
    [[0, 0], [0, 1e10], [1e10, 0], [1e30, 1e37]],
    [[0, 0], [0, 1e-30], [1e-30, 0], [1, 1e7]],
    [[1e7, 0], [1e7, 1e-30], [0, 1], [5, 1e7]],
])
def test_range_beyond_exactness_raises_and_the_next_call_works(points):
    with pytest.raises(RuntimeError, match=r"pointVecIn: coordinates span too wide a range .*2\^48 times"):
        delaunay(np.array(points))
    assert len(delaunay(np.array([[0, 0], [1, 0], [0, 1]]))) == 1
