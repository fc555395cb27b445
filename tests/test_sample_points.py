"""geometry.sample_points and sample_points_dbg: argument rules, the debug
cell grid, meshes checked against numpy oracles (shoelace area, winding
numbers, nearest neighbours), reproducibility and refused inputs."""
import numpy as np
import pytest
from scipy.spatial import cKDTree

import Sorvel_DP
from sorvel_scenes.sampling_shapes import circle, garment_panel, l_shape, pack, rect, resample, shoelace

pytestmark = pytest.mark.timeout(300)

geometry = Sorvel_DP.geometry
SQUARE = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
SQUARE_NEXT = np.array([1, 2, 3, 0], np.int32)


def winding(points, loops):
    """Winding number of every point (K, 2) around the closed loops."""
    w = np.zeros(len(points))
    for loop in loops:
        a, b = loop, np.roll(loop, -1, axis=0)
        px, py = points[:, None, 0], points[:, None, 1]
        up = (a[:, 1] <= py) & (b[:, 1] > py)
        down = (a[:, 1] > py) & (b[:, 1] <= py)
        side = (b[:, 0] - a[:, 0]) * (py - a[:, 1]) - (px - a[:, 0]) * (b[:, 1] - a[:, 1])
        w += (up & (side > 0)).sum(1) - (down & (side < 0)).sum(1)
    return w


def cross(points, tris):
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    return (b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0]


def assert_good_call():
    pts, tris = geometry.sample_points(SQUARE, SQUARE_NEXT, 0.25)
    assert len(pts) > 4 and len(tris) > 0


# ---- argument rules ------------------------------------------------------------
@pytest.mark.parametrize(
    "points, spacing, error, match",
    [
        (np.zeros((4, 3), np.float32), 0.1, RuntimeError, r"Points array must have shape \(N, 2\)"),
        (np.zeros(8, np.float32), 0.1, RuntimeError, "Points array must be 2-dimensional"),
        (SQUARE.astype(np.float64), 0.1, TypeError, None),
        (SQUARE, 1, TypeError, None),
        (SQUARE, np.float32(0.1), TypeError, None),
    ],
    ids=["three-columns", "one-dimensional", "float64-points", "int-spacing", "float32-spacing"],
)
def test_argument_rules(points, spacing, error, match):
    with pytest.raises(error, match=match):
        geometry.sample_points(points, SQUARE_NEXT, spacing)


def test_numpy_float64_spacing_and_strided_view_are_accepted():
    pts, tris = geometry.sample_points(SQUARE, SQUARE_NEXT, np.float64(0.2))
    assert pts.dtype == np.float32 and pts.shape[1] == 2
    assert tris.dtype == np.int32 and tris.shape[1] == 3
    wide = np.zeros((8, 2), np.float32)
    wide[::2] = SQUARE
    wide[1::2] = 5.0  # rows the view skips
    view_pts, _ = geometry.sample_points(wide[::2], SQUARE_NEXT, 0.2)
    np.testing.assert_allclose(view_pts[:4], SQUARE, atol=1e-6)
    assert np.abs(view_pts).max() <= 1.0 + 1e-6


def test_debug_entry_reads_a_flat_array_as_pairs(capfd):
    flat = geometry.sample_points_dbg(SQUARE.reshape(-1), SQUARE_NEXT, 0.1)
    np.testing.assert_array_equal(flat, geometry.sample_points_dbg(SQUARE, SQUARE_NEXT, 0.1))
    capfd.readouterr()


# ---- the debug cell grid ---------------------------------------------------------
def test_debug_grid_of_the_unit_square(capfd):
    grid = geometry.sample_points_dbg(SQUARE, SQUARE_NEXT, 0.1)
    out = capfd.readouterr().out
    assert grid.dtype == np.uint8 and grid.shape == (4096,)
    assert set(np.unique(grid)) == {0, 2, 4}
    cells = grid.reshape(64, 64)  # row y, column x
    boundary = sorted((int(x), int(y)) for y, x in zip(*np.nonzero(cells == 2)))
    assert boundary == sorted([(1, 1), (8, 1), (15, 1), (15, 8), (15, 15), (8, 15), (1, 15), (1, 8)])
    assert (cells == 4).sum() == 185
    assert (cells[16:, :] == 0).all() and (cells[:, 16:] == 0).all()
    assert any(line.startswith("sampler.sample time: ") for line in out.splitlines())


def test_debug_grid_size_follows_the_spacing(capfd):
    assert geometry.sample_points_dbg(SQUARE, SQUARE_NEXT, 0.01).shape == (192 * 192,)
    capfd.readouterr()


def test_no_points(capfd):
    grid = geometry.sample_points_dbg(np.zeros((0, 2), np.float32), np.zeros(0, np.int32), 0.1)
    assert grid.dtype == np.uint8 and grid.shape == (0,)
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].startswith("sampler.sample time: ")
    float(lines[0][len("sampler.sample time: "):])
    pts, tris = geometry.sample_points(np.zeros((0, 2), np.float32), np.zeros(0, np.int32), 0.1)
    assert pts.shape == (0, 2) and tris.shape == (0, 3)


# ---- meshes ------------------------------------------------------------------------
SHAPES = {
    "square": ([rect(0, 0, 1, 1)], 0.02),
    "l-shape": ([l_shape() * 3.0 + 10.0], 0.1),
    "square-with-hole": ([rect(-2, -2, 2, 2), circle(0.3, -0.2, 1.1, clockwise=True)], 0.08),
    "two-pieces": ([rect(0, 0, 1, 1), circle(2.0, 0.5, 0.5)], 0.03),
    "garment-panel": ([garment_panel(100.0)], 1.0),
}


def sample_shape(loops, s):
    """Samples the loops resampled at s; returns the input points, the
    successors, the resampled loops as given (float32 values), the output."""
    given = [resample(loop, s).astype(np.float32).astype(np.float64) for loop in loops]
    pts, nxt = pack(given)
    out, tris = geometry.sample_points(pts, nxt, s)
    return pts, nxt, given, out, tris


@pytest.mark.parametrize("name", SHAPES)
def test_mesh_fills_the_outline(name, capfd):
    s = SHAPES[name][1]
    pts, nxt, loops, out, tris = sample_shape(*SHAPES[name])
    capfd.readouterr()
    n = len(pts)
    p64 = out.astype(np.float64)
    extent = np.ptp(pts, axis=0).max()
    np.testing.assert_allclose(out[:n], pts, rtol=1e-5, atol=1e-5 * extent)
    assert tris.min() >= 0 and tris.max() < len(out)

    edges = {frozenset(e) for t in tris for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0]))}
    missing = [i for i in range(n) if frozenset((i, int(nxt[i]))) not in edges]
    assert not missing, f"outline edges missing from the mesh: {missing[:10]}"

    c = cross(p64, tris)
    assert (c > 0).all(), "a triangle is not counter-clockwise"
    area = sum(shoelace(loop) for loop in loops)
    assert abs(c.sum() / 2 - area) <= 0.01 * area

    centroids = p64[tris].mean(1)
    assert (winding(centroids, loops) == 1).all(), "a triangle lies outside the outline or in a hole"

    interior = p64[n:]
    assert (winding(interior, loops) == 1).all(), "an interior sample lies outside the outline"
    nn = cKDTree(p64).query(interior, k=2)[0][:, 1]
    assert 0.6 * s <= np.median(nn) <= 0.8 * s
    # The outermost cells of the grid hold outline samples, not interior ones:
    # the interior count lies between 2 (A - L s) / s^2 (a strip one spacing
    # wide along the outline of length L left empty) and 2 A / s^2.
    perimeter = sum(np.linalg.norm(np.roll(l, -1, 0) - l, axis=1).sum() for l in loops)
    assert 2 * (area - perimeter * s) / s**2 <= len(interior) <= 2 * area / s**2


def test_interior_count_approaches_two_per_spacing_squared(capfd):
    _, _, _, out, _ = sample_shape([rect(0, 0, 1, 1)], 0.01)
    capfd.readouterr()
    assert 0.97 * 20000 <= len(out) - 400 <= 20000


def test_same_points_on_a_second_run(capfd):
    loops, s = SHAPES["garment-panel"]
    _, _, _, first, _ = sample_shape(loops, s)
    _, _, _, second, _ = sample_shape(loops, s)
    capfd.readouterr()
    assert len(first) == len(second)
    d, _ = cKDTree(first.astype(np.float64)).query(second.astype(np.float64))
    assert d.max() <= 1e-4 * s


def test_orientation_decides_the_inside(capfd):
    s = 0.05
    cw, cw_next = pack([resample(rect(0, 0, 1, 1)[::-1], s)])
    out, tris = geometry.sample_points(cw, cw_next, s)
    assert len(out) == len(cw), "a clockwise outer outline has no inside"
    assert len(tris) == 0
    # A counter-clockwise hole inside a counter-clockwise outline is filled.
    loops = [rect(0, 0, 1, 1), circle(0.5, 0.5, 0.25)]
    pts, nxt = pack([resample(loop, s) for loop in loops])
    out, tris = geometry.sample_points(pts, nxt, s)
    capfd.readouterr()
    inside_hole = np.hypot(out[len(pts):, 0] - 0.5, out[len(pts):, 1] - 0.5) < 0.2
    assert inside_hole.sum() > 0.8 * 2 * np.pi * 0.2**2 / s**2
    assert abs(cross(out.astype(np.float64), tris).sum() / 2 - 1.0) < 0.01


def test_sparse_outline_samples_stay_near_it(capfd):
    """With the square given by its corners only, samples of the outermost
    inside cells can lie slightly outside (cells and pixels are half a cell
    apart); they stay within a fifth of a spacing."""
    s = 0.05
    out, tris = geometry.sample_points(SQUARE, SQUARE_NEXT, s)
    capfd.readouterr()
    beyond = np.maximum(-out[4:], out[4:] - 1.0).max(1)
    assert beyond.max() <= 0.2 * s
    assert abs(cross(out.astype(np.float64), tris).sum() / 2 - 1.0) < 0.02


# ---- refused inputs -------------------------------------------------------------------
BOWTIE = np.array([[0, 0], [1, 1], [1, 0], [0, 1]], np.float32)
LINE = np.array([[0, 0], [1, 1], [2, 2]], np.float32)


@pytest.mark.parametrize(
    "points, nxt, spacing, match",
    [
        (SQUARE, SQUARE_NEXT[:3], 0.1, "one entry per outline point"),
        (SQUARE, np.array([1, 2, 3, 0, 1], np.int32), 0.1, "one entry per outline point"),
        (SQUARE, np.array([1, 2, 3, 4], np.int32), 0.1, r"successor 4 of point 3 lies outside \[0, 4\)"),
        (SQUARE, np.array([1, -1, 3, 0], np.int32), 0.1, "successor -1 of point 1"),
        (SQUARE, SQUARE_NEXT, 0.0, "spacing must be finite and positive"),
        (SQUARE, SQUARE_NEXT, -1.0, "spacing must be finite and positive"),
        (SQUARE, SQUARE_NEXT, float("nan"), "spacing must be finite and positive"),
        (SQUARE, SQUARE_NEXT, float("inf"), "spacing must be finite and positive"),
        (np.array([[0, 0], [1, 0], [np.nan, 1], [0, 1]], np.float32), SQUARE_NEXT, 0.1, "outline point 2 is not finite"),
        (SQUARE, SQUARE_NEXT, 1e-6, "spacing 1e-06 needs"),
        (LINE, np.array([1, 2, 0], np.int32), 0.1, "Input too degenerate"),
        (BOWTIE, SQUARE_NEXT, 0.1, "constraints intersect"),
    ],
    ids=["successors-short", "successors-long", "successor-n", "successor-negative", "spacing-0", "spacing-neg",
         "spacing-nan", "spacing-inf", "nan-point", "grid-too-large", "collinear", "self-intersecting"],
)
def test_refused_inputs(points, nxt, spacing, match, capfd):
    with pytest.raises(RuntimeError, match=match):
        geometry.sample_points(points, nxt, spacing)
    assert_good_call()
    capfd.readouterr()


def test_a_point_may_be_its_own_successor(capfd):
    pts = np.vstack([SQUARE, [[0.5, 0.5]]]).astype(np.float32)
    out, tris = geometry.sample_points(pts, np.array([1, 2, 3, 0, 4], np.int32), 0.1)
    capfd.readouterr()
    np.testing.assert_allclose(out[:5], pts, atol=1e-6)
    assert abs(cross(out.astype(np.float64), tris).sum() / 2 - 1.0) < 0.02
