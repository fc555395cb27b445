// The sampler's internals: grid sizes, the triangle keep rules on hand-built
// triangles, the byte-wide atomics under all threads, and buffers released
// after a throw.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/sample_points.h"
#include "gpu_startup.h"
#include "module_entry.h"
#include "render/vulkan_context.h"

namespace {

std::filesystem::path build_python_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "python";
}

void start_gpu() {
  module_directory = build_python_dir().string();
  testing::internal::CaptureStdout();
  init_gpu_once();
  testing::internal::GetCapturedStdout();
  // An earlier start-up in this process may have recorded another directory.
  setAssetDirectory(module_directory);
}

TEST(SamplerParams, GridFollowsTheNormalisedSpacing) {
  struct Row {
    float t;
    int res, dim;
  };
  // The unit square at spacing 0.1 and 0.01: t = s / (1 + s).
  for (const Row& row : {Row{1.0f / 11.0f, 16, 64}, Row{0.01f * (1.0f / 1.01f), 143, 192}}) {
    Sampler sampler;
    sampler.set_spacing(row.t);
    const Params& p = sampler.params;
    EXPECT_EQ(p.spacing, row.t);
    EXPECT_EQ(p.cell_size, row.t / sqrtf(2.0f));
    EXPECT_EQ(p.res, row.res);
    EXPECT_EQ(p.dim, row.dim);
    EXPECT_EQ(p.capacity, row.dim * row.dim);
    EXPECT_EQ(sampler.grid.size(), std::size_t(row.dim) * row.dim);
    EXPECT_EQ(sampler.cell_slots.size(), 4 * std::size_t(row.dim) * row.dim);
    EXPECT_EQ(sampler.rng_states.size(), std::size_t(row.dim) * row.dim);
  }
}

TEST(SamplerParams, GridSizeInSixtyFourBits) {
  const GridSize tiny = grid_size_for(1e-7f);
  EXPECT_GT(tiny.dim, int64_t(1) << 23);
  EXPECT_EQ(tiny.capacity, tiny.dim * tiny.dim);  // far beyond 32 bits
  EXPECT_EQ(grid_size_for(0.0f).res, 0);
  EXPECT_EQ(grid_size_for(-1.0f).res, 0);
  EXPECT_EQ(grid_size_for(NAN).res, 0);
  EXPECT_EQ(grid_bytes(64), 4096u * 91u);
}

// ---- k_validate_triangles --------------------------------------------------------

struct TriangleCase {
  const char* name;
  std::vector<float2> points;  // normalised
  int outline;                 // leading outline points
  std::vector<int> next, prev;
  int3 triangle;
  std::map<std::pair<int, int>, std::uint8_t> cells;  // (x, y) -> state; others empty
  std::uint8_t expected;
};

Params test_params() {
  Params p{};
  p.spacing = 1.0f / 11.0f;
  p.cell_size = p.spacing / sqrtf(2.0f);
  p.res = 16;
  p.dim = 64;
  p.capacity = 64 * 64;
  return p;
}

std::uint8_t run_case(const TriangleCase& c) {
  const Params p = test_params();
  std::vector<std::uint8_t> states(std::size_t(p.capacity), CELL_EMPTY);
  for (const auto& [xy, s] : c.cells) states[std::size_t(xy.second) * p.dim + xy.first] = s;
  DeviceBuffer<float2> points;
  DeviceBuffer<int3> tris;
  DeviceBuffer<int> next, prev;
  DeviceBuffer<std::uint8_t> grid, keep(1);
  points.upload(c.points);
  tris.upload(std::vector<int3>{c.triangle});
  next.upload(c.next);
  prev.upload(c.prev);
  grid.upload(states);
  keep.fill_bytes(7);
  PORT_LAUNCH(k_validate_triangles, 1, 256)(p, points.data(), tris.data(), 1, next.data(), prev.data(), c.outline,
                                            grid.data(), keep.data());
  return keep.download()[0];
}

// Points around the centre of cell (cx, cy) at radius r cells, counter-clockwise.
std::vector<float2> around(int cx, int cy, float r) {
  const float cs = test_params().cell_size;
  const float x = cx * cs, y = cy * cs, d = r * cs;
  return {make_float2(x + d, y), make_float2(x - 0.5f * d, y + 0.8660254f * d),
          make_float2(x - 0.5f * d, y - 0.8660254f * d)};
}

std::vector<float2> with(std::vector<float2> pts, std::vector<float2> more) {
  pts.insert(pts.end(), more.begin(), more.end());
  return pts;
}

// Two extra outline points neighbouring vertex 0 of around(20, 20, ...), in
// directions d_next and d_prev from it.
std::vector<float2> corner(float2 d_next, float2 d_prev) {
  const std::vector<float2> tri = around(20, 20, 0.3f);
  const float cs = test_params().cell_size;
  return with(tri, {make_float2(tri[0].x + d_next.x * cs, tri[0].y + d_next.y * cs),
                    make_float2(tri[0].x + d_prev.x * cs, tri[0].y + d_prev.y * cs)});
}

const std::pair<int, int> B{20, 20};
const std::vector<int> self3 = {0, 1, 2}, none3 = {-1, -1, -1};
const std::vector<int> corner_next = {3, 3, 3, 4, 0}, corner_prev = {4, -1, -1, 0, 3};

std::vector<TriangleCase> triangle_cases() {
  const float cs = test_params().cell_size, t = test_params().spacing;
  const float bx = 20 * cs, by = 20 * cs;
  const float2 far = make_float2(50 * cs, 50 * cs);
  return {
      {"degenerate-in-inside-cell",
       {make_float2(10 * cs - 0.1f * cs, 10 * cs), make_float2(10 * cs, 10 * cs), make_float2(10 * cs + 0.1f * cs, 10 * cs)},
       3, self3, none3, {0, 1, 2}, {{{10, 10}, CELL_INSIDE}}, 0},
      {"degenerate-with-sample-vertex",
       {make_float2(10 * cs, 10 * cs), make_float2(11 * cs, 11 * cs), make_float2(12 * cs, 12 * cs)},
       1, {0}, {-1}, {0, 1, 2}, {{{11, 11}, CELL_INSIDE}}, 0},
      {"sample-vertex-in-empty-cell", around(30, 30, 0.3f), 2, {1, 0}, {1, 0}, {0, 1, 2}, {}, 1},
      {"sample-vertex-in-boundary-cell", around(20, 20, 0.3f), 2, {1, 0}, {1, 0}, {0, 1, 2}, {{B, CELL_BOUNDARY}}, 1},
      {"outline-in-inside-cell", around(10, 10, 0.3f), 3, {2, 0, 1}, {1, 2, 0}, {0, 1, 2},
       {{{10, 10}, CELL_INSIDE}}, 1},
      {"outline-in-empty-cell", around(30, 30, 0.3f), 3, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}, {}, 0},
      {"outline-long-edge",
       {make_float2(bx - 1.6f * t, by - 0.1f * cs), make_float2(bx + 1.6f * t, by - 0.1f * cs),
        make_float2(bx, by + 0.2f * cs)},
       3, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}, {{B, CELL_BOUNDARY}}, 0},
      // A far outline point 3 lets the triangle's vertices have successors
      // outside it.
      {"outline-edge-centroid-left", with(around(20, 20, 0.3f), {far}), 4, {1, 3, 3, 0}, {3, 0, -1, 2}, {0, 1, 2},
       {{B, CELL_BOUNDARY}}, 1},
      {"outline-edge-centroid-right", with(around(20, 20, 0.3f), {far}), 4, {3, 0, 3, 2}, {1, -1, -1, 2}, {0, 1, 2},
       {{B, CELL_BOUNDARY}}, 0},
      {"own-successor-pair-keeps", around(20, 20, 0.3f), 3, {0, 1, 2}, {-1, -1, -1}, {0, 1, 2},
       {{B, CELL_BOUNDARY}}, 1},
      // No outline edge among the vertices: the side of the outline at
      // vertex 0, whose outline runs 4 -> 0 -> 3.
      {"straight-corner-inside", corner({0, 1}, {0, -1}), 5, corner_next, corner_prev, {0, 1, 2}, {{B, CELL_BOUNDARY}}, 1},
      {"straight-corner-outside", corner({0, -1}, {0, 1}), 5, corner_next, corner_prev, {0, 1, 2}, {{B, CELL_BOUNDARY}}, 0},
      {"reflex-corner-inside", corner({1, 0}, {0, -1}), 5, corner_next, corner_prev, {0, 1, 2}, {{B, CELL_BOUNDARY}}, 1},
      {"convex-corner-outside", corner({0, -1}, {1, 0}), 5, corner_next, corner_prev, {0, 1, 2}, {{B, CELL_BOUNDARY}}, 0},
      {"no-vertex-with-two-neighbours", with(around(20, 20, 0.3f), {far}), 4, {3, 3, 3, 0}, {-1, -1, -1, 2}, {0, 1, 2},
       {{B, CELL_BOUNDARY}}, 1},
  };
}

TEST(ValidateTriangles, KeepRules) {
  for (const TriangleCase& c : triangle_cases()) EXPECT_EQ(run_case(c), c.expected) << c.name;
}

// ---- byte atomics ------------------------------------------------------------------

// Thread i ORs bit 2 into byte i % cells and records whether it saw 0.
__global__ void or_claim_kernel(std::uint8_t* bytes, int cells, int threads, int* claims) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= threads) return;
  if (atomic_or_byte(&bytes[i % cells], CELL_BOUNDARY) == 0) atomicAdd(&claims[i % cells], 1);
}

// Thread i increments byte i % cells and counts the old value it saw.
__global__ void increment_kernel(std::uint8_t* bytes, int cells, int threads, int* seen) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= threads) return;
  const int c = i % cells;
  atomicAdd(&seen[c * 256 + atomic_increment_byte(&bytes[c])], 1);
}

TEST(ByteAtomics, EachCellIsClaimedOnce) {
  const int cells = 4096, per_cell = 37, threads = cells * per_cell;
  DeviceBuffer<std::uint8_t> bytes(cells);
  DeviceBuffer<int> claims(cells);
  bytes.fill_bytes(0);
  claims.fill_bytes(0);
  PORT_LAUNCH(or_claim_kernel, port::blocks_for(threads, 256), 256)(bytes.data(), cells, threads, claims.data());
  for (int c : claims.download()) ASSERT_EQ(c, 1);
  for (std::uint8_t b : bytes.download()) ASSERT_EQ(b, CELL_BOUNDARY);
}

TEST(ByteAtomics, IncrementsEveryByteAndWraps) {
  const int cells = 256, per_cell = 300, threads = cells * per_cell;
  DeviceBuffer<std::uint8_t> bytes(cells);
  DeviceBuffer<int> seen(cells * 256);
  bytes.fill_bytes(0);
  seen.fill_bytes(0);
  PORT_LAUNCH(increment_kernel, port::blocks_for(threads, 256), 256)(bytes.data(), cells, threads, seen.data());
  for (std::uint8_t b : bytes.download()) ASSERT_EQ(b, per_cell % 256);
  const std::vector<int> s = seen.download();
  for (int c = 0; c < cells; ++c)
    for (int v = 0; v < 256; ++v) ASSERT_EQ(s[c * 256 + v], v < per_cell - 256 ? 2 : 1) << c << " " << v;
}

// ---- buffers after a throw ----------------------------------------------------------

#if defined(SORVEL_BACKEND_HOST)
TEST(SamplerBuffers, ReleasedAfterAThrow) {
  start_gpu();
  const std::vector<float2> line = {make_float2(0, 0), make_float2(1, 1), make_float2(2, 2)};
  const std::vector<int> next = {1, 2, 0};
  std::vector<float> points;
  std::vector<int> triangles;
  const auto throwing_call = [&] {
    testing::internal::CaptureStdout();
    Sampler sampler;
    EXPECT_THROW(sampler.sample(line, next, 0.1f, 0.02f, 15, 0.01f, 35, points, triangles), std::runtime_error);
    EXPECT_GT(sampler.grid.size(), 0u);  // the throw came after the grid was allocated
    testing::internal::GetCapturedStdout();
  };
  throwing_call();  // the process-wide rasterizer and caches settle here
  const std::size_t live = port::host::live_allocations();
  throwing_call();
  EXPECT_EQ(port::host::live_allocations(), live);
  EXPECT_TRUE(points.empty() && triangles.empty());
}
#endif

}  // namespace
