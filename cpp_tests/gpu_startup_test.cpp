// The GPU start-up: the device-scoring rule as a pure function, the reuse
// message once per start-up, the no-device report and exit, and a Vulkan
// failure that raises and leaves the start-up to be retried.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpu_startup.h"
#include "render/vulkan_context.h"

namespace {

const char* const kReuse = "[Sorvel] Reusing active CUDA device: 0\n";

TEST(DeviceScoring, CoresPerMultiprocessorTable) {
  struct Row {
    int major, minor, cores;
  };
  for (const Row& r : {Row{1, 0, 8}, Row{1, 3, 8}, Row{2, 0, 32}, Row{2, 1, 48}, Row{3, 5, 192}, Row{4, 0, 128},
                       Row{5, 2, 128}, Row{6, 0, 64}, Row{6, 1, 128}, Row{7, 0, 64}, Row{7, 5, 128},
                       Row{8, 0, 64}, Row{8, 6, 128}, Row{9, 0, 128}, Row{12, 0, 128}, Row{0, 0, 128},
                       Row{-1, 0, 128}}) {
    EXPECT_EQ(cores_per_multiprocessor(r.major, r.minor), r.cores) << r.major << "." << r.minor;
  }
}

TEST(DeviceScoring, ScoresAre64BitProducts) {
  const CudaDeviceSummary d{true, 8, 6, 84, 1800000};
  EXPECT_EQ(cuda_device_score(d), 19353600000LL);
}

TEST(DeviceScoring, ChoiceTable) {
  const CudaDeviceSummary unreadable{};
  auto dev = [](int major, int minor, int sms, int khz) { return CudaDeviceSummary{true, major, minor, sms, khz}; };
  struct Row {
    const char* what;
    std::vector<CudaDeviceSummary> devices;
    int choice;
  };
  const Row rows[] = {
      {"empty list", {}, 0},
      {"one device", {dev(8, 6, 84, 1800000)}, 0},
      // Only the newest major competes, even against a faster older device.
      {"newest architecture only", {dev(6, 1, 200, 2000000), dev(8, 6, 10, 1000000)}, 1},
      {"largest score among the newest", {dev(8, 6, 28, 1500000), dev(6, 0, 80, 1500000), dev(8, 6, 84, 1800000)}, 2},
      {"8.0 counts 64 cores, 8.6 counts 128", {dev(8, 0, 100, 1000000), dev(8, 6, 60, 1000000)}, 1},
      {"identical devices keep the lower ordinal", {dev(8, 6, 84, 1800000), dev(8, 6, 84, 1800000)}, 0},
      {"unreadable device skipped", {unreadable, dev(7, 5, 40, 1500000)}, 1},
      {"9999.9999 skipped", {dev(7, 5, 40, 1500000), dev(9999, 9999, 1000, 9000000)}, 0},
      {"below major 3 all compete", {dev(2, 0, 10, 1000000), dev(1, 3, 100, 1000000)}, 1},
      {"no positive score keeps 0", {dev(8, 6, 0, 0), dev(8, 6, 0, 1000)}, 0},
      // 19,353,600,000 does not fit 32 bits; a wrapped product would lose.
      {"score beyond 32 bits", {dev(8, 6, 40, 1000000), dev(8, 6, 84, 1800000)}, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(choose_cuda_device(r.devices), r.choice) << r.what;
}

TEST(StartUp, ReuseMessageOncePerStartUp) {
  reset_gpu_initialized();
  testing::internal::CaptureStdout();
  init_gpu_once();
  init_gpu_once();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kReuse);
  EXPECT_TRUE(gpu_initialized());
  EXPECT_EQ(current_cuda_device(), 0);
  const VkDevice first = GlobalContext::device;
  ASSERT_NE(first, VK_NULL_HANDLE);

  // After on_exit's release the start-up runs again, keeping the context of
  // the unchanged CUDA device.
  int released_device = -2;
  EXPECT_TRUE(release_gpu_session([&](int d) { released_device = d; }));
  EXPECT_EQ(released_device, 0);
  EXPECT_FALSE(gpu_initialized());
  EXPECT_FALSE(release_gpu_session([](int) { FAIL() << "released twice"; }));
  testing::internal::CaptureStdout();
  init_gpu_once();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kReuse);
  EXPECT_EQ(GlobalContext::device, first);
}

// simulator.update may run the start-up without the interpreter lock while
// other threads call in: the steps run once, not side by side.
TEST(StartUp, ConcurrentCallersRunItOnce) {
  reset_gpu_initialized();
  testing::internal::CaptureStdout();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { init_gpu_once(); });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kReuse);
  EXPECT_TRUE(gpu_initialized());
}

TEST(StartUpDeathTest, NoDeviceReportsAndExitsWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("CUDA_VISIBLE_DEVICES", "", 1);
        init_gpu_once();
      },
      testing::ExitedWithCode(1),
      "^CUDA Error: no CUDA-capable device is detected\nFile: [^\n]*gpu_startup\\.cpp\nLine: [0-9]+\n$");
}

// Runs in a fresh process (no Vulkan context yet): with the loader pointed at
// a missing driver the start-up raises the instance error and stays
// unrecorded; once the driver is back the next call succeeds. Any mismatch is
// written to stderr and exits with status 2.
void vulkan_failure_then_retry() {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "MISMATCH: %s\n", what.c_str());
    std::exit(2);
  };
  setenv("VK_ICD_FILENAMES", "/nonexistent/sorvel_icd.json", 1);
  setenv("VK_DRIVER_FILES", "/nonexistent/sorvel_icd.json", 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStdout();
    std::string error;
    try {
      init_gpu_once();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (error != "Vulkan error: vkCreateInstance(&createInfo, nullptr, &instance)") fail("error text: " + error);
    if (out != kReuse) fail("output of failed start-up: " + out);
    if (gpu_initialized()) fail("failed start-up recorded");
  }
  unsetenv("VK_ICD_FILENAMES");
  unsetenv("VK_DRIVER_FILES");
  testing::internal::CaptureStdout();
  try {
    init_gpu_once();
  } catch (const std::exception& e) {
    fail(std::string("retry raised: ") + e.what());
  }
  if (testing::internal::GetCapturedStdout() != kReuse) fail("retry output");
  if (!gpu_initialized() || GlobalContext::device == VK_NULL_HANDLE) fail("retry not recorded");
  std::fprintf(stderr, "RETRY OK\n");
  std::exit(0);
}

TEST(StartUpDeathTest, VulkanFailureRaisesAndALaterCallSucceeds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(vulkan_failure_then_retry(), testing::ExitedWithCode(0), "RETRY OK");
}

}  // namespace
