// Scene initialisation against serial references written here: the edge
// lookup, working triangles and their adjacency, rest shapes, lumped masses,
// rest lengths and their mean, inverse world matrices, the bending
// coefficients, the state arrays and the sizes the set-up steps give the
// picking, contact and sewing arrays.
#include "port/device.cuh"
#include "simulation/scene_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "delaunay/RunDelaunay.h"
#include "gpu_startup.h"
#include "simulation/collision.h"
#include "simulation/device_math.cuh"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

template <class T>
std::vector<T> host(const thrust::device_vector<T>& v) {
  std::vector<T> out(v.size());
  if (!out.empty()) {
    EXPECT_EQ(cudaMemcpy(out.data(), thrust::raw_pointer_cast(v.data()), out.size() * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  return out;
}

struct D3 {
  double x, y, z;
};
D3 d3(float3 v) { return {v.x, v.y, v.z}; }
D3 sub(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 crs(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dt3(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double len(D3 a) { return std::sqrt(dt3(a, a)); }

// One mesh as uploaded: rest positions, triangles (corner order as given),
// edges (direction as given) and one face normal per triangle.
struct Mesh {
  std::vector<float3> x;
  std::vector<int3> triangles;
  std::vector<int2> edges;
  std::vector<float3> normals;
};

// The distinct sides of the triangles, each in a random direction, shuffled.
std::vector<int2> sides_of(const std::vector<int3>& triangles, std::mt19937& rng) {
  std::set<std::pair<int, int>> seen;
  std::vector<int2> out;
  for (const int3& t : triangles) {
    const int c[3] = {t.x, t.y, t.z};
    for (int k = 0; k < 3; ++k) {
      const int a = c[k], b = c[(k + 1) % 3];
      if (seen.insert({std::min(a, b), std::max(a, b)}).second)
        out.push_back(rng() & 1 ? make_int2(a, b) : make_int2(b, a));
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Counter-clockwise triangles handed over with their corners rotated at
// random, and every fourth one reversed (clockwise).
void scramble_corners(std::vector<int3>& triangles, std::mt19937& rng) {
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    int3 c = triangles[t];
    for (unsigned r = rng() % 3; r > 0; --r) c = make_int3(c.y, c.z, c.x);
    if (t % 4 == 1) std::swap(c.y, c.z);
    triangles[t] = c;
  }
}

// nx x ny points with spacing 1 and jitter, z = 0, random cell diagonals.
Mesh jittered_grid(int nx, int ny, std::mt19937& rng) {
  std::uniform_real_distribution<float> jitter(-0.25f, 0.25f);
  Mesh m;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) m.x.push_back(make_float3(i + jitter(rng), j + jitter(rng), 0.0f));
  for (int j = 0; j + 1 < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i) {
      const int a = j * nx + i, b = a + 1, c = a + nx, d = c + 1;
      if (rng() & 1) {
        m.triangles.push_back(make_int3(a, b, d));
        m.triangles.push_back(make_int3(a, d, c));
      } else {
        m.triangles.push_back(make_int3(a, b, c));
        m.triangles.push_back(make_int3(b, d, c));
      }
    }
  scramble_corners(m.triangles, rng);
  m.edges = sides_of(m.triangles, rng);
  m.normals.assign(m.triangles.size(), make_float3(0, 0, 1));
  return m;
}

// The Delaunay triangulation of n random points in a 10 x 10 square.
Mesh delaunay_mesh(int n, std::mt19937& rng) {
  std::uniform_real_distribution<float> coord(0.0f, 10.0f);
  std::vector<float2> points(n);
  for (auto& p : points) p = make_float2(coord(rng), coord(rng));
  testing::internal::CaptureStdout();
  Mesh m;
  m.triangles = run_delaunay(points, {});
  testing::internal::GetCapturedStdout();
  for (const auto& p : points) m.x.push_back(make_float3(p.x, p.y, 0.0f));
  scramble_corners(m.triangles, rng);
  m.edges = sides_of(m.triangles, rng);
  m.normals.assign(m.triangles.size(), make_float3(0, 0, 1));
  return m;
}

// Rotates positions and normals by the unit quaternion (w, x, y, z) and
// then shifts the positions.
Mesh moved_rigidly(Mesh m, double w, double qx, double qy, double qz, float3 shift) {
  const double n = std::sqrt(w * w + qx * qx + qy * qy + qz * qz);
  w /= n, qx /= n, qy /= n, qz /= n;
  const double R[3][3] = {{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - w * qz), 2 * (qx * qz + w * qy)},
                          {2 * (qx * qy + w * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - w * qx)},
                          {2 * (qx * qz - w * qy), 2 * (qy * qz + w * qx), 1 - 2 * (qx * qx + qy * qy)}};
  auto rotate = [&](float3 v) {
    return make_float3(static_cast<float>(R[0][0] * v.x + R[0][1] * v.y + R[0][2] * v.z),
                       static_cast<float>(R[1][0] * v.x + R[1][1] * v.y + R[1][2] * v.z),
                       static_cast<float>(R[2][0] * v.x + R[2][1] * v.y + R[2][2] * v.z));
  };
  for (auto& p : m.x) {
    const float3 r = rotate(p);
    p = make_float3(r.x + shift.x, r.y + shift.y, r.z + shift.z);
  }
  for (auto& v : m.normals) v = rotate(v);
  return m;
}

// A packed scene of cloth meshes followed by collider meshes (identity world
// matrices unless given).
class SceneBuilder {
 public:
  SceneBuilder& add(const Mesh& m, int type, float mass, Mat4 world = mat4_identity()) {
    const int v0 = static_cast<int>(s_.vertices.size() / 3);
    s_.vertex_offsets.push_back(v0);
    s_.triangle_offsets.push_back(static_cast<int>(s_.triangles.size() / 3));
    for (const float3& p : m.x) s_.vertices.insert(s_.vertices.end(), {p.x, p.y, p.z});
    for (const int2& e : m.edges) s_.edges.insert(s_.edges.end(), {e.x + v0, e.y + v0});
    for (const int3& t : m.triangles) s_.triangles.insert(s_.triangles.end(), {t.x + v0, t.y + v0, t.z + v0});
    for (const float3& n : m.normals) s_.face_normals.insert(s_.face_normals.end(), {n.x, n.y, n.z});
    s_.object_types.push_back(type);
    ObjectDataInput record{};
    record.mass = mass;
    s_.objects.push_back(record);
    s_.world_matrices.push_back(world);
    if (type == 0) {
      s_.cloth_vertex_values = static_cast<int>(s_.vertices.size());
      s_.cloth_edge_values = static_cast<int>(s_.edges.size());
      s_.cloth_triangle_values = static_cast<int>(s_.triangles.size());
    }
    return *this;
  }
  PackedScene build() const {
    PackedScene s = s_;
    s.vertices_sim = s.vertices;
    s.fixed_weights.assign(s.vertices.size(), 0.0f);
    s.attached_weights.assign(s.vertices.size(), 0.0f);
    return s;
  }

 private:
  PackedScene s_;
};

class SceneInit : public testing::Test {
 protected:
  void SetUp() override { init_gpu_once(); }

  SolverBase& upload(const PackedScene& scene) {
    sim_.input_data(scene);
    return *sim_.current_solver();
  }

  Simulator sim_;
};

// Every derived array of triangles, edges and masses against a serial
// reference built from the packed scene.
void expect_triangle_data(const PackedScene& p, SolverBase& s) {
  const int n_e = static_cast<int>(p.edges.size() / 2);
  const int n_t = static_cast<int>(p.triangles.size() / 3);
  const int n_cv = p.cloth_vertex_values / 3, n_ce = p.cloth_edge_values / 2, n_ct = p.cloth_triangle_values / 3;
  auto x = [&](int v) { return D3{p.vertices[3 * v], p.vertices[3 * v + 1], p.vertices[3 * v + 2]}; };
  auto object_of = [&](int v) {
    return static_cast<int>(std::upper_bound(p.vertex_offsets.begin(), p.vertex_offsets.end(), v) -
                            p.vertex_offsets.begin()) -
           1;
  };

  std::map<std::pair<int, int>, int> edge_id;
  const auto edges = host(s.edges);
  for (int e = 0; e < n_e; ++e) {
    const int a = p.edges[2 * e], b = p.edges[2 * e + 1];
    ASSERT_EQ(edges[e].x, std::min(a, b));
    ASSERT_EQ(edges[e].y, std::max(a, b));
    edge_id[{edges[e].x, edges[e].y}] = e;
  }
  auto id = [&](int a, int b) { return edge_id.at({std::min(a, b), std::max(a, b)}); };

  const auto sim = host(s.sim_triangles);
  const auto tri_edges = host(s.triangles);
  const auto slots = host(s.edge_triangles);
  const auto opposite = host(s.edge_opposite_vertices);
  const auto rest = host(s.triangle_rest);
  const auto mass = host(s.vertex_mass);
  ASSERT_EQ(sim.size(), static_cast<std::size_t>(n_t));
  ASSERT_EQ(mass.size(), static_cast<std::size_t>(n_cv));
  ASSERT_EQ(opposite.size(), static_cast<std::size_t>(n_ce));

  std::vector<int2> expected_slots(n_e, make_int2(-1, -1));
  std::vector<double> expected_mass(n_cv, 0.0);
  double total_mass = 0.0;
  for (int t = 0; t < n_t; ++t) {
    const int c[3] = {p.triangles[3 * t], p.triangles[3 * t + 1], p.triangles[3 * t + 2]};
    const D3 n{p.face_normals[3 * t], p.face_normals[3 * t + 1], p.face_normals[3 * t + 2]};
    const int A = std::min({c[0], c[1], c[2]});
    int B = -1, C = -1;
    for (int k = 0; k < 3; ++k)
      if (c[k] == A) B = c[(k + 1) % 3], C = c[(k + 2) % 3];
    if (dt3(crs(sub(x(B), x(A)), sub(x(C), x(A))), n) < 0) std::swap(B, C);
    ASSERT_EQ(sim[t].x, A) << "triangle " << t;
    ASSERT_EQ(sim[t].y, B) << "triangle " << t;
    ASSERT_EQ(sim[t].z, C) << "triangle " << t;
    EXPECT_EQ(tri_edges[t].x, id(A, B));
    EXPECT_EQ(tri_edges[t].y, id(A, C));
    EXPECT_EQ(tri_edges[t].z, id(B, C));
    // The triangle runs A -> B -> C -> A; along its edge (lo, hi) it goes
    // lo -> hi (slot x) or hi -> lo (slot y). Each slot has one claimant.
    const int cycle[3][2] = {{A, B}, {B, C}, {C, A}};
    for (const auto& side : cycle) {
      int2& slot = expected_slots[id(side[0], side[1])];
      int& claimed = side[0] < side[1] ? slot.x : slot.y;
      EXPECT_EQ(claimed, -1) << "mesh not consistently oriented at triangle " << t;
      claimed = t;
    }
    if (t >= n_ct) continue;
    const D3 u = sub(x(B), x(A)), v = sub(x(C), x(A));
    const double m00 = len(u), m01 = dt3(v, u) / len(u), m11 = len(crs(u, v)) / len(u);
    const double scale = std::max(len(u), len(v));
    EXPECT_NEAR(rest[t].m[0][0], m00, 1e-5 * scale);
    EXPECT_NEAR(rest[t].m[0][1], m01, 1e-5 * scale);
    EXPECT_EQ(rest[t].m[1][0], 0.0f);
    EXPECT_NEAR(rest[t].m[1][1], m11, 1e-5 * scale);
    const double share = 0.5 * len(crs(u, v)) * p.objects[object_of(A)].mass / 3.0;
    for (const int corner : {A, B, C}) expected_mass[corner] += share;
    total_mass += 3 * share;
  }
  for (int e = 0; e < n_e; ++e) {
    EXPECT_EQ(slots[e].x, expected_slots[e].x) << "edge " << e;
    EXPECT_EQ(slots[e].y, expected_slots[e].y) << "edge " << e;
  }
  for (int e = 0; e < n_ce; ++e) {
    for (int k = 0; k < 2; ++k) {
      const int t = k == 0 ? expected_slots[e].x : expected_slots[e].y;
      int o = -1;
      if (t >= 0)
        for (const int corner : {sim[t].x, sim[t].y, sim[t].z})
          if (corner != edges[e].x && corner != edges[e].y) o = corner;
      EXPECT_EQ(k == 0 ? opposite[e].x : opposite[e].y, o) << "edge " << e;
    }
  }
  double device_total = 0.0;
  for (int v = 0; v < n_cv; ++v) {
    EXPECT_NEAR(mass[v], expected_mass[v], 1e-5 * (expected_mass[v] + 1e-12)) << "vertex " << v;
    device_total += mass[v];
  }
  EXPECT_NEAR(device_total, total_mass, 1e-5 * total_mass);
}

// The directed edges and per-vertex ranges against a std::map of
// (from, to) -> edge.
void expect_edge_lookup(const PackedScene& p, SolverBase& s) {
  const int n_e = static_cast<int>(p.edges.size() / 2);
  const int n_v = static_cast<int>(p.vertices.size() / 3);
  std::map<std::pair<int, int>, int> directed;
  for (int e = 0; e < n_e; ++e) {
    directed[{p.edges[2 * e], p.edges[2 * e + 1]}] = e;
    directed[{p.edges[2 * e + 1], p.edges[2 * e]}] = e;
  }
  const auto entries = host(s.directed_edges);
  const auto ranges = host(s.vertex_edge_ranges);
  ASSERT_EQ(entries.size(), 2u * n_e);
  ASSERT_EQ(ranges.size(), static_cast<std::size_t>(n_v));
  int start = 0;
  auto it = directed.begin();
  for (int v = 0; v < n_v; ++v) {
    int count = 0;
    for (; it != directed.end() && it->first.first == v; ++it, ++count) {
      ASSERT_EQ(entries[start + count].x, it->first.second) << "vertex " << v;
      ASSERT_EQ(entries[start + count].y, it->second) << "vertex " << v;
    }
    EXPECT_EQ(ranges[v].x, start) << "vertex " << v;
    EXPECT_EQ(ranges[v].y, count) << "vertex " << v;
    start += count;
  }
}

TEST_F(SceneInit, EdgeLookupOnRandomEdgeSets) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    // Random distinct edges over 300 vertices, some left without any edge.
    const int n_v = 300;
    std::set<std::pair<int, int>> seen;
    Mesh m;
    for (int v = 0; v < n_v; ++v) m.x.push_back(make_float3(v * 0.1f, 0.0f, 0.0f));
    std::uniform_int_distribution<int> vertex(0, n_v - 21);  // the last 20 stay isolated
    while (m.edges.size() < 700u) {
      const int a = vertex(rng), b = vertex(rng);
      if (a == b || !seen.insert({std::min(a, b), std::max(a, b)}).second) continue;
      m.edges.push_back(make_int2(a, b));
    }
    const PackedScene scene = SceneBuilder().add(m, 0, 0.1f).build();
    SolverBase& s = upload(scene);
    expect_edge_lookup(scene, s);
    const auto ranges = host(s.vertex_edge_ranges);
    EXPECT_EQ(ranges[n_v - 1].x, 1400);
    EXPECT_EQ(ranges[n_v - 1].y, 0);
  }
}

TEST_F(SceneInit, ReversedEdgeIsStoredAscendingAndIsolatedVertexHasAnEmptyRange) {
  Mesh m;
  for (int v = 0; v < 7; ++v) m.x.push_back(make_float3(v, 0, 0));
  m.edges = {make_int2(5, 2), make_int2(0, 6), make_int2(2, 0)};  // vertices 1, 3, 4 isolated
  SolverBase& s = upload(SceneBuilder().add(m, 0, 1.0f).build());
  const auto edges = host(s.edges);
  EXPECT_EQ(edges[0].x, 2);
  EXPECT_EQ(edges[0].y, 5);
  const auto entries = host(s.directed_edges);
  const auto ranges = host(s.vertex_edge_ranges);
  // Vertex 2's one-ring: targets 0 (edge 2) then 5 (edge 0); vertex 5's: 2.
  ASSERT_EQ(ranges[2].x, 2);
  ASSERT_EQ(ranges[2].y, 2);
  EXPECT_EQ(entries[2].x, 0);
  EXPECT_EQ(entries[2].y, 2);
  EXPECT_EQ(entries[3].x, 5);
  EXPECT_EQ(entries[3].y, 0);
  ASSERT_EQ(ranges[5].y, 1);
  EXPECT_EQ(entries[ranges[5].x].x, 2);
  EXPECT_EQ(entries[ranges[5].x].y, 0);
  EXPECT_EQ(ranges[3].x, 4);
  EXPECT_EQ(ranges[3].y, 0);
  EXPECT_EQ(ranges[1].x, 2);
  EXPECT_EQ(ranges[1].y, 0);
}

TEST_F(SceneInit, UnitSquare) {
  Mesh m;
  m.x = {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0), make_float3(1, 1, 0)};
  m.edges = {make_int2(0, 1), make_int2(0, 2), make_int2(1, 2), make_int2(1, 3), make_int2(2, 3)};
  m.triangles = {make_int3(0, 1, 2), make_int3(1, 3, 2)};
  m.normals = {make_float3(0, 0, 1), make_float3(0, 0, 1)};
  SolverBase& s = upload(SceneBuilder().add(m, 0, 0.6f).build());
  const auto sim = host(s.sim_triangles);
  EXPECT_EQ(std::make_tuple(sim[0].x, sim[0].y, sim[0].z), std::make_tuple(0, 1, 2));
  EXPECT_EQ(std::make_tuple(sim[1].x, sim[1].y, sim[1].z), std::make_tuple(1, 3, 2));
  const auto tri = host(s.triangles);
  EXPECT_EQ(std::make_tuple(tri[0].x, tri[0].y, tri[0].z), std::make_tuple(0, 1, 2));
  EXPECT_EQ(std::make_tuple(tri[1].x, tri[1].y, tri[1].z), std::make_tuple(3, 2, 4));
  const auto slots = host(s.edge_triangles);
  const auto opposite = host(s.edge_opposite_vertices);
  EXPECT_EQ(std::make_pair(slots[2].x, slots[2].y), std::make_pair(0, 1));
  EXPECT_EQ(std::make_pair(opposite[2].x, opposite[2].y), std::make_pair(0, 3));
  // Boundary edges: one triangle and one opposite vertex each, -1 in the other slot.
  const int boundary_slots[4][2] = {{0, -1}, {-1, 0}, {1, -1}, {-1, 1}};  // edges 0, 1, 3, 4
  const int boundary_opposite[4][2] = {{2, -1}, {-1, 1}, {2, -1}, {-1, 1}};
  const int boundary[4] = {0, 1, 3, 4};
  for (int k = 0; k < 4; ++k) {
    const int e = boundary[k];
    EXPECT_EQ(slots[e].x, boundary_slots[k][0]) << "edge " << e;
    EXPECT_EQ(slots[e].y, boundary_slots[k][1]) << "edge " << e;
    EXPECT_EQ(opposite[e].x, boundary_opposite[k][0]) << "edge " << e;
    EXPECT_EQ(opposite[e].y, boundary_opposite[k][1]) << "edge " << e;
  }
  const auto rest = host(s.triangle_rest);
  EXPECT_EQ(rest[0].m[0][0], 1.0f);
  EXPECT_EQ(rest[0].m[0][1], 0.0f);
  EXPECT_EQ(rest[0].m[1][1], 1.0f);
  // Each triangle has area 0.5: corners 0 and 3 get 0.1, corners 1 and 2 0.2.
  const auto mass = host(s.vertex_mass);
  EXPECT_FLOAT_EQ(mass[0], 0.1f);
  EXPECT_FLOAT_EQ(mass[1], 0.2f);
  EXPECT_FLOAT_EQ(mass[2], 0.2f);
  EXPECT_FLOAT_EQ(mass[3], 0.1f);
  EXPECT_FLOAT_EQ(s.average_edge_length, static_cast<float>((4 + std::sqrt(2.0)) / 5));
}

TEST_F(SceneInit, ClockwiseTriangleHasItsLastCornersSwapped) {
  Mesh m;
  m.x = {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0)};
  m.edges = {make_int2(2, 1), make_int2(0, 1), make_int2(0, 2)};
  m.triangles = {make_int3(2, 1, 0)};  // clockwise seen against (0, 0, 1)
  m.normals = {make_float3(0, 0, 1)};
  SolverBase& s = upload(SceneBuilder().add(m, 0, 1.0f).build());
  const auto sim = host(s.sim_triangles);
  EXPECT_EQ(std::make_tuple(sim[0].x, sim[0].y, sim[0].z), std::make_tuple(0, 1, 2));
  const auto tri = host(s.triangles);
  EXPECT_EQ(std::make_tuple(tri[0].x, tri[0].y, tri[0].z), std::make_tuple(1, 2, 0));
  // Against the opposite normal the same triangle runs (0, 2, 1).
  m.normals = {make_float3(0, 0, -1)};
  SolverBase& flipped = upload(SceneBuilder().add(m, 0, 1.0f).build());
  const auto sim2 = host(flipped.sim_triangles);
  EXPECT_EQ(std::make_tuple(sim2[0].x, sim2[0].y, sim2[0].z), std::make_tuple(0, 2, 1));
  const auto tri2 = host(flipped.triangles);
  EXPECT_EQ(std::make_tuple(tri2[0].x, tri2[0].y, tri2[0].z), std::make_tuple(2, 1, 0));
}

// A cloth mesh plus an isolated cloth vertex, then a collider mesh in 3D.
PackedScene cloth_and_collider(const Mesh& cloth, std::mt19937& rng) {
  Mesh with_isolated = cloth;
  with_isolated.x.push_back(make_float3(-5, -5, 0));
  const Mesh collider = moved_rigidly(jittered_grid(5, 4, rng), 0.9, 0.3, -0.2, 0.1, make_float3(1, 2, -3));
  return SceneBuilder().add(with_isolated, 0, 0.35f).add(collider, 2, 1.0f).build();
}

TEST_F(SceneInit, TriangleDataOnJitteredGrids) {
  std::mt19937 rng(11);
  for (const auto& [nx, ny] : {std::pair{2, 2}, std::pair{9, 7}, std::pair{31, 23}}) {
    const PackedScene scene = cloth_and_collider(jittered_grid(nx, ny, rng), rng);
    SolverBase& s = upload(scene);
    expect_edge_lookup(scene, s);
    expect_triangle_data(scene, s);
    EXPECT_EQ(host(s.vertex_mass).back(), 0.0f);  // the isolated cloth vertex
  }
}

TEST_F(SceneInit, TriangleDataOnDelaunayMeshes) {
  std::mt19937 rng(23);
  for (const int n : {3, 50, 600}) {
    const PackedScene scene = cloth_and_collider(delaunay_mesh(n, rng), rng);
    SolverBase& s = upload(scene);
    expect_edge_lookup(scene, s);
    expect_triangle_data(scene, s);
  }
}

TEST_F(SceneInit, RestShapesIgnoreRigidMotionsOfTheRestPositions) {
  std::mt19937 rng(5);
  const Mesh flat = delaunay_mesh(200, rng);
  const auto flat_rest = host(upload(SceneBuilder().add(flat, 0, 1.0f).build()).triangle_rest);
  const Mesh moved = moved_rigidly(flat, 0.3, -0.7, 0.5, 0.4, make_float3(4, -2, 7));
  const PackedScene moved_scene = SceneBuilder().add(moved, 0, 1.0f).build();
  SolverBase& s = upload(moved_scene);
  expect_triangle_data(moved_scene, s);
  const auto moved_rest = host(s.triangle_rest);
  ASSERT_EQ(moved_rest.size(), flat_rest.size());
  for (std::size_t t = 0; t < flat_rest.size(); ++t)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) EXPECT_NEAR(moved_rest[t].m[i][j], flat_rest[t].m[i][j], 1e-4) << "triangle " << t;
}

TEST_F(SceneInit, RestLengthsAndTheirMean) {
  std::mt19937 rng(3);
  const PackedScene scene = cloth_and_collider(jittered_grid(12, 9, rng), rng);
  SolverBase& s = upload(scene);
  const auto lengths = host(s.rest_lengths);
  const int n_ce = scene.cloth_edge_values / 2;
  ASSERT_EQ(lengths.size(), scene.edges.size() / 2);
  double sum = 0.0;
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    const int a = scene.edges[2 * e], b = scene.edges[2 * e + 1];
    const double d = len(sub(D3{scene.vertices[3 * a], scene.vertices[3 * a + 1], scene.vertices[3 * a + 2]},
                             D3{scene.vertices[3 * b], scene.vertices[3 * b + 1], scene.vertices[3 * b + 2]}));
    EXPECT_NEAR(lengths[e], d, 1e-6 * d);
    if (static_cast<int>(e) < n_ce) sum += lengths[e];
  }
  EXPECT_EQ(s.average_edge_length, static_cast<float>(sum / n_ce));

  // Without cloth edges the mean is 0.
  Mesh lone;
  lone.x = {make_float3(0, 0, 0)};
  SolverBase& empty = upload(SceneBuilder().add(lone, 0, 1.0f).add(jittered_grid(3, 3, rng), 1, 1.0f).build());
  EXPECT_EQ(empty.average_edge_length, 0.0f);
}

TEST_F(SceneInit, InverseWorldMatrices) {
  std::mt19937 rng(9);
  Mat4 scaled = mat4_identity();
  scaled.m[0][0] = scaled.m[1][1] = scaled.m[2][2] = 0.005f;
  scaled.m[0][3] = 3.0f;
  Mat4 turned = mat4_identity();
  turned.m[0][0] = 0.0f, turned.m[0][1] = -100.0f, turned.m[1][0] = 100.0f, turned.m[1][1] = 0.0f;
  turned.m[1][3] = -40.0f;
  const PackedScene scene =
      SceneBuilder().add(jittered_grid(3, 3, rng), 0, 1.0f, scaled).add(jittered_grid(3, 3, rng), 1, 1.0f, turned).build();
  SolverBase& s = upload(scene);
  const auto inverse = host(s.inv_world_matrices);
  ASSERT_EQ(inverse.size(), 2u);
  for (int o = 0; o < 2; ++o) {
    const Mat4 product = scene.world_matrices[o] * inverse[o];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(product.m[i][j], i == j ? 1.0f : 0.0f, 1e-5) << o << i << j;
  }
}

// sum_j q_j (x_j - x_0) over the hinge of edge e, and the scale it is
// compared with.
std::pair<double, double> hinge_residual(float4 q, const float3 x[4]) {
  const double w[4] = {q.x, q.y, q.z, q.w};
  D3 sum{0, 0, 0};
  double scale = 0.0;
  for (int j = 1; j < 4; ++j) {
    const D3 d = sub(d3(x[j]), d3(x[0]));
    sum = {sum.x + w[j] * d.x, sum.y + w[j] * d.y, sum.z + w[j] * d.z};
    scale += std::fabs(w[j]) * len(d);
  }
  return {len(sum), scale};
}

TEST_F(SceneInit, BendingCoefficientsVanishOnFlatHingesOnlyInTheSlotOrder) {
  std::mt19937 rng(17);
  // Jittered cells keep every angle well away from 0, where the softened
  // cotangents would blur the identity.
  const PackedScene scene = SceneBuilder().add(jittered_grid(20, 15, rng), 0, 1.0f).build();
  SolverBase& s = upload(scene);
  const int n_ce = scene.cloth_edge_values / 2;
  const auto q = host(s.ibm_q);
  const auto edges = host(s.edges);
  auto opposite = host(s.edge_opposite_vertices);
  const auto x = host(s.rest_positions);
  ASSERT_EQ(q.size(), static_cast<std::size_t>(n_ce));

  int hinges = 0;
  for (int e = 0; e < n_ce; ++e) {
    if (opposite[e].x < 0 || opposite[e].y < 0) {
      EXPECT_EQ(q[e].x, 0.0f);
      EXPECT_EQ(q[e].y, 0.0f);
      EXPECT_EQ(q[e].z, 0.0f);
      EXPECT_EQ(q[e].w, 0.0f);
      continue;
    }
    ++hinges;
    const double magnitude = std::fabs(q[e].x) + std::fabs(q[e].y) + std::fabs(q[e].z) + std::fabs(q[e].w);
    EXPECT_GT(magnitude, 0.0);
    EXPECT_NEAR(q[e].x + q[e].y + q[e].z + q[e].w, 0.0, 1e-5 * magnitude) << "edge " << e;
    const float3 corners[4] = {x[edges[e].x], x[edges[e].y], x[opposite[e].x], x[opposite[e].y]};
    const auto [residual, scale] = hinge_residual(q[e], corners);
    EXPECT_LE(residual, 1e-4 * scale) << "edge " << e;
  }
  ASSERT_GT(hinges, 100);

  // The same kernel with the opposite vertices swapped leaves a residual.
  for (auto& o : opposite) std::swap(o.x, o.y);
  thrust::device_vector<int2> swapped(opposite.begin(), opposite.end());
  thrust::device_vector<float4> q_swapped(n_ce, make_float4(0, 0, 0, 0));
  PORT_LAUNCH(precompute_IBM_Q, port::blocks_for(n_ce, 256), 256)(
      thrust::raw_pointer_cast(q_swapped.data()), thrust::raw_pointer_cast(s.edges.data()),
      thrust::raw_pointer_cast(s.edge_triangles.data()), thrust::raw_pointer_cast(s.rest_positions.data()),
      thrust::raw_pointer_cast(swapped.data()), thrust::raw_pointer_cast(s.triangle_rest.data()), n_ce);
  const auto qs = host(q_swapped);
  int off = 0;
  for (int e = 0; e < n_ce; ++e) {
    if (opposite[e].x < 0 || opposite[e].y < 0) continue;
    const float3 corners[4] = {x[edges[e].x], x[edges[e].y], x[opposite[e].y], x[opposite[e].x]};
    const auto [residual, scale] = hinge_residual(qs[e], corners);
    if (residual > 1e-3 * scale) ++off;
  }
  EXPECT_GT(off, hinges * 9 / 10);
}

TEST_F(SceneInit, StateArraysAndSetUpSizes) {
  std::mt19937 rng(29);
  PackedScene scene = cloth_and_collider(jittered_grid(6, 5, rng), rng);
  scene.sewings = {SewingData{0, 2, 0.0f, 1.0f}};
  scene.stitches = {make_int2(0, 6), make_int2(1, 7)};
  SolverBase& s = upload(scene);
  const SimulationSizes n = s.sizes;
  const auto nv = static_cast<std::size_t>(n.num_vertices);
  for (const auto& v : host(s.velocities)) EXPECT_EQ(std::make_tuple(v.x, v.y, v.z), std::make_tuple(0.f, 0.f, 0.f));
  for (const auto f : host(s.vertex_flags)) EXPECT_EQ(f, 0);
  EXPECT_EQ(s.start_positions.size(), nv);
  EXPECT_EQ(s.pending_local_positions.size(), nv);
  EXPECT_EQ(s.target_positions.size(), nv);
  EXPECT_EQ(s.debug_colors.size(), nv);
  EXPECT_EQ(s.forces.size(), nv);
  EXPECT_EQ(s.world_positions.size(), nv);
  EXPECT_EQ(s.counter_pool.size(), 1024u);
  EXPECT_EQ(s.frame, 0);

  // Contact detection.
  EXPECT_EQ(s.point_hash_size, static_cast<int>(std::max<unsigned>(67, next_prime(n.num_cloth_vertices))));
  EXPECT_EQ(s.edge_hash_size, static_cast<int>(std::max<unsigned>(67, next_prime(n.num_cloth_edges))));
  EXPECT_EQ(s.point_hash_pairs.size(), 16u * n.num_cloth_vertices);
  EXPECT_EQ(s.edge_hash_pairs.size(), 8u * n.num_cloth_edges);
  EXPECT_EQ(s.hash_keys.size(), std::max(16u * n.num_cloth_vertices, 8u * n.num_cloth_edges));
  EXPECT_EQ(s.point_hash_start.size(), static_cast<std::size_t>(s.point_hash_size) + 1);
  EXPECT_EQ(s.edge_hash_start.size(), static_cast<std::size_t>(s.edge_hash_size) + 1);
  EXPECT_EQ(s.constraint_capacity, 2 * n.num_cloth_vertices + 2 * n.num_triangles + 2 * n.num_edges +
                                       2 * (n.num_vertices - n.num_cloth_vertices));
  EXPECT_EQ(s.collider_hash_pairs.size(), static_cast<std::size_t>(n.num_vertices - n.num_cloth_vertices));
  EXPECT_EQ(s.normal_constraints.size(), static_cast<std::size_t>(s.constraint_capacity));
  EXPECT_EQ(s.pp_counter.size(), 1u);
  for (const auto* v : {&s.inv_mass, &s.contact_weights}) EXPECT_EQ(v->size(), nv);
  for (const auto* v : {&s.spare_vectors, &s.previous_gradient, &s.gradient_change}) EXPECT_EQ(v->size(), nv);

  // Picking.
  EXPECT_EQ(s.picker_hash_cells.size(), static_cast<std::size_t>(PICKER_HASH_SIZE));
  EXPECT_EQ(s.picker_results.size(), static_cast<std::size_t>(PICKER_HASH_SIZE));
  EXPECT_EQ(s.picks.size(), 1024u);
  EXPECT_EQ(s.pick_frames.size(), 1024u);
  EXPECT_EQ(s.picker_slots.size(), 1024u);
  EXPECT_EQ(s.pick_count, 0);
  EXPECT_EQ(s.picker_count, 0);

  // Sewing: nothing sewn, identity proxy map.
  EXPECT_EQ(host(s.sewn_counter), std::vector<int>{0});
  EXPECT_EQ(host(s.stitch_states), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(s.stitch_sewing_index.size(), 2u);
  const auto proxy = host(s.proxy_map);
  ASSERT_EQ(proxy.size(), nv);
  for (std::size_t v = 0; v < nv; ++v) EXPECT_EQ(proxy[v], static_cast<int>(v));
}

TEST_F(SceneInit, SecondUploadOfTheSameSceneDerivesTheSameData) {
  std::mt19937 rng(31);
  const PackedScene scene = cloth_and_collider(delaunay_mesh(400, rng), rng);
  SolverBase& s = upload(scene);
  const auto edges = host(s.edges);
  const auto directed = host(s.directed_edges);
  const auto ranges = host(s.vertex_edge_ranges);
  const auto sim = host(s.sim_triangles);
  const auto tri = host(s.triangles);
  const auto slots = host(s.edge_triangles);
  const auto opposite = host(s.edge_opposite_vertices);
  const auto rest = host(s.triangle_rest);
  const auto lengths = host(s.rest_lengths);
  const auto q = host(s.ibm_q);
  const auto mass = host(s.vertex_mass);
  const float mean = s.average_edge_length;

  SolverBase& again = upload(scene);
  ASSERT_EQ(&again, &s);
  auto same_bits = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(same_bits(host(s.edges), edges));
  EXPECT_TRUE(same_bits(host(s.directed_edges), directed));
  EXPECT_TRUE(same_bits(host(s.vertex_edge_ranges), ranges));
  EXPECT_TRUE(same_bits(host(s.sim_triangles), sim));
  EXPECT_TRUE(same_bits(host(s.triangles), tri));
  EXPECT_TRUE(same_bits(host(s.edge_triangles), slots));
  EXPECT_TRUE(same_bits(host(s.edge_opposite_vertices), opposite));
  const int n_ct = scene.cloth_triangle_values / 3;
  EXPECT_EQ(std::memcmp(host(s.triangle_rest).data(), rest.data(), n_ct * sizeof(Mat2)), 0);
  EXPECT_TRUE(same_bits(host(s.rest_lengths), lengths));
  EXPECT_TRUE(same_bits(host(s.ibm_q), q));
  EXPECT_EQ(s.average_edge_length, mean);
  const auto mass_again = host(s.vertex_mass);
  ASSERT_EQ(mass_again.size(), mass.size());
  for (std::size_t v = 0; v < mass.size(); ++v) EXPECT_NEAR(mass_again[v], mass[v], 1e-6f * mass[v]);
}

}  // namespace
