// cuda backend: the real CUDA runtime and cuRAND device API.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

// One launch form for the whole tree: PORT_LAUNCH(kernel, grid, block)(args...).
#define PORT_LAUNCH(kernel, grid, block) kernel<<<(grid), (block)>>>

namespace port {

// Shared words that kernels read and write without atomics on purpose
// (benign races on flags); plain accesses on the GPU.
template <class T>
__host__ __device__ __forceinline__ T relaxed_load(const T* p) {
  return *reinterpret_cast<const volatile T*>(p);
}
template <class T>
__host__ __device__ __forceinline__ void relaxed_store(T* p, T v) {
  *reinterpret_cast<volatile T*>(p) = v;
}
template <class T>
__host__ __device__ __forceinline__ void relaxed_or(T* p, T v) {
  *p |= v;
}
template <class T>
__host__ __device__ __forceinline__ void relaxed_and(T* p, T v) {
  *p &= v;
}

inline constexpr const char* backend_name = "cuda";

}  // namespace port
