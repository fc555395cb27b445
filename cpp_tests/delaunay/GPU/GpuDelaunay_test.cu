// The driver's adjacency stays symmetric and consistent with the triangles
// after every phase (checked through the phase hook), and nothing leaks.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "delaunay/GPU/GpuDelaunay.h"

namespace {

int gChecks = 0;
std::string gFailure;

void checkAdjacency(const char* phase, const std::vector<Tri>& tris, const std::vector<TriOpp>& opps,
                    const std::vector<char>& state, int) {
  ++gChecks;
  for (std::size_t t = 0; t < tris.size(); ++t) {
    if (!(state[t] & 1)) continue;
    for (int i = 0; i < 3; ++i) {
      const int e = opps[t].entry[i];
      if (e == -1) continue;
      const int n = e >> 4, j = e & 3;
      const bool ok = n >= 0 && n < static_cast<int>(tris.size()) && (opps[n].entry[j] >> 4) == static_cast<int>(t) &&
                      (opps[n].entry[j] & 3) == i &&
                      tris[t].v[(i + 1) % 3] == tris[n].v[(j + 2) % 3] &&
                      tris[t].v[(i + 2) % 3] == tris[n].v[(j + 1) % 3];
      if (!ok && gFailure.empty()) gFailure = std::string(phase) + ": triangle " + std::to_string(t);
    }
  }
}

TEST(GpuDelaunay, AdjacencyIsSymmetricAfterEveryPhase) {
  const std::size_t live = port::host::live_allocations();
  DelaunayInput input;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coord(0, 60);
  for (int i = 0; i < 3000; ++i) input.points.push_back({double(coord(rng)), double(coord(rng)) + 0.5 * (i % 2)});
  // Remove duplicates (the front end's job).
  std::sort(input.points.begin(), input.points.end(),
            [](const Point2& a, const Point2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  input.points.erase(std::unique(input.points.begin(), input.points.end(),
                                 [](const Point2& a, const Point2& b) { return a.x == b.x && a.y == b.y; }),
                     input.points.end());
  DelaunayOutput output;
  GpuDelaunay::setPhaseHook(&checkAdjacency);
  testing::internal::CaptureStdout();
  {
    GpuDelaunay del;
    del.compute(input, output);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  GpuDelaunay::setPhaseHook(nullptr);
  EXPECT_GT(gChecks, 4);
  EXPECT_EQ(gFailure, "");
  EXPECT_NE(out.find("# Triangles:     " + std::to_string(output.triangles.size()) + "\n"), std::string::npos);
  EXPECT_EQ(port::host::live_allocations(), live);
}

TEST(GpuDelaunay, DegenerateInputThrowsAndLeaksNothing) {
  const std::size_t live = port::host::live_allocations();
  DelaunayInput input;
  for (int i = 0; i < 100; ++i) input.points.push_back({double(i), double(2 * i)});
  DelaunayOutput output;
  testing::internal::CaptureStdout();
  {
    GpuDelaunay del;
    EXPECT_THROW(del.compute(input, output), std::runtime_error);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Input too degenerate!!!\n\n");
  EXPECT_EQ(port::host::live_allocations(), live);
}

}  // namespace

namespace {

TEST(GpuDelaunay, CrossingConstraintsThrowAndLeakNothing) {
  const std::size_t live = port::host::live_allocations();
  DelaunayInput input;
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> coord(0.05, 0.95);
  input.points = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
  for (int i = 0; i < 500; ++i) input.points.push_back({coord(rng), coord(rng)});
  input.constraints = {Segment{{0, 1}}, Segment{{2, 3}}};
  DelaunayOutput output;
  testing::internal::CaptureStdout();
  {
    GpuDelaunay del;
    EXPECT_THROW(del.compute(input, output), std::runtime_error);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(port::host::live_allocations(), live);
}

}  // namespace
