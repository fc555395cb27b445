// The host profile: every launch, copy, fill and wait while it is on, in
// issue order, with the kernel's name, its block count and the bytes moved;
// nothing while it is off.
#include <gtest/gtest.h>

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
  PORT_LAUNCH(scale_kernel, port::blocks_for(n, 256), 256)(v, 3.0f, n);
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
  EXPECT_FALSE(events[1].pooled);  // a thousand multiplications stay on the caller
  EXPECT_TRUE(port::host::stop_profile().empty());
  cudaFree(v);
}

}  // namespace
