// The XORWOW subset: range of the uniform draws, reproducibility, and that
// subsequences and offsets are the jumps they claim to be.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "port/device.cuh"

namespace {

__global__ void draw_kernel(float* out, int per_thread, unsigned long long seed) {
  const unsigned i = port::global_thread_index();
  curandState state;
  curand_init(seed, i, 0, &state);
  for (int k = 0; k < per_thread; ++k) out[i * per_thread + k] = curand_uniform(&state);
}

TEST(Curand, StateHasPlatformSize) { EXPECT_EQ(sizeof(curandState), 48u); }

TEST(Curand, UniformInHalfOpenUnitIntervalWithSaneMoments) {
  const int threads = 256, per = 200;
  float* dev = nullptr;
  cudaMalloc(&dev, threads * per * sizeof(float));
  PORT_LAUNCH(draw_kernel, 4, 64)(dev, per, 1234ull);
  std::vector<float> v(threads * per);
  cudaMemcpy(v.data(), dev, v.size() * sizeof(float), cudaMemcpyDeviceToHost);
  double sum = 0, sq = 0;
  for (float x : v) {
    ASSERT_GT(x, 0.0f);
    ASSERT_LE(x, 1.0f);
    sum += x;
    sq += x * x;
  }
  const double mean = sum / v.size(), var = sq / v.size() - mean * mean;
  EXPECT_NEAR(mean, 0.5, 0.01);
  EXPECT_NEAR(var, 1.0 / 12.0, 0.005);
  cudaFree(dev);
}

TEST(Curand, SameSeedSameStream) {
  curandState a, b;
  curand_init(42, 3, 0, &a);
  curand_init(42, 3, 0, &b);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(curand(&a), curand(&b));
}

TEST(Curand, OffsetIsASkipAhead) {
  curandState a, b;
  curand_init(7, 0, 0, &a);
  for (int i = 0; i < 1000; ++i) curand(&a);
  curand_init(7, 0, 1000, &b);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(curand(&a), curand(&b));
}

TEST(Curand, SubsequencesDoNotOverlapAndDiffer) {
  std::set<unsigned> first;
  for (unsigned long long s = 0; s < 64; ++s) {
    curandState st;
    curand_init(99, s, 0, &st);
    unsigned v = curand(&st);
    EXPECT_TRUE(first.insert(v).second) << "subsequence " << s;
  }
  // Neighbouring subsequences are uncorrelated: matching bits stay near half.
  curandState a, b;
  curand_init(5, 10, 0, &a);
  curand_init(5, 11, 0, &b);
  long same = 0;
  const int n = 4000;
  for (int i = 0; i < n; ++i) same += 32 - __popc(curand(&a) ^ curand(&b));
  EXPECT_NEAR(static_cast<double>(same) / (32.0 * n), 0.5, 0.01);
}

}  // namespace
