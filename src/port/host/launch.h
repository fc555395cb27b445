// Kernel launches on the CPU. PORT_LAUNCH(kernel, grid, block)(args...) runs
// the grid's blocks in parallel with OpenMP and the threads of each block one
// after another, with the built-in indices set per thread. The kernel is a
// template argument, so its body inlines into the thread loop.
//
// HOST: the blocks of one launch run concurrently, the threads of one block
// sequentially; no kernel in this system uses barriers or shared memory.
#pragma once

#include <omp.h>

#include <atomic>
#include <exception>
#include <tuple>
#include <utility>

#include "runtime.h"
#include "vector_types.h"

// Built-in indices of the thread running on this CPU thread.
#define PORT_TLS thread_local __attribute__((tls_model("initial-exec")))
extern PORT_TLS uint3 threadIdx;
extern PORT_TLS uint3 blockIdx;
extern PORT_TLS dim3 blockDim;
extern PORT_TLS dim3 gridDim;
#undef PORT_TLS

namespace port::host {

// Checks the launch shape the way a GPU does: every extent positive, at most
// 1024 threads per block (1024 x 1024 x 64 per axis), grid y and z at most
// 65535.
bool valid_launch_shape(dim3 grid, dim3 block);

// Flushes device printf output (C stdout) after a launch, as a GPU does at its
// synchronisation points.
void flush_device_output();

template <auto Kernel>
struct Launch {
  dim3 grid;
  dim3 block;

  template <class... Args>
  void operator()(Args&&... args) const {
    if (!valid_launch_shape(grid, block)) {
      set_last_error(cudaErrorInvalidConfiguration);
      return;
    }
    StreamGuard stream;
    const auto params = std::make_tuple(std::forward<Args>(args)...);
    const long long blocks_x = grid.x, blocks_xy = blocks_x * grid.y;
    const long long blocks = blocks_xy * grid.z;
    const dim3 g = grid, b = block;
    std::exception_ptr first_error;
    std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 1) if (blocks > 1)
    for (long long i = 0; i < blocks; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        gridDim = g;
        blockDim = b;
        blockIdx = uint3{static_cast<unsigned>(i % blocks_x), static_cast<unsigned>((i / blocks_x) % g.y),
                         static_cast<unsigned>(i / blocks_xy)};
        for (unsigned z = 0; z < b.z; ++z)
          for (unsigned y = 0; y < b.y; ++y)
            for (unsigned x = 0; x < b.x; ++x) {
              threadIdx = uint3{x, y, z};
              std::apply(Kernel, params);
            }
      } catch (...) {
#pragma omp critical(port_launch_error)
        if (!first_error) first_error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    flush_device_output();
    if (first_error) std::rethrow_exception(first_error);
  }
};

}  // namespace port::host

#define PORT_LAUNCH(kernel, grid, block) (::port::host::Launch<&(kernel)>{dim3(grid), dim3(block)})
