// Helpers shared by both backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace port {

// Blocks needed to cover n items with `threads` threads each.
__host__ __device__ constexpr unsigned blocks_for(std::size_t n, unsigned threads) {
  return static_cast<unsigned>((n + threads - 1) / threads);
}

#if defined(__CUDACC__) || defined(SORVEL_BACKEND_HOST)
// Index of the calling thread in a 1D grid.
__device__ __forceinline__ unsigned global_thread_index() {
  return blockIdx.x * blockDim.x + threadIdx.x;
}

// Total threads of a 1D grid (the stride of a grid-stride loop).
__device__ __forceinline__ unsigned grid_thread_count() {
  return gridDim.x * blockDim.x;
}
#endif

}  // namespace port

namespace port {

// Float/double to integer conversion with the GPU's semantics: truncation
// toward zero, saturation at the type's limits, NaN gives 0. On the GPU a
// plain conversion already does this; on a CPU an out-of-range conversion is
// undefined, so every conversion whose input may be out of range uses these.
template <class I, class F>
__host__ __device__ __forceinline__ I saturating_cast(F v) {
#if defined(__CUDA_ARCH__)
  return static_cast<I>(v);
#else
  if (v != v) return I(0);
  if (v <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
#endif
}

}  // namespace port

namespace port {

// While it lives, the library algorithms (Thrust's fills, scans, sorts,
// compactions) that the calling thread runs use one thread; kernel launches
// keep their parallelism. HOST: an OpenMP region waits for every one of its
// threads, which on a busy machine costs milliseconds per call, far more than
// the small arrays of a frame or a query. On cuda the algorithms run on the
// device and this does nothing.
#if defined(SORVEL_BACKEND_HOST)
class SerialAlgorithmScope : public host::RegionWidthScope {
 public:
  SerialAlgorithmScope() : host::RegionWidthScope(1) {}
};
#else
struct SerialAlgorithmScope {
  SerialAlgorithmScope() {}
};
#endif

// While it lives, the library algorithms that the calling thread runs over
// arrays of about `elements` items are decided by that size: on the calling
// thread for small arrays, with all threads (the launch limit) from
// host::kParallelAlgorithmElements on; inside a SerialAlgorithmScope too.
// Kernel launches keep their parallelism. On cuda this does nothing.
#if defined(SORVEL_BACKEND_HOST)
class AlgorithmScope : public host::RegionWidthScope {
 public:
  explicit AlgorithmScope(long long elements) : host::RegionWidthScope(host::algorithm_threads(elements)) {}
};
#else
struct AlgorithmScope {
  explicit AlgorithmScope(long long) {}
};
#endif

}  // namespace port
