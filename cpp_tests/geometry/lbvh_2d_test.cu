// The 2D hierarchy against brute force: structure (every leaf once, one
// parent per node, all nodes reachable), exact boxes (leaf = primitive box,
// internal = union of its children), level offsets matching a host BFS, and
// box-overlap traversal equal to a brute-force scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "device_buffer.cuh"
#include "geometry/lbvh_2d.h"

namespace {

struct HostTree {
  std::vector<int2> nodes;
  std::vector<AABB2D> boxes;
  std::vector<unsigned> offsets;
  unsigned root = 0;
  unsigned n = 0;
};

HostTree download(const lbvh2d::Tree& t) {
  return HostTree{t.nodes.download(), t.boxes.download(), t.level_offsets.download(), t.root, t.num_leaves};
}

bool same_box(const AABB2D& a, const AABB2D& b) {
  return a.min.x == b.min.x && a.min.y == b.min.y && a.max.x == b.max.x && a.max.y == b.max.y;
}

bool overlaps(const AABB2D& a, const AABB2D& b) {
  return a.min.x <= b.max.x && a.max.x >= b.min.x && a.min.y <= b.max.y && a.max.y >= b.min.y;
}

// Checks everything that does not depend on the primitive kind; `prim_box`
// gives the exact box of primitive p.
template <class PrimBox>
void check_tree(const HostTree& t, std::size_t n, PrimBox prim_box) {
  const std::size_t m = 2 * n - 1;
  ASSERT_EQ(t.n, n);
  ASSERT_EQ(t.nodes.size(), m);
  ASSERT_EQ(t.boxes.size(), m);

  std::vector<int> seen(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(t.nodes[i].y, 0) << "leaf " << i;
    const int p = t.nodes[i].x - 1;
    ASSERT_TRUE(p >= 0 && static_cast<std::size_t>(p) < n);
    ++seen[p];
    EXPECT_TRUE(same_box(t.boxes[i], prim_box(p))) << "leaf box " << i;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; })) << "each primitive once";

  std::vector<int> parent_count(m, 0);
  for (std::size_t k = n; k < m; ++k) {
    const int2 node = t.nodes[k];
    ASSERT_NE(node.y, 0) << "internal node " << k;
    const int l = node.x - 1, r = node.y - 1;
    ASSERT_TRUE(l >= 0 && static_cast<std::size_t>(l) < m && r >= 0 && static_cast<std::size_t>(r) < m);
    ++parent_count[l];
    ++parent_count[r];
    const AABB2D a = t.boxes[l], b = t.boxes[r];
    const AABB2D u{make_float2(std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y)),
                   make_float2(std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y))};
    EXPECT_TRUE(same_box(t.boxes[k], u)) << "internal box " << k;
  }
  for (std::size_t k = 0; k < m; ++k) EXPECT_EQ(parent_count[k], k == t.root ? 0 : 1) << "node " << k;
  EXPECT_EQ(t.root, n == 1 ? 0u : static_cast<unsigned>(n));

  // Depths by BFS from the root; every node reachable, levels as stored.
  std::vector<int> depth(m, -1);
  std::vector<unsigned> frontier{t.root};
  depth[t.root] = 0;
  std::vector<unsigned> per_level;
  while (!frontier.empty()) {
    per_level.push_back(static_cast<unsigned>(frontier.size()));
    std::vector<unsigned> next;
    for (unsigned k : frontier)
      if (t.nodes[k].y != 0)
        for (int c : {t.nodes[k].x - 1, t.nodes[k].y - 1}) {
          ASSERT_EQ(depth[c], -1) << "node reached twice";
          depth[c] = depth[k] + 1;
          next.push_back(static_cast<unsigned>(c));
        }
    frontier = std::move(next);
  }
  EXPECT_TRUE(std::none_of(depth.begin(), depth.end(), [](int d) { return d < 0; })) << "unreachable node";
  EXPECT_LE(per_level.size(), lbvh2d::kMaxTreeDepth + 1);
  ASSERT_EQ(t.offsets.size(), per_level.size() + 1);
  EXPECT_EQ(t.offsets.front(), 0u);
  EXPECT_EQ(t.offsets.back(), m);
  for (std::size_t l = 0; l < per_level.size(); ++l) EXPECT_EQ(t.offsets[l + 1] - t.offsets[l], per_level[l]);
}

// Primitives whose boxes overlap `query`, by walking the tree.
std::set<int> tree_overlaps(const HostTree& t, const AABB2D& query) {
  std::set<int> out;
  std::vector<unsigned> stack{t.root};
  while (!stack.empty()) {
    const unsigned c = stack.back();
    stack.pop_back();
    if (!overlaps(query, t.boxes[c])) continue;
    if (t.nodes[c].y == 0) {
      out.insert(t.nodes[c].x - 1);
    } else {
      stack.push_back(t.nodes[c].x - 1);
      stack.push_back(t.nodes[c].y - 1);
    }
  }
  return out;
}

struct EdgeSet {
  std::vector<float2> points;
  std::vector<int2> edges;
  AABB2D box(int e) const {
    const float2 a = points[edges[e].x], b = points[edges[e].y];
    return AABB2D{make_float2(std::min(a.x, b.x), std::min(a.y, b.y)), make_float2(std::max(a.x, b.x), std::max(a.y, b.y))};
  }
};

EdgeSet random_edges(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f), step(-0.5f, 0.5f);
  EdgeSet s;
  for (std::size_t i = 0; i < n; ++i) {
    const float2 a = make_float2(pos(rng), pos(rng));
    s.points.push_back(a);
    s.points.push_back(make_float2(a.x + step(rng), a.y + step(rng)));
    s.edges.push_back(make_int2(static_cast<int>(2 * i), static_cast<int>(2 * i + 1)));
  }
  return s;
}

HostTree build_edges(const EdgeSet& s, lbvh2d::Tree& tree) {
  DeviceBuffer<float2> points;
  DeviceBuffer<int2> edges;
  points.upload(s.points);
  edges.upload(s.edges);
  lbvh2d::reserve_workspace(s.edges.size());
  lbvh2d::build_edge_tree(points.data(), edges.data(), s.edges.size(), tree);
  return download(tree);
}

class EdgeTreeSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EdgeTreeSizes, StructureBoxesAndOverlapQueriesMatchBruteForce) {
  const std::size_t n = GetParam();
  const EdgeSet s = random_edges(n, static_cast<unsigned>(n));
  lbvh2d::Tree tree;
  const HostTree t = build_edges(s, tree);
  check_tree(t, n, [&](int e) { return s.box(e); });

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-11.0f, 11.0f), size(0.0f, 3.0f);
  for (int k = 0; k < 50; ++k) {
    const float2 lo = make_float2(pos(rng), pos(rng));
    const AABB2D q{lo, make_float2(lo.x + size(rng), lo.y + size(rng))};
    std::set<int> brute;
    for (std::size_t e = 0; e < n; ++e)
      if (overlaps(q, s.box(static_cast<int>(e)))) brute.insert(static_cast<int>(e));
    EXPECT_EQ(tree_overlaps(t, q), brute);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EdgeTreeSizes, ::testing::Values(1, 2, 3, 1000, 10000));

TEST(Lbvh2dTree, TwoPrimitivesRootHasBothLeaves) {
  lbvh2d::Tree tree;
  const HostTree t = build_edges(random_edges(2, 3), tree);
  EXPECT_EQ(t.root, 2u);
  EXPECT_EQ(t.nodes[2].x, 1);
  EXPECT_EQ(t.nodes[2].y, 2);
  EXPECT_EQ(t.offsets, (std::vector<unsigned>{0, 1, 3}));
}

TEST(Lbvh2dTree, EqualCentroidsGiveABalancedTreeWithExactBoxes) {
  // Segments of different lengths and directions all centred on the origin:
  // all codes equal, so the splits follow the positions.
  const std::size_t n = 1000;
  EdgeSet s;
  for (std::size_t i = 0; i < n; ++i) {
    const float r = 0.01f * static_cast<float>(i + 1);
    const float a = 0.37f * static_cast<float>(i);
    const float dx = r * std::cos(a), dy = r * std::sin(a);
    s.points.push_back(make_float2(dx, dy));
    s.points.push_back(make_float2(-dx, -dy));
    s.edges.push_back(make_int2(static_cast<int>(2 * i), static_cast<int>(2 * i + 1)));
  }
  lbvh2d::Tree tree;
  const HostTree t = build_edges(s, tree);
  check_tree(t, n, [&](int e) { return s.box(e); });
  EXPECT_LE(t.offsets.size() - 1, 12u);  // ceil(log2 1000) + 1 levels
}

TEST(Lbvh2dTree, CollinearCentroidsOnAVerticalLine) {
  const std::size_t n = 500;
  EdgeSet s;
  for (std::size_t i = 0; i < n; ++i) {
    const float y = static_cast<float>((i * 37) % n);
    s.points.push_back(make_float2(-1.0f - 0.001f * i, y));
    s.points.push_back(make_float2(1.0f + 0.001f * i, y + 0.5f));
    s.edges.push_back(make_int2(static_cast<int>(2 * i), static_cast<int>(2 * i + 1)));
  }
  lbvh2d::Tree tree;
  const HostTree t = build_edges(s, tree);
  check_tree(t, n, [&](int e) { return s.box(e); });
  // The x extent is below the threshold, so leaves follow y alone.
  float last = -1e30f;
  for (std::size_t i = 0; i < n; ++i) {
    const int2 e = s.edges[t.nodes[i].x - 1];
    const float cy = (s.points[e.x].y + s.points[e.y].y) * 0.5f;
    EXPECT_GE(cy, last);
    last = cy;
  }
}

TEST(Lbvh2dTree, FaceTreeBoxesAndLevels) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 100.0f), step(-2.0f, 2.0f);
  std::vector<float2> v;
  std::vector<int3> f;
  for (int i = 0; i < 3000; ++i) {
    const float2 a = make_float2(pos(rng), pos(rng));
    v.push_back(a);
    v.push_back(make_float2(a.x + step(rng), a.y + step(rng)));
    v.push_back(make_float2(a.x + step(rng), a.y + step(rng)));
    f.push_back(make_int3(3 * i + 2, 3 * i, 3 * i + 1));
  }
  DeviceBuffer<float2> dv;
  DeviceBuffer<int3> df;
  dv.upload(v);
  df.upload(f);
  lbvh2d::reserve_workspace(f.size());
  lbvh2d::Tree tree;
  lbvh2d::build_face_tree(dv.data(), df.data(), f.size(), tree);
  check_tree(download(tree), f.size(), [&](int p) {
    const float2 a = v[f[p].x], b = v[f[p].y], c = v[f[p].z];
    return AABB2D{make_float2(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y})),
                  make_float2(std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}))};
  });
}

TEST(Lbvh2dTree, EmptyBuildKeepsTheEarlierTree) {
  lbvh2d::Tree tree;
  const HostTree before = build_edges(random_edges(40, 5), tree);
  lbvh2d::reserve_workspace(0);
  lbvh2d::build_edge_tree(nullptr, nullptr, 0, tree);
  const HostTree after = download(tree);
  EXPECT_EQ(after.root, before.root);
  EXPECT_EQ(after.n, before.n);
  ASSERT_EQ(after.nodes.size(), before.nodes.size());
  for (std::size_t k = 0; k < before.nodes.size(); ++k) {
    EXPECT_EQ(after.nodes[k].x, before.nodes[k].x);
    EXPECT_EQ(after.nodes[k].y, before.nodes[k].y);
  }
}

TEST(Lbvh2dTree, BuildWithoutReservationStillWorks) {
  // A smaller reservation than the build needs: the build grows the workspace.
  lbvh2d::reserve_workspace(1);
  const EdgeSet s = random_edges(3000, 9);
  DeviceBuffer<float2> points;
  DeviceBuffer<int2> edges;
  points.upload(s.points);
  edges.upload(s.edges);
  lbvh2d::Tree tree;
  lbvh2d::build_edge_tree(points.data(), edges.data(), s.edges.size(), tree);
  check_tree(download(tree), s.edges.size(), [&](int e) { return s.box(e); });
}

}  // namespace
