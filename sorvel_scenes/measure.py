"""Numpy measurements of simulated cloth, written independently of the
module: how deep cloth is inside a tessellated collider (exactly, or by the
face planes of a convex one), how far its edges stretch, what each vertex
weighs, how fast it still moves, how far a free point falls under the
integrators' recurrences, and one backward-Euler step of a spring network
solved to convergence. Tests and the demo judge the cloth with these.

    from sorvel_scenes.measure import depth_into, signed_distance, edge_stretch, settle_speed
"""
import numpy as np

GRAVITY = 9.8


# ---- distance to a tessellated surface ----------------------------------------------------

def _closest_on_triangles(p, a, b, c):
    """Closest points on triangles (a, b, c) (each (F, 3)) to the points p
    ((P, 3)): an (P, F, 3) array, by the region test of the point against the
    triangle's vertices, edges and face."""
    p = p[:, None, :]
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = np.einsum("fk,pfk->pf", ab, ap), np.einsum("fk,pfk->pf", ac, ap)
    bp = p - b
    d3, d4 = np.einsum("fk,pfk->pf", ab, bp), np.einsum("fk,pfk->pf", ac, bp)
    cp = p - c
    d5, d6 = np.einsum("fk,pfk->pf", ab, cp), np.einsum("fk,pfk->pf", ac, cp)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        v = np.where(denom != 0, vb / denom, 0.0)
        w = np.where(denom != 0, vc / denom, 0.0)
        result = a + v[..., None] * ab + w[..., None] * ac  # inside the face
        # edges
        t_ab = d1 / (d1 - d3)
        on_ab = (vc <= 0) & (d1 >= 0) & (d3 <= 0)
        result = np.where(on_ab[..., None], a + t_ab[..., None] * ab, result)
        t_ac = d2 / (d2 - d6)
        on_ac = (vb <= 0) & (d2 >= 0) & (d6 <= 0)
        result = np.where(on_ac[..., None], a + t_ac[..., None] * ac, result)
        t_bc = (d4 - d3) / ((d4 - d3) + (d5 - d6))
        on_bc = (va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0)
        result = np.where(on_bc[..., None], b + t_bc[..., None] * (c - b), result)
    # vertices
    result = np.where(((d1 <= 0) & (d2 <= 0))[..., None], a, result)
    result = np.where(((d3 >= 0) & (d4 <= d3))[..., None], b, result)
    result = np.where(((d6 >= 0) & (d5 <= d6))[..., None], c, result)
    return result


def surface_distance(points, vertices, triangles, chunk=256):
    """Unsigned distance of each point to the union of the triangles."""
    points = np.asarray(points, np.float64).reshape(-1, 3)
    v = np.asarray(vertices, np.float64)
    t = np.asarray(triangles).reshape(-1, 3)
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    out = np.empty(len(points))
    for s in range(0, len(points), chunk):
        p = points[s:s + chunk]
        q = _closest_on_triangles(p, a, b, c)
        out[s:s + chunk] = np.sqrt(((q - p[:, None, :]) ** 2).sum(axis=2)).min(axis=1)
    return out


def winding_number(points, vertices, triangles, chunk=256):
    """Generalised winding number of a closed triangle mesh (outward by its
    winding) at each point: 1 inside, 0 outside, by the solid angle of every
    face (Van Oosterom and Strackee)."""
    points = np.asarray(points, np.float64).reshape(-1, 3)
    v = np.asarray(vertices, np.float64)
    t = np.asarray(triangles).reshape(-1, 3)
    out = np.empty(len(points))
    for s in range(0, len(points), chunk):
        p = points[s:s + chunk, None, :]
        a, b, c = v[t[:, 0]] - p, v[t[:, 1]] - p, v[t[:, 2]] - p
        la, lb, lc = (np.linalg.norm(x, axis=2) for x in (a, b, c))
        det = np.einsum("pfk,pfk->pf", a, np.cross(b, c))
        den = (la * lb * lc + np.einsum("pfk,pfk->pf", a, b) * lc + np.einsum("pfk,pfk->pf", b, c) * la
               + np.einsum("pfk,pfk->pf", c, a) * lb)
        out[s:s + chunk] = (2.0 * np.arctan2(det, den)).sum(axis=1) / (4.0 * np.pi)
    return out


def signed_distance(points, vertices, triangles):
    """Signed distance of each point to a closed tessellated collider:
    negative inside (by the winding number), positive outside."""
    d = surface_distance(points, vertices, triangles)
    inside = winding_number(points, vertices, triangles) > 0.5
    return np.where(inside, -d, d)


def depth_into(points, vertices, triangles):
    """How deep each point is inside a closed tessellated collider (0 outside)."""
    return np.maximum(0.0, -signed_distance(points, vertices, triangles))


def face_plane_distance(points, vertices, triangles):
    """Signed distance of each point to a convex tessellated collider by the
    planes of its faces (outward by winding): the largest height over them.
    Inside a convex collider it is exactly minus the distance to the surface;
    outside it is a lower bound of the distance. Cheaper than signed_distance
    (no winding number), and only meaningful for convex colliders."""
    v = np.asarray(vertices, np.float64)
    t = np.asarray(triangles).reshape(-1, 3)
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    heights = np.asarray(points, np.float64).reshape(-1, 3) @ n.T - np.einsum("fk,fk->f", n, v[t[:, 0]])[None]
    return heights.max(axis=1)


def barrier_distance(granularity):
    """The distance within which the contact barrier acts: 0.001 x granularity."""
    return 0.001 * granularity


# ---- cloth shape and motion -----------------------------------------------------------------

def edge_lengths(positions, edges):
    """The length of each edge (vertex index pairs) at the positions."""
    x, e = np.asarray(positions, np.float64), np.asarray(edges)
    return np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1)


def edge_stretch(positions, rest_positions, edges):
    """Each edge's length over its rest length (rest from the pattern or the
    starting shape)."""
    return edge_lengths(positions, edges) / edge_lengths(rest_positions, edges)


def lumped_masses(vertices, triangles, density):
    """Each vertex's mass: a third of the area x density of every triangle
    at it, the areas from the (pattern) vertices."""
    v, t = np.asarray(vertices, np.float64), np.asarray(triangles).reshape(-1, 3)
    area = 0.5 * np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1)
    m = np.zeros(len(v))
    for k in range(3):
        np.add.at(m, t[:, k], area * density / 3)
    return m


def largest_stretch(positions, mesh):
    """The largest edge stretch of a cloth mesh dictionary, against its
    pattern ("vertices")."""
    return float(edge_stretch(positions, mesh["vertices"], mesh["edges"]).max())


def settle_speed(before, after, elapsed):
    """The fastest vertex's mean speed between two read-backs `elapsed`
    seconds apart."""
    d = np.asarray(after, np.float64) - np.asarray(before, np.float64)
    return float(np.linalg.norm(d, axis=1).max() / elapsed)


def mean_speed(before, after, elapsed):
    """The vertices' mean speed between two read-backs."""
    d = np.asarray(after, np.float64) - np.asarray(before, np.float64)
    return float(np.linalg.norm(d, axis=1).mean() / elapsed)


# ---- free fall ------------------------------------------------------------------------------

def backward_euler_fall(frames, dt, g=GRAVITY, damping=0.5):
    """Distance a free point falls in `frames` backward-Euler steps of dt
    whose velocity is damped by exp(-damping dt), as the implicit solvers
    end a frame."""
    v = z = 0.0
    for _ in range(frames):
        v = np.exp(-damping * dt) * (v + g * dt)
        z += dt * v
    return z


def backward_euler_speeds(frames, dt, g=GRAVITY, damping=0.5):
    """The speed after each of `frames` damped backward-Euler steps."""
    v, out = 0.0, []
    for _ in range(frames):
        v = np.exp(-damping * dt) * (v + g * dt)
        out.append(v)
    return np.array(out)


def explicit_fall(frames, dt, h=1e-4, max_speed=1000.0, damping=0.5, max_substeps=10001):
    """Distance a free point falls under the explicit frame's recurrence, in
    float32: n = ceil(dt / h) substeps of dt / n (at most `max_substeps` of
    h), each v += hs g, speed limited, damped by exp(-damping hs), x += hs v."""
    dt32, h32 = np.float32(dt), np.float32(h)
    n = int(np.ceil(np.float64(dt32) / np.float64(h32)))
    hs = h32 if n > max_substeps else np.float32(dt32 / np.float32(n))
    n = min(n, max_substeps)
    z = v = np.float32(0.0)
    decay = np.float32(np.exp(np.float32(-damping) * hs))
    for _ in range(frames):
        for _ in range(n):
            v = np.float32(v - hs * np.float32(GRAVITY))
            v = np.float32(max(-max_speed, v))
            v = np.float32(v * decay)
            z = np.float32(z + hs * v)
    return -float(z)



# ---- backward Euler on a spring network ----------------------------------------------------

def spring_backward_euler_step(x0, v0, edges, rest, mass, held, dt, stiffness=4000.0, g=GRAVITY, damping=0.5,
                               iterations=100, tolerance=1e-10):
    """One damped backward-Euler step of point masses joined by springs of
    stiffness `stiffness` / rest length, solved to convergence: x1 minimises
        1/2 sum m |x - x0 - dt v0 - dt^2 g|^2 + dt^2 sum 1/2 k (L - L0)^2
    over the points not `held` (held points stay), by Newton's method on the
    Hessian with each spring's transverse curvature clamped at 0 and a
    backtracking line search (scipy's sparse solve). Returns (positions,
    velocities) as the implicit solvers end a frame: v = exp(-damping dt)
    (x1 - x0) / dt, positions x0 + dt v."""
    import scipy.sparse as sparse
    import scipy.sparse.linalg as sparse_linalg
    x0, v0 = np.asarray(x0, np.float64), np.asarray(v0, np.float64)
    e, L0 = np.asarray(edges), np.asarray(rest, np.float64)
    k, m, free = stiffness / L0, np.asarray(mass, np.float64), ~np.asarray(held, bool)
    n = len(x0)
    target = np.where(free[:, None], x0 + dt * v0 + dt * dt * np.array([0.0, 0.0, -g]), x0)
    dofs = np.flatnonzero(np.repeat(free, 3))
    blocks = [(0, 0, 1.0), (1, 1, 1.0), (0, 1, -1.0), (1, 0, -1.0)]
    axes = np.arange(3)

    def potential(x):
        length = np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1)
        return 0.5 * np.sum(m[free, None] * (x - target)[free] ** 2) + dt * dt * np.sum(0.5 * k * (length - L0) ** 2)

    x = x0.copy()
    for _ in range(iterations):
        d = x[e[:, 0]] - x[e[:, 1]]
        length = np.linalg.norm(d, axis=1)
        u = d / length[:, None]
        grad = m[:, None] * (x - target)
        f = dt * dt * (k * (length - L0))[:, None] * u
        np.add.at(grad, e[:, 0], f)
        np.add.at(grad, e[:, 1], -f)
        uu = u[:, :, None] * u[:, None, :]
        sigma = np.maximum(0.0, 1.0 - L0 / length)
        K = dt * dt * k[:, None, None] * (uu + sigma[:, None, None] * (np.eye(3) - uu))
        rows = [(3 * e[:, a][:, None, None] + axes[None, :, None]).repeat(3, 2).ravel() for a, _, _ in blocks]
        cols = [(3 * e[:, b][:, None, None] + axes[None, None, :]).repeat(3, 1).ravel() for _, b, _ in blocks]
        vals = [(s * K).ravel() for _, _, s in blocks]
        H = sparse.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                              shape=(3 * n, 3 * n)).tocsr() + sparse.diags(np.repeat(m, 3))
        gf = grad.ravel()[dofs]
        step = np.zeros(3 * n)
        step[dofs] = -sparse_linalg.spsolve(H[dofs][:, dofs].tocsc(), gf)
        step = step.reshape(n, 3)
        start, t, slope = potential(x), 1.0, np.dot(gf, step.ravel()[dofs])
        while potential(x + t * step) > start + 1e-4 * t * slope and t > 1e-8:
            t *= 0.5
        x = x + t * step
        if np.abs(t * step).max() < tolerance:
            break
    v = np.where(free[:, None], np.exp(-damping * dt) * (x - x0) / dt, 0.0)
    return x0 + dt * v, v


# ---- mechanical energy of explicit cloth ------------------------------------------------------

MEMBRANE_STIFFNESS = 8000.0


def membrane_energy(positions, mesh, stiffness=MEMBRANE_STIFFNESS):
    """Membrane energy of a cloth mesh at `positions` by the stretch and
    shear of each triangle against its rest (pattern) shape:
    0.5 k area ((|w_u| - 1)^2 + (|w_v| - 1)^2 + (n_u . n_v)^2), w_u and w_v
    the deformation of the pattern's u and v directions."""
    rest = np.asarray(mesh["vertices"], np.float64)[:, :2]
    x = np.asarray(positions, np.float64)
    t = np.asarray(mesh["triangles"]).reshape(-1, 3)
    D = np.stack([rest[t[:, 1]] - rest[t[:, 0]], rest[t[:, 2]] - rest[t[:, 0]]], axis=2)  # columns e1, e2
    det = np.linalg.det(D)
    keep = np.abs(det) > 1e-12
    G = np.linalg.inv(D[keep])
    e1, e2 = x[t[keep, 1]] - x[t[keep, 0]], x[t[keep, 2]] - x[t[keep, 0]]
    wu = G[:, 0, 0, None] * e1 + G[:, 1, 0, None] * e2
    wv = G[:, 0, 1, None] * e1 + G[:, 1, 1, None] * e2
    lu, lv = np.linalg.norm(wu, axis=1), np.linalg.norm(wv, axis=1)
    c = np.einsum("fk,fk->f", wu, wv) / (lu * lv)
    area = 0.5 * np.abs(det[keep])
    return float((0.5 * stiffness * area * ((lu - 1) ** 2 + (lv - 1) ** 2 + c ** 2)).sum())


def mechanical_energy(before, after, elapsed, masses, height_zero=0.0):
    """Kinetic energy (by the frame's mean velocities) and gravitational
    potential energy above `height_zero` of vertices with lumped `masses`."""
    v = (np.asarray(after, np.float64) - np.asarray(before, np.float64)) / elapsed
    m = np.asarray(masses, np.float64)
    kinetic = 0.5 * float((m * (v ** 2).sum(axis=1)).sum())
    potential = float((m * GRAVITY * (np.asarray(after, np.float64)[:, 2] - height_zero)).sum())
    return kinetic, potential


def bending_energy(positions, mesh, stiffness=0.2):
    """Quadratic bending energy 0.5 k |s|^2 summed over the interior edges,
    s = sum_j q_j x_j over each hinge (edge ends, then the opposite corners)
    with the cotangent weights of the rest (pattern) shape scaled by
    sqrt(3 / (area of the two triangles))."""
    rest = np.column_stack([np.asarray(mesh["vertices"], np.float64)[:, :2], np.zeros(len(mesh["vertices"]))])
    x = np.asarray(positions, np.float64)
    t = np.asarray(mesh["triangles"]).reshape(-1, 3)
    sides = {}
    for f, tri in enumerate(t):
        for k in range(3):
            a, b, c = tri[k], tri[(k + 1) % 3], tri[(k + 2) % 3]
            sides.setdefault((min(a, b), max(a, b)), []).append(c)

    def cot(u, v):
        u, v = u / np.linalg.norm(u), v / np.linalg.norm(v)
        return np.dot(u, v) / np.linalg.norm(np.cross(u, v))

    def area(a, b, c):
        return 0.5 * np.linalg.norm(np.cross(rest[b] - rest[a], rest[c] - rest[a]))

    total = 0.0
    for (i0, i1), opposite in sides.items():
        if len(opposite) != 2:
            continue
        i2, i3 = opposite
        x0, x1, x2, x3 = rest[i0], rest[i1], rest[i2], rest[i3]
        c01, c02 = cot(x1 - x0, x2 - x0), cot(x3 - x0, x1 - x0)
        c11, c12 = cot(x2 - x1, x0 - x1), cot(x0 - x1, x3 - x1)
        k = np.sqrt(3.0 / (area(i0, i1, i2) + area(i0, i1, i3)))
        q = k * np.array([c11 + c12, c01 + c02, -(c01 + c11), -(c02 + c12)])
        s = q @ x[[i0, i1, i2, i3]]
        total += 0.5 * stiffness * float(s @ s)
    return total


def surface_samples(positions, triangles, per_side=3):
    """Points on a mesh's faces and edges: for every triangle the barycentric
    grid of `per_side` steps (its corners, points along its edges and inside)."""
    x = np.asarray(positions, np.float64)
    t = np.asarray(triangles).reshape(-1, 3)
    w = [(i / per_side, j / per_side) for i in range(per_side + 1) for j in range(per_side + 1 - i)]
    u = np.array([a for a, _ in w])[None, :, None]
    v = np.array([b for _, b in w])[None, :, None]
    a, b, c = x[t[:, 0]][:, None], x[t[:, 1]][:, None], x[t[:, 2]][:, None]
    return (a + u * (b - a) + v * (c - a)).reshape(-1, 3)
