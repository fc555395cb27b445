// Contact detection by spatial hashing against brute force over all pairs,
// the plane projection and the collider's sides worked out here in double:
// nothing missing, nothing twice, packed point-point, then triangle-point
// (with the collider-vertex against cloth-triangle records), then edge-edge;
// the collider records carry the collider's outward side only where it has
// an inside (a closed mesh, the cloth in front or less than the collider's
// thickness and the barrier distance behind); the count and timing lines;
// capacity clamps; non-finite input.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

#include "simulation/collider_oracle.h"
#include "simulation/device_math.cuh"
#include "simulation/solver_base.h"

namespace {

constexpr int kPointPoint = 0, kTrianglePoint = 1, kEdgeEdge = 2;

// A scene of cloth vertices (first n_cv) and collider vertices, cloth edges
// and triangles first.
struct ContactScene {
  std::vector<float3> x;
  int n_cv = 0;
  std::vector<int2> edges;
  int n_ce = 0;
  std::vector<int3> triangles;
  int n_ct = 0;
  std::vector<std::uint8_t> flags;
  std::vector<int> proxy;
  float granularity = 2.0f;     // of the cloth: barrier distance 0.001 x granularity
};

struct Record {
  int kind;
  std::array<int, 4> v;
  std::array<float, 4> w;
  float3 normal;
  bool operator<(const Record& o) const { return std::tie(kind, v) < std::tie(o.kind, o.v); }
};

// Adds an nx x ny grid mesh (two triangles per quad, smallest index first)
// with spacing h at the given origin, positions perturbed by `noise` (times h)
// in all three axes. Returns the first vertex index.
int add_grid(ContactScene& s, int nx, int ny, float h, float3 origin, float noise, std::mt19937& rng,
             std::vector<int2>& edges, std::vector<int3>& triangles) {
  std::uniform_real_distribution<float> jitter(-noise * h, noise * h);
  const int base = static_cast<int>(s.x.size());
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i)
      s.x.push_back(make_float3(origin.x + i * h + jitter(rng), origin.y + j * h + jitter(rng),
                                origin.z + jitter(rng)));
  auto id = [&](int i, int j) { return base + j * nx + i; };
  std::set<std::pair<int, int>> unique;
  for (int j = 0; j + 1 < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i + 1, j + 1), d = id(i, j + 1);
      triangles.push_back(make_int3(a, b, c));
      triangles.push_back(make_int3(a, c, d));
      for (auto e : {std::pair{a, b}, std::pair{b, c}, std::pair{a, c}, std::pair{c, d}, std::pair{a, d}})
        unique.insert({std::min(e.first, e.second), std::max(e.first, e.second)});
    }
  for (auto [a, b] : unique) edges.push_back(make_int2(a, b));
  return base;
}

// Cloth grid plus collider grid, both crumpled by `noise`.
ContactScene two_grids(int cloth_n, int collider_n, float noise, float3 offset, unsigned seed,
                       float collider_lift = 0.0f) {
  std::mt19937 rng(seed);
  ContactScene s;
  std::vector<int2> cloth_edges, collider_edges;
  std::vector<int3> cloth_tris, collider_tris;
  add_grid(s, cloth_n, cloth_n, 1.0f, offset, noise, rng, cloth_edges, cloth_tris);
  s.n_cv = static_cast<int>(s.x.size());
  add_grid(s, collider_n, collider_n, 1.3f, offset + make_float3(0.4f, 0.3f, collider_lift), noise, rng, collider_edges,
           collider_tris);
  s.edges = cloth_edges;
  s.n_ce = static_cast<int>(cloth_edges.size());
  s.edges.insert(s.edges.end(), collider_edges.begin(), collider_edges.end());
  s.triangles = cloth_tris;
  s.n_ct = static_cast<int>(cloth_tris.size());
  s.triangles.insert(s.triangles.end(), collider_tris.begin(), collider_tris.end());
  s.flags.assign(s.x.size(), 0);
  s.proxy.resize(s.x.size());
  for (std::size_t i = 0; i < s.x.size(); ++i) s.proxy[i] = static_cast<int>(i);
  return s;
}

// The edge of each triangle side, for a scene's edge list.
int edge_index(const ContactScene& s, int p, int q) {
  for (int e = 0; e < static_cast<int>(s.edges.size()); ++e)
    if ((s.edges[e].x == p && s.edges[e].y == q) || (s.edges[e].x == q && s.edges[e].y == p)) return e;
  return -1;
}

// Up to two triangles per edge (-1 where none), as the scene set-up leaves them.
std::vector<int2> edge_faces(const ContactScene& s) {
  std::vector<int2> faces(s.edges.size(), make_int2(-1, -1));
  for (int t = 0; t < static_cast<int>(s.triangles.size()); ++t) {
    const int3 tri = s.triangles[t];
    for (auto [p, q] : {std::pair{tri.x, tri.y}, std::pair{tri.y, tri.z}, std::pair{tri.z, tri.x}}) {
      const int e = edge_index(s, p, q);
      if (e < 0) continue;
      if (faces[e].x < 0)
        faces[e].x = t;
      else
        faces[e].y = t;
    }
  }
  return faces;
}

float3 unit_or_zero(float3 v) {
  const float l = std::sqrt(dot(v, v));
  return l > 0.0f ? v / l : make_float3(0, 0, 0);
}

float3 face_normal(const ContactScene& s, int t) {
  const int3 tri = s.triangles[t];
  return cross(s.x[tri.y] - s.x[tri.x], s.x[tri.z] - s.x[tri.x]);
}

// Outward normal of a collider edge: the mean of its faces' unit normals.
float3 edge_side(const ContactScene& s, int e) {
  float3 n = make_float3(0, 0, 0);
  for (int t = s.n_ct; t < static_cast<int>(s.triangles.size()); ++t) {
    const int3 tri = s.triangles[t];
    int corners = 0;
    for (int v : {tri.x, tri.y, tri.z}) corners += (v == s.edges[e].x || v == s.edges[e].y) ? 1 : 0;
    if (corners == 2) n += unit_or_zero(face_normal(s, t));
  }
  return std::sqrt(dot(n, n)) > 1e-6f ? unit_or_zero(n) : make_float3(0, 0, 0);
}

// Outward normal of a collider vertex: the area-weighted mean of its faces.
float3 vertex_side(const ContactScene& s, int q) {
  float3 n = make_float3(0, 0, 0);
  for (int t = s.n_ct; t < static_cast<int>(s.triangles.size()); ++t) {
    const int3 tri = s.triangles[t];
    if (tri.x == q || tri.y == q || tri.z == q) n += face_normal(s, t);
  }
  return unit_or_zero(n);
}

// Copies a host array to the device; an empty one clears the device array
// without copying (an empty vector's begin() is null).
template <class T>
void assign(thrust::device_vector<T>& dst, const std::vector<T>& src) {
  if (src.empty()) dst.clear();
  else dst.assign(src.begin(), src.end());
}

// Loads a scene into a solver the way init leaves it for detection.
void load(SolverBase& solver, const ContactScene& s) {
  const int n_v = static_cast<int>(s.x.size());
  solver.sizes = SimulationSizes{};
  solver.sizes.num_objects = 2;
  solver.sizes.num_vertices = n_v;
  solver.sizes.num_edges = static_cast<int>(s.edges.size());
  solver.sizes.num_triangles = static_cast<int>(s.triangles.size());
  solver.sizes.num_cloth_vertices = s.n_cv;
  solver.sizes.num_cloth_edges = s.n_ce;
  solver.sizes.num_cloth_triangles = s.n_ct;
  assign(solver.edges, s.edges);
  assign(solver.sim_triangles, s.triangles);
  assign(solver.vertex_flags, s.flags);
  assign(solver.proxy_map, s.proxy);
  solver.debug_colors.assign(n_v, make_float3(0.0f, 0.0f, 0.0f));
  std::vector<std::tuple<int, int, int>> directed;
  for (int e = 0; e < static_cast<int>(s.edges.size()); ++e) {
    directed.emplace_back(s.edges[e].x, s.edges[e].y, e);
    directed.emplace_back(s.edges[e].y, s.edges[e].x, e);
  }
  std::sort(directed.begin(), directed.end());
  std::vector<int2> de, ranges(n_v, make_int2(0, 0));
  for (std::size_t k = 0; k < directed.size(); ++k) {
    auto [from, to, e] = directed[k];
    if (ranges[from].y == 0) ranges[from].x = static_cast<int>(k);
    ++ranges[from].y;
    de.push_back(make_int2(to, e));
  }
  assign(solver.directed_edges, de);
  assign(solver.vertex_edge_ranges, ranges);
  assign(solver.edge_triangles, edge_faces(s));
  std::vector<int> owner(n_v, 0);
  for (int i = s.n_cv; i < n_v; ++i) owner[i] = 1;
  assign(solver.vertex_object, owner);
  ObjectDataInput cloth{}, collider{};
  cloth.granularity = s.granularity;
  solver.objects = std::vector<ObjectDataInput>{cloth, collider};
  solver.object_types = std::vector<int>{0, 1};
  assign(solver.world_positions, s.x);
  solver.init_collision();
  solver.counter_pool.reset();
}

bool finite3(float3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Closest points of segments p0p1 and q0q1, the standard clamped method.
void closest(float3 p0, float3 p1, float3 q0, float3 q1, float& s, float& t) {
  const float3 d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
  const float A = dot(d1, d1), E = dot(d2, d2), F = dot(d2, r);
  if (A <= 1e-8f && E <= 1e-8f) {
    s = t = 0.0f;
  } else if (A <= 1e-8f) {
    s = 0.0f;
    t = clamp01(F / E);
  } else if (E <= 1e-8f) {
    t = 0.0f;
    s = clamp01(-dot(d1, r) / A);
  } else {
    const float B = dot(d1, d2), C = dot(d1, r), D = A * E - B * B;
    s = D != 0.0f ? clamp01((B * F - C * E) / D) : 0.0f;
    t = (B * s + F) / E;
    if (t < 0.0f) {
      t = 0.0f;
      s = clamp01(-C / A);
    } else if (t > 1.0f) {
      t = 1.0f;
      s = clamp01((B - C) / A);
    }
  }
}

// Double-precision vectors for the reference.
struct Vec {
  double x, y, z;
};
Vec vec(float3 p) { return {p.x, p.y, p.z}; }
float3 flt(Vec v) { return make_float3(float(v.x), float(v.y), float(v.z)); }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Height h of the point a + w over the plane of edges e1, e2 with unit normal
// nh, and the coordinates (u, v) of its foot a + u e1 + v e2, by Cramer's rule
// on the normal equations of the foot.
void project(Vec w, Vec e1, Vec e2, Vec nh, double& h, double& u, double& v) {
  h = dot(w, nh);
  const Vec q = w - nh * h;
  const double a11 = dot(e1, e1), a12 = dot(e1, e2), a22 = dot(e2, e2), b1 = dot(e1, q), b2 = dot(e2, q);
  const double det = a11 * a22 - a12 * a12;
  u = (a22 * b1 - a12 * b2) / det;
  v = (a11 * b2 - a12 * b1) / det;
}

// The collider of a scene as the brute-force references see it: closed by
// position, and how thick at each vertex (infinity for cloth and open
// colliders), from collider_oracle.h, not from the set-up under test.
struct ColliderReference {
  bool closed = false;
  std::vector<double> thickness;  // per vertex of the scene
};

ColliderReference collider_reference(const ContactScene& s) {
  ColliderReference r;
  r.thickness.assign(s.x.size(), INFINITY);
  const std::vector<float3> x(s.x.begin() + s.n_cv, s.x.end());
  std::vector<int3> faces;
  for (std::size_t t = s.n_ct; t < s.triangles.size(); ++t)
    faces.push_back(make_int3(s.triangles[t].x - s.n_cv, s.triangles[t].y - s.n_cv, s.triangles[t].z - s.n_cv));
  r.closed = collider_oracle::closed_by_position(x, faces) && collider_oracle::enclosed_volume(x, faces) > 0.0;
  if (!r.closed) return r;
  const std::vector<double> t = collider_oracle::thickness_by_rays(x, faces);
  for (std::size_t v = 0; v < t.size(); ++v) r.thickness[s.n_cv + v] = t[v];
  return r;
}

// Whether a collider record of cloth at signed height h over the collider
// (along its outward side) and distance `dist` from it, where the collider is
// `thickness` thick, keeps the side: only on a closed collider; where it is
// thinner than the barrier distance, only with the cloth in front or inside
// nearer than the thickness.
bool sided(const ContactScene& s, const ColliderReference& c, double thickness, double h, double dist) {
  const double d_hat = 0.001 * s.granularity;
  if (thickness >= d_hat) return c.closed;  // the side follows the cloth as it moves
  return c.closed && (h > 0.0 || dist < thickness);
}

// Every contact of the scene by brute force over all pairs.
std::vector<Record> brute_force(const ContactScene& s, float d, bool pp, bool tp, bool ee) {
  std::vector<Record> out;
  const ColliderReference collider = collider_reference(s);
  const std::vector<double>& thick = collider.thickness;
  const float d2 = d * d;
  std::set<std::pair<int, int>> ring;
  for (auto e : s.edges) ring.insert({std::min(e.x, e.y), std::max(e.x, e.y)});
  auto representative = [&](int i) { return s.proxy[i] == i && finite3(s.x[i]); };
  if (pp)
    for (int i = 0; i < s.n_cv; ++i) {
      if (!representative(i) || s.flags[i] != 0) continue;
      for (int j = 0; j < i; ++j)
        if (representative(j) && squared_length(s.x[i] - s.x[j]) < d2 && !ring.count({j, i}))
          out.push_back({kPointPoint, {i, j, j, j}, {1, -1, 0, 0}, make_float3(0, 0, 0)});
    }
  if (tp)
    for (std::size_t t = s.n_ct; t < s.triangles.size(); ++t) {
      const int3 tri = s.triangles[t];
      if (!finite3(s.x[tri.x]) || !finite3(s.x[tri.y]) || !finite3(s.x[tri.z])) continue;
      const Vec a = vec(s.x[tri.x]), e1 = vec(s.x[tri.y]) - a, e2 = vec(s.x[tri.z]) - a;
      const Vec n = cross(e1, e2);
      if (!(dot(n, n) >= 1e-10)) continue;
      const Vec nh = n * (1.0 / std::sqrt(dot(n, n)));
      for (int p = 0; p < s.n_cv; ++p) {
        if (!representative(p) || s.flags[p] != 0) continue;
        double h, u, v;
        project(vec(s.x[p]) - a, e1, e2, nh, h, u, v);
        const double w = 1.0 - u - v;
        if (!(h * h < d2) || u < -0.01 || u > 1.01 || v < -0.01 || v > 1.01 || w < -0.01 || w > 1.01) continue;
        out.push_back({kTrianglePoint,
                       {p, tri.x, tri.y, tri.z},
                       {1, float(-w), float(-u), float(-v)},
                       sided(s, collider, std::min({thick[tri.x], thick[tri.y], thick[tri.z]}), h, std::fabs(h)) ? flt(nh) : make_float3(0, 0, 0)});
      }
    }
  if (tp)  // collider vertices against cloth triangles, counted with the triangle-point records
    for (int t = 0; t < s.n_ct; ++t) {
      const int3 tri = s.triangles[t];
      if (s.flags[tri.x] != 0 && s.flags[tri.y] != 0 && s.flags[tri.z] != 0) continue;
      if (!finite3(s.x[tri.x]) || !finite3(s.x[tri.y]) || !finite3(s.x[tri.z])) continue;
      const Vec a = vec(s.x[tri.x]), e1 = vec(s.x[tri.y]) - a, e2 = vec(s.x[tri.z]) - a;
      const Vec n = cross(e1, e2);
      const double nn = dot(n, n);
      if (!(nn > 1e-8 * dot(e1, e1) * dot(e2, e2)) || !(nn > 1e-30)) continue;
      const Vec nh = n * (1.0 / std::sqrt(nn));
      for (int q = s.n_cv; q < static_cast<int>(s.x.size()); ++q) {
        if (!finite3(s.x[q])) continue;
        double h, u, v;
        project(vec(s.x[q]) - a, e1, e2, nh, h, u, v);
        const double w = 1.0 - u - v;
        if (!(h * h < d2) || u < -0.01 || u > 1.01 || v < -0.01 || v > 1.01 || w < -0.01 || w > 1.01) continue;
        const float3 side = vertex_side(s, q);
        if (dot(side, side) < 0.5f) continue;
        // The cloth point's height over the collider at q, along q's outward side.
        const Vec gap = vec(s.x[q]) - (a + e1 * u + e2 * v);
        const double height = -dot(gap, vec(side));
        out.push_back({kTrianglePoint,
                       {tri.x, tri.y, tri.z, q},
                       {float(-w), float(-u), float(-v), 1},
                       sided(s, collider, thick[q], height, std::sqrt(dot(gap, gap))) ? -side : make_float3(0, 0, 0)});
      }
    }
  if (ee)
    for (std::size_t e = s.n_ce; e < s.edges.size(); ++e) {
      const int2 a = s.edges[e];
      if (!finite3(s.x[a.x]) || !finite3(s.x[a.y])) continue;
      for (int f = 0; f < s.n_ce; ++f) {
        const int2 b = s.edges[f];
        if (!finite3(s.x[b.x]) || !finite3(s.x[b.y])) continue;
        if (s.flags[b.x] != 0 && s.flags[b.y] != 0) continue;
        float sp, tq;
        closest(s.x[a.x], s.x[a.y], s.x[b.x], s.x[b.y], sp, tq);
        const float3 q = s.x[b.x] + (s.x[b.y] - s.x[b.x]) * tq;
        const float dist2 = squared_length((s.x[a.x] + (s.x[a.y] - s.x[a.x]) * sp) - q);
        if (dist2 > 1e-10f && dist2 < d2) {
          const float3 side = edge_side(s, static_cast<int>(e));
          const Vec gap = vec(s.x[a.x] + (s.x[a.y] - s.x[a.x]) * sp) - vec(q);
          const bool has_side = dot(side, side) > 0.5f && sided(s, collider, std::min(thick[a.x], thick[a.y]), -dot(gap, vec(side)),
                                                               std::sqrt(dot(gap, gap)));
          out.push_back({kEdgeEdge, {b.x, b.y, a.x, a.y}, {tq - 1, -tq, 1 - sp, sp},
                         has_side ? -side : make_float3(0, 0, 0)});
        }
      }
    }
  return out;
}

struct PassResult {
  std::vector<Record> records;  // in list order
  std::string output;
};

PassResult run_pass(SolverBase& solver, const ContactScene& s, float d, bool pp, bool tp, bool ee) {
  thrust::device_vector<float3> x = s.x;
  testing::internal::CaptureStdout();
  solver.collision_collect_near_pairs(thrust::raw_pointer_cast(x.data()), d, true, pp, tp, ee);
  PassResult result;
  result.output = testing::internal::GetCapturedStdout();
  const int total = solver.pp_result_size_h + solver.tp_result_size_h + solver.ee_result_size_h;
  thrust::host_vector<UnifiedNormalConstraint> list = solver.normal_constraints;
  for (int k = 0; k < total; ++k) {
    const UnifiedNormalConstraint& c = list[k];
    const int kind = k < solver.pp_result_size_h ? kPointPoint
                     : k < solver.pp_result_size_h + solver.tp_result_size_h ? kTrianglePoint
                                                                             : kEdgeEdge;
    Record r{kind, {c.vertices[0], c.vertices[1], c.vertices[2], c.vertices[3]},
             {c.weights[0], c.weights[1], c.weights[2], c.weights[3]}, c.normal};
    result.records.push_back(r);
    EXPECT_EQ(c.inv_mass_sum, 0.0f);
    EXPECT_EQ(c.distance, 0.0f);
    EXPECT_EQ(c.color, 0);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(c.hessian.m[i][j], 0.0f);
  }
  return result;
}

// The records equal the expected set: same kinds in the packed order, no
// record missing or twice, same weights and normals.
void expect_same_records(const std::vector<Record>& got, std::vector<Record> expected) {
  for (std::size_t k = 1; k < got.size(); ++k) ASSERT_LE(got[k - 1].kind, got[k].kind) << "records not packed by kind";
  std::vector<Record> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  for (std::size_t k = 1; k < sorted.size(); ++k)
    ASSERT_TRUE(sorted[k - 1] < sorted[k]) << "record reported twice: kind " << sorted[k].kind << " vertices "
                                           << sorted[k].v[0] << " " << sorted[k].v[1] << " " << sorted[k].v[2] << " "
                                           << sorted[k].v[3];
  std::vector<Record> missing, extra;
  std::set_difference(expected.begin(), expected.end(), sorted.begin(), sorted.end(), std::back_inserter(missing));
  std::set_difference(sorted.begin(), sorted.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  for (const Record& r : missing)
    ADD_FAILURE() << "missing kind " << r.kind << " vertices " << r.v[0] << " " << r.v[1] << " " << r.v[2] << " "
                  << r.v[3];
  for (const Record& r : extra)
    ADD_FAILURE() << "extra kind " << r.kind << " vertices " << r.v[0] << " " << r.v[1] << " " << r.v[2] << " "
                  << r.v[3];
  if (!missing.empty() || !extra.empty()) return;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sorted[k].w[i], expected[k].w[i], 1e-5f);
    EXPECT_NEAR(sorted[k].normal.x, expected[k].normal.x, 1e-5f);
    EXPECT_NEAR(sorted[k].normal.y, expected[k].normal.y, 1e-5f);
    EXPECT_NEAR(sorted[k].normal.z, expected[k].normal.z, 1e-5f);
  }
}

int count_kind(const std::vector<Record>& r, int kind) {
  return static_cast<int>(std::count_if(r.begin(), r.end(), [&](const Record& x) { return x.kind == kind; }));
}

struct DetectionCase {
  const char* name;
  ContactScene (*build)();
  float d;
  bool every_kind;  // the scene has contacts of all three kinds
};

ContactScene sparse_cloud() { return two_grids(14, 10, 0.6f, make_float3(0, 0, 0), 1); }
ContactScene dense_cloud() { return two_grids(16, 12, 1.0f, make_float3(0.2f, 0.1f, 0.0f), 2, 1.5f); }
ContactScene negative_coordinates() { return two_grids(12, 9, 1.2f, make_float3(-40.3f, -7.1f, -20.9f), 3); }

// Cloth in the plane z = 0 on cell faces (spacing = cell size 1), the
// collider grid just below it.
ContactScene on_cell_faces() {
  ContactScene s = two_grids(8, 6, 0.0f, make_float3(0, 0, 0), 4);
  for (int i = s.n_cv; i < static_cast<int>(s.x.size()); ++i) s.x[i].z = -0.2f;
  return s;
}

// Some cloth vertices flagged, some welded into a lower representative.
ContactScene flagged_and_welded() {
  ContactScene s = two_grids(14, 10, 1.5f, make_float3(0, 0, 0), 5);
  std::mt19937 rng(6);
  for (int i = 0; i < s.n_cv; ++i) {
    const unsigned roll = rng() % 10;
    if (roll == 0) s.flags[i] = 1;
    if (roll == 1) s.flags[i] = 4;
    if (roll == 2 && i > 0) {
      s.proxy[i] = static_cast<int>(rng() % i);
      s.flags[i] = 8;
    }
  }
  return s;
}

// A cloth edge lying in the cell face z = 0 and a collider edge crossing
// below it: the midpoint of the closest points lies in a cell the cloth
// edge's box does not reach.
ContactScene edge_under_cell_face() {
  ContactScene s;
  s.x = {make_float3(0.1f, 0.5f, 0.0f), make_float3(0.9f, 0.5f, 0.0f), make_float3(0.5f, 0.1f, -0.3f),
         make_float3(0.5f, 0.9f, -0.3f)};
  s.n_cv = 2;
  s.edges = {make_int2(0, 1), make_int2(2, 3)};
  s.n_ce = 1;
  s.flags.assign(4, 0);
  s.proxy = {0, 1, 2, 3};
  return s;
}

// A closed plate 2 x 2 x 1.5 mm (12 faces, thinner than the 2 mm barrier
// distance) and short cloth edges around and inside it, within a few
// barrier distances of its top and bottom: only points in front of a
// face or inside the plate keep the face's side; a point above the plate is
// behind the bottom face by more than the plate is thick, so that record is
// unsided.
ContactScene closed_plate() {
  ContactScene s;
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> across(0.05f, 1.95f), height(-0.004f, 0.0055f);
  // Pairs of points joined by short cloth edges.
  for (int i = 0; i < 20; ++i) {
    const float3 p = make_float3(across(rng), across(rng), height(rng));
    s.x.push_back(p);
    s.x.push_back(make_float3(p.x + 0.04f, p.y + 0.03f, height(rng)));
    s.edges.push_back(make_int2(2 * i, 2 * i + 1));
  }
  s.n_cv = static_cast<int>(s.x.size());
  s.n_ce = static_cast<int>(s.edges.size());
  const float t = 0.0015f;
  const int b = s.n_cv;
  for (int k = 0; k < 8; ++k) s.x.push_back(make_float3(k & 1 ? 2.0f : 0.0f, k & 2 ? 2.0f : 0.0f, k & 4 ? t : 0.0f));
  // Outward winding: bottom (z = 0) faces down, top faces up, the sides out.
  const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                            {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  for (const auto& f : faces) s.triangles.push_back(make_int3(b + f[0], b + f[1], b + f[2]));
  std::set<std::pair<int, int>> sides;
  for (const int3 tri : s.triangles)
    for (auto [p, q] : {std::pair{tri.x, tri.y}, std::pair{tri.y, tri.z}, std::pair{tri.z, tri.x}})
      sides.insert({std::min(p, q), std::max(p, q)});
  for (auto [p, q] : sides) s.edges.push_back(make_int2(p, q));
  s.flags.assign(s.x.size(), 0);
  for (int i = 0; i < static_cast<int>(s.x.size()); ++i) s.proxy.push_back(i);
  return s;
}

// Few vertices: both tables have the smallest size, 67 keys, where cells
// around a vertex often share keys.
ContactScene small_table() { return two_grids(4, 3, 1.5f, make_float3(0.3f, 0.2f, 0.1f), 7); }

const DetectionCase kDetectionCases[] = {
    {"sparse_cloud", sparse_cloud, 0.5f, true},
    {"dense_cloud", dense_cloud, 0.8f, true},
    {"negative_coordinates", negative_coordinates, 0.6f, true},
    {"on_cell_faces", on_cell_faces, 0.5f, false},
    {"flagged_and_welded", flagged_and_welded, 0.6f, true},
    {"edge_under_cell_face", edge_under_cell_face, 0.5f, false},
    {"small_table", small_table, 0.9f, true},
    {"closed_plate", closed_plate, 0.3f, false},
};

class Detection : public testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, RecordsEqualBruteForce) {
  const DetectionCase& c = GetParam();
  const ContactScene s = c.build();
  SolverBase solver(nullptr);
  load(solver, s);
  const PassResult got = run_pass(solver, s, c.d, true, true, true);
  ASSERT_LT(solver.edge_hash_entries_h, 8 * s.n_ce)
      << "the scene overflows the edge hash: " << solver.edge_hash_entries_h << " of " << 8 * s.n_ce;
  const std::vector<Record> expected = brute_force(s, c.d, true, true, true);
  ASSERT_LT(static_cast<int>(expected.size()), solver.constraint_capacity) << "the scene overflows the list";
  expect_same_records(got.records, expected);
  EXPECT_EQ(solver.pp_result_size_h, count_kind(expected, kPointPoint));
  EXPECT_EQ(solver.tp_result_size_h, count_kind(expected, kTrianglePoint));
  EXPECT_EQ(solver.ee_result_size_h, count_kind(expected, kEdgeEdge));
  const std::regex lines(
      "record_point_hash time: [0-9.e+-]+\nsort_by_key time: [0-9.e+-]+\n"
      "record_edge_hash time: [0-9.e+-]+\nsort_by_key time: [0-9.e+-]+\n"
      "pp_result_size_h = " + std::to_string(solver.pp_result_size_h) +
      "\ntriangles_query_points time: [0-9.e+-]+\ntp_result_size_h = " + std::to_string(solver.tp_result_size_h) +
      "\ndetect_edge_edge_constraints time: [0-9.e+-]+\nee_result_size_h = " +
      std::to_string(solver.ee_result_size_h) + "\n");
  EXPECT_TRUE(std::regex_match(got.output, lines)) << got.output;
}

INSTANTIATE_TEST_SUITE_P(Scenes, Detection, testing::ValuesIn(kDetectionCases),
                         [](const testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

TEST(Detection, ScenesOfTheTableHaveContactsOfEveryKind) {
  // Guards the table above against scenes that test nothing.
  for (const DetectionCase& c : kDetectionCases) {
    const std::vector<Record> r = brute_force(c.build(), c.d, true, true, true);
    EXPECT_GT(count_kind(r, kEdgeEdge), 0) << c.name;
    if (c.every_kind) {
      const ContactScene s = c.build();
      const auto collider_vertex = [&](const Record& x) { return x.kind == kTrianglePoint && x.v[3] >= s.n_cv && x.v[1] < s.n_cv; };
      EXPECT_GT(count_kind(r, kPointPoint), 0) << c.name;
      EXPECT_GT(count_kind(r, kTrianglePoint), 0) << c.name;
      EXPECT_GT(std::count_if(r.begin(), r.end(), collider_vertex), 0) << c.name;
    }
    const ContactScene s = c.build();
    if (collider_reference(s).closed) {  // both sides of the side rule occur
      const auto has_side = [](const Record& x) { return x.kind != kPointPoint && dot(x.normal, x.normal) > 0.5f; };
      const auto no_side = [](const Record& x) { return x.kind == kTrianglePoint && dot(x.normal, x.normal) < 0.5f; };
      EXPECT_GT(std::count_if(r.begin(), r.end(), has_side), 0) << c.name;
      EXPECT_GT(std::count_if(r.begin(), r.end(), no_side), 0) << c.name;
    }
  }
}

TEST(Detection, SmallSceneUsesTheSmallestTable) {
  SolverBase solver(nullptr);
  load(solver, small_table());
  EXPECT_EQ(solver.point_hash_size, 67);
  EXPECT_EQ(solver.edge_hash_size, 67);
}

TEST(Detection, RequestedKindsOnlyAndTheirLines) {
  const ContactScene s = dense_cloud();
  SolverBase solver(nullptr);
  load(solver, s);
  const PassResult tp_only = run_pass(solver, s, 0.8f, false, true, false);
  ASSERT_LT(solver.edge_hash_entries_h, 8 * s.n_ce) << "the scene overflows the edge hash";
  expect_same_records(tp_only.records, brute_force(s, 0.8f, false, true, false));
  EXPECT_EQ(solver.pp_result_size_h, 0);
  EXPECT_EQ(solver.ee_result_size_h, 0);
  EXPECT_TRUE(std::regex_match(tp_only.output,
                               std::regex("record_point_hash time: [0-9.e+-]+\nsort_by_key time: [0-9.e+-]+\n"
                                          "triangles_query_points time: [0-9.e+-]+\ntp_result_size_h = [0-9]+\n")))
      << tp_only.output;
  thrust::host_vector<float3> colors = solver.debug_colors;
  for (int i = 0; i < static_cast<int>(colors.size()); ++i) {
    const float expected = i < s.n_cv ? 0.5f : 0.0f;
    EXPECT_EQ(colors[i].x, expected);
    EXPECT_EQ(colors[i].z, expected);
  }
  const PassResult ee_only = run_pass(solver, s, 0.8f, false, false, true);
  expect_same_records(ee_only.records, brute_force(s, 0.8f, false, false, true));
  const PassResult pp_only = run_pass(solver, s, 0.8f, true, false, false);
  expect_same_records(pp_only.records, brute_force(s, 0.8f, true, false, false));
  EXPECT_TRUE(std::regex_match(pp_only.output,
                               std::regex("record_point_hash time: [0-9.e+-]+\nsort_by_key time: [0-9.e+-]+\n"
                                          "pp_result_size_h = [0-9]+\n")))
      << pp_only.output;
}

TEST(Detection, CapacityOverflowClampsTheCounts) {
  // Ten unconnected cloth vertices within d of each other: 45 pairs for a
  // capacity of 20 records.
  ContactScene s;
  for (int i = 0; i < 10; ++i) s.x.push_back(make_float3(0.01f * i, 0.02f * (i % 3), 0.0f));
  s.n_cv = 10;
  s.flags.assign(10, 0);
  for (int i = 0; i < 10; ++i) s.proxy.push_back(i);
  SolverBase solver(nullptr);
  load(solver, s);
  ASSERT_EQ(solver.constraint_capacity, 20);
  const PassResult got = run_pass(solver, s, 0.5f, true, true, true);
  EXPECT_EQ(solver.pp_result_size_h, 20);
  EXPECT_EQ(solver.tp_result_size_h, 0);
  EXPECT_EQ(solver.ee_result_size_h, 0);
  std::vector<Record> all = brute_force(s, 0.5f, true, false, false);
  ASSERT_EQ(all.size(), 45u);
  std::sort(all.begin(), all.end());
  std::set<std::array<int, 4>> seen;
  for (const Record& r : got.records) {
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), r));
    EXPECT_TRUE(seen.insert(r.v).second);
  }
}

TEST(Detection, NonFiniteInputFinishesThePass) {
  ContactScene s = dense_cloud();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  s.x[3].x = nan;
  s.x[17] = make_float3(inf, 0.0f, 0.0f);
  s.x[40].z = -inf;
  s.x[s.n_cv + 2].y = nan;
  s.x[s.n_cv + 5].z = inf;
  SolverBase solver(nullptr);
  load(solver, s);
  const PassResult got = run_pass(solver, s, 0.8f, true, true, true);
  expect_same_records(got.records, brute_force(s, 0.8f, true, true, true));
  for (float d : {nan, inf, 0.0f, -1.0f}) {
    run_pass(solver, s, d, true, true, true);
    EXPECT_EQ(solver.pp_result_size_h + solver.tp_result_size_h + solver.ee_result_size_h, 0) << d;
  }
}

TEST(Detection, TrianglesAndEdgesTooLargeForTheWalkAreFoundThroughTheTree) {
  // A collider square of two triangles spanning some 80^2 cells, its five
  // edges long ones (the diagonal over the walk limit); cloth points over
  // both triangles, a cloth edge across the diagonal, and a cloth edge that
  // itself spans 27000 cells (not hashed: said, and it meets nothing) high
  // above the square.
  ContactScene s;
  s.x = {make_float3(5, 5, 0.1f),         make_float3(5.3f, 5, 0.1f),  make_float3(19.5f, 20.5f, 0.2f),
         make_float3(20.5f, 19.5f, 0.2f), make_float3(0, 0, 30),       make_float3(30, 30, 60),
         make_float3(0, 0, 0),            make_float3(40, 0, 0),       make_float3(40, 40, 0),
         make_float3(0, 40, 0)};
  s.n_cv = 6;
  s.edges = {make_int2(0, 1), make_int2(2, 3), make_int2(4, 5),  make_int2(6, 7),
             make_int2(7, 8), make_int2(8, 9), make_int2(6, 9), make_int2(6, 8)};
  s.n_ce = 3;
  s.triangles = {make_int3(6, 7, 8), make_int3(6, 8, 9)};
  s.n_ct = 0;
  s.flags.assign(s.x.size(), 0);
  for (int i = 0; i < static_cast<int>(s.x.size()); ++i) s.proxy.push_back(i);
  SolverBase solver(nullptr);
  load(solver, s);
  const PassResult got = run_pass(solver, s, 0.5f, true, true, true);
  const std::vector<Record> expected = brute_force(s, 0.5f, true, true, true);
  EXPECT_GE(solver.tp_result_size_h, 4);
  EXPECT_GE(solver.ee_result_size_h, 1);
  expect_same_records(got.records, expected);
  EXPECT_NE(got.output.find("ERROR: Very long edge! edge:2, cells = 27000\n, [(0.000000,0.000000,30.000000),"
                            "(30.000000,30.000000,60.000000)]\n"),
            std::string::npos)
      << got.output;
  EXPECT_EQ(got.output.find("Very big triangle"), std::string::npos) << got.output;
}

// ---- edge-edge walk bounds ---------------------------------------------------------------

// Collider segments of up to two cells in every direction, each with cloth
// segments around it whose distance from it runs from 0.3 d to 1.2 d, so
// that records come from cells at the rim of the collider edge's walk, and
// cloth edges that hash to a visited key from far away.
ContactScene segments_around_segments(float d, unsigned seed) {
  ContactScene s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), place(0.0f, 6.0f), share(0.0f, 1.0f);
  auto direction = [&] {
    float3 v;
    do v = make_float3(unit(rng), unit(rng), unit(rng));
    while (squared_length(v) < 0.05f || squared_length(v) > 1.0f);
    return normalized(v, 0.0f);
  };
  const int colliders = 120, around = 6;
  std::vector<float3> collider_ends;
  for (int k = 0; k < colliders; ++k) {
    const float3 a = make_float3(place(rng), place(rng), place(rng));
    collider_ends.push_back(a);
    collider_ends.push_back(a + direction() * (0.2f + 3.8f * d * share(rng)));
  }
  for (int k = 0; k < colliders; ++k)
    for (int j = 0; j < around; ++j) {
      const float3 a = collider_ends[2 * k], b = collider_ends[2 * k + 1];
      const float3 p = a + (b - a) * share(rng);
      const float3 along = direction();
      const float3 centre = p + direction() * ((0.3f + 0.9f * share(rng)) * d);
      const float half = (0.05f + 0.6f * share(rng)) * d;
      s.x.push_back(centre - along * half);
      s.x.push_back(centre + along * half);
      const int v = static_cast<int>(s.x.size());
      s.edges.push_back(make_int2(v - 2, v - 1));
    }
  s.n_cv = static_cast<int>(s.x.size());
  s.n_ce = static_cast<int>(s.edges.size());
  for (int k = 0; k < colliders; ++k) {
    s.x.push_back(collider_ends[2 * k]);
    s.x.push_back(collider_ends[2 * k + 1]);
    const int v = static_cast<int>(s.x.size());
    s.edges.push_back(make_int2(v - 2, v - 1));
  }
  s.flags.assign(s.x.size(), 0);
  for (int i = 0; i < static_cast<int>(s.x.size()); ++i) s.proxy.push_back(i);
  return s;
}

// The walk of a collider edge covers only what can hold a record: the same
// records as brute force over all pairs, at several detection distances.
TEST(Detection, EdgeEdgeWalkFindsEveryPairWithinTheDistance) {
  for (const float d : {0.25f, 0.4f, 0.7f}) {
    for (const unsigned seed : {21u, 22u}) {
      const ContactScene s = segments_around_segments(d, seed);
      SolverBase solver(nullptr);
      load(solver, s);
      const PassResult got = run_pass(solver, s, d, false, false, true);
      ASSERT_LT(solver.edge_hash_entries_h, 8 * s.n_ce);
      const std::vector<Record> expected = brute_force(s, d, false, false, true);
      EXPECT_GT(expected.size(), 200u) << "d " << d;
      expect_same_records(got.records, expected);
    }
  }
}

}  // namespace
