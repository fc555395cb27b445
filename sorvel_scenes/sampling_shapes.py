"""Outlines for the point sampler's tests and benchmark: closed loops as
(K, 2) float64 vertex arrays (outer loops counter-clockwise, holes
clockwise), resampled at a spacing and packed as points plus successors."""
import numpy as np


def rect(x0, y0, x1, y1):
    return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], float)


def circle(cx, cy, r, k=64, clockwise=False):
    a = np.arange(k) * 2 * np.pi / k
    loop = np.stack([cx + r * np.cos(a), cy + r * np.sin(a)], 1)
    return loop[::-1] if clockwise else loop


def l_shape():
    return np.array([[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]], float)


def garment_panel(scale=1.0):
    """A shirt-front-like panel about 0.5 x 0.72 units at scale 1: straight
    hem and sides, armholes curving inward, a neckline dipping down."""
    def bezier(p0, p1, p2, k=16):
        t = np.linspace(0.0, 1.0, k, endpoint=False)[:, None]
        p0, p1, p2 = map(np.asarray, (p0, p1, p2))
        return (1 - t) ** 2 * p0 + 2 * (1 - t) * t * p1 + t ** 2 * p2

    parts = [
        [[0.0, 0.0], [0.5, 0.0]],
        bezier([0.5, 0.45], [0.40, 0.50], [0.40, 0.70]),  # right armhole
        bezier([0.32, 0.72], [0.25, 0.55], [0.18, 0.72]),  # neckline
        bezier([0.10, 0.70], [0.10, 0.50], [0.0, 0.45]),  # left armhole
    ]
    return np.concatenate([np.asarray(p, float) for p in parts]) * scale


def shoelace(loop):
    x, y = loop[:, 0], loop[:, 1]
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def resample(loop, spacing):
    """Points along the closed loop about `spacing` apart, every vertex kept."""
    out = []
    for a, b in zip(loop, np.roll(loop, -1, axis=0)):
        k = max(1, int(np.ceil(np.linalg.norm(b - a) / spacing)))
        out.extend(a + (b - a) * (np.arange(k)[:, None] / k))
    return np.array(out)


def pack(loops):
    """float32 (N, 2) points and int32 successors for the given loops."""
    pts, nxt, base = [], [], 0
    for loop in loops:
        k = len(loop)
        pts.append(loop)
        nxt.append(base + (np.arange(k) + 1) % k)
        base += k
    return np.concatenate(pts).astype(np.float32), np.concatenate(nxt).astype(np.int32)
