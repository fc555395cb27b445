// Atomics are exact under contention from every block of a launch.
#include <gtest/gtest.h>
#include <omp.h>

#include <limits>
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
