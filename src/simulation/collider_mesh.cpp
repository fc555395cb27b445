#include "simulation/collider_mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace {

using Point = std::array<double, 3>;

Point point(const std::vector<float>& positions, int v) {
  const std::size_t k = 3 * static_cast<std::size_t>(v);
  return {positions[k], positions[k + 1], positions[k + 2]};
}

double squared_distance(const Point& a, const Point& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Lower corner and diagonal of the points' box.
struct Box {
  Point lower{0, 0, 0};
  double diagonal = 0.0;
};

Box box_of(const std::vector<float>& positions, int n) {
  Box box;
  if (n == 0) return box;
  Point lo = point(positions, 0), hi = lo;
  for (int v = 1; v < n; ++v) {
    const Point p = point(positions, v);
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  box.lower = lo;
  box.diagonal = std::sqrt(squared_distance(lo, hi));
  return box;
}

// Union-find whose root is always the smallest index of its set.
struct SmallestRoot {
  std::vector<int> parent;
  explicit SmallestRoot(int n) : parent(static_cast<std::size_t>(n)) { std::iota(parent.begin(), parent.end(), 0); }
  int find(int v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  }
  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a < b) parent[b] = a;
    if (b < a) parent[a] = b;
  }
};

// Per vertex the smallest vertex within `tolerance` of it (transitively), by
// a grid of cells 8 tolerances wide: a vertex looks into a neighbouring cell
// only along the axes where it lies within the tolerance of the cell's side.
std::vector<int> weld(const std::vector<float>& positions, int n, const Box& box, double tolerance) {
  SmallestRoot sets(n);
  if (n > 0 && !(tolerance > 0.0)) {
    // A box of no size: every vertex at one position.
    for (int v = 1; v < n; ++v) sets.join(0, v);
  } else if (n > 0) {
    const double cell = 8.0 * tolerance;
    constexpr int kAxisBits = 21;
    const auto index = [&](const Point& p, int a) {
      return static_cast<long long>(std::floor((p[a] - box.lower[a]) / cell));
    };
    const auto key = [](long long x, long long y, long long z) {
      return static_cast<unsigned long long>(x) | (static_cast<unsigned long long>(y) << kAxisBits) |
             (static_cast<unsigned long long>(z) << (2 * kAxisBits));
    };
    // Within the box every index lies in 0 .. 1 / (8 kWeldTolerance) + 1, far below 2^21.
    std::vector<std::pair<unsigned long long, int>> cells(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) {
      const Point p = point(positions, v);
      cells[v] = {key(index(p, 0), index(p, 1), index(p, 2)), v};
    }
    std::sort(cells.begin(), cells.end());
    const double reach2 = tolerance * tolerance;
    for (int v = 0; v < n; ++v) {
      const Point p = point(positions, v);
      long long lo[3], hi[3];
      for (int a = 0; a < 3; ++a) {
        const long long i = index(p, a);
        const double offset = (p[a] - box.lower[a]) - static_cast<double>(i) * cell;
        lo[a] = offset < tolerance && i > 0 ? i - 1 : i;
        hi[a] = offset > cell - tolerance ? i + 1 : i;
      }
      for (long long x = lo[0]; x <= hi[0]; ++x)
        for (long long y = lo[1]; y <= hi[1]; ++y)
          for (long long z = lo[2]; z <= hi[2]; ++z) {
            const unsigned long long k = key(x, y, z);
            auto it = std::lower_bound(cells.begin(), cells.end(), std::make_pair(k, 0));
            for (; it != cells.end() && it->first == k; ++it)
              if (it->second != v && squared_distance(p, point(positions, it->second)) <= reach2)
                sets.join(v, it->second);
          }
    }
  }
  std::vector<int> canonical(static_cast<std::size_t>(n));
  for (int v = 0; v < n; ++v) canonical[v] = sets.find(v);
  return canonical;
}

// One side of a face: the side's key (its two positions' canonical
// vertices, smaller first), the face, and whether the face runs along it
// from the smaller to the larger.
struct Side {
  unsigned long long key;
  int face;
  bool upwards;
  bool operator<(const Side& o) const { return key < o.key || (key == o.key && face < o.face); }
};

// Six times the signed volume that face (a, b, c) spans with the point o.
double spanned_volume(const Point& o, const Point& a, const Point& b, const Point& c) {
  const Point u{a[0] - o[0], a[1] - o[1], a[2] - o[2]};
  const Point v{b[0] - o[0], b[1] - o[1], b[2] - o[2]};
  const Point w{c[0] - o[0], c[1] - o[1], c[2] - o[2]};
  return u[0] * (v[1] * w[2] - v[2] * w[1]) + u[1] * (v[2] * w[0] - v[0] * w[2]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

double face_area(const Point& a, const Point& b, const Point& c) {
  const Point u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Point v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const Point n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

}  // namespace

ColliderMeshShape analyse_collider_mesh(const std::vector<float>& positions, const std::vector<int>& faces) {
  ColliderMeshShape shape;
  const int n = static_cast<int>(positions.size() / 3);
  const int f_count = static_cast<int>(faces.size() / 3);
  const Box box = box_of(positions, n);
  shape.canonical = weld(positions, n, box, kWeldTolerance * box.diagonal);
  shape.reversed.assign(static_cast<std::size_t>(f_count), 0);

  // Sides by position; faces with two corners at one position have none.
  const auto corner = [&](int f, int k) { return shape.canonical[faces[3 * static_cast<std::size_t>(f) + k]]; };
  std::vector<Side> sides;
  sides.reserve(3 * static_cast<std::size_t>(f_count));
  std::vector<std::uint8_t> flat(static_cast<std::size_t>(f_count), 0);
  for (int f = 0; f < f_count; ++f) {
    const int c[3] = {corner(f, 0), corner(f, 1), corner(f, 2)};
    if (c[0] == c[1] || c[1] == c[2] || c[2] == c[0]) {
      flat[f] = 1;
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      const int a = c[k], b = c[(k + 1) % 3];
      const auto lo = static_cast<unsigned long long>(std::min(a, b)), hi = static_cast<unsigned long long>(std::max(a, b));
      sides.push_back(Side{(lo << 32) | hi, f, a < b});
    }
  }
  std::sort(sides.begin(), sides.end());
  bool closed = !sides.empty();
  for (std::size_t i = 0; i < sides.size() && closed;) {
    std::size_t j = i;
    while (j < sides.size() && sides[j].key == sides[i].key) ++j;
    if (j - i != 2) closed = false;
    i = j;
  }
  if (!closed) return shape;

  // Each shared side ties its two faces: the same winding when they run
  // along it in opposite directions, opposite windings otherwise.
  std::vector<std::array<std::pair<int, bool>, 3>> ties(static_cast<std::size_t>(f_count));
  std::vector<int> tie_count(static_cast<std::size_t>(f_count), 0);
  for (std::size_t i = 0; i < sides.size(); i += 2) {
    const Side& s = sides[i];
    const Side& t = sides[i + 1];
    const bool turn = s.upwards == t.upwards;
    ties[s.face][tie_count[s.face]++] = {t.face, turn};
    ties[t.face][tie_count[t.face]++] = {s.face, turn};
  }

  // Parts by a walk over the ties: each face's winding relative to the
  // part's first face; a tie that contradicts it is a one-sided surface.
  std::vector<int> turned(static_cast<std::size_t>(f_count), -1);
  std::vector<int> walk;
  const Point middle = box.lower;  // volumes are summed about a point near the mesh
  for (int seed = 0; seed < f_count; ++seed) {
    if (flat[seed] || turned[seed] >= 0) continue;
    std::vector<int> part{seed};
    turned[seed] = 0;
    walk.assign(1, seed);
    while (!walk.empty()) {
      const int f = walk.back();
      walk.pop_back();
      for (int k = 0; k < tie_count[f]; ++k) {
        const auto [g, turn] = ties[f][k];
        const int expected = turned[f] ^ (turn ? 1 : 0);
        if (turned[g] < 0) {
          turned[g] = expected;
          part.push_back(g);
          walk.push_back(g);
        } else if (turned[g] != expected) {
          shape.unwindable_face = g;
          shape.reversed.assign(static_cast<std::size_t>(f_count), 0);
          return shape;
        }
      }
    }
    // Most of the part's area keeps its winding; then the part encloses a
    // positive volume.
    double area[2] = {0.0, 0.0};
    Point lo = point(positions, faces[3 * static_cast<std::size_t>(seed)]), hi = lo;
    for (const int f : part) {
      const Point a = point(positions, corner(f, 0)), b = point(positions, corner(f, 1)), c = point(positions, corner(f, 2));
      area[turned[f]] += face_area(a, b, c);
      for (const Point& p : {a, b, c})
        for (int ax = 0; ax < 3; ++ax) {
          lo[ax] = std::min(lo[ax], p[ax]);
          hi[ax] = std::max(hi[ax], p[ax]);
        }
    }
    const int kept = area[1] > area[0] ? 1 : 0;
    double volume = 0.0;
    for (const int f : part) {
      const Point a = point(positions, corner(f, 0)), b = point(positions, corner(f, 1)), c = point(positions, corner(f, 2));
      volume += (turned[f] == kept ? 1.0 : -1.0) * spanned_volume(middle, a, b, c);
    }
    volume /= 6.0;
    const double size = std::sqrt(squared_distance(lo, hi));
    if (!(std::fabs(volume) > kFlatVolume * size * size * size)) {  // no inside: open
      shape.reversed.assign(static_cast<std::size_t>(f_count), 0);
      return shape;
    }
    const bool outward = volume > 0.0;
    for (const int f : part) shape.reversed[f] = ((turned[f] == kept) == outward) ? 0 : 1;
  }
  shape.closed = true;
  return shape;
}

namespace {

// Each object's vertex range [first, last] (objects' vertices are
// contiguous); first > last for an object without vertices.
void vertex_ranges(const std::vector<int>& owner, int n_o, std::vector<int>& first, std::vector<int>& last) {
  first.assign(static_cast<std::size_t>(n_o), static_cast<int>(owner.size()));
  last.assign(static_cast<std::size_t>(n_o), -1);
  for (int v = 0; v < static_cast<int>(owner.size()); ++v) {
    const int o = owner[static_cast<std::size_t>(v)];
    if (o < 0 || o >= n_o) continue;
    first[o] = std::min(first[o], v);
    last[o] = std::max(last[o], v);
  }
}

// Object o's corners, local to its first vertex, for its faces.
std::vector<int> local_corners(const std::vector<int3>& faces, const std::vector<int>& ids, int first, int last) {
  std::vector<int> corners;
  corners.reserve(3 * ids.size());
  for (const int f : ids) {
    const int3 c = faces[static_cast<std::size_t>(f)];
    for (const int v : {c.x, c.y, c.z})
      if (v < first || v > last) throw std::logic_error("collider set-up: a collider face uses another object's vertex");
    corners.insert(corners.end(), {c.x - first, c.y - first, c.z - first});
  }
  return corners;
}

std::vector<float> object_positions(const std::vector<float3>& x, int first, int last) {
  std::vector<float> positions;
  positions.reserve(3 * static_cast<std::size_t>(std::max(last - first + 1, 0)));
  for (int v = first; v <= last; ++v) positions.insert(positions.end(), {x[v].x, x[v].y, x[v].z});
  return positions;
}

}  // namespace

ColliderObjects analyse_collider_objects(const std::vector<float3>& x, const std::vector<int3>& faces,
                                         const std::vector<int>& owner, const std::vector<int>& types) {
  const int n_o = static_cast<int>(types.size());
  ColliderObjects out;
  out.shape.resize(static_cast<std::size_t>(n_o));
  out.faces.resize(static_cast<std::size_t>(n_o));
  out.canonical.resize(owner.size());
  std::iota(out.canonical.begin(), out.canonical.end(), 0);
  std::vector<int> last;
  vertex_ranges(owner, n_o, out.first_vertex, last);
  for (int f = 0; f < static_cast<int>(faces.size()); ++f) {
    const int o = owner[static_cast<std::size_t>(faces[static_cast<std::size_t>(f)].x)];
    if (o >= 0 && o < n_o && types[o] != 0) out.faces[o].push_back(f);
  }
  for (int o = 0; o < n_o; ++o) {
    if (out.faces[o].empty()) continue;
    const int first = out.first_vertex[o];
    ColliderMeshShape& shape = out.shape[o];
    shape = analyse_collider_mesh(object_positions(x, first, last[o]), local_corners(faces, out.faces[o], first, last[o]));
    for (int v = first; v <= last[o]; ++v) out.canonical[v] = first + shape.canonical[v - first];
  }
  return out;
}
