// The 3D hierarchy against brute force: tree invariants (every primitive in
// one leaf, consistent parents, boxes containing their children's, depth
// bound, level offsets), Morton codes against a bit-by-bit reference, and
// the nearest-face query against a scan of all faces; the closest point on a
// triangle against an independent projection-and-segments reference.
#include "port/device.cuh"
#include "simulation/contact/lbvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <thrust/host_vector.h>

#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"

namespace {

template <class T>
std::vector<T> host(const thrust::device_vector<T>& v) {
  const thrust::host_vector<T> h = v;
  return std::vector<T>(h.begin(), h.end());
}

template <class T>
thrust::device_vector<T> device(const std::vector<T>& v) {
  return thrust::device_vector<T>(v.begin(), v.end());
}

double dist2(float3 a, float3 b) {
  const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
  return dx * dx + dy * dy + dz * dz;
}

// Closest point by another route: the plane projection when it falls inside
// the triangle, else the nearest of the three clamped segment projections.
float3 reference_closest(float3 p, float3 a, float3 b, float3 c) {
  const float3 n = cross(b - a, c - a);
  const double nn = dot(n, n);
  if (nn > 0) {
    const float3 q = p - n * float(dot(p - a, n) / nn);
    const bool inside = dot(cross(b - a, q - a), n) >= 0 && dot(cross(c - b, q - b), n) >= 0 &&
                        dot(cross(a - c, q - c), n) >= 0;
    if (inside) return q;
  }
  float3 best = a;
  const float3 ends[3][2] = {{a, b}, {b, c}, {c, a}};
  for (const auto& e : ends) {
    const float3 d = e[1] - e[0];
    const double len2 = dot(d, d);
    const double s = len2 > 0 ? std::clamp(double(dot(p - e[0], d)) / len2, 0.0, 1.0) : 0.0;
    const float3 q = e[0] + d * float(s);
    if (dist2(p, q) < dist2(p, best)) best = q;
  }
  return best;
}

struct Mesh {
  std::vector<float3> vertices;
  std::vector<int3> faces;
};

// n small random triangles in [0, 10]^3 (z flattened to 0 when `flat`), or,
// when `same_centroid`, n triangles whose centroids are all exactly 0.
Mesh random_mesh(int n, unsigned seed, bool flat = false, bool same_centroid = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.0f, 10.0f), off(-0.3f, 0.3f);
  Mesh m;
  for (int i = 0; i < n; ++i) {
    float3 c = same_centroid ? make_float3(0, 0, 0) : make_float3(pos(rng), pos(rng), flat ? 0.0f : pos(rng));
    float3 d0 = make_float3(off(rng), off(rng), flat ? 0.0f : off(rng));
    float3 d1 = make_float3(off(rng), off(rng), flat ? 0.0f : off(rng));
    const float3 d2 = -(d0 + d1);
    const int base = static_cast<int>(m.vertices.size());
    m.vertices.push_back(c + d0);
    m.vertices.push_back(c + d1);
    m.vertices.push_back(c + d2);
    m.faces.push_back(make_int3(base, base + 1, base + 2));
  }
  return m;
}

struct HostTree {
  std::vector<int2> nodes;
  std::vector<lbvh3d::AABB3D> boxes;
  std::vector<unsigned> offsets;
  std::vector<unsigned> parents;
  std::vector<unsigned> order;
  unsigned root;
  unsigned n;
};

HostTree build(const Mesh& m, lbvh3d::Tree& tree) {
  const auto v = device(m.vertices);
  const auto f = device(m.faces);
  lbvh3d::reserve_workspace(static_cast<unsigned>(m.faces.size()));
  lbvh3d::build_face_tree(v, f, tree);
  lbvh3d::Workspace& ws = lbvh3d::workspace();
  return HostTree{host(tree.nodes),   host(tree.boxes), host(tree.level_offsets), host(ws.parents),
                  host(ws.level_order), tree.root, tree.num_leaves};
}

bool contains(const lbvh3d::AABB3D& outer, const lbvh3d::AABB3D& inner) {
  return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.min.z <= inner.min.z &&
         outer.max.x >= inner.max.x && outer.max.y >= inner.max.y && outer.max.z >= inner.max.z;
}

void check_invariants(const HostTree& t, const Mesh& m) {
  const std::size_t n = m.faces.size();
  const std::size_t count = 2 * n - 1;
  ASSERT_EQ(t.n, n);
  ASSERT_EQ(t.nodes.size(), count);
  ASSERT_EQ(t.boxes.size(), count);
  std::vector<int> seen(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(t.nodes[i].y, 0) << "leaf " << i;
    const int p = t.nodes[i].x - 1;
    ASSERT_GE(p, 0);
    ASSERT_LT(p, static_cast<int>(n));
    ++seen[p];
    const int3 f = m.faces[p];
    const float3 a = m.vertices[f.x], b = m.vertices[f.y], c = m.vertices[f.z];
    const lbvh3d::AABB3D box = t.boxes[i];
    EXPECT_EQ(box.min.x, std::min({a.x, b.x, c.x}));
    EXPECT_EQ(box.max.y, std::max({a.y, b.y, c.y}));
    EXPECT_EQ(box.min.z, std::min({a.z, b.z, c.z}));
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; })) << "each primitive in one leaf";

  ASSERT_EQ(t.parents.size(), count);
  EXPECT_EQ(t.parents[t.root], t.root);
  if (n == 1) {
    EXPECT_EQ(t.root, 0u);
  } else {
    EXPECT_GE(t.root, n);
  }
  std::vector<int> children(count, 0);
  for (std::size_t k = n; k < count; ++k) {
    const int2 node = t.nodes[k];
    ASSERT_GT(node.y, 0) << "internal " << k;
    for (const int child : {node.x - 1, node.y - 1}) {
      ASSERT_GE(child, 0);
      ASSERT_LT(child, static_cast<int>(count));
      ++children[child];
      EXPECT_EQ(t.parents[child], k) << "parent of " << child;
      EXPECT_TRUE(contains(t.boxes[k], t.boxes[child])) << "box of " << k << " holds child " << child;
    }
  }
  for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(children[k], k == t.root ? 0 : 1) << "node " << k;

  // Depths by walking the parents on the host; the level order groups them.
  std::vector<unsigned> depth(count, 0);
  for (std::size_t k = 0; k < count; ++k)
    for (unsigned node = static_cast<unsigned>(k); node != t.root; node = t.parents[node]) ++depth[k];
  EXPECT_LE(*std::max_element(depth.begin(), depth.end()), 62u);
  ASSERT_GE(t.offsets.size(), 2u);
  EXPECT_EQ(t.offsets.front(), 0u);
  EXPECT_EQ(t.offsets.back(), count) << "level offsets sum to 2n - 1";
  for (std::size_t d = 0; d + 1 < t.offsets.size(); ++d) {
    EXPECT_LT(t.offsets[d], t.offsets[d + 1]) << "level " << d << " holds a node";
    for (unsigned i = t.offsets[d]; i < t.offsets[d + 1]; ++i) {
      EXPECT_EQ(depth[t.order[i]], d) << "node " << t.order[i];
      if (i > t.offsets[d]) {
        EXPECT_LT(t.order[i - 1], t.order[i]) << "stable within level " << d;
      }
    }
  }
}

std::vector<int> query(const lbvh3d::Tree& tree, const Mesh& m, const std::vector<float3>& points) {
  const auto v = device(m.vertices);
  const auto f = device(m.faces);
  const auto p = device(points);
  thrust::device_vector<int> out(points.size(), -7);
  const unsigned n = static_cast<unsigned>(points.size());
  PORT_LAUNCH(lbvh3d::query_nearest_face_kernel, port::blocks_for(n, 256), 256)(
      thrust::raw_pointer_cast(p.data()), n, thrust::raw_pointer_cast(tree.nodes.data()),
      thrust::raw_pointer_cast(tree.boxes.data()), tree.root, thrust::raw_pointer_cast(v.data()),
      thrust::raw_pointer_cast(f.data()), thrust::raw_pointer_cast(out.data()));
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return host(out);
}

double face_dist2(const Mesh& m, int face, float3 p) {
  const int3 f = m.faces[face];
  return dist2(p, reference_closest(p, m.vertices[f.x], m.vertices[f.y], m.vertices[f.z]));
}

struct TreeCase {
  std::string name;
  int faces;
  bool flat;
  bool same_centroid;
};

class NearestFace : public testing::TestWithParam<TreeCase> {};

TEST_P(NearestFace, InvariantsAndDistancesMatchBruteForce) {
  const TreeCase& c = GetParam();
  const Mesh m = random_mesh(c.faces, 1234u + c.faces, c.flat, c.same_centroid);
  lbvh3d::Tree tree;
  const HostTree t = build(m, tree);
  check_invariants(t, m);

  // Points on faces (a centroid), near them, and far outside the scene.
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> near(-0.5f, 10.5f), far(-100.0f, 100.0f);
  std::vector<float3> points;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) {
      const int3 f = m.faces[i % m.faces.size()];
      points.push_back((m.vertices[f.x] + m.vertices[f.y] + m.vertices[f.z]) / 3.0f);
    } else if (i % 3 == 1) {
      points.push_back(make_float3(near(rng), near(rng), c.flat ? near(rng) * 0.1f : near(rng)));
    } else {
      points.push_back(make_float3(far(rng), far(rng), far(rng)));
    }
  }
  const std::vector<int> found = query(tree, m, points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    double best = 1e300;
    for (std::size_t f = 0; f < m.faces.size(); ++f) best = std::min(best, face_dist2(m, static_cast<int>(f), points[i]));
    ASSERT_GE(found[i], 0) << "point " << i;
    ASSERT_LT(found[i], c.faces);
    const double got = face_dist2(m, found[i], points[i]);
    // A face closer than 1e-8 ends the search; otherwise the nearest one.
    if (best < 1e-8)
      EXPECT_LT(got, 1.1e-8) << "point " << i;
    else
      EXPECT_NEAR(got, best, 1e-5 * (1.0 + best)) << "point " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, NearestFace,
                         testing::Values(TreeCase{"one", 1, false, false}, TreeCase{"two", 2, false, false},
                                         TreeCase{"three", 3, false, false}, TreeCase{"thousand", 1000, false, false},
                                         TreeCase{"ten_thousand", 10000, false, false},
                                         TreeCase{"equal_centroids", 300, false, true},
                                         TreeCase{"flat", 500, true, false}),
                         [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

TEST(Lbvh3d, OneFaceIsTheRootLeafAndAnswersEveryQuery) {
  const Mesh m{{make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 2, 1)}, {make_int3(0, 1, 2)}};
  lbvh3d::Tree tree;
  const HostTree t = build(m, tree);
  EXPECT_EQ(t.root, 0u);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_EQ(t.nodes[0].x, 1);
  EXPECT_EQ(t.boxes[0].max.y, 2.0f);
  EXPECT_EQ(t.offsets, (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(query(tree, m, {make_float3(50, -3, 8), make_float3(0.1f, 0.1f, 0)}), (std::vector<int>{0, 0}));
}

TEST(Lbvh3d, NoFacesLeaveTheTreeUntouched) {
  const Mesh m = random_mesh(5, 3);
  lbvh3d::Tree tree;
  const HostTree before = build(m, tree);
  lbvh3d::build_face_tree(device(m.vertices), thrust::device_vector<int3>(), tree);
  EXPECT_EQ(tree.num_leaves, 5u);
  EXPECT_EQ(host(tree.nodes).size(), before.nodes.size());
  EXPECT_EQ(tree.root, before.root);
}

TEST(Lbvh3d, EqualCentroidsSplitByIndexIntoABalancedTree) {
  const Mesh m = random_mesh(64, 5, false, true);
  lbvh3d::Tree tree;
  const HostTree t = build(m, tree);
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(t.nodes[i].x - 1, static_cast<int>(i)) << "codes all 0, index order";
  EXPECT_EQ(t.offsets.size(), 8u) << "64 leaves: depths 0 .. 6";
}

TEST(Lbvh3d, EquidistantFacesGiveOneOfThem) {
  // Two faces mirrored about the plane x = 0; points on that plane are
  // equally far from both.
  const Mesh m{{make_float3(1, 0, 0), make_float3(2, 0, 0), make_float3(1, 1, 0), make_float3(-1, 0, 0),
                make_float3(-2, 0, 0), make_float3(-1, 1, 0)},
               {make_int3(0, 1, 2), make_int3(3, 4, 5)}};
  lbvh3d::Tree tree;
  build(m, tree);
  for (const int f : query(tree, m, {make_float3(0, 0.5f, 0), make_float3(0, 0.2f, 3)})) EXPECT_TRUE(f == 0 || f == 1);
}

// Bit k of qx, qy, qz go to bits 3k, 3k + 1, 3k + 2.
unsigned reference_code(unsigned qx, unsigned qy, unsigned qz) {
  unsigned code = 0;
  for (int k = 0; k < 10; ++k)
    code |= ((qx >> k) & 1u) << (3 * k) | ((qy >> k) & 1u) << (3 * k + 1) | ((qz >> k) & 1u) << (3 * k + 2);
  return code;
}

TEST(Lbvh3d, MortonCodesInterleaveTenBitsPerAxisAndFlatAxesQuantiseToZero) {
  // Bounds: x in [0, 1023], y in [0, 1], z flat at 5.
  const std::vector<float> bounds = {0, 0, 5, 1023, 1, 5};
  const std::vector<float3> centroids = {make_float3(0, 0, 5), make_float3(1023, 1, 5), make_float3(513.7f, 0.25f, 5),
                                         make_float3(-4, 2, 5), make_float3(700, 0.999f, 5)};
  const auto c = device(centroids);
  const auto b = device(bounds);
  thrust::device_vector<unsigned> codes(centroids.size()), indices(centroids.size());
  PORT_LAUNCH(lbvh3d::compute_morton_codes_kernel, 1, 256)(
      thrust::raw_pointer_cast(c.data()), static_cast<unsigned>(centroids.size()), thrust::raw_pointer_cast(b.data()),
      thrust::raw_pointer_cast(codes.data()), thrust::raw_pointer_cast(indices.data()));
  const std::vector<unsigned> got = host(codes);
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    const unsigned qx = static_cast<unsigned>(std::clamp(centroids[i].x, 0.0f, 1023.0f));
    const unsigned qy = static_cast<unsigned>(std::clamp(centroids[i].y * 1023.0f, 0.0f, 1023.0f));
    EXPECT_EQ(got[i], reference_code(qx, qy, 0)) << "centroid " << i;
  }
  EXPECT_EQ(host(indices), (std::vector<unsigned>{0, 1, 2, 3, 4}));
}

TEST(ClosestPoint, MatchesProjectionAndSegmentsInEveryRegion) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<Mesh> triangles = {Mesh{{make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0)}, {}}};
  for (int i = 0; i < 50; ++i)
    triangles.push_back(Mesh{{make_float3(u(rng), u(rng), u(rng)), make_float3(u(rng), u(rng), u(rng)),
                              make_float3(u(rng), u(rng), u(rng))},
                             {}});
  for (const Mesh& t : triangles) {
    const float3 a = t.vertices[0], b = t.vertices[1], c = t.vertices[2];
    for (int i = 0; i < 200; ++i) {
      const float3 p = make_float3(u(rng) * 2, u(rng) * 2, u(rng) * 2);
      const float3 q = closest_point_on_triangle(p, a, b, c);
      const float3 r = reference_closest(p, a, b, c);
      EXPECT_NEAR(std::sqrt(dist2(p, q)), std::sqrt(dist2(p, r)), 1e-4) << "point " << i;
    }
  }
  // Vertex, edge and face regions of the unit triangle.
  const float3 a = make_float3(0, 0, 0), b = make_float3(1, 0, 0), c = make_float3(0, 1, 0);
  const auto at = [&](float x, float y, float z) { return closest_point_on_triangle(make_float3(x, y, z), a, b, c); };
  EXPECT_EQ(dist2(at(-1, -1, 2), a), 0.0);
  EXPECT_EQ(dist2(at(3, -1, 0), b), 0.0);
  EXPECT_EQ(dist2(at(-0.5f, 4, 0), c), 0.0);
  EXPECT_NEAR(dist2(at(0.5f, -2, 1), make_float3(0.5f, 0, 0)), 0.0, 1e-12);
  EXPECT_NEAR(dist2(at(-2, 0.25f, 0), make_float3(0, 0.25f, 0)), 0.0, 1e-12);
  EXPECT_NEAR(dist2(at(1, 1, 0), make_float3(0.5f, 0.5f, 0)), 0.0, 1e-12);
  EXPECT_NEAR(dist2(at(0.25f, 0.25f, -3), make_float3(0.25f, 0.25f, 0)), 0.0, 1e-12);
}

}  // namespace
