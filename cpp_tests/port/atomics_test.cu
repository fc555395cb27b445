// Atomics are exact under contention from every block of a launch.
#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "port/device.cuh"

namespace {

struct Counters {
  int add_i;
  unsigned add_u;
  unsigned long long add_ull;
  float add_f;
  int sub_i;
  int min_i;
  int max_i;
  unsigned min_u;
  unsigned max_u;
  unsigned or_u;
  unsigned and_u;
  int cas_winners;
  int cas_word;
  int exch_i;
};

__global__ void contention_kernel(Counters* c, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  atomicAdd(&c->add_i, 1);
  atomicAdd(&c->add_u, 2u);
  atomicAdd(&c->add_ull, 1ull << 33);
  atomicAdd(&c->add_f, 1.0f);  // exact: the sum stays below 2^24
  atomicSub(&c->sub_i, 3);
  atomicMin(&c->min_i, n - i);
  atomicMax(&c->max_i, i - 5);
  atomicMin(&c->min_u, static_cast<unsigned>(i + 7));
  atomicMax(&c->max_u, static_cast<unsigned>(i * 2));
  atomicOr(&c->or_u, 1u << (i % 32));
  atomicAnd(&c->and_u, ~(1u << (i % 16)));
  if (atomicCAS(&c->cas_word, 0, i + 1) == 0) atomicAdd(&c->cas_winners, 1);
  atomicExch(&c->exch_i, i);
}

TEST(Atomics, ExactUnderContention) {
  const int n = 200000;
  Counters init{};
  init.min_i = std::numeric_limits<int>::max();
  init.max_i = std::numeric_limits<int>::min();
  init.min_u = ~0u;
  init.and_u = ~0u;
  Counters* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, sizeof(Counters)), cudaSuccess);
  cudaMemcpy(dev, &init, sizeof(Counters), cudaMemcpyHostToDevice);
  // HOST: the launch must reach the worker pool, or its blocks run on one
  // thread and nothing contends: four threads, pool after the first block.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  port::host::start_profile();
  {
    const port::host::InlineBudgetScope pool_at_once(0);
    PORT_LAUNCH(contention_kernel, port::blocks_for(n, 256), 256)(dev, n);
  }
  const std::vector<port::host::ProfileEvent> events = port::host::stop_profile();
  omp_set_num_threads(saved);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].pooled);
  EXPECT_EQ(events[0].workers, 3);
  Counters c{};
  cudaMemcpy(&c, dev, sizeof(Counters), cudaMemcpyDeviceToHost);
  EXPECT_EQ(c.add_i, n);
  EXPECT_EQ(c.add_u, 2u * n);
  EXPECT_EQ(c.add_ull, static_cast<unsigned long long>(n) << 33);
  EXPECT_EQ(c.add_f, static_cast<float>(n));
  EXPECT_EQ(c.sub_i, -3 * n);
  EXPECT_EQ(c.min_i, 1);
  EXPECT_EQ(c.max_i, n - 6);
  EXPECT_EQ(c.min_u, 7u);
  EXPECT_EQ(c.max_u, 2u * (n - 1));
  EXPECT_EQ(c.or_u, ~0u);
  EXPECT_EQ(c.and_u, 0xFFFF0000u);
  EXPECT_EQ(c.cas_winners, 1);
  EXPECT_GE(c.cas_word, 1);
  EXPECT_LT(c.exch_i, n);
  cudaFree(dev);
}

TEST(Atomics, ReturnOldValues) {
  int v = 5;
  EXPECT_EQ(atomicAdd(&v, 2), 5);
  EXPECT_EQ(atomicCAS(&v, 7, 9), 7);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(atomicCAS(&v, 1, 2), 9);  // failed swap still returns the old value
  EXPECT_EQ(atomicMax(&v, 3), 9);
  EXPECT_EQ(atomicExch(&v, 4), 9);
  EXPECT_EQ(v, 4);
}

TEST(Intrinsics, BitsAndCasts) {
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(8), 4);
  EXPECT_EQ(__popc(0xF0F0u), 8);
  EXPECT_EQ(__float_as_int(1.0f), 0x3f800000);
  EXPECT_EQ(__int_as_float(0x40000000), 2.0f);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_FLOAT_EQ(rsqrtf(4.0f), 0.5f);
}

TEST(Intrinsics, SaturatingCastFollowsTheGpu) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(port::saturating_cast<int>(nan), 0);
  EXPECT_EQ(port::saturating_cast<int>(1e20), std::numeric_limits<int>::max());
  EXPECT_EQ(port::saturating_cast<int>(-1e20), std::numeric_limits<int>::min());
  EXPECT_EQ(port::saturating_cast<int>(-2.7), -2);
  EXPECT_EQ(port::saturating_cast<unsigned>(-5.0f), 0u);
  EXPECT_EQ(port::saturating_cast<unsigned>(5e9f), ~0u);
  EXPECT_EQ(port::saturating_cast<unsigned>(3.9f), 3u);
  EXPECT_EQ(port::saturating_cast<int>(2147483647.5), 2147483647);
}

TEST(Intrinsics, RelaxedHelpers) {
  unsigned char flag = 1;
  port::relaxed_or(&flag, static_cast<unsigned char>(4));
  EXPECT_EQ(port::relaxed_load(&flag), 5);
  port::relaxed_and(&flag, static_cast<unsigned char>(4));
  port::relaxed_store(&flag, static_cast<unsigned char>(flag | 2));
  EXPECT_EQ(flag, 6);
}

}  // namespace

namespace {

// Every thread offers a value whose order of arrival is scrambled; the
// values it got back say what the target held when its call took effect.
template <class T>
__global__ void extremum_kernel(T* low, T* high, T* low_old, T* high_old, const T* offers, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  low_old[i] = atomicMin(low, offers[i]);
  high_old[i] = atomicMax(high, offers[i]);
}

template <class T>
void check_extremum_under_contention(const std::vector<T>& offers, T low0, T high0) {
  const int n = static_cast<int>(offers.size());
  T *dev = nullptr, *olds = nullptr, *doffers = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 2 * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&olds, 2 * n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&doffers, n * sizeof(T)), cudaSuccess);
  const T init[2] = {low0, high0};
  cudaMemcpy(dev, init, sizeof(init), cudaMemcpyHostToDevice);
  cudaMemcpy(doffers, offers.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  {
    const port::host::InlineBudgetScope pool_at_once(0);
    PORT_LAUNCH(extremum_kernel<T>, port::blocks_for(n, 64), 64)(dev, dev + 1, olds, olds + n, doffers, n);
  }
  omp_set_num_threads(saved);
  T got[2];
  std::vector<T> old(2 * n);
  cudaMemcpy(got, dev, sizeof(got), cudaMemcpyDeviceToHost);
  cudaMemcpy(old.data(), olds, 2 * n * sizeof(T), cudaMemcpyDeviceToHost);
  // Serial oracle for the final values.
  T low = low0, high = high0;
  for (const T v : offers) {
    low = v < low ? v : low;
    high = v > high ? v : high;
  }
  EXPECT_EQ(got[0], low);
  EXPECT_EQ(got[1], high);
  // The old values form one history: each lies between the final and the
  // initial value, exactly one call saw the initial value (the first to take
  // effect), and every value the target ever held after the start was an offer
  // that won, so it is seen by at most the calls after it.
  int saw_low0 = 0, saw_high0 = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(old[i] >= low && old[i] <= low0) << i;
    ASSERT_TRUE(old[n + i] <= high && old[n + i] >= high0) << i;
    saw_low0 += old[i] == low0;
    saw_high0 += old[n + i] == high0;
  }
  EXPECT_EQ(saw_low0, 1);
  EXPECT_EQ(saw_high0, 1);
  // A value the target held after the start was the offer of a call that
  // beat the old value it saw: every old value but the initial one is such
  // an offer.
  std::unordered_set<T> won_low, won_high;
  for (int j = 0; j < n; ++j) {
    if (offers[j] < old[j]) won_low.insert(offers[j]);
    if (offers[j] > old[n + j]) won_high.insert(offers[j]);
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(old[i] == low0 || won_low.count(old[i])) << "min saw " << +old[i] << ", never written";
    ASSERT_TRUE(old[n + i] == high0 || won_high.count(old[n + i])) << "max saw " << +old[n + i] << ", never written";
  }
  cudaFree(dev);
  cudaFree(olds);
  cudaFree(doffers);
}

}  // namespace

TEST(Atomics, MinMaxUnderContentionMatchSerialOracle) {
  const int n = 1 << 18;
  std::vector<int> ints(n);
  std::vector<unsigned> uints(n);
  unsigned seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Offers drift, downwards for ints and upwards for unsigned, so that calls
    // keep winning on every thread and the exchanges contend.
    ints[i] = static_cast<int>(seed >> 8) % 2001 - 1000 - 4 * i;
    uints[i] = (seed >> 4) % 2000u + static_cast<unsigned>(i) * 4u;
  }
  check_extremum_under_contention<int>(ints, std::numeric_limits<int>::max(), std::numeric_limits<int>::min());
  check_extremum_under_contention<unsigned>(uints, ~0u, 0u);
}

// fminf/fmaxf and the float/double min/max overloads give the GPU's results:
// a NaN operand yields the other operand, NaN only when both are NaN; -0 is
// below +0; infinities order as numbers.
TEST(Intrinsics, MinMaxFollowTheGpuOnNanZerosAndInfinities) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Row {
    float a, b, low, high;
  };
  const Row rows[] = {
      {nan, 2.0f, 2.0f, 2.0f},  {2.0f, nan, 2.0f, 2.0f},    {nan, -inf, -inf, -inf}, {inf, nan, inf, inf},
      {-0.0f, 0.0f, -0.0f, 0.0f}, {0.0f, -0.0f, -0.0f, 0.0f}, {-0.0f, -0.0f, -0.0f, -0.0f},
      {inf, -inf, -inf, inf},   {-inf, 3.0f, -inf, 3.0f},   {1.0f, -1.0f, -1.0f, 1.0f}, {5.0f, 5.0f, 5.0f, 5.0f},
  };
  auto same = [](float x, float y) { return std::bit_cast<unsigned>(x) == std::bit_cast<unsigned>(y); };
  for (const Row& r : rows) {
    volatile float a = r.a, b = r.b;  // no constant folding
    EXPECT_TRUE(same(fminf(a, b), r.low)) << r.a << " " << r.b << " -> " << fminf(a, b);
    EXPECT_TRUE(same(fmaxf(a, b), r.high)) << r.a << " " << r.b << " -> " << fmaxf(a, b);
    EXPECT_TRUE(same(min(float(a), float(b)), r.low));
    EXPECT_TRUE(same(max(float(a), float(b)), r.high));
    const double dl = min(double(a), double(b)), dh = max(double(a), double(b));
    EXPECT_EQ(std::signbit(dl), std::signbit(r.low));
    EXPECT_EQ(std::signbit(dh), std::signbit(r.high));
    EXPECT_TRUE(dl == double(r.low) || (dl != dl && r.low != r.low));
  }
  volatile float a = nan, b = nan;
  EXPECT_TRUE(std::isnan(fminf(a, b)));
  EXPECT_TRUE(std::isnan(fmaxf(a, b)));
}
