// The point sampler's hand-off: float2 points and int2 outline pairs in,
// int3 counter-clockwise triangles with every outline edge present out.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "delaunay/RunDelaunay.h"

namespace {

TEST(RunDelaunay, OutlineEdgesArePresentAndTrianglesCounterClockwise) {
  std::vector<float2> pts;
  std::vector<int2> cons;
  // A square whose bottom side zig-zags, with a jittered lattice inside.
  const int k = 40;
  for (int i = 0; i <= k; ++i) pts.push_back(make_float2(10.0f * i / k, (i % 2) ? 0.3f : 0.0f));
  pts.push_back(make_float2(10.0f, 10.0f));
  pts.push_back(make_float2(0.0f, 10.0f));
  const int outline = static_cast<int>(pts.size());
  for (int i = 0; i < outline; ++i) cons.push_back(make_int2(i, (i + 1) % outline));
  for (int y = 1; y < 10; ++y)
    for (int x = 1; x < 10; ++x) pts.push_back(make_float2(x + 0.37f * (y % 3) - 0.3f, y + 0.11f * (x % 4)));
  testing::internal::CaptureStdout();
  const std::vector<int3> tris = run_delaunay(pts, cons);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("TIME: "), std::string::npos);
  std::set<std::pair<int, int>> edges;
  for (const int3& t : tris) {
    const float2 a = pts[t.x], b = pts[t.y], c = pts[t.z];
    EXPECT_GT(double(b.x - a.x) * (c.y - a.y) - double(b.y - a.y) * (c.x - a.x), 0.0);
    edges.insert({t.x, t.y});
    edges.insert({t.y, t.z});
    edges.insert({t.z, t.x});
  }
  for (const int2& c : cons) EXPECT_TRUE(edges.count({c.x, c.y}) || edges.count({c.y, c.x})) << c.x << "-" << c.y;
}

TEST(RunDelaunay, BadIndicesThrow) {
  const std::vector<float2> pts = {make_float2(0, 0), make_float2(1, 0), make_float2(0, 1)};
  EXPECT_THROW(run_delaunay(pts, {make_int2(0, 5)}), std::runtime_error);
}

}  // namespace
