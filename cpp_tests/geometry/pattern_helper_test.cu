// The stored pattern of the helper: per-loop row-major transforms, points
// past the loops untouched, and refused updates leaving everything as it was.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "geometry/pattern_helper.h"

namespace {

std::vector<float> translation(float tx, float ty) {
  return {1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, 0, 0, 0, 0, 1};
}

TEST(PatternHelper, TransformsPerLoopAndKeepsPointsPastTheLoops) {
  PatternHelper& helper = PatternHelper::instance();
  std::vector<float> transforms = translation(10, 20);
  const std::vector<float> second = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 0, 7, 7, 7, 1};  // rotate 90, then (1, 2)
  transforms.insert(transforms.end(), second.begin(), second.end());
  helper.update_edges({0, 0, 1, 0, 1, 1, 3, 4, 5, 6}, {3, 1}, transforms);

  const std::vector<float2> p = helper.points.download();
  const std::vector<float2> expected = {{10, 20}, {11, 20}, {11, 21}, {-3, 5}, {5, 6}};
  ASSERT_EQ(p.size(), expected.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_FLOAT_EQ(p[i].x, expected[i].x) << i;
    EXPECT_FLOAT_EQ(p[i].y, expected[i].y) << i;
  }
  const std::vector<int2> e = helper.edges.download();
  const std::vector<int2> expected_edges = {{0, 1}, {1, 2}, {2, 0}, {3, 3}};
  ASSERT_EQ(e.size(), expected_edges.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].x, expected_edges[i].x);
    EXPECT_EQ(e[i].y, expected_edges[i].y);
  }
  EXPECT_EQ(helper.loop_offsets.download(), (std::vector<int>{0, 3, 4}));
  EXPECT_TRUE(helper.built);
}

TEST(PatternHelper, RefusedUpdateChangesNothing) {
  PatternHelper& helper = PatternHelper::instance();
  helper.update_edges({0, 0, 1, 0, 1, 1}, {3}, translation(0, 0));
  const std::vector<float2> before = helper.points.download();
  EXPECT_THROW(helper.update_edges({5, 5, 6, 6}, {-1, 3}, translation(0, 0)), std::runtime_error);
  EXPECT_THROW(helper.update_edges({5, 5, 6, 6}, {3}, translation(0, 0)), std::runtime_error);
  EXPECT_THROW(helper.update_edges({5, 5, 6, 6}, {1, 1}, translation(0, 0)), std::runtime_error);
  const std::vector<float2> after = helper.points.download();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].x, before[i].x);
  EXPECT_EQ(helper.edges.size(), 3u);
  EXPECT_EQ(helper.tree.num_leaves, 3u);
}

}  // namespace
