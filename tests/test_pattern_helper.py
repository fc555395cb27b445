"""pattern_helper: stored transformed pattern edges with nearest-edge queries
(against a numpy brute force) and the self-intersection test of a polygon
(against shapely)."""
import numpy as np
import pytest
from shapely.geometry import LinearRing

import Sorvel_DP

ph = Sorvel_DP.pattern_helper
IDENTITY = np.eye(4, dtype=np.float32).ravel()
SQUARE = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)


def row_major(angle, scale, tx, ty):
    m = np.eye(4, dtype=np.float32)
    c, s = np.cos(angle) * scale, np.sin(angle) * scale
    m[0, :2] = [c, -s]
    m[1, :2] = [s, c]
    m[0, 3], m[1, 3] = tx, ty  # translation in elements 3 and 7
    return m


def random_pattern(rng, sizes):
    pts, mats, world = [], [], []
    for s in sizes:
        ang = np.sort(rng.random(s)) * 2 * np.pi
        loop = (np.stack([np.cos(ang), np.sin(ang)], 1) * rng.uniform(0.5, 2.0, (s, 1))).astype(np.float32)
        m = row_major(rng.uniform(0, 2 * np.pi), rng.uniform(0.5, 2), *rng.uniform(-5, 5, 2))
        pts.append(loop)
        mats.append(m.ravel())
        world.append(loop.astype(np.float64) @ m[:2, :2].T.astype(np.float64) + m[:2, 3])
    return np.concatenate(pts), np.array(sizes, np.int32), np.concatenate(mats).astype(np.float32), world


def edges_of(world):
    """Edge e runs from point e to its successor in its loop."""
    a = np.concatenate(world)
    b = np.concatenate([np.roll(w, -1, axis=0) for w in world])
    return a, b


def dist_to_edges(q, a, b):
    e = b - a
    len2 = (e * e).sum(1)
    s = np.where(len2 > 0, np.clip(((q - a) * e).sum(1) / np.where(len2 > 0, len2, 1), 0, 1), 0)
    d = q - (a + s[:, None] * e)
    return np.sqrt((d * d).sum(1))


@pytest.mark.parametrize("seed, sizes", [(0, [5, 12, 40]), (1, [3, 1, 7, 100, 4]), (2, [600])])
def test_nearest_edge_matches_brute_force(seed, sizes):
    rng = np.random.default_rng(seed)
    pts, loop_sizes, mats, world = random_pattern(rng, sizes)
    ph.update_edges(pts, loop_sizes, mats)
    a, b = edges_of(world)
    for q in rng.uniform(-9, 9, (150, 2)):
        res = ph.find_nearest_edge((float(q[0]), float(q[1])))
        assert list(res) == ["res_index", "res_weight"]
        i, t = res["res_index"], res["res_weight"]
        assert 0 <= i < len(a) and 0.0 <= t <= 1.0
        got = np.linalg.norm(q - (a[i] + t * (b[i] - a[i])))
        assert got == pytest.approx(dist_to_edges(q, a, b).min(), rel=1e-4, abs=1e-4)


def test_loop_of_one_point_and_edge_ends():
    ph.update_edges(np.array([[3, 3], [0, 0], [2, 0]], np.float32), np.array([1, 2], np.int32),
                    np.tile(IDENTITY, 2))
    assert ph.find_nearest_edge((3.0, 4.0)) == {"res_index": 0, "res_weight": 0.0}
    assert ph.find_nearest_edge((-1.0, -0.5))["res_weight"] in (0.0, 1.0)
    res = ph.find_nearest_edge((1.5, -0.2))
    assert res["res_index"] in (1, 2) and res["res_weight"] == pytest.approx(0.75 if res["res_index"] == 1 else 0.25)


def test_point_beyond_the_loops_is_not_an_edge():
    pts = np.array([[0, 0], [1, 0], [1, 1], [50, 50]], np.float32)
    ph.update_edges(pts, np.array([3], np.int32), IDENTITY)
    res = ph.find_nearest_edge((50.0, 50.0))
    assert res["res_index"] in (1, 2)


@pytest.mark.parametrize(
    "sizes, transforms, match",
    [
        ([2, -1, 1], np.tile(IDENTITY, 3), "negative"),
        ([3, 2], np.tile(IDENTITY, 2), "sum"),
        ([2, 2], IDENTITY, "transforms"),
        ([4], IDENTITY[:15], "transforms"),
    ],
    ids=["negative-size", "sizes-exceed-points", "one-transform-for-two-loops", "short-transform"],
)
def test_invalid_update_raises_and_keeps_the_pattern(sizes, transforms, match):
    ph.update_edges(SQUARE, np.array([4], np.int32), IDENTITY)
    before = ph.find_nearest_edge((0.5, -1.0))
    with pytest.raises(RuntimeError, match=match):
        ph.update_edges(SQUARE * 10, np.array(sizes, np.int32), transforms)
    assert ph.find_nearest_edge((0.5, -1.0)) == before == {"res_index": 0, "res_weight": 0.5}


STATE_ROWS = {
    "before-any-update": "",
    "all-sizes-zero": "ph.update_edges(SQUARE, np.array([0, 0], np.int32), np.tile(I, 2))",
    "no-loops": "ph.update_edges(SQUARE, np.zeros(0, np.int32), np.zeros(0, np.float32))",
    "empty-update-keeps-pattern": (
        "ph.update_edges(SQUARE, np.array([4], np.int32), I)\n"
        "ph.update_edges(np.zeros((0, 2), np.float32), np.array([-7], np.int32), np.zeros(0, np.float32))"
    ),
    "zero-update-after-pattern": (
        "ph.update_edges(SQUARE, np.array([4], np.int32), I)\n"
        "ph.update_edges(SQUARE, np.array([0], np.int32), I)"
    ),
}
STATE_EXPECTED = {
    "before-any-update": (-1, 0.0),
    "all-sizes-zero": (-1, 0.0),
    "no-loops": (-1, 0.0),
    "empty-update-keeps-pattern": (0, 0.25),
    "zero-update-after-pattern": (-1, 0.0),
}


@pytest.mark.parametrize("row", list(STATE_ROWS))
@pytest.mark.timeout(120)
def test_stored_state_in_a_fresh_process(subprocess_python, row):
    code = (
        "import numpy as np, Sorvel_DP\n"
        "ph = Sorvel_DP.pattern_helper\n"
        "SQUARE = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)\n"
        "I = np.eye(4, dtype=np.float32).ravel()\n"
        f"{STATE_ROWS[row]}\n"
        "r = ph.find_nearest_edge((0.25, -3.0))\n"
        "print(r['res_index'], r['res_weight'])\n"
    )
    proc = subprocess_python(code)
    assert proc.returncode == 0, proc.stderr
    index, weight = proc.stdout.split()[-2:]
    assert (int(index), float(weight)) == STATE_EXPECTED[row]


@pytest.mark.parametrize("query", [(0.5, -1.0), [0.5, -1.0], np.array([0.5, -1.0]), np.array([0.5, -1.0], np.float32)],
                         ids=["tuple", "list", "float64-array", "float32-array"])
def test_query_point_forms(query):
    ph.update_edges(SQUARE, np.array([4], np.int32), IDENTITY)
    assert ph.find_nearest_edge(query) == {"res_index": 0, "res_weight": 0.5}


@pytest.mark.parametrize(
    "call",
    [
        lambda: ph.find_nearest_edge((1.0, 2.0, 3.0)),
        lambda: ph.find_nearest_edge((1.0,)),
        lambda: ph.find_nearest_edge("xy"),
        lambda: ph.update_edges(SQUARE.astype(np.float64), np.array([4], np.int32), IDENTITY),
        lambda: ph.update_edges(SQUARE, np.array([4], np.int64), IDENTITY),
        lambda: ph.update_edges(SQUARE, np.array([4], np.int32), IDENTITY.astype(np.float64)),
        lambda: ph.update_edges(SQUARE.tolist(), [4], IDENTITY),
        lambda: ph.check_edge_intersection(SQUARE.astype(np.float64)),
        lambda: ph.check_edge_intersection(SQUARE.tolist()),
    ],
    ids=["query-3", "query-1", "query-str", "points-f64", "sizes-i64", "transforms-f64", "lists",
         "check-f64", "check-list"],
)
def test_argument_kinds(call):
    with pytest.raises(TypeError):
        call()


def test_update_edges_takes_keywords():
    ph.update_edges(edge_points=SQUARE, loop_sizes=np.array([4], np.int32), transforms=IDENTITY)
    assert ph.find_nearest_edge((0.5, 2.0)) == {"res_index": 2, "res_weight": 0.5}


# ---- self-intersection ---------------------------------------------------------


def check(points):
    res = ph.check_edge_intersection(np.asarray(points, np.float32))
    assert list(res) == ["intersected", "res_index", "res_weight"]
    return res


@pytest.mark.parametrize(
    "floats, expected",
    [
        ([], False),
        ([7.0], False),
        ([0, 0], True),
        ([0, 0, 9], True),
        ([0, 0, 1, 1], True),
        ([0, 0, 1, 1, 9], True),
        ([0, 0, 1, 0, 0, 1], False),
        ([0, 0, 1, 0, 0, 1, 9], False),
        ([0, 0, 1, 0, 1, 1, 0, 1], False),
    ],
    ids=["empty", "stray-only", "1-point", "1-point-stray", "2-points", "2-points-stray", "triangle",
         "triangle-stray", "square"],
)
def test_small_polygons(floats, expected):
    res = check(floats)
    assert res["intersected"] is expected
    if len(floats) < 6:
        assert (res["res_index"], res["res_weight"]) == (0, 0.0)  # outputs untouched


def test_bow_tie_reports_the_crossing():
    res = check([[0, 0], [1, 1], [1, 0], [0, 1]])
    assert res["intersected"] is True
    assert res["res_index"] in (0, 2) and res["res_weight"] == pytest.approx(0.5)


def test_touching_non_adjacent_edges_count():
    # Vertex 3 lies on edge 0 without crossing it.
    res = check([[0, 0], [4, 0], [4, 3], [2, 0], [0, 3]])
    assert res["intersected"] is True
    assert not LinearRing([[0, 0], [4, 0], [4, 3], [2, 0], [0, 3]]).is_simple


def assert_reported_point_is_a_crossing(pts, res):
    n = len(pts)
    i, t = res["res_index"], res["res_weight"]
    p, q = pts[i].astype(np.float64), pts[(i + 1) % n].astype(np.float64)
    x = p + t * (q - p)
    others = [j for j in range(n) if min(abs(i - j), n - abs(i - j)) >= 2]
    a = pts[others].astype(np.float64)
    b = pts[[(j + 1) % n for j in others]].astype(np.float64)
    assert dist_to_edges(x, a, b).min() < 1e-4


@pytest.mark.parametrize("n", [4, 5, 7, 12, 30])
def test_random_polygons_against_shapely(n):
    rng = np.random.default_rng(n)
    for _ in range(60):
        pts = rng.random((n, 2)).astype(np.float32)
        res = check(pts)
        assert res["intersected"] is (not LinearRing(pts.astype(np.float64)).is_simple)
        if res["intersected"]:
            assert_reported_point_is_a_crossing(pts, res)


@pytest.mark.parametrize("n", [1000, 20000])
def test_large_star_polygon_with_and_without_a_crossing(n):
    rng = np.random.default_rng(n)
    ang = np.sort(rng.random(n)) * 2 * np.pi
    pts = (np.stack([np.cos(ang), np.sin(ang)], 1) * rng.uniform(0.8, 1.2, (n, 1))).astype(np.float32)
    assert LinearRing(pts.astype(np.float64)).is_simple
    assert check(pts)["intersected"] is False
    pts[[10, n // 2]] = pts[[n // 2, 10]]
    assert not LinearRing(pts.astype(np.float64)).is_simple
    res = check(pts)
    assert res["intersected"] is True
    assert_reported_point_is_a_crossing(pts, res)


def test_check_does_not_touch_the_stored_pattern():
    ph.update_edges(SQUARE, np.array([4], np.int32), IDENTITY)
    check(np.random.default_rng(3).random((50, 2)) * 100)
    assert ph.find_nearest_edge((0.5, -1.0)) == {"res_index": 0, "res_weight": 0.5}


def test_input_too_large_for_the_device_raises_and_keeps_the_pattern(monkeypatch):
    # HOST: the layer's switch makes 1 MiB the largest device allocation.
    ph.update_edges(SQUARE, np.array([4], np.int32), IDENTITY)
    before = ph.find_nearest_edge((0.5, -1.0))
    ang = np.linspace(0, 2 * np.pi, 200_000, endpoint=False)
    circle = np.stack([np.cos(ang), np.sin(ang)], 1).astype(np.float32)
    monkeypatch.setenv("PORT_HOST_DEVICE_MEMORY_LIMIT", str(1 << 20))
    with pytest.raises(MemoryError, match=r"^device allocation of 1600000 bytes failed"):
        ph.update_edges(circle, np.array([len(circle)], np.int32), IDENTITY)
    with pytest.raises(MemoryError, match=r"^device allocation of 1600000 bytes failed"):
        ph.check_edge_intersection(circle)
    assert ph.find_nearest_edge((0.5, -1.0)) == before
    monkeypatch.delenv("PORT_HOST_DEVICE_MEMORY_LIMIT")
    assert ph.check_edge_intersection(circle)["intersected"] is False
    ph.update_edges(circle, np.array([len(circle)], np.int32), IDENTITY)
    assert ph.find_nearest_edge((0.0, -2.0))["res_index"] >= 0


def loop_without_repeats(points):
    """The loop's points with each run of equal consecutive points (the last
    run joined to the first) given once."""
    p = np.asarray(points, np.float32).reshape(-1, 2)
    keep = np.any(p != np.roll(p, -1, axis=0), axis=1)
    return p[keep] if keep.any() else p[:1]


def repeated(corners, times):
    """The loop through `corners`, each point given `times[k]` times in a row."""
    return np.repeat(np.asarray(corners, np.float32), times, axis=0)


@pytest.mark.parametrize("seed", range(8))
def test_repeated_points_against_shapely(seed):
    """Random loops, every corner repeated 1 to 4 times: intersected exactly
    when shapely finds the ring not simple, and the reported point lies on
    the reported edge and on another edge that is not its neighbour."""
    shapely = pytest.importorskip("shapely")
    rng = np.random.default_rng(seed)
    corners = rng.random((12, 2)).astype(np.float32)
    if seed % 2 == 0:  # a star-shaped loop: simple
        centre = corners.mean(axis=0)
        corners = corners[np.argsort(np.arctan2(*(corners - centre).T[::-1]))]
    points = repeated(corners, rng.integers(1, 5, len(corners)))
    simple = shapely.LinearRing(corners.astype(np.float64)).is_simple
    res = check(points.ravel())
    assert res["intersected"] is (not simple)
    if not simple:
        i, t = res["res_index"], res["res_weight"]
        a, b = points[i], points[(i + 1) % len(points)]
        assert np.any(a != b) and 0.0 <= t <= 1.0
        at = shapely.Point(a + t * (b - a))
        loop = loop_without_repeats(points)
        k = next(k for k in range(len(loop)) if np.all(loop[k] == a) and np.all(loop[(k + 1) % len(loop)] == b))
        others = [shapely.LineString([loop[j], loop[(j + 1) % len(loop)]]) for j in range(len(loop))
                  if min(abs(j - k), len(loop) - abs(j - k)) >= 2]
        assert min(o.distance(at) for o in others) < 1e-5


@pytest.mark.timeout(60)
@pytest.mark.parametrize("corners, expected", [
    ([[0.5, 0.5]], False),                                # 300k identical points
    ([[0, 0], [1, 0], [1, 1], [0, 1]], False),            # a square, each corner 75k times
    ([[0, 0], [1, 1], [1, 0], [0, 1]], True),             # a bow tie, each corner 75k times
])
def test_many_identical_points(corners, expected):
    points = repeated(corners, 300_000 // len(corners))
    res = check(points.ravel())
    assert res["intersected"] is expected
    if expected:  # the crossing of the bow tie's two diagonals, half-way along them
        assert res["res_weight"] == pytest.approx(0.5)
