// The coverage rasterizer on the real Vulkan driver: winding-number images
// read by a kernel through the exported memory, checked against an
// independent winding number at every pixel centre; target reuse and
// re-creation, vertex-buffer growth, size validation, shader-file checks and
// the rebuild after the context's device is replaced.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_startup.h"
#include "module_entry.h"
#include "render/vulkan_context.h"
#include "render/coverage_rasterizer.h"
#include "device_buffer.cuh"

namespace {

// One thread per pixel copies the coverage image into a buffer of our own.
__global__ void copy_coverage_kernel(const float* coverage, int count, float* out) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i < count) out[i] = coverage[i];
}

std::vector<float> read_through_kernel(const float* coverage, int width, int height) {
  const int count = width * height;
  DeviceBuffer<float> out(static_cast<std::size_t>(count));
  PORT_LAUNCH(copy_coverage_kernel, port::blocks_for(count, 256), 256)(coverage, count, out.data());
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return out.download();
}

struct Point {
  double x, y;
};
using Loop = std::vector<Point>;

std::vector<float4> segments_of(const std::vector<Loop>& loops) {
  std::vector<float4> segs;
  for (const Loop& loop : loops)
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Point a = loop[i], b = loop[(i + 1) % loop.size()];
      segs.push_back(make_float4(float(a.x), float(a.y), float(b.x), float(b.y)));
    }
  return segs;
}

// Winding number of closed loops around p by signed upward/downward
// crossings (x right, y up: counter-clockwise is +1). `on_edge` is set when p
// lies exactly on a segment, where the rasterization rule decides instead.
int winding_number(const std::vector<float4>& segs, Point p, bool* on_edge) {
  int wn = 0;
  for (const float4& s : segs) {
    const double ax = s.x, ay = s.y, bx = s.z, by = s.w;
    const double side = (bx - ax) * (p.y - ay) - (p.x - ax) * (by - ay);
    if (side == 0 && p.x >= std::min(ax, bx) && p.x <= std::max(ax, bx) && p.y >= std::min(ay, by) &&
        p.y <= std::max(ay, by))
      *on_edge = true;
    if (ay <= p.y) {
      if (by > p.y && side > 0) ++wn;
    } else if (by <= p.y && side < 0) {
      --wn;
    }
  }
  return wn;
}

// Compares every pixel of the image with the winding number at its centre.
void expect_winding_image(const std::vector<float>& image, const std::vector<float4>& segs, int width, int height,
                          const std::string& what) {
  int mismatches = 0, on_edge_pixels = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      bool on_edge = false;
      const int wn = winding_number(segs, {c + 0.5, r + 0.5}, &on_edge);
      if (on_edge) {
        ++on_edge_pixels;
        continue;
      }
      const float got = image[static_cast<std::size_t>(r) * width + c];
      if (got != static_cast<float>(wn) && ++mismatches <= 5)
        ADD_FAILURE() << what << ": pixel (" << c << ", " << r << ") holds " << got << ", winding number " << wn;
    }
  EXPECT_EQ(mismatches, 0) << what;
  EXPECT_LT(on_edge_pixels, width * height / 10) << what;
}

Loop square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }
Loop reversed(Loop l) { return Loop(l.rbegin(), l.rend()); }

// Vertices on the 1/8 grid but never at half-integers, so they sit off
// pixel centres and survive the rasterizer's sub-pixel snapping exactly.
double off_centre(double v) { return std::round(v * 4.0) / 4.0 + 0.125; }

Loop star(double cx, double cy, double radius, int points, int step) {
  Loop l;
  for (int k = 0; k < points; ++k) {
    const double a = 2.0 * M_PI * (k * step % points) / points + 0.3;
    l.push_back({off_centre(cx + radius * std::cos(a)), off_centre(cy + radius * std::sin(a))});
  }
  return l;
}

Loop polygon(double cx, double cy, double radius, int n) { return star(cx, cy, radius, n, 1); }

std::filesystem::path build_python_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "python";
}

class Rasterizer : public ::testing::Test {
 protected:
  void SetUp() override {
    module_directory = build_python_dir().string();
    testing::internal::CaptureStdout();
    init_gpu_once();
    testing::internal::GetCapturedStdout();
    // The start-up may have run earlier in this process with another module
    // directory; the shaders are found through the asset directory.
    setAssetDirectory(module_directory);
  }
};

struct Case {
  const char* what;
  std::vector<Loop> loops;
  int width, height;
};

TEST_F(Rasterizer, WindingNumbersReachKernels) {
  const Case cases[] = {
      {"empty list", {}, 64, 64},
      {"counter-clockwise square", {square(8.25, 8.25, 40.75, 40.75)}, 64, 64},
      {"clockwise square", {reversed(square(8.25, 8.25, 40.75, 40.75))}, 64, 64},
      {"square with a hole", {square(4.25, 4.25, 56.75, 56.75), reversed(square(20.25, 20.25, 36.75, 36.75))}, 64, 64},
      {"hole listed like the contour", {square(4.25, 4.25, 56.75, 56.75), square(20.25, 20.25, 36.75, 36.75)}, 64, 64},
      {"overlapping loops", {square(4.25, 4.25, 40.75, 40.75), square(24.25, 20.25, 60.75, 58.75)}, 64, 64},
      // Its first edge lies on a line through the origin: sign 0, no effect.
      {"edge through the origin", {{{8.5, 4.25}, {40.5, 20.25}, {20.25, 40.75}}}, 64, 64},
      {"concave L",
       {{{4.25, 4.25}, {50.75, 4.25}, {50.75, 20.25}, {20.25, 20.25}, {20.25, 58.75}, {4.25, 58.75}}},
       64,
       64},
      {"pentagram (winding 2 in the middle)", {star(32, 32, 27, 5, 2)}, 64, 64},
      {"concave star beyond the image edge", {star(30, 26, 40, 7, 3)}, 64, 64},
      {"non-square target", {reversed(star(24, 20, 17, 9, 4)), square(2.25, 30.25, 45.75, 38.75)}, 48, 40},
  };
  CoverageRasterizer& r = getCoverageRasterizer();
  for (const Case& c : cases) {
    const std::vector<float4> segs = segments_of(c.loops);
    const float* image = renderCoverage(r, segs, c.width, c.height, nullptr);
    ASSERT_NE(image, nullptr) << c.what;
    expect_winding_image(read_through_kernel(image, c.width, c.height), segs, c.width, c.height, c.what);
  }
}

TEST_F(Rasterizer, TargetKeptPerSizeAndRebuiltOnChange) {
  CoverageRasterizer& r = getCoverageRasterizer();
  const std::vector<float4> segs = segments_of({square(3.25, 5.25, 20.75, 17.75)});
  const float* first = r.render(segs, 32, 32, nullptr);
  const float* again = r.render({}, 32, 32, nullptr);
  EXPECT_EQ(first, again);
  // The image is cleared on every render.
  expect_winding_image(read_through_kernel(again, 32, 32), {}, 32, 32, "empty after square");

  const float* resized = r.render(segs, 96, 80, nullptr);
  expect_winding_image(read_through_kernel(resized, 96, 80), segs, 96, 80, "after resize");
  const float* back = r.render(segs, 32, 32, nullptr);
  expect_winding_image(read_through_kernel(back, 32, 32), segs, 32, 32, "back to the first size");
}

TEST_F(Rasterizer, VertexBufferGrowsToTwiceTheNeed) {
  CoverageRasterizer& r = getCoverageRasterizer();
  EXPECT_EQ(r.vertexBufferCapacity(), 1024u);
  const std::vector<float4> fits = segments_of({polygon(32, 32, 25, 28)});  // 84 vertices, 1008 bytes
  expect_winding_image(read_through_kernel(r.render(fits, 64, 64, nullptr), 64, 64), fits, 64, 64, "28 segments");
  EXPECT_EQ(r.vertexBufferCapacity(), 1024u);
  const std::vector<float4> grows = segments_of({polygon(32, 32, 25, 29)});  // 87 vertices, 1044 bytes
  expect_winding_image(read_through_kernel(r.render(grows, 64, 64, nullptr), 64, 64), grows, 64, 64, "29 segments");
  EXPECT_EQ(r.vertexBufferCapacity(), 2088u);
  const std::vector<float4> many = segments_of({star(32, 32, 30, 401, 150)});
  expect_winding_image(read_through_kernel(r.render(many, 64, 64, nullptr), 64, 64), many, 64, 64, "401 segments");
  EXPECT_EQ(r.vertexBufferCapacity(), 2u * 401 * 3 * 12);
  r.render(fits, 64, 64, nullptr);
  EXPECT_EQ(r.vertexBufferCapacity(), 2u * 401 * 3 * 12);  // only grows
}

TEST_F(Rasterizer, SizesOutsideTheDeviceLimitAreRefused) {
  CoverageRasterizer& r = getCoverageRasterizer();
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(GlobalContext::physicalDevice, &props);
  const int limit = static_cast<int>(props.limits.maxImageDimension2D);
  const std::vector<float4> segs = segments_of({square(1.25, 1.25, 6.75, 6.75)});
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{0, 16}, Size{16, 0}, Size{-4, 16}, Size{16, -1}, Size{limit + 1, 16}, Size{16, limit + 1}})
    EXPECT_THROW(r.render(segs, s.w, s.h, nullptr), std::runtime_error) << s.w << " x " << s.h;
  expect_winding_image(read_through_kernel(r.render(segs, 16, 16, nullptr), 16, 16), segs, 16, 16, "after refusals");
}

TEST_F(Rasterizer, ReplacedDeviceRebuildsTheRasterizer) {
  CoverageRasterizer* before = &getCoverageRasterizer();
  const VkDevice old = before->ownDevice();
  EXPECT_EQ(old, GlobalContext::device);
  GlobalContext::init(current_cuda_device());  // a new instance and device
  ASSERT_NE(GlobalContext::device, old);
  CoverageRasterizer& after = getCoverageRasterizer();
  EXPECT_EQ(after.ownDevice(), GlobalContext::device);
  const std::vector<float4> segs = segments_of({square(2.25, 3.25, 12.75, 13.75)});
  expect_winding_image(read_through_kernel(after.render(segs, 16, 16, nullptr), 16, 16), segs, 16, 16, "rebuilt");
}

TEST_F(Rasterizer, MissingShaderFolderFailsAndALaterUseSucceeds) {
  setAssetDirectory((build_python_dir() / "no_such_folder").string());
  try {
    CoverageRasterizer r;
    ADD_FAILURE() << "constructed without shaders";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Shader not found");
  }
  // The shared rasterizer: a failed (re)construction leaves none behind and
  // the next use constructs again.
  GlobalContext::init(current_cuda_device());
  EXPECT_THROW(getCoverageRasterizer(), std::runtime_error);
  setAssetDirectory(build_python_dir().string());
  CoverageRasterizer& r = getCoverageRasterizer();
  EXPECT_EQ(r.ownDevice(), GlobalContext::device);
  const std::vector<float4> segs = segments_of({square(1.25, 1.25, 6.75, 6.75)});
  expect_winding_image(read_through_kernel(r.render(segs, 8, 8, nullptr), 8, 8), segs, 8, 8, "after retry");
}

class ShaderFile : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("sorvel_shader_test_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::filesystem::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
};

TEST_F(ShaderFile, RefusesFilesThatAreNotSpirv) {
  EXPECT_THROW(
      {
        try {
          read_spirv_file(dir / "missing.spv");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Shader not found");
          throw;
        }
      },
      std::runtime_error);
  struct Row {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  const Row bad[] = {
      {"empty.spv", {}},
      {"ragged.spv", {0x03, 0x02, 0x23, 0x07, 0x00, 0x00}},
      {"text.spv", {'#', 'v', 'e', 'r', 's', 'i', 'o', 'n'}},
  };
  for (const Row& r : bad) {
    try {
      read_spirv_file(write(r.name, r.bytes));
      ADD_FAILURE() << r.name << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not SPIR-V"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.name), std::string::npos) << e.what();
    }
  }
  const std::vector<char> ok = read_spirv_file(write("ok.spv", {0x03, 0x02, 0x23, 0x07, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(ok.size(), 8u);
}

TEST(FanSign, OrientationAroundTheOrigin) {
  struct Row {
    float x0, y0, x1, y1;
    int sign;
  };
  for (const Row& r : {Row{1, 0, 0, 1, 1}, Row{0, 1, 1, 0, -1}, Row{2, 2, 4, 4, 0}, Row{0, 0, 3, 5, 0},
                       Row{NAN, 1, 2, 3, 0}, Row{3, 1, -2, 5, 1}}) {
    EXPECT_EQ(fan_sign(r.x0, r.y0, r.x1, r.y1), r.sign) << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
  }
  const std::vector<CoverageVertex> v = build_fan_vertices({make_float4(1, 2, 3, 1), make_float4(2, 4, 1, 2)});
  ASSERT_EQ(v.size(), 6u);
  const CoverageVertex expected[6] = {{0, 0, -1}, {1, 2, -1}, {3, 1, -1}, {0, 0, 0}, {2, 4, 0}, {1, 2, 0}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(v[i].x, expected[i].x);
    EXPECT_EQ(v[i].y, expected[i].y);
    EXPECT_EQ(v[i].sign, expected[i].sign);
  }
}

}  // namespace
