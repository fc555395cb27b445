"""Scene builders shared by the simulator tests: mesh dictionaries for
`simulator.input_data` ("mesh_list" entries and "sewings" entries).

Cloth patterns lie in the z = 0 plane with counter-clockwise triangles;
colliders carry outward face normals. Every function returns
new arrays, so callers may edit what they get. World matrices (translation,
rotation_z) are 4 x 4 float32.

    from sorvel_scenes.scenes import grid_panel, stitched_panels, icosphere, plane_collider, scene
"""
import numpy as np

IDENTITY = np.eye(4, dtype=np.float32)


def scene(*meshes, sewings=()):
    """The input_data dictionary of the given meshes (cloth first) and sewings."""
    return {"mesh_list": list(meshes), "sewings": list(sewings)}


def translation(t):
    """The 4 x 4 world matrix that moves by the vector t."""
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = t
    return m


def rotation_z(angle, about=(0.0, 0.0, 0.0)):
    """The 4 x 4 world matrix that turns by `angle` about the z axis through `about`."""
    c, s = np.cos(angle), np.sin(angle)
    r, shift, back = np.eye(4), np.eye(4), np.eye(4)
    r[:2, :2] = [[c, -s], [s, c]]
    shift[:3, 3] = -np.asarray(about)
    back[:3, 3] = about
    return (back @ r @ shift).astype(np.float32)


def apply(matrix, points):
    """The points moved by a 4 x 4 world matrix."""
    m = np.asarray(matrix, np.float64)
    return points @ m[:3, :3].T + m[:3, 3]


def edges_of(triangles):
    """The distinct sides of the triangles as (smaller, larger) rows, sorted."""
    t = np.asarray(triangles, np.int32).reshape(-1, 3)
    sides = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    return np.unique(np.sort(sides, axis=1), axis=0).astype(np.int32)


def cloth_mesh(vertices, triangles, *, edges=None, vertices_sim=None, world_matrix=None, fixed=None,
               attached=None, mass=0.2, granularity=2.0, friction=0.1, thickness=0.001,
               stretch=(1.0, 1.0, 1.0), shear=(1.0, 1.0, 1.0), bending=(1.0, 1.0, 1.0)):
    """A cloth mesh dictionary. `edges` defaults to the triangles' sides,
    `vertices_sim` to the vertices, the weights to zeros, the world matrix to
    the identity. The default granularity of 2 gives a contact distance of
    2 mm (the barrier acts within 0.001 x granularity)."""
    v = np.array(vertices, np.float32).reshape(-1, 3)
    t = np.array(triangles, np.int32).reshape(-1, 3)
    n = len(v)
    mesh = {
        "vertices": v,
        "object_type": 0,
        "edges": edges_of(t) if edges is None else np.array(edges, np.int32).reshape(-1, 2),
        "triangles": t,
        "world_matrix": IDENTITY.copy() if world_matrix is None else np.array(world_matrix, np.float32),
        "fixed_vertices": np.zeros(n, np.float32) if fixed is None else np.array(fixed, np.float32),
        "attached_vertices": np.zeros(n, np.float32) if attached is None else np.array(attached, np.float32),
        "mass": mass, "granularity": granularity, "friction": friction, "thickness": thickness,
        "stretch": np.array(stretch, np.float32), "shear": np.array(shear, np.float32),
        "bending": np.array(bending, np.float32),
    }
    if vertices_sim is not None:
        mesh["vertices_sim"] = np.array(vertices_sim, np.float32).reshape(-1, 3)
    return mesh


def collider_mesh(vertices, triangles, *, object_type=1, world_matrix=None):
    """A collider mesh dictionary with one unit normal per triangle, taken
    from its winding ((b - a) x (c - a))."""
    v = np.array(vertices, np.float32).reshape(-1, 3)
    t = np.array(triangles, np.int32).reshape(-1, 3)
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    return {
        "vertices": v,
        "object_type": object_type,
        "edges": edges_of(t),
        "triangles": t,
        "normals": n.astype(np.float32),
        "world_matrix": IDENTITY.copy() if world_matrix is None else np.array(world_matrix, np.float32),
    }


def _grid(xs, ys):
    """Vertices (z = 0) and counter-clockwise triangles of the grid over the
    coordinate lists; vertex (i, j) has index j * len(xs) + i."""
    nx, ny = len(xs), len(ys)
    gx, gy = np.meshgrid(xs, ys)
    vertices = np.stack([gx.ravel(), gy.ravel(), np.zeros(nx * ny)], axis=1)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx, a + nx + 1
    triangles = np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])
    return vertices.astype(np.float32), triangles.astype(np.int32)


def _cells(length, spacing):
    return max(1, int(round(length / spacing)))


def grid_panel(width, height, spacing, *, origin=(0.0, 0.0), **cloth):
    """A rectangular cloth panel of width x height in the pattern plane, from
    `origin`, cut into square-ish cells of about `spacing` (each split along
    its rising diagonal). Vertex (i, j) (column i along x, row j along y) has
    index j * (columns + 1) + i. Keyword arguments go to `cloth_mesh`."""
    xs = origin[0] + np.linspace(0.0, width, _cells(width, spacing) + 1)
    ys = origin[1] + np.linspace(0.0, height, _cells(height, spacing) + 1)
    vertices, triangles = _grid(xs, ys)
    return cloth_mesh(vertices, triangles, **cloth)


def light_panel(width=0.48, height=0.32, **cloth):
    """A grid panel of 8 cm cells at 0.5 kg/m^2 with a granularity of 3 (a
    3 mm barrier), which the explicit solver's default substep integrates
    stably."""
    cloth.setdefault("mass", 0.5)
    cloth.setdefault("granularity", 3.0)
    return grid_panel(width, height, 0.08, **cloth)


def heavy_panel(width=0.5, height=0.5, **cloth):
    """A grid panel of 10 cm cells at 20 kg/m^2 with a granularity of 2, a
    setting both PCG and PNCG step at 1/240 s frames."""
    cloth.setdefault("mass", 20.0)
    cloth.setdefault("granularity", 2.0)
    return grid_panel(width, height, 0.1, **cloth)


def stitched_panels(width, height, spacing, *, gap=1.0, through_world_matrix=True, **cloth):
    """The grid sheet of `grid_panel(width, height, spacing)` cut along its
    middle column line into two panels joined by one sewing.

    Panel A is the left part, in place. Panel B is the right part with its
    pattern turned by 180 degrees and moved so that it lies `gap` to the right
    of panel A's pattern. In 3D both panels cover the sheet: B's world matrix
    undoes the turn and the shift (or, with through_world_matrix=False, B's
    "vertices_sim" hold the sheet positions and its matrix is the identity),
    so each stitch joins two coincident vertices.

    Returns (panel_a, panel_b, sewing); the sewing's stitches are (A vertex,
    B vertex) pairs along the seam from y = 0 to y = height, consecutive
    stitches joined by an edge on both sides; "patterns" is [0, 1]."""
    columns = _cells(width, spacing)
    cut = max(1, columns // 2)
    xs = np.linspace(0.0, width, columns + 1)
    ys = np.linspace(0.0, height, _cells(height, spacing) + 1)
    a_vertices, a_triangles = _grid(xs[: cut + 1], ys)
    b_sheet, b_triangles = _grid(xs[cut:], ys)
    # The turn by 180 degrees maps (x, y) to (-x, -y); the shift puts B's
    # pattern in [x_cut + gap, width + gap] x [0, height].
    shift = np.array([width + xs[cut] + gap, height, 0.0], np.float32)
    b_pattern = (b_sheet * np.array([-1, -1, 1], np.float32) + shift).astype(np.float32)
    turn_back = np.array([[-1, 0, 0, shift[0]], [0, -1, 0, shift[1]], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32)
    panel_a = cloth_mesh(a_vertices, a_triangles, **cloth)
    if through_world_matrix:
        panel_b = cloth_mesh(b_pattern, b_triangles, world_matrix=turn_back, **cloth)
    else:
        panel_b = cloth_mesh(b_pattern, b_triangles, vertices_sim=b_sheet, **cloth)
    rows = np.arange(len(ys))
    stitches = np.stack([rows * (cut + 1) + cut, rows * (columns - cut + 1)], axis=1).astype(np.int32)
    return panel_a, panel_b, {"stitches": stitches, "patterns": [0, 1]}


_ICOSAHEDRON_FACES = [
    (0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2), (10, 7, 6),
    (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10),
    (8, 6, 7), (9, 8, 1),
]


def icosphere(radius=1.0, subdivisions=2, center=(0.0, 0.0, 0.0), **collider):
    """A closed sphere collider: the icosahedron with each face split into 4
    `subdivisions` times, vertices pushed onto the sphere, triangles wound
    counter-clockwise seen from outside (normals point outwards).
    10 x 4^s + 2 vertices, 20 x 4^s triangles. Keyword arguments go to
    `collider_mesh`."""
    g = (1.0 + 5.0 ** 0.5) / 2.0
    points = [(-1, g, 0), (1, g, 0), (-1, -g, 0), (1, -g, 0), (0, -1, g), (0, 1, g), (0, -1, -g), (0, 1, -g),
              (g, 0, -1), (g, 0, 1), (-g, 0, -1), (-g, 0, 1)]
    points = [np.array(p, float) / np.linalg.norm(p) for p in points]
    faces = list(_ICOSAHEDRON_FACES)
    for _ in range(subdivisions):
        middle = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                m = points[a] + points[b]
                points.append(m / np.linalg.norm(m))
                middle[key] = len(points) - 1
            return middle[key]

        split = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            split += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = split
    vertices = np.array(points) * radius + np.asarray(center, float)
    return collider_mesh(vertices, np.array(faces), **collider)


def standing_tetrahedron(apex, height=0.1, **collider):
    """A closed tetrahedron collider standing on a horizontal triangle
    `height` below its `apex`, with outward normals: one sharp vertex on
    top. Keyword arguments go to `collider_mesh`."""
    angles = np.radians([0.0, 120.0, 240.0])
    base = np.stack([height * np.cos(angles), height * np.sin(angles), np.full(3, -height)], axis=1)
    vertices = np.vstack([base, [[0.0, 0.0, 0.0]]]) + np.asarray(apex, float)
    return collider_mesh(vertices, [[0, 2, 1], [0, 1, 3], [1, 2, 3], [2, 0, 3]], **collider)


def plane_collider(width, depth, spacing, *, height=0.0, center=(0.0, 0.0), **collider):
    """A horizontal collider rectangle of width (x) x depth (y) at z = height,
    centred on `center`, tessellated into cells of about `spacing`, facing
    +z. Keyword arguments go to `collider_mesh`."""
    xs = center[0] + np.linspace(-width / 2, width / 2, _cells(width, spacing) + 1)
    ys = center[1] + np.linspace(-depth / 2, depth / 2, _cells(depth, spacing) + 1)
    vertices, triangles = _grid(xs, ys)
    vertices[:, 2] = height
    return collider_mesh(vertices, triangles, **collider)


def cloth_square(offset=0.0, world=None):
    """Unit square of two triangles in the z = 0 pattern plane (moved by
    `offset`): its right side is the edge (1, 3), its left side the edge
    (0, 2)."""
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32) + offset
    return {
        "vertices": v,
        "object_type": 0,
        "edges": np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 3]], np.int32),
        "triangles": np.array([[0, 1, 2], [1, 3, 2]], np.int32),
        "world_matrix": np.eye(4, dtype=np.float32) if world is None else world,
        "fixed_vertices": np.zeros(4, np.float32),
        "attached_vertices": np.zeros(4, np.float32),
        "mass": 0.2, "granularity": 0.01, "friction": 0.1, "thickness": 0.001,
        "stretch": np.ones(3, np.float32), "shear": np.ones(3, np.float32), "bending": np.ones(3, np.float32),
    }


def collider_triangle():
    """One collider triangle in the plane z = -1, below the unit square."""
    return {
        "vertices": np.array([[0, 0, -1], [2, 0, -1], [0, 2, -1]], np.float32),
        "object_type": 1,
        "edges": np.array([[0, 1], [1, 2], [2, 0]], np.int32),
        "triangles": np.array([[0, 1, 2]], np.int32),
        "normals": np.array([[0, 0, 1]], np.float32),
        "world_matrix": np.eye(4, dtype=np.float32),
    }


def flat_hung_sheet(size, spacing, *, held="far", **cloth):
    """The square grid panel of size x size lying flat in z = 0, held (fixed)
    by the two corners of its side y = size (held="far") or y = 0
    (held="near"): let go, it swings down about them. Keyword arguments go to
    `cloth_mesh`. Returns (mesh, indices of the two fixed corners)."""
    mesh = grid_panel(size, size, spacing, **cloth)
    n = int(round(len(mesh["vertices"]) ** 0.5))
    corners = [n * (n - 1), n * n - 1] if held == "far" else [0, n - 1]
    fixed = np.zeros(n * n, np.float32)
    fixed[corners] = 1.0
    mesh["fixed_vertices"] = fixed
    return mesh, corners


def hung_sheet(size, spacing, **cloth):
    """A square sheet of size x size hanging in the plane y = 0 from its two
    top corners (fixed), its pattern the grid of `grid_panel`: vertex (i, j)
    sits at (x_i, 0, y_j), so row j = top is the highest. Keyword arguments
    go to `cloth_mesh`. Returns (mesh, indices of the two fixed corners)."""
    mesh, top = flat_hung_sheet(size, spacing, **cloth)
    v = mesh["vertices"]
    mesh["vertices_sim"] = np.stack([v[:, 0], np.zeros(len(v)), v[:, 1]], axis=1).astype(np.float32)
    return mesh, top


def flat_topped_cylinder(radius, height, center, segments=24, rings=4):
    """A closed convex cylinder collider with its top at z = 0: the top disk
    cut into rings of triangles, the side into tall quads, a fan below;
    outward normals."""
    cx, cy = center
    angles = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)
    vertices = [(cx, cy, 0.0)]
    for r in range(1, rings + 1):
        radius_r = radius * r / rings
        vertices += [(cx + radius_r * np.cos(a), cy + radius_r * np.sin(a), 0.0) for a in angles]
    low = len(vertices)
    vertices += [(cx + radius * np.cos(a), cy + radius * np.sin(a), -height) for a in angles]
    vertices.append((cx, cy, -height))

    def ring(r, i):
        return 1 + (r - 1) * segments + i % segments

    triangles = [(0, ring(1, i), ring(1, i + 1)) for i in range(segments)]
    for r in range(1, rings):
        for i in range(segments):
            a, b, c, d = ring(r, i), ring(r, i + 1), ring(r + 1, i), ring(r + 1, i + 1)
            triangles += [(a, c, d), (a, d, b)]
    for i in range(segments):
        a, b, c, d = ring(rings, i), ring(rings, i + 1), low + i, low + (i + 1) % segments
        triangles += [(a, c, d), (a, d, b), (len(vertices) - 1, d, c)]
    return collider_mesh(np.array(vertices), np.array(triangles))


def clamped_disc(radius, spacing, clamp, mass, granularity=3.0):
    """A disc of cloth centred on the origin, cut from a grid sheet (the
    triangles whose centres lie within `radius`), its vertices within
    `clamp` of the centre fixed."""
    sheet = grid_panel(2 * radius, 2 * radius, spacing, origin=(-radius, -radius))
    v, t = sheet["vertices"], sheet["triangles"]
    t = t[np.linalg.norm(v[t].mean(axis=1)[:, :2], axis=1) <= radius]
    used = np.unique(t)
    index = np.full(len(v), -1)
    index[used] = np.arange(len(used))
    v = v[used]
    fixed = (np.linalg.norm(v[:, :2], axis=1) <= clamp + 1e-6).astype(np.float32)
    return cloth_mesh(v, index[t], fixed=fixed, mass=mass, granularity=granularity)


def pedestal_drape(spacing, mass, radius=0.3, clamp=0.1):
    """The pedestal drape: a disc of `radius` clamped within `clamp` of its
    centre, 5 mm over the flat top of a 0.15 m cylinder. Returns (cloth,
    stand)."""
    cloth = clamped_disc(radius, spacing, clamp, mass, 3.0)
    stand = flat_topped_cylinder(0.15, 0.3, (0.0, 0.0))
    stand["vertices"][:, 2] -= 0.005
    return cloth, stand


def sheet_above_sphere(size, radius, drop, offset=0.0, spacing=0.02, mass=0.2, granularity=3.0):
    """A flat sheet of `size` (2 cm, 0.2 kg/m^2 by default) `drop` above a
    sphere of 1280 faces centred at the origin, the sheet's centre `offset`
    along x from the sphere's axis. Returns (sheet, sphere)."""
    sphere = icosphere(radius, 3)
    top = sphere["vertices"][:, 2].max()
    rest = grid_panel(size, size, spacing, origin=(-size / 2, -size / 2))["vertices"]
    sheet = grid_panel(size, size, spacing, origin=(-size / 2, -size / 2), mass=mass, granularity=granularity,
                       vertices_sim=rest + np.float32([offset, 0, top + drop]))
    return sheet, sphere


def sewn_garment(spacing, *, width=0.4, height=0.5, depth=0.13, neck=0.16, radius=0.1, subdivisions=3, **cloth):
    """A sleeveless garment around a sphere: a front and a back panel of
    width x height (grid panels of about `spacing`), hanging in the planes
    y = -depth and y = +depth, sewn along both sides and along the two
    shoulders (the top rows outside a centred neck opening of width `neck`,
    narrower than the sphere). The sphere of `radius` (wider than the neck,
    narrower than the garment) sits centred between the panels, its top
    0.04 below the panels' top row. Keyword arguments go to `cloth_mesh`.

    Returns (front, back, sewings, sphere): four sewings, each stitch a
    (front vertex, back vertex) pair of the same pattern point."""
    front = grid_panel(width, height, spacing, **cloth)
    back = grid_panel(width, height, spacing, **cloth)
    v = front["vertices"]
    nx = _cells(width, spacing) + 1
    ny = _cells(height, spacing) + 1
    lift = 0.08
    for mesh, y in ((front, -depth), (back, depth)):
        mesh["vertices_sim"] = np.stack([v[:, 0], np.full(len(v), y), v[:, 1] + lift], axis=1).astype(np.float32)
    xs = np.linspace(0.0, width, nx)
    shoulder = np.flatnonzero(np.abs(xs - width / 2) > neck / 2 + 1e-6)
    left, right = shoulder[shoulder < nx // 2], shoulder[shoulder > nx // 2]
    top = (ny - 1) * nx
    runs = [np.arange(ny) * nx, np.arange(ny) * nx + nx - 1, top + left, top + right]
    sewings = [{"stitches": np.stack([r, r], axis=1).astype(np.int32), "patterns": [0, 1]} for r in runs]
    sphere = icosphere(radius, subdivisions, center=(width / 2, 0.0, lift + height - 0.04 - radius))
    return front, back, sewings, sphere


def closed_box(width, depth, thickness, spacing, top=0.0):
    """A closed box collider width x depth x thickness, its top at z = top:
    tessellated top and bottom grids joined by side strips, wound outwards."""
    upper = plane_collider(width, depth, spacing, height=top)
    v_top, t_top = upper["vertices"], upper["triangles"]
    v_bottom = v_top.copy()
    v_bottom[:, 2] = top - thickness
    n = len(v_top)
    nx = int(round(width / spacing)) + 1
    ny = n // nx
    ring = ([j * nx for j in range(ny)] + [(ny - 1) * nx + i for i in range(1, nx)]
            + [j * nx + nx - 1 for j in range(ny - 2, -1, -1)] + [i for i in range(nx - 2, 0, -1)])
    sides = []
    for a, b in zip(ring, ring[1:] + ring[:1]):
        sides += [(a, b, n + b), (a, n + b, n + a)]
    triangles = np.concatenate([t_top, t_top[:, ::-1] + n, np.array(sides)])
    vertices = np.concatenate([v_top, v_bottom])
    centre = vertices.mean(axis=0)
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    inward = np.einsum("fk,fk->f", np.cross(b - a, c - a), (a + b + c) / 3 - centre) < 0
    triangles[inward] = triangles[inward][:, ::-1]
    return collider_mesh(vertices, triangles)


def _corner_cut(points, rounds):
    """The open polyline (rows of any width) with its corners rounded by
    cutting each at a quarter and three quarters of its sides `rounds`
    times; both ends stay where they are."""
    p = np.asarray(points, float)
    for _ in range(rounds):
        a, b = p[:-1], p[1:]
        cut = np.empty((2 * len(a), p.shape[1]))
        cut[0::2], cut[1::2] = 0.75 * a + 0.25 * b, 0.25 * a + 0.75 * b
        p = np.vstack([p[:1], cut[1:-1], p[-1:]])
    return p


# The dress form's profile from the middle of its base, up its side and over
# its shoulders, up the neck to the middle of its top: half-width (x),
# half-depth (y), height (z) and the cross-section's superellipse exponent.
_DRESS_FORM_PROFILE = [
    (0.0, 0.0, 0.0, 3.0), (0.15, 0.095, 0.0, 3.0), (0.16, 0.10, 0.12, 3.0), (0.14, 0.09, 0.25, 3.0),
    (0.16, 0.10, 0.36, 3.0), (0.16, 0.10, 0.43, 3.0), (0.15, 0.085, 0.465, 2.6), (0.06, 0.055, 0.50, 2.2),
    (0.05, 0.05, 0.52, 2.0), (0.05, 0.05, 0.58, 2.0), (0.0, 0.0, 0.58, 2.0),
]
DRESS_FORM_SHOULDER_TOP = 0.5  # height of the shoulders' top beside the neck (the base is at 0)


def dress_form(spacing=0.016, segments=56, center=(0.0, 0.0, 0.0), **collider):
    """A closed body shaped as a dress form, its base's middle at `center`:
    a torso 0.32 wide (x), 0.2 deep (y) and 0.5 tall (z) with hips, a waist
    and a chest, rounded shoulders sloping up to a neck 0.1 across, closed
    by a flat base and a flat top 0.58 above the base. Cross-sections are
    superellipses (boxier in the torso, round in the neck) lofted along the
    rounded profile, rings about `spacing` apart along it, `segments`
    vertices round each ring; one vertex in the middle of the base and one
    in the middle of the top. Wound outwards. The shoulders' top beside the
    neck is DRESS_FORM_SHOULDER_TOP above the base. Keyword arguments go to
    `collider_mesh`."""
    dense = _corner_cut(_DRESS_FORM_PROFILE, 4)
    step = np.sqrt(np.maximum(np.diff(dense[:, 0]) ** 2, np.diff(dense[:, 1]) ** 2) + np.diff(dense[:, 2]) ** 2)
    along = np.concatenate([[0.0], np.cumsum(step)])
    rings = max(3, int(round(along[-1] / spacing)) + 1)
    s = np.linspace(0.0, along[-1], rings)
    a, b, z, n = (np.interp(s, along, dense[:, k]) for k in range(4))
    theta = np.arange(segments) * 2.0 * np.pi / segments
    c, si = np.cos(theta)[None], np.sin(theta)[None]
    power = 2.0 / n[1:-1, None]
    x = a[1:-1, None] * np.sign(c) * np.abs(c) ** power
    y = b[1:-1, None] * np.sign(si) * np.abs(si) ** power
    ring_points = np.stack([x, y, np.broadcast_to(z[1:-1, None], x.shape)], axis=2).reshape(-1, 3)
    vertices = np.vstack([[0.0, 0.0, z[0]], ring_points, [0.0, 0.0, z[-1]]]) + np.asarray(center, float)
    top = len(vertices) - 1
    k = np.arange(segments)
    k1 = (k + 1) % segments
    triangles = [np.stack([np.zeros(segments, int), 1 + k1, 1 + k], 1)]
    for r in range(rings - 3):
        lo, hi = 1 + r * segments, 1 + (r + 1) * segments
        triangles += [np.stack([lo + k, lo + k1, hi + k1], 1), np.stack([lo + k, hi + k1, hi + k], 1)]
    last = 1 + (rings - 3) * segments
    triangles.append(np.stack([np.full(segments, top), last + k, last + k1], 1))
    return collider_mesh(vertices, np.concatenate(triangles), **collider)


def _resampled_loop(corners, spacing):
    """Points about `spacing` apart along the closed polygon, every corner kept."""
    out = []
    for a, b in zip(corners, np.roll(corners, -1, axis=0)):
        k = max(1, int(np.ceil(np.linalg.norm(b - a) / spacing - 1e-9)))
        out.extend(a + (b - a) * (np.arange(k)[:, None] / k))
    return np.array(out)


def _quadratic(p0, p1, p2, k=8):
    t = np.linspace(0.0, 1.0, k, endpoint=False)[:, None]
    p0, p1, p2 = map(np.asarray, (p0, p1, p2))
    return list((1 - t) ** 2 * p0 + 2 * (1 - t) * t * p1 + t ** 2 * p2)


def garment_outline(width=0.54, side=0.30, shoulder=0.40, shoulder_drop=0.03, shoulder_width=0.30, neck=0.16,
                    neck_dip=0.12):
    """A sleeveless bodice panel's corners (metres, x across from -width/2
    to width/2, y up from the hem at 0), counter-clockwise: a straight hem
    and sides up to `side`, armholes curving in to the shoulder points
    (shoulder_width apart, `shoulder_drop` below the neck points), straight
    shoulders up to the neck points (`neck` apart, at `shoulder`), a
    neckline dipping `neck_dip` between them. Returns (corners (K, 2), the
    seams as named (start, end) pattern points: "left side", "right side",
    "left shoulder", "right shoulder")."""
    w, s, n = width / 2, shoulder_width / 2, neck / 2
    h, low = shoulder, shoulder - shoulder_drop
    corners = ([[-w, 0.0], [w, 0.0]] + _quadratic([w, side], [s, side + 0.02], [s, low]) + [[s, low]]
               + _quadratic([n, h], [0.0, h - 2 * neck_dip], [-n, h]) + [[-n, h]]
               + _quadratic([-s, low], [-s, side + 0.02], [-w, side]) + [[-w, side]])
    seams = {"left side": ((-w, 0.0), (-w, side)), "right side": ((w, 0.0), (w, side)),
             "left shoulder": ((-s, low), (-n, h)), "right shoulder": ((s, low), (n, h))}
    return np.array(corners, float), seams


def _on_segment(points, start, end, tolerance=1e-5):
    """Indices of the points on the segment, ordered from start to end."""
    a, b = np.asarray(start, float), np.asarray(end, float)
    d = b - a
    t = (points - a) @ d / (d @ d)
    off = np.linalg.norm(points - (a + np.clip(t, 0, 1)[:, None] * d), axis=1)
    hits = np.flatnonzero((off < tolerance) & (t > -1e-6) & (t < 1 + 1e-6))
    return hits[np.argsort(t[hits])]


def dressed_garment(spacing, *, gap=0.03, above=0.08, outline=None, body_spacing=0.016, body_segments=56,
                    **cloth):
    """A sleeveless garment placed round the dress form as a user arranges
    one: a front and a back panel of `garment_outline`, each meshed by
    `geometry.sample_points` at `spacing` (the outline resampled at it
    first), hanging flat in the planes `gap` in front of and behind the
    torso's deepest point, their neck points `above` over the shoulders'
    top, their side seams beside the torso's sides (the panel is 0.48
    wide, the torso 0.32). Both panels have the same pattern, so a stitch
    joins a front and a back vertex of the same pattern point. Keyword
    arguments go to `cloth_mesh`; `outline` (a dictionary) to
    `garment_outline`.

    Returns (front, back, sewings, body): four sewings (left side, right
    side, left shoulder, right shoulder), each a run of (front vertex, back
    vertex) pairs along its seam, "patterns" [0, 1]."""
    import Sorvel_DP

    corners, seams = garment_outline(**(outline or {}))
    loop = _resampled_loop(corners, spacing)
    successors = np.roll(np.arange(len(loop), dtype=np.int32), -1)
    points, triangles = Sorvel_DP.geometry.sample_points(loop.astype(np.float32), successors, float(spacing))
    points = np.asarray(points, np.float64)
    body = dress_form(body_spacing, body_segments)
    depth = float(body["vertices"][:, 1].max())
    lift = DRESS_FORM_SHOULDER_TOP + above - corners[:, 1].max()
    pattern = np.column_stack([points, np.zeros(len(points))]).astype(np.float32)
    panels = []
    for y in (-(depth + gap), depth + gap):
        placed = np.column_stack([points[:, 0], np.full(len(points), y), points[:, 1] + lift])
        panels.append(cloth_mesh(pattern, triangles, vertices_sim=placed, **cloth))
    outline = points[:len(loop)]
    sewings = []
    for name in ("left side", "right side", "left shoulder", "right shoulder"):
        run = _on_segment(outline, *seams[name])
        sewings.append({"stitches": np.stack([run, run], axis=1).astype(np.int32), "patterns": [0, 1]})
    return panels[0], panels[1], sewings, body


def panels_sewn_over_a_sphere(spacing, mass, radius=0.1, gap=0.05, below_top=0.05):
    """Two 0.24 x 0.16 m panels (granularity 2) upright on either side of a
    sphere of radius 0.1 (1280 faces), `gap` off its surface, their top rows
    `below_top` below its top and stitched vertex to vertex: the straight
    line between each stitch's ends runs through the sphere, so the seam
    must come up and over it. Returns (panel_a, panel_b, sewing, sphere)."""
    sphere = icosphere(radius, 3)
    columns, rows = int(round(0.24 / spacing)) + 1, int(round(0.16 / spacing)) + 1
    panels = []
    for side in (-1.0, 1.0):
        panel = grid_panel(0.24, 0.16, spacing, mass=mass, granularity=2.0)
        p = panel["vertices"].astype(np.float64)
        top = radius - below_top
        panel["vertices_sim"] = np.stack([p[:, 0] - 0.12, np.full(len(p), side * (radius + gap)),
                                          p[:, 1] - 0.16 + top], axis=1).astype(np.float32)
        panels.append(panel)
    top_row = np.arange(columns) + (rows - 1) * columns
    sewing = {"stitches": np.stack([top_row, top_row], axis=1).astype(np.int32), "patterns": [0, 1]}
    return panels[0], panels[1], sewing, sphere
