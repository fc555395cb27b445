// The host profile: every launch, copy, fill and wait while it is on, in
// issue order, with the kernel's name, its block count and the bytes moved;
// nothing while it is off.
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <limits>
#include <string>
#include <vector>

#include "port/device.cuh"

namespace {

__global__ void scale_kernel(float* v, float a, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i < n) v[i] *= a;
}

using port::host::ProfileEventKind;

TEST(Profile, RecordsCallsInIssueOrderOnlyWhileOn) {
  const int n = 1000;
  float* v = nullptr;
  ASSERT_EQ(cudaMalloc(&v, n * sizeof(float)), cudaSuccess);
  std::vector<float> host(n, 2.0f);
  PORT_LAUNCH(scale_kernel, port::blocks_for(n, 256), 256)(v, 1.0f, n);  // before: not recorded

  port::host::start_profile();
  ASSERT_EQ(cudaMemcpy(v, host.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  {
    // However slow the host, this launch stays on the caller.
    const port::host::InlineBudgetScope inline_only(std::numeric_limits<long long>::max());
    PORT_LAUNCH(scale_kernel, port::blocks_for(n, 256), 256)(v, 3.0f, n);
  }
  ASSERT_EQ(cudaMemset(v + n - 1, 0, sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(host.data(), v, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  const std::vector<port::host::ProfileEvent> events = port::host::stop_profile();
  PORT_LAUNCH(scale_kernel, port::blocks_for(n, 256), 256)(v, 1.0f, n);  // after: not recorded

  EXPECT_EQ(host[0], 6.0f);
  EXPECT_EQ(host[n - 1], 0.0f);
  ASSERT_EQ(events.size(), 5u);
  const ProfileEventKind kinds[] = {ProfileEventKind::copy_to_device, ProfileEventKind::launch,
                                    ProfileEventKind::fill, ProfileEventKind::synchronize,
                                    ProfileEventKind::copy_to_host};
  const long long sizes[] = {n * 4, 4, 4, 0, n * 4};
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].kind, kinds[k]) << k;
    EXPECT_EQ(events[k].size, sizes[k]) << k;
    EXPECT_LE(events[k].begin_ns, events[k].end_ns) << k;
    if (k > 0) EXPECT_LE(events[k - 1].end_ns, events[k].begin_ns) << k;
  }
  EXPECT_EQ(std::string(events[1].name), "scale_kernel");
  EXPECT_FALSE(events[1].pooled);
  EXPECT_EQ(events[1].workers, 0);
  EXPECT_TRUE(port::host::stop_profile().empty());
  cudaFree(v);
}

// The inline decision: a launch hands its remaining blocks to the pool once
// its serial work, scaled to the whole grid, reaches the budget, and only
// with blocks left and more than one thread; the profile records it and the
// workers asked for.
TEST(Profile, RecordsTheInlineDecisionAndTheWorkersAskedFor) {
  // Once the budget is spent, or when the whole grid at the rate so far
  // reaches three budgets.
  EXPECT_FALSE(port::host::leaves_inline(29999, 64, 64, 30000));
  EXPECT_TRUE(port::host::leaves_inline(30000, 64, 64, 30000));
  EXPECT_TRUE(port::host::leaves_inline(3000, 1, 30, 30000));  // 30 blocks of 3 us
  EXPECT_FALSE(port::host::leaves_inline(3000, 1, 29, 30000));
  EXPECT_FALSE(port::host::leaves_inline(4000, 1, 8, 30000));  // 32 us in all: stays on the caller
  EXPECT_TRUE(port::host::leaves_inline(0, 1, 64, 0));
  EXPECT_TRUE(port::host::leaves_inline(0, 0, 64, 0));
  EXPECT_EQ(port::host::inline_launch_budget(), port::host::kInlineLaunchNanoseconds);

  const int n = 64 * 256;
  float* v = nullptr;
  ASSERT_EQ(cudaMalloc(&v, n * sizeof(float)), cudaSuccess);
  const int saved = omp_get_max_threads();
  struct Case {
    int threads;
    long long budget;
    int blocks;
    bool pooled;
    int workers;
  };
  const long long never = std::numeric_limits<long long>::max();
  const Case cases[] = {
      {4, 0, 64, true, 3},      // pool after the first block, three workers
      {4, 0, 3, true, 1},       // two blocks left: one worker
      {4, 0, 1, false, 0},      // one block never leaves the caller
      {1, 0, 64, false, 0},     // a thread limit of one keeps the caller
      {4, never, 64, false, 0}, // within budget: inline
      {8, 0, 64, true, 7},
  };
  for (const Case& c : cases) {
    omp_set_num_threads(c.threads);
    port::host::start_profile();
    {
      const port::host::InlineBudgetScope budget(c.budget);
      EXPECT_EQ(port::host::inline_launch_budget(), c.budget);
      PORT_LAUNCH(scale_kernel, c.blocks, 256)(v, 1.0f, n);
    }
    const std::vector<port::host::ProfileEvent> events = port::host::stop_profile();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pooled, c.pooled) << c.threads << " threads, " << c.blocks << " blocks";
    EXPECT_EQ(events[0].workers, c.workers) << c.threads << " threads, " << c.blocks << " blocks";
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(port::host::inline_launch_budget(), port::host::kInlineLaunchNanoseconds);
  cudaFree(v);
}

// A pool that keeps its workers: after a launch whose caller waited long
// for a worker (one block sleeps), every later launch still asks for all of
// them.
__global__ void slow_block_kernel(int slow_block) {
  if (static_cast<int>(blockIdx.x) == slow_block && threadIdx.x == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Profile, LaunchesAfterAWaitAskForTheSameWorkers) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  port::host::start_profile();
  {
    const port::host::InlineBudgetScope pool_at_once(0);
    for (int k = 0; k < 20; ++k) PORT_LAUNCH(slow_block_kernel, 64, 32)(k % 2 == 0 ? 40 + k : -1);
  }
  const std::vector<port::host::ProfileEvent> events = port::host::stop_profile();
  omp_set_num_threads(saved);
  ASSERT_EQ(events.size(), 20u);
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_TRUE(events[k].pooled) << k;
    EXPECT_EQ(events[k].workers, 3) << k;
  }
}

}  // namespace

namespace {
__global__ void summary_probe_kernel(int* out) { out[port::global_thread_index()] = 1; }
}  // namespace

TEST(Profile, SummaryFoldsCallsPerKernelName) {
  int* buf = nullptr;
  ASSERT_EQ(cudaMalloc(&buf, 64 * sizeof(int)), cudaSuccess);
  port::host::start_profile_summary();
  {
    const port::host::InlineBudgetScope inline_only(1LL << 50);  // none pooled
    for (int i = 0; i < 7; ++i) PORT_LAUNCH(summary_probe_kernel, 2, 32)(buf);
  }
  int host[64];
  cudaMemcpy(host, buf, sizeof(host), cudaMemcpyDeviceToHost);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  port::host::print_profile_summary(f);
  std::rewind(f);
  std::string text;
  char line[512];
  while (std::fgets(line, sizeof(line), f)) text += line;
  std::fclose(f);
  // The probe's row: 7 calls of 2 blocks each, none of them pooled.
  const auto at = text.find("launch: summary_probe_kernel");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string row = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at) - 1);
  long long calls = -1, pooled = -1, blocks = -1;
  double ms = 0, per_call = 0;
  ASSERT_EQ(std::sscanf(row.c_str(), "[Sorvel profile] %lf %lld %lld %lf %lld", &ms, &calls, &pooled, &per_call, &blocks), 5)
      << row;
  EXPECT_GE(calls, 7);
  EXPECT_EQ(calls % 7, 0);  // the test may run more than once in a process
  EXPECT_EQ(blocks, 2 * calls);
  EXPECT_EQ(pooled, 0);
  EXPECT_NE(text.find("copy to host"), std::string::npos) << text;
  cudaFree(buf);
}
