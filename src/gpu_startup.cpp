#include "gpu_startup.h"

#include <mutex>

#include "cuda_check.h"

namespace {
std::mutex startup_mutex;
bool gpu_initialized = false;
int cuda_device = -1;
}  // namespace

void init_gpu_once() {
  std::lock_guard<std::mutex> lock(startup_mutex);
  if (gpu_initialized) return;
  int device = 0;
  CUDA_CHECK(cudaSetDevice(device));
  cuda_device = device;
  gpu_initialized = true;
}

void reset_gpu_initialized() {
  std::lock_guard<std::mutex> lock(startup_mutex);
  gpu_initialized = false;
}

int current_cuda_device() {
  std::lock_guard<std::mutex> lock(startup_mutex);
  return cuda_device;
}
