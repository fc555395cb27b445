// The side of collider contacts (one side per cloth point, from its nearest
// feature's pseudonormal) on the facets of a sphere, and the barrier
// function every solver shares: energy, force and curvature that agree,
// continued quadratically inside its core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

#include "simulation/collider_side.cuh"
#include "simulation/contact_barrier.h"
#include "simulation/implicit_system.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/normal_constraint.h"
#include "simulation/physics_constants.h"

namespace {

// ---- the barrier function ---------------------------------------------------------------

double log_barrier(double s, double d_hat, double k) {
  return s >= d_hat ? 0.0 : -k * (s - d_hat) * (s - d_hat) * std::log(s / d_hat);
}

TEST(BarrierFunction, EnergyForceAndCurvatureAgreeOnBothSidesOfTheCoreAndInside) {
  const float d_hat = 0.002f, k = 1500.0f;
  for (const float limit : {2e3f, 5e4f, 1e7f}) {
    const float core = barrier_core_gap(d_hat, k, limit);
    ASSERT_GT(core, 0.0f);
    ASSERT_LT(core, d_hat);
    // At the core the log barrier's curvature is the limit.
    EXPECT_NEAR(contact_barrier(core, d_hat, k, core).curvature, limit, 2e-3 * limit) << limit;
    for (const double share : {-0.8, -0.3, 0.0, 0.5, 0.9, 1.05, 1.5, 2.5, 4.0}) {
      const double s = share * core;
      if (!(s < 0.98 * d_hat)) continue;
      const double e = 1e-3 * core;
      const BarrierValue b = contact_barrier(static_cast<float>(s), d_hat, k, core);
      const double up = contact_barrier(static_cast<float>(s + e), d_hat, k, core).energy;
      const double down = contact_barrier(static_cast<float>(s - e), d_hat, k, core).energy;
      EXPECT_NEAR(b.force, -(up - down) / (2 * e), 2e-2 * std::fabs(b.force) + 1e-3) << limit << " " << share;
      const double fu = contact_barrier(static_cast<float>(s + e), d_hat, k, core).force;
      const double fd = contact_barrier(static_cast<float>(s - e), d_hat, k, core).force;
      EXPECT_NEAR(b.curvature, -(fu - fd) / (2 * e), 2e-2 * b.curvature + 1.0) << limit << " " << share;
      EXPECT_LE(b.curvature, 1.001 * limit) << "the core holds the curvature within the limit";
      if (s >= core) EXPECT_NEAR(b.energy, log_barrier(s, d_hat, k), 1e-4 * log_barrier(s, d_hat, k) + 1e-12);
      else EXPECT_LT(b.energy, log_barrier(std::max(s, 1e-9), d_hat, k)) << "bounded below the core";
      EXPECT_GT(b.force, 0.0f);
    }
  }
  // Nothing from the barrier distance on.
  const BarrierValue far = contact_barrier(d_hat, d_hat, k, 1e-4f);
  EXPECT_EQ(far.energy, 0.0f);
  EXPECT_EQ(far.force, 0.0f);
  EXPECT_EQ(far.curvature, 0.0f);
}

// ---- sides on the facets of a sphere -----------------------------------------------------

struct Sphere {
  std::vector<float3> x;  // collider vertices
  std::vector<int3> faces;
};

// An icosahedron of radius r, outward wound.
Sphere icosahedron(float r) {
  const float p = (1.0f + std::sqrt(5.0f)) / 2.0f;
  std::vector<float3> v = {{-1, p, 0}, {1, p, 0}, {-1, -p, 0}, {1, -p, 0}, {0, -1, p}, {0, 1, p},
                           {0, -1, -p}, {0, 1, -p}, {p, 0, -1}, {p, 0, 1}, {-p, 0, -1}, {-p, 0, 1}};
  for (float3& q : v) q = q * (r / length(q));
  std::vector<int3> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                         {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                         {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  return {v, f};
}

// Cloth points first (object 0), then the sphere (object 1, closed), with
// the connectivity the side rule reads.
struct SideScene {
  int n_cv = 0;
  thrust::device_vector<float3> x;
  thrust::device_vector<int3> tris;
  thrust::device_vector<int2> edge_tris, ranges, directed;
  thrust::device_vector<std::uint8_t> closed;
  thrust::device_vector<int> vertex_object;
  thrust::device_vector<ObjectDataInput> objects;
  thrust::device_vector<unsigned long long> nearest;

  SideScene(const std::vector<float3>& cloth, const Sphere& s) {
    n_cv = static_cast<int>(cloth.size());
    std::vector<float3> all = cloth;
    all.insert(all.end(), s.x.begin(), s.x.end());
    const int n = static_cast<int>(all.size());
    std::vector<int3> t;
    for (int3 f : s.faces) t.push_back(make_int3(f.x + n_cv, f.y + n_cv, f.z + n_cv));
    std::map<std::pair<int, int>, int> edge_of;
    std::vector<int2> et;
    for (int i = 0; i < static_cast<int>(t.size()); ++i) {
      const int c[3] = {t[i].x, t[i].y, t[i].z};
      for (int k = 0; k < 3; ++k) {
        const auto key = std::minmax(c[k], c[(k + 1) % 3]);
        auto it = edge_of.find(key);
        if (it == edge_of.end()) {
          it = edge_of.emplace(key, static_cast<int>(et.size())).first;
          et.push_back(make_int2(-1, -1));
        }
        int2& slot = et[it->second];
        (slot.x < 0 ? slot.x : slot.y) = i;
      }
    }
    std::vector<std::vector<int2>> rings(n);
    for (const auto& [key, e] : edge_of) {
      rings[key.first].push_back(make_int2(key.second, e));
      rings[key.second].push_back(make_int2(key.first, e));
    }
    std::vector<int2> d, r(n);
    for (int v = 0; v < n; ++v) {
      std::sort(rings[v].begin(), rings[v].end(), [](int2 a, int2 b) { return a.x < b.x; });
      r[v] = make_int2(static_cast<int>(d.size()), static_cast<int>(rings[v].size()));
      d.insert(d.end(), rings[v].begin(), rings[v].end());
    }
    std::vector<int> owner(n, 1);
    for (int i = 0; i < n_cv; ++i) owner[i] = 0;
    ObjectDataInput o{};
    o.granularity = 2.0f;
    x = all;
    tris = t;
    edge_tris = et;
    ranges = r;
    directed = d;
    closed = std::vector<std::uint8_t>{0, 1};
    vertex_object = owner;
    objects = std::vector<ObjectDataInput>{o, o};
    nearest.assign(n, ~0ull);
  }

  ColliderFeatures features() {
    return {raw(x), raw(tris), raw(edge_tris), raw(ranges), raw(directed), raw(closed), nullptr, raw(vertex_object)};
  }

  std::vector<ColliderSide> classify(std::vector<UnifiedNormalConstraint> records) {
    std::vector<ColliderSide> sides;
    for (const auto& rec : classified(std::move(records))) sides.push_back(classified_side(rec));
    return sides;
  }

  // The records as the classification leaves them (weights refreshed).
  std::vector<UnifiedNormalConstraint> classified(std::vector<UnifiedNormalConstraint> records) {
    thrust::device_vector<UnifiedNormalConstraint> r = records;
    const int count = static_cast<int>(records.size());
    const unsigned grid = port::blocks_for(records.size(), 256);
    PORT_LAUNCH(refresh_collider_records, grid, 256)(raw(r), raw(nearest), raw(x), features(), n_cv, 0, count,
                                                     nullptr);
    thrust::device_vector<std::uint8_t> inside(static_cast<std::size_t>(n_cv));
    PORT_LAUNCH(find_vertices_inside, port::blocks_for(static_cast<std::size_t>(n_cv), 256), 256)(
        raw(inside), raw(r), raw(nearest), features(), raw(objects), n_cv, 0, count);
    PORT_LAUNCH(classify_collider_records, grid, 256)(raw(r), raw(nearest), raw(inside), features(), raw(objects), n_cv,
                                                      0, count, nullptr);
    const thrust::host_vector<UnifiedNormalConstraint> h = r;
    return {h.begin(), h.end()};
  }

  float3 gap(const UnifiedNormalConstraint& rec) const {
    const thrust::host_vector<float3> p = x;
    float3 y = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k) y += rec.weights[k] * p[rec.vertices[k]];
    return y;
  }
};

UnifiedNormalConstraint make_record(int a, int b, int c, int d) {
  UnifiedNormalConstraint r{};
  r.vertices[0] = a;
  r.vertices[1] = b;
  r.vertices[2] = c;
  r.vertices[3] = d;
  r.weights[0] = 1.0f;
  return r;
}

constexpr float kR = 0.15f;
const float kDHat = barrier_distance(2.0f);

float3 unit(float3 v) { return v * (1.0f / length(v)); }

float3 face_normal(const Sphere& s, int3 f) { return unit(cross(s.x[f.y] - s.x[f.x], s.x[f.z] - s.x[f.x])); }

// Faces of the sphere around vertex q and the two beside edge (a, b).
std::vector<int> faces_with(const Sphere& s, std::vector<int> corners) {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(s.faces.size()); ++i) {
    const int3 f = s.faces[i];
    bool all = true;
    for (int c : corners) all = all && (f.x == c || f.y == c || f.z == c);
    if (all) out.push_back(i);
  }
  return out;
}

float3 edge_normal(const Sphere& s, int a, int b) {
  float3 n = make_float3(0, 0, 0);
  for (int f : faces_with(s, {a, b})) n += face_normal(s, s.faces[f]);
  return unit(n);
}

// One cloth point p (vertex 0) against every face of `faces`: the records
// of the triangle-point query.
std::vector<UnifiedNormalConstraint> point_records(const Sphere& s, const std::vector<int>& faces, int n_cv) {
  std::vector<UnifiedNormalConstraint> r;
  for (int f : faces) r.push_back(make_record(0, s.faces[f].x + n_cv, s.faces[f].y + n_cv, s.faces[f].z + n_cv));
  return r;
}

int count_of(const std::vector<ColliderSide>& sides, ColliderSide side) {
  return static_cast<int>(std::count(sides.begin(), sides.end(), side));
}

TEST(ContactSide, ClothNearAnEdgeOrAVertexOfSphereFacets) {
  const Sphere s = icosahedron(kR);
  const int a = 0, b = 5;  // an edge
  const float3 mid = 0.5f * (s.x[a] + s.x[b]);
  // Slightly over one of the edge's faces, so the faces' own normals
  // disagree on nothing but the nearest feature decides.
  const std::vector<int> beside = faces_with(s, {a, b});
  const float3 towards = unit(s.x[s.faces[beside[0]].x] + s.x[s.faces[beside[0]].y] + s.x[s.faces[beside[0]].z] -
                              3.0f * mid);
  struct Case {
    const char* name;
    float3 p;
    std::vector<int> faces;
    ColliderSide nearest;
  };
  const float h = 0.2f * kDHat;
  const std::vector<int> around = faces_with(s, {a});
  std::vector<int> all(s.faces.size());
  for (int i = 0; i < static_cast<int>(all.size()); ++i) all[i] = i;
  const Case cases[] = {
      {"outside_near_an_edge", mid + edge_normal(s, a, b) * h + towards * (0.1f * kDHat), all, ColliderSide::kFront},
      {"inside_near_an_edge", mid - edge_normal(s, a, b) * h + towards * (0.1f * kDHat), all, ColliderSide::kBehind},
      {"outside_over_a_vertex", s.x[a] * (1.0f + h / kR), around, ColliderSide::kFront},
      {"inside_under_a_vertex", s.x[a] * (1.0f - h / kR), around, ColliderSide::kBehind},
  };
  for (const Case& c : cases) {
    SideScene scene({c.p}, s);
    const std::vector<ColliderSide> sides = scene.classify(point_records(s, c.faces, 1));
    if (c.nearest == ColliderSide::kFront) {
      EXPECT_EQ(count_of(sides, ColliderSide::kFront), 1) << c.name;
      EXPECT_EQ(count_of(sides, ColliderSide::kBehind) + count_of(sides, ColliderSide::kShadowed), 0) << c.name;
    } else {
      EXPECT_EQ(count_of(sides, ColliderSide::kBehind), 1) << c.name;
      EXPECT_EQ(count_of(sides, ColliderSide::kShadowed), static_cast<int>(sides.size()) - 1) << c.name;
    }
  }
}

TEST(ContactSide, ClothOutsideBesideAConvexEdgeBehindTheNeighbouringFacesPlane) {
  // A cloth point 0.2 d_hat over face F2 of edge (a, b), 0.28 d_hat in from
  // the edge, against the other face F1 only: F1's closest point is on the
  // edge, and the point lies behind F1's plane (the edge is convex) while it
  // is outside. The edge's pseudonormal sides it in front; F1's own normal
  // would put it inside. Its gap is its distance, positive.
  const Sphere s = icosahedron(kR);
  const int a = 0, b = 5;
  const std::vector<int> beside = faces_with(s, {a, b});
  ASSERT_EQ(beside.size(), 2u);
  const float3 n1 = face_normal(s, s.faces[beside[0]]), n2 = face_normal(s, s.faces[beside[1]]);
  const float3 mid = 0.5f * (s.x[a] + s.x[b]);
  const int3 f2 = s.faces[beside[1]];
  const float3 centre2 = (1.0f / 3.0f) * (s.x[f2.x] + s.x[f2.y] + s.x[f2.z]);
  float3 into = centre2 - mid;
  into = unit(into - n2 * dot(into, n2));  // along F2, away from the edge
  const float3 p = mid + n2 * (0.2f * kDHat) + into * (0.28f * kDHat);
  SideScene scene({p}, s);
  const std::vector<UnifiedNormalConstraint> recs = scene.classified(point_records(s, {beside[0]}, 1));
  const float3 y = scene.gap(recs[0]);
  ASSERT_LT(dot(y, n1), 0.0f) << "the scene: behind the record's own face's plane";
  EXPECT_EQ(classified_side(recs[0]), ColliderSide::kFront);
  const ContactGap g = contact_gap(recs[0], y, true);
  ASSERT_TRUE(g.valid);
  EXPECT_NEAR(g.gap, length(y), 1e-9f);
  EXPECT_GT(dot(g.n, y), 0.0f) << "it opens away from the edge";
}

TEST(ContactSide, PairRecordsAtAFeaturesEndOrPastAFaceAreUnsided) {
  const Sphere s = icosahedron(kR);
  const int a = 0, b = 5;
  const float3 n_a = unit(s.x[a]);
  // A cloth edge passing collider vertex a sideways, 0.8 d_hat off and a
  // hair inside the plane of its faces: the collider edge's closest point
  // is its end a and the gap runs along the surface.
  const float3 along = unit(cross(n_a, s.x[b] - s.x[a]));
  float3 side = unit(cross(along, n_a));
  if (dot(side, s.x[b] - s.x[a]) > 0.0f) side = side * -1.0f;  // away from b: past the edge's end
  const float3 c0 = s.x[a] + side * (0.8f * kDHat) - n_a * (0.01f * kDHat) - along * 0.01f;
  const float3 c1 = c0 + along * 0.02f;
  {
    SideScene scene({c0, c1}, s);
    const std::vector<ColliderSide> sides = scene.classify({make_record(0, 1, a + 2, b + 2)});
    EXPECT_EQ(sides[0], ColliderSide::kUnsided) << "edge-edge at an edge's end";
  }
  // Collider vertex a against a cloth triangle whose foot point lies just
  // past its boundary (outside: the triangle sits 0.3 d_hat above a).
  const float3 up = n_a * (0.3f * kDHat);
  const float3 t0 = s.x[a] + up + side * 0.0001f, t1 = t0 + side * 0.02f, t2 = t0 + along * 0.02f;
  {
    SideScene scene({t0, t1, t2}, s);
    UnifiedNormalConstraint r = make_record(0, 1, 2, a + 3);
    const std::vector<ColliderSide> sides = scene.classify({r});
    EXPECT_EQ(sides[0], ColliderSide::kUnsided) << "collider vertex past a cloth face's boundary";
  }
  // The same triangle with a well inside its interior is sided, and in front.
  {
    const float3 u0 = s.x[a] + up - side * 0.005f - along * 0.005f;
    SideScene scene({u0, u0 + side * 0.02f, u0 + along * 0.02f}, s);
    const std::vector<ColliderSide> sides = scene.classify({make_record(0, 1, 2, a + 3)});
    EXPECT_EQ(sides[0], ColliderSide::kFront) << "collider vertex under a cloth face";
  }
}

}  // namespace
