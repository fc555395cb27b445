/*
 * Settles on one CUDA device for the process and records whether the GPU side is ready, with both
 * values read and written under one lock. init_gpu_once prefers the device the runtime already has
 * current and scores the installed devices only when that one is unusable. The chosen ordinal then
 * goes to the Vulkan set-up, and the record is made last. A reset or release clears only the flag,
 * so current_cuda_device keeps answering with the last ordinal.
 */
#include "gpu_startup.h"

#include <cstdio>
#include <mutex>

#include "module_entry.h"
#include "render/vulkan_context.h"
// The device layer last: it defines the CUDA keywords as macros.
#include "cuda_check.h"

namespace {

// Never destroyed: the exit path may still take it after static destructors.
std::recursive_mutex& startup_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

bool gpu_initialized_flag = false;
int cuda_device = -1;

// Step 1 of the choice: the runtime's current device, when it can be made
// current and its primary context created. Its queries never report.
bool reuse_current_device(int* device) {
  int current = -1;
  if (cudaGetDevice(&current) != cudaSuccess || current < 0) return false;
  if (cudaSetDevice(current) != cudaSuccess) return false;
  // Freeing null releases nothing, but the runtime creates its context lazily, so this call makes
  // a device that cannot hold one fail here.
  if (cudaFree(nullptr) != cudaSuccess) return false;
  *device = current;
  return true;
}

// A failed query returns the defaults with readable false; the entry still takes its place in the
// list, which keeps index equal to ordinal.
CudaDeviceSummary read_summary(int ordinal) {
  CudaDeviceSummary s;
  cudaDeviceProp prop{};
  int clock = 0;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) return s;
  if (cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, ordinal) != cudaSuccess) return s;
  s.readable = true;
  s.major = prop.major;
  s.minor = prop.minor;
  s.multiProcessorCount = prop.multiProcessorCount;
  s.clockRateKHz = clock;
  return s;
}

}  // namespace

int cores_per_multiprocessor(int major, int minor) {
  switch (major) {
    case 1: return 8;
    case 2: return minor == 0 ? 32 : 48;
    case 3: return 192;
    case 6:
    case 7:
    case 8: return minor == 0 ? 64 : 128;
    default: return 128;
  }
}

std::int64_t cuda_device_score(const CudaDeviceSummary& d) {
  // Widened before multiplying: 64 multiprocessors at 2,000,000 kHz with 128 cores give
  // 16,384,000,000, beyond 32 bits.
  return static_cast<std::int64_t>(d.multiProcessorCount) * static_cast<std::int64_t>(d.clockRateKHz) *
         static_cast<std::int64_t>(cores_per_multiprocessor(d.major, d.minor));
}

int choose_cuda_device(const std::vector<CudaDeviceSummary>& devices) {
  int newest = 0;
  for (const CudaDeviceSummary& d : devices)
    if (d.readable && d.major >= 1 && d.major <= 9998 && d.major > newest) newest = d.major;

  int choice = 0;
  std::int64_t best = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const CudaDeviceSummary& d = devices[i];
    if (!d.readable || (d.major == 9999 && d.minor == 9999)) continue;
    // With majors 7, 8 and 8 only ordinals 1 and 2 compete, even if ordinal 0 scores higher.
    const bool candidate = newest < 3 || d.major == newest;
    const std::int64_t score = cuda_device_score(d);
    if (candidate && score > best) {
      choice = static_cast<int>(i);
      best = score;
    }
  }
  return choice;
}

int select_cuda_device() {
  int device = -1;
  if (reuse_current_device(&device)) {
    std::printf("[Sorvel] Reusing active CUDA device: %d\n", device);
    std::fflush(stdout);
    return device;
  }

  int count = 0;
  // Stays -1 when the count fails or is zero, so the checked cudaSetDevice below reports the
  // error.
  int choice = -1;
  if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) {
    std::vector<CudaDeviceSummary> devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) devices.push_back(read_summary(i));
    choice = choose_cuda_device(devices);
  }

  CUDA_CHECK(cudaSetDevice(choice));
  cudaDeviceProp prop{};
  CUDA_CHECK(cudaGetDeviceProperties(&prop, choice));
  return choice;
}

void init_gpu_once() {
  std::lock_guard<std::recursive_mutex> lock(startup_mutex());
  if (gpu_initialized_flag) return;
  cuda_device = select_cuda_device();
  initVulkanContext(cuda_device);
  setAssetDirectory(module_directory);
  gpu_initialized_flag = true;
}

void reset_gpu_initialized() {
  std::lock_guard<std::recursive_mutex> lock(startup_mutex());
  gpu_initialized_flag = false;
}

int current_cuda_device() {
  std::lock_guard<std::recursive_mutex> lock(startup_mutex());
  return cuda_device;
}

bool gpu_initialized() {
  std::lock_guard<std::recursive_mutex> lock(startup_mutex());
  return gpu_initialized_flag;
}

bool release_gpu_session(const std::function<void(int cuda_device)>& release) {
  std::lock_guard<std::recursive_mutex> lock(startup_mutex());
  if (!gpu_initialized_flag) return false;
  // Declared after the lock, so it is destroyed first: the flag is cleared while the lock is still
  // held, even if release throws.
  struct ClearOnLeave {
    ~ClearOnLeave() { gpu_initialized_flag = false; }
  } clear;
  release(cuda_device);
  return true;
}
