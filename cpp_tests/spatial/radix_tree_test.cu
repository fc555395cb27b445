// The radix-tree core's Morton codes in two dimensions against codes worked
// out by hand (x in the even bits, y in the odd ones); the 3D codes are
// checked by the 3D hierarchy's tests.
#include "port/device.cuh"
#include "spatial/radix_tree.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <thrust/host_vector.h>

namespace {

std::vector<unsigned> codes_2d(const std::vector<float2>& centroids, const std::vector<float>& bounds) {
  const thrust::device_vector<float2> c(centroids.begin(), centroids.end());
  const thrust::device_vector<float> b(bounds.begin(), bounds.end());
  thrust::device_vector<unsigned> codes(centroids.size()), indices(centroids.size());
  PORT_LAUNCH(radix_tree::compute_morton_codes_kernel<2>, 1, 256)(
      thrust::raw_pointer_cast(c.data()), static_cast<unsigned>(centroids.size()), thrust::raw_pointer_cast(b.data()),
      thrust::raw_pointer_cast(codes.data()), thrust::raw_pointer_cast(indices.data()));
  const thrust::host_vector<unsigned> h = codes;
  return std::vector<unsigned>(h.begin(), h.end());
}

struct CodeCase {
  const char* name;
  std::vector<float> bounds;  // min.x, min.y, max.x, max.y
  float2 centroid;
  unsigned code;
};

TEST(RadixTreeMorton2d, SixteenBitsPerAxisXInTheEvenBits) {
  const float nan = std::nanf("");
  const std::vector<float> unit_y = {0, 0, 65535, 1};  // x steps of 1, y over [0, 1]
  const std::vector<CodeCase> cases = {
      {"lower corner", unit_y, make_float2(0, 0), 0u},
      {"x = 1 sets bit 0", unit_y, make_float2(1, 0), 0x1u},
      {"x = 3 sets bits 0 and 2", unit_y, make_float2(3, 0), 0x5u},
      {"top x fills the even bits", unit_y, make_float2(65535, 0), 0x55555555u},
      {"top y fills the odd bits", unit_y, make_float2(0, 1), 0xAAAAAAAAu},
      {"upper corner", unit_y, make_float2(65535, 1), 0xFFFFFFFFu},
      {"y = 0.5 truncates to 32767", unit_y, make_float2(3, 0.5f), 0x2AAAAAAFu},
      {"below and above the box clamp", unit_y, make_float2(-7, 2), 0xAAAAAAAAu},
      {"a flat x axis quantises to 0", {4, 0, 4, 1}, make_float2(4, 1), 0xAAAAAAAAu},
      {"an extent of 1e-10 is flat", {0, 0, 1e-10f, 1}, make_float2(1e-10f, 0), 0u},
      {"a NaN centroid quantises to 0", unit_y, make_float2(nan, nan), 0u},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(codes_2d({c.centroid}, c.bounds)[0], c.code) << c.name;
}

}  // namespace
