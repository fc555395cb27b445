// The collider set-up judged against brute force by exact positions
// (collider_oracle.h): the shape analysis of a mesh (one vertex per
// position, closed, a consistent outward winding, a one-sided surface found);
// and, through a scene upload, each solver's closed flag and thickness, the
// adjacency of split-vertex meshes, the winding under a mirroring world
// matrix (also one set between frames) and a refused mesh.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulation/collider_oracle.h"
#include "simulation/mesh_scene.h"
#include "simulation/collider_mesh.h"
#include "simulation/device_math.cuh"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

using test_scene::host;
using test_scene::Mesh;

// ---- meshes ---------------------------------------------------------------------------------

// The box [0, w] x [0, d] x [0, h], 8 vertices, 12 faces wound outwards.
Mesh box(float w, float d, float h) {
  Mesh m;
  m.cloth = false;
  for (int k = 0; k < 8; ++k) m.vertices.push_back(make_float3(k & 1 ? w : 0.0f, k & 2 ? d : 0.0f, k & 4 ? h : 0.0f));
  const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                            {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  for (const auto& f : faces) m.triangles.push_back(make_int3(f[0], f[1], f[2]));
  return m;
}

// A sphere of latitude rings about `centre`, wound outwards; each vertex's
// radius scaled by 1 +- `jitter` (seeded) so that its thickness varies.
Mesh ring_sphere(int rings, int segments, float radius, float3 centre, float jitter, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> scale(1.0f - jitter, 1.0f + jitter);
  Mesh m;
  m.cloth = false;
  const float pi = 3.14159265f;
  m.vertices.push_back(centre + make_float3(0, 0, radius * scale(rng)));
  for (int r = 1; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const float theta = pi * r / rings, phi = 2 * pi * s / segments;
      const float l = radius * scale(rng);
      m.vertices.push_back(centre + l * make_float3(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                                    std::cos(theta)));
    }
  m.vertices.push_back(centre + make_float3(0, 0, -radius * scale(rng)));
  const int south = static_cast<int>(m.vertices.size()) - 1;
  const auto id = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
  for (int s = 0; s < segments; ++s) m.triangles.push_back(make_int3(0, id(1, s), id(1, s + 1)));
  for (int r = 1; r + 1 < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      m.triangles.push_back(make_int3(id(r, s), id(r + 1, s), id(r + 1, s + 1)));
      m.triangles.push_back(make_int3(id(r, s), id(r + 1, s + 1), id(r, s + 1)));
    }
  for (int s = 0; s < segments; ++s) m.triangles.push_back(make_int3(south, id(rings - 1, s + 1), id(rings - 1, s)));
  return m;
}

Mesh sphere() { return ring_sphere(8, 12, 0.15f, make_float3(0.2f, 0.1f, 0.3f), 0.15f, 3); }

// Every face its own three vertices.
Mesh split(const Mesh& m) {
  Mesh s;
  s.cloth = m.cloth;
  for (const int3 t : m.triangles) {
    const int b = static_cast<int>(s.vertices.size());
    s.vertices.insert(s.vertices.end(), {m.vertices[t.x], m.vertices[t.y], m.vertices[t.z]});
    s.triangles.push_back(make_int3(b, b + 1, b + 2));
  }
  return s;
}

Mesh reversed(Mesh m, const std::vector<int>& faces) {
  for (const int f : faces) std::swap(m.triangles[f].y, m.triangles[f].z);
  return m;
}

// The faces at vertex v (its fan).
std::vector<int> fan(const Mesh& m, int v) {
  std::vector<int> out;
  for (int f = 0; f < static_cast<int>(m.triangles.size()); ++f) {
    const int3 t = m.triangles[f];
    if (t.x == v || t.y == v || t.z == v) out.push_back(f);
  }
  return out;
}

std::vector<int> all_faces(const Mesh& m) {
  std::vector<int> out(m.triangles.size());
  for (std::size_t f = 0; f < out.size(); ++f) out[f] = static_cast<int>(f);
  return out;
}

// The box without its top (z = h) faces.
Mesh open_box() {
  Mesh m = box(0.2f, 0.2f, 0.1f);
  m.triangles.erase(m.triangles.begin() + 2, m.triangles.begin() + 4);
  return m;
}

// The box with a fin: one more face on its edge (0, 1), so that side has three.
Mesh finned_box() {
  Mesh m = box(0.2f, 0.2f, 0.1f);
  m.vertices.push_back(make_float3(0.1f, -0.1f, 0.0f));
  m.triangles.push_back(make_int3(0, 8, 1));
  return m;
}

// A square and its copy on the same vertices wound the other way: every
// side shared by two faces, no volume.
Mesh doubled_square() {
  Mesh m;
  m.cloth = false;
  m.vertices = {make_float3(0, 0, 0), make_float3(0.2f, 0, 0), make_float3(0, 0.2f, 0), make_float3(0.2f, 0.2f, 0)};
  m.triangles = {make_int3(0, 1, 2), make_int3(1, 3, 2), make_int3(0, 2, 1), make_int3(1, 2, 3)};
  return m;
}

// A square tube bent into a ring whose last cross-section joins the first
// mirrored: edge-manifold and closed, but one-sided.
Mesh klein_tube() {
  const int ring = 12, around = 4;
  Mesh m;
  m.cloth = false;
  const float pi = 3.14159265f;
  for (int i = 0; i < ring; ++i) {
    const float a = 2 * pi * i / ring;
    const float3 radial = make_float3(std::cos(a), std::sin(a), 0.0f);
    for (int k = 0; k < around; ++k) {
      const float phi = 2 * pi * k / around;
      m.vertices.push_back(0.3f * radial + 0.05f * (std::cos(phi) * radial + make_float3(0, 0, std::sin(phi))));
    }
  }
  for (int i = 0; i < ring; ++i)
    for (int k = 0; k < around; ++k) {
      const int a = i * around + k, b = i * around + (k + 1) % around;
      int c, d;
      if (i + 1 < ring) {
        c = (i + 1) * around + k;
        d = (i + 1) * around + (k + 1) % around;
      } else {
        c = (around - k) % around;
        d = (2 * around - k - 1) % around;
      }
      m.triangles.push_back(make_int3(a, b, d));
      m.triangles.push_back(make_int3(a, d, c));
    }
  return m;
}

std::vector<float> flat(const std::vector<float3>& x) {
  std::vector<float> out;
  for (const float3 p : x) out.insert(out.end(), {p.x, p.y, p.z});
  return out;
}

std::vector<int> flat(const std::vector<int3>& t) {
  std::vector<int> out;
  for (const int3 f : t) out.insert(out.end(), {f.x, f.y, f.z});
  return out;
}

// ---- the shape analysis ---------------------------------------------------------------------

struct ShapeCase {
  const char* name;
  Mesh (*build)();
  bool closed;
  bool unwindable;
};

Mesh plain_box() { return box(0.2f, 0.3f, 0.1f); }
Mesh split_box() { return split(plain_box()); }
Mesh box_with_a_wrong_side() { return reversed(plain_box(), {2, 3}); }
Mesh inverted_box() { const Mesh b = plain_box(); return reversed(b, all_faces(b)); }
Mesh split_sphere() { return split(sphere()); }
Mesh sphere_with_a_wrong_fan() { const Mesh s = sphere(); return reversed(s, fan(s, 0)); }
Mesh split_sphere_with_a_wrong_fan() { return split(sphere_with_a_wrong_fan()); }
// Two separate boxes in one mesh, the second inside out.
Mesh two_boxes_one_inverted() {
  Mesh m = plain_box();
  Mesh other = inverted_box();
  const int b = static_cast<int>(m.vertices.size());
  for (float3 p : other.vertices) m.vertices.push_back(p + make_float3(1.0f, 0.0f, 0.0f));
  for (int3 t : other.triangles) m.triangles.push_back(make_int3(t.x + b, t.y + b, t.z + b));
  return m;
}
// The split box with its copies moved by up to a millionth of a metre
// (rounding in a file's text): still one position each.
Mesh split_box_with_noise() {
  Mesh m = split_box();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-1e-6f, 1e-6f);
  for (float3& p : m.vertices) p = p + make_float3(noise(rng), noise(rng), noise(rng));
  return m;
}
// ... and moved by a thousandth of its size: no longer joined.
Mesh split_box_torn_apart() {
  Mesh m = split_box();
  for (std::size_t v = 0; v < m.vertices.size(); ++v) m.vertices[v].x += 3e-4f * static_cast<float>(v % 3);
  return m;
}

const ShapeCase kShapeCases[] = {
    {"plain_box", plain_box, true, false},
    {"split_box", split_box, true, false},
    {"box_with_a_wrong_side", box_with_a_wrong_side, true, false},
    {"inverted_box", inverted_box, true, false},
    {"split_sphere", split_sphere, true, false},
    {"sphere_with_a_wrong_fan", sphere_with_a_wrong_fan, true, false},
    {"split_sphere_with_a_wrong_fan", split_sphere_with_a_wrong_fan, true, false},
    {"two_boxes_one_inverted", two_boxes_one_inverted, true, false},
    {"split_box_with_noise", split_box_with_noise, true, false},
    {"split_box_torn_apart", split_box_torn_apart, false, false},
    {"open_box", open_box, false, false},
    {"finned_box", finned_box, false, false},
    {"doubled_square", doubled_square, false, false},
    {"klein_tube", klein_tube, false, true},
};

class Shape : public testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, ClosedAndWoundOutwardsByPosition) {
  const ShapeCase& c = GetParam();
  const Mesh m = c.build();
  const ColliderMeshShape shape = analyse_collider_mesh(flat(m.vertices), flat(m.triangles));
  EXPECT_EQ(shape.closed, c.closed);
  EXPECT_EQ(shape.unwindable_face >= 0, c.unwindable);
  ASSERT_EQ(shape.canonical.size(), m.vertices.size());
  ASSERT_EQ(shape.reversed.size(), m.triangles.size());
  // One vertex per position: the smallest at exactly that position (the
  // noisy copies aside, which are checked by the closed flag).
  const std::vector<int> id = collider_oracle::position_ids(m.vertices);
  std::map<int, int> smallest;
  for (int v = 0; v < static_cast<int>(id.size()); ++v) smallest.emplace(id[v], v);
  if (std::string(c.name) != "split_box_with_noise") {
    for (int v = 0; v < static_cast<int>(id.size()); ++v) EXPECT_EQ(shape.canonical[v], smallest[id[v]]) << v;
  }
  if (!c.closed) {
    for (const auto r : shape.reversed) EXPECT_EQ(r, 0);
    return;
  }
  // The winding it asks for runs every side once each way around positive
  // volumes (each part on its own: the two boxes are 1 apart).
  Mesh wound = m;
  std::vector<float3> joined = m.vertices;
  for (int v = 0; v < static_cast<int>(joined.size()); ++v) joined[v] = m.vertices[shape.canonical[v]];
  for (std::size_t f = 0; f < m.triangles.size(); ++f)
    if (shape.reversed[f]) std::swap(wound.triangles[f].y, wound.triangles[f].z);
  EXPECT_TRUE(collider_oracle::wound_consistently(joined, wound.triangles));
  std::vector<int3> near, far;
  for (const int3 t : wound.triangles) (joined[t.x].x < 0.6f ? near : far).push_back(t);
  EXPECT_GT(collider_oracle::enclosed_volume(joined, near), 0.0);
  if (!far.empty()) {
    EXPECT_GT(collider_oracle::enclosed_volume(joined, far), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Meshes, Shape, testing::ValuesIn(kShapeCases),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST(Shape, TurnsOnlyTheFacesAgainstTheRest) {
  const Mesh s = sphere();
  const std::vector<int> wrong = fan(s, 0);
  const ColliderMeshShape shape = analyse_collider_mesh(flat(s.vertices), flat(reversed(s, wrong).triangles));
  std::vector<int> turned;
  for (int f = 0; f < static_cast<int>(shape.reversed.size()); ++f)
    if (shape.reversed[f]) turned.push_back(f);
  EXPECT_EQ(turned, wrong);
}

// Two objects after a cloth one: a closed box and an open box, each face by
// the object of its first corner, each shape as the mesh's own analysis
// gives it; a face with any corner in another object is refused.
TEST(Shape, SceneAnalysisGroupsFacesByObject) {
  const Mesh closed = box(0.2f, 0.1f, 0.3f), open = open_box();
  std::vector<float3> x(4, make_float3(0, 0, 0));
  std::vector<int> owner(4, 0);
  std::vector<int3> faces{make_int3(0, 1, 2), make_int3(1, 3, 2)};
  for (const Mesh* m : {&closed, &open}) {
    const int first = static_cast<int>(x.size()), object = owner.back() + 1;
    x.insert(x.end(), m->vertices.begin(), m->vertices.end());
    owner.insert(owner.end(), m->vertices.size(), object);
    for (const int3 f : m->triangles) faces.push_back(make_int3(f.x + first, f.y + first, f.z + first));
  }
  const ColliderObjects got = analyse_collider_objects(x, faces, owner, {0, 1, 2});
  ASSERT_EQ(got.shape.size(), 3u);
  EXPECT_TRUE(got.faces[0].empty());
  EXPECT_EQ(got.faces[1].size(), closed.triangles.size());
  EXPECT_EQ(got.faces[2].size(), open.triangles.size());
  EXPECT_EQ(got.first_vertex[1], 4);
  EXPECT_TRUE(got.shape[1].closed);
  EXPECT_FALSE(got.shape[2].closed);
  EXPECT_EQ(got.shape[1].reversed, analyse_collider_mesh(flat(closed.vertices), flat(closed.triangles)).reversed);
  for (int v = 0; v < static_cast<int>(x.size()); ++v) EXPECT_LE(got.canonical[v], v);

  // A face of the closed box with one corner in the open box, in either of
  // the last two places.
  const int outside = 4 + static_cast<int>(closed.vertices.size());
  for (const int3 f : {make_int3(4, 5, outside), make_int3(4, outside, 5)}) {
    std::vector<int3> crossing = faces;
    crossing[2] = f;
    EXPECT_THROW(analyse_collider_objects(x, crossing, owner, {0, 1, 2}), std::logic_error);
  }
}

// ---- through a scene upload -------------------------------------------------------------------

const char* const kContactSolvers[] = {"Explicit", "PCG", "PNCG"};

// A 3 x 3 cloth patch far from the collider, then the collider with each
// face's normal from its winding and the given world matrix.
PackedScene scene_with(const Mesh& collider, const Mat4& world = test_scene::identity()) {
  Mesh cloth = test_scene::grid(2, 2, 0.05f, 5.0f);
  PackedScene s = test_scene::pack({cloth, collider});
  const int first = s.cloth_triangle_values;
  const int base = s.cloth_vertex_values / 3;
  for (std::size_t t = 0; t < collider.triangles.size(); ++t) {
    const int3 f = collider.triangles[t];
    const float3 n = normalized(cross(collider.vertices[f.y] - collider.vertices[f.x],
                                      collider.vertices[f.z] - collider.vertices[f.x]), 0.0f);
    s.face_normals[first + 3 * t] = n.x;
    s.face_normals[first + 3 * t + 1] = n.y;
    s.face_normals[first + 3 * t + 2] = n.z;
  }
  s.world_matrices[1] = world;
  (void)base;
  return s;
}

SolverBase& upload(Simulator& sim, const char* solver, const PackedScene& scene) {
  sim.set_solver(solver);
  sim.input_data(scene);
  return *sim.current_solver();
}

Mat4 mirror_x() {
  Mat4 m = test_scene::identity();
  m.m[0][0] = -1.0f;
  m.m[0][3] = 0.7f;
  return m;
}

std::vector<float3> world_of(const Mesh& m, const Mat4& w) {
  std::vector<float3> out;
  for (const float3 p : m.vertices) out.push_back(transform_point(w, p));
  return out;
}

// The collider's working triangles in the collider's own numbering.
std::vector<int3> collider_faces(const SolverBase& s) {
  const std::vector<int3> all = host(s.sim_triangles);
  const int base = s.sizes.num_cloth_vertices;
  std::vector<int3> out;
  for (int t = s.sizes.num_cloth_triangles; t < s.sizes.num_triangles; ++t)
    out.push_back(make_int3(all[t].x - base, all[t].y - base, all[t].z - base));
  return out;
}

struct SidesCase {
  const char* name;
  Mesh (*build)();
  bool closed;
};

Mesh thin_plate() { return box(0.3f, 0.2f, 0.0015f); }
Mesh split_thin_plate() { return split(thin_plate()); }
Mesh split_open_box() { return split(open_box()); }

const SidesCase kSidesCases[] = {
    {"thin_plate", thin_plate, true},        {"split_thin_plate", split_thin_plate, true},
    {"sphere", sphere, true},                {"split_sphere", split_sphere, true},
    {"sphere_with_a_wrong_fan", sphere_with_a_wrong_fan, true},
    {"open_box", open_box, false},           {"split_open_box", split_open_box, false},
    {"finned_box", finned_box, false},       {"doubled_square", doubled_square, false},
};

class Sides : public testing::TestWithParam<SidesCase> {};

TEST_P(Sides, ClosedFlagThicknessAndOutwardWindingOfEveryContactSolver) {
  const SidesCase& c = GetParam();
  const Mesh m = c.build();
  for (const bool mirrored : {false, true}) {
    const Mat4 world = mirrored ? mirror_x() : test_scene::identity();
    const std::vector<float3> x = world_of(m, world);
    for (const char* solver : kContactSolvers) {
      SCOPED_TRACE(std::string(solver) + (mirrored ? " mirrored" : ""));
      Simulator sim;
      const SolverBase& s = upload(sim, solver, scene_with(m, world));
      ASSERT_EQ(host(s.collider_closed).size(), 2u);
      EXPECT_EQ(host(s.collider_closed)[0], 0);
      EXPECT_EQ(host(s.collider_closed)[1], c.closed ? 1 : 0);
      const std::vector<int3> faces = collider_faces(s);
      const std::vector<float> thickness = host(s.collider_thickness);
      const int base = s.sizes.num_cloth_vertices;
      if (!c.closed) {
        for (std::size_t v = 0; v < m.vertices.size(); ++v) EXPECT_EQ(thickness[base + v], INFINITY) << v;
        continue;
      }
      // Wound outwards in the world, every side once each way.
      EXPECT_TRUE(collider_oracle::wound_consistently(x, faces));
      EXPECT_GT(collider_oracle::enclosed_volume(x, faces), 0.0);
      const std::vector<double> expected = collider_oracle::thickness_by_rays(x, faces);
      for (std::size_t v = 0; v < m.vertices.size(); ++v)
        EXPECT_NEAR(thickness[base + v], expected[v], 1e-4 * expected[v] + 1e-7) << "vertex " << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Meshes, Sides, testing::ValuesIn(kSidesCases),
                         [](const testing::TestParamInfo<SidesCase>& info) { return info.param.name; });

TEST(Sides, ThinPlateIsAsThickAsItIs) {
  // Every corner of a 1.5 mm plate touches its top or bottom face.
  Simulator sim;
  const SolverBase& s = upload(sim, "PCG", scene_with(split_thin_plate()));
  const std::vector<float> thickness = host(s.collider_thickness);
  for (int v = s.sizes.num_cloth_vertices; v < s.sizes.num_vertices; ++v) EXPECT_NEAR(thickness[v], 0.0015f, 1e-6f);
}

TEST(Sides, ChebyshevSetsUpNoSides) {
  Simulator sim;
  const SolverBase& s = upload(sim, "Chebyshev", scene_with(split_sphere()));
  for (const auto closed : host(s.collider_closed)) EXPECT_EQ(closed, 0);
  for (const float t : host(s.collider_thickness)) EXPECT_EQ(t, INFINITY);
  const PackedScene scene = scene_with(split_sphere());
  EXPECT_EQ(s.sizes.num_edges, static_cast<int>(scene.edges.size() / 2)) << "the topology is left as uploaded";
}

TEST(Adjacency, SplitVerticesShareSidesByPosition) {
  // The split sphere's working edges are the shared sphere's: each side once,
  // with a face on each side in the slot of its direction.
  const Mesh shared = sphere();
  Simulator reference_sim, split_sim;
  const int shared_edges = upload(reference_sim, "PCG", scene_with(shared)).sizes.num_edges;
  const SolverBase& s = upload(split_sim, "PCG", scene_with(split(shared)));
  EXPECT_EQ(s.sizes.num_edges, shared_edges);
  const std::vector<int2> edges = host(s.edges);
  const std::vector<int2> slots = host(s.edge_triangles);
  const std::vector<int3> tris = host(s.sim_triangles);
  std::set<std::pair<int, int>> seen;
  for (int e = s.sizes.num_cloth_edges; e < s.sizes.num_edges; ++e) {
    EXPECT_TRUE(seen.insert({edges[e].x, edges[e].y}).second) << "edge " << e << " twice";
    for (const int k : {0, 1}) {
      const int t = k == 0 ? slots[e].x : slots[e].y;
      ASSERT_GE(t, 0) << "edge " << e << " lacks a face";
      const int c[3] = {tris[t].x, tris[t].y, tris[t].z};
      bool upwards = false, found = false;
      for (int i = 0; i < 3; ++i) {
        if (c[i] == edges[e].x && c[(i + 1) % 3] == edges[e].y) upwards = found = true;
        if (c[i] == edges[e].y && c[(i + 1) % 3] == edges[e].x) found = true;
      }
      EXPECT_TRUE(found) << "face " << t << " is not at edge " << e;
      EXPECT_EQ(upwards, k == 0) << "edge " << e << " slot " << k;
    }
  }
}

TEST(Winding, FollowsAMirrorSetBetweenFrames) {
  const Mesh m = sphere();
  Simulator sim;
  SolverBase& s = upload(sim, "Explicit", scene_with(m));
  std::vector<float> values(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) values[4 * r + c] = mirror_x().m[r][c];
  sim.update_world_matrix(1, values);
  const std::vector<int3> faces = collider_faces(s);
  const std::vector<float3> x = world_of(m, mirror_x());
  EXPECT_TRUE(collider_oracle::wound_consistently(x, faces));
  EXPECT_GT(collider_oracle::enclosed_volume(x, faces), 0.0);
  // Back to the identity: wound as uploaded again.
  for (int k = 0; k < 16; ++k) values[k] = k % 5 == 0 ? 1.0f : 0.0f;
  sim.update_world_matrix(1, values);
  EXPECT_GT(collider_oracle::enclosed_volume(m.vertices, collider_faces(s)), 0.0);
}

TEST(Refused, OneSidedClosedColliderNamesTheMeshAndAFace) {
  for (const char* solver : kContactSolvers) {
    Simulator sim;
    sim.set_solver(solver);
    try {
      sim.input_data(scene_with(klein_tube()));
      ADD_FAILURE() << solver << ": the one-sided tube was accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("mesh_list[1]"), std::string::npos) << what;
      EXPECT_NE(what.find("triangle "), std::string::npos) << what;
    }
    EXPECT_EQ(sim.current_solver(), nullptr) << solver << ": a refused scene stays loaded";
  }
}

}  // namespace
