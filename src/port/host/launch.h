// Kernel launches on the CPU. PORT_LAUNCH(kernel, grid, block)(args...) runs
// the grid's blocks, each block a loop over its threads. The kernel is a
// template argument, so its body inlines into the thread loop; threadIdx
// reads the loop's index through a pointer set once per range of blocks,
// which the compiler then keeps in a register, and blockIdx, blockDim and
// gridDim are written once per block. A kernel's first block runs its threads
// as fibers (block_fibers.h); a kernel that reached __syncthreads there keeps
// that slower path, every other kernel runs as loops from then on.
//
// What a launch costs. The calling thread runs blocks itself, in index order,
// in batches of 1, 2, 4, ... blocks, and reads the clock between batches.
// While the blocks run so far took less than `kInlineLaunchNanoseconds`, it
// goes on alone: a launch whose whole work is below that runs entirely on the
// calling thread, at its serial cost plus about a hundred nanoseconds (shape
// check, stream lock, a clock read per batch, an output flush). A launch that
// has spent that, or whose blocks so far predict a few times that for the
// whole grid (usually known after its first block), hands its remaining
// blocks to the worker pool (block_pool.h), with at most as many threads as
// blocks are left and no more than the OpenMP thread limit (OMP_NUM_THREADS).
// The caller keeps working and never waits for a worker that has not started,
// so on a machine whose cores are taken by other processes a launch costs
// about what it costs on one thread; idle, a large launch keeps the speed-up
// of all cores. A worker descheduled while it holds
// a chunk is the one wait left; chunks are small, and every launch asks for
// the same workers whatever earlier ones waited for. Workers poll briefly for
// the next launch and then sleep; they follow OMP_PROC_BIND / OMP_PLACES and
// the process's affinity. An exception thrown by a block is caught where it
// is thrown, the first one kept, and rethrown to the caller after the launch.
//
// HOST: the blocks of one launch run concurrently, the threads of one block
// one after another (or as fibers between barriers).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "block_fibers.h"
#include "block_pool.h"
#include "intrinsics.h"
#include "profile.h"
#include "runtime.h"
#include "vector_types.h"

// Built-in indices of the thread running on this CPU thread.
#define PORT_TLS constinit thread_local __attribute__((tls_model("initial-exec")))
extern PORT_TLS uint3 blockIdx;
extern PORT_TLS dim3 blockDim;
extern PORT_TLS dim3 gridDim;
namespace port::host::detail {
// The thread index lives in the launcher's frame; kernels reach it through
// this pointer, set once per range of blocks. Once a kernel inlines into the
// thread loop, its reads of threadIdx become the loop counter.
extern PORT_TLS const uint3* thread_index;
}  // namespace port::host::detail
#undef PORT_TLS
#define threadIdx (*::port::host::detail::thread_index)

namespace port::host {

// Serial work after which a launch spreads its remaining blocks over the pool.
inline constexpr long long kInlineLaunchNanoseconds = 30000;

namespace detail {
inline thread_local long long inline_budget_ns = kInlineLaunchNanoseconds;
}  // namespace detail

// The serial work (nanoseconds) after which launches from the calling thread
// hand their remaining blocks to the pool.
inline long long inline_launch_budget() { return detail::inline_budget_ns; }

// A launch whose blocks so far predict at least this many budgets for the
// whole grid leaves the caller at once. Below it a launch keeps the caller
// until it has spent the budget: a launch near the budget gains little from
// the pool and, on a busy machine, may wait for a worker descheduled while it
// holds a block.
inline constexpr long long kPoolAtOnceBudgets = 3;

// The inline decision: after `elapsed_ns` of serial work on `blocks_run` of
// a launch's `blocks`, whether it hands the blocks left to the pool: once it
// has spent the budget, or as soon as the whole grid at that rate reaches
// kPoolAtOnceBudgets budgets. A launch of a few hundred microseconds thus
// spends one block, not the budget, on the caller alone.
inline bool leaves_inline(long long elapsed_ns, long long blocks_run, long long blocks, long long budget_ns) {
  if (elapsed_ns >= budget_ns) return true;
  if (blocks_run <= 0) return false;
  return static_cast<double>(elapsed_ns) * static_cast<double>(blocks) >=
         static_cast<double>(kPoolAtOnceBudgets) * static_cast<double>(budget_ns) * static_cast<double>(blocks_run);
}

// While it lives, launches from the calling thread use `budget_ns` as their
// inline budget: 0 hands every launch of more than one block to the pool
// after its first block (with more than one thread), a budget beyond any
// launch keeps every launch on the calling thread. Scopes nest. For tests
// and benchmarks of the layer.
class InlineBudgetScope {
 public:
  explicit InlineBudgetScope(long long budget_ns) : _saved(detail::inline_budget_ns) {
    detail::inline_budget_ns = budget_ns;
  }
  ~InlineBudgetScope() { detail::inline_budget_ns = _saved; }
  InlineBudgetScope(const InlineBudgetScope&) = delete;
  InlineBudgetScope& operator=(const InlineBudgetScope&) = delete;

 private:
  long long _saved;
};

// Checks the launch shape the way a GPU does: every extent positive, at most
// 1024 threads per block (1024 x 1024 x 64 per axis), grid y and z at most
// 65535.
bool valid_launch_shape(dim3 grid, dim3 block);

// Flushes device printf output (C stdout), as a GPU does at its
// synchronisation points; a launch ends with one.
void flush_device_output();

template <class Params>
struct LaunchContext {
  dim3 grid;
  dim3 block;
  Params params;
};

// Points threadIdx at a launcher's index for the scope's life.
class ThreadIndexScope {
 public:
  explicit ThreadIndexScope(const uint3* index) : _saved(detail::thread_index) { detail::thread_index = index; }
  ~ThreadIndexScope() { detail::thread_index = _saved; }
  ThreadIndexScope(const ThreadIndexScope&) = delete;
  ThreadIndexScope& operator=(const ThreadIndexScope&) = delete;

 private:
  const uint3* _saved;
};

namespace detail {
// How a kernel's blocks run: learnt from its first block, which runs as
// fibers; a kernel that did not reach __syncthreads there runs as loops.
enum class BlockMode : unsigned char { unknown, loops, fibers };
template <auto Kernel>
inline std::atomic<BlockMode> block_mode{BlockMode::unknown};

template <auto Kernel, class Params>
void run_thread(const void* params) {
  std::apply(Kernel, *static_cast<const Params*>(params));
}
}  // namespace detail

// Runs blocks [begin, end) of a launch in linear block order. A block is a
// loop over its threads; the kernel inlines into it, and its reads of
// threadIdx become the loop counters.
template <auto Kernel, class Params>
void run_launch_blocks(const void* context, long long begin, long long end) {
  const auto& c = *static_cast<const LaunchContext<Params>*>(context);
  // The arguments live in this frame: no store of the kernel can alias them,
  // so they stay in registers across the thread loop.
  const Params params = c.params;
  const dim3 g = c.grid, b = c.block;
  const long long blocks_x = g.x, blocks_xy = blocks_x * g.y;
  gridDim = g;
  blockDim = b;
  uint3 thread{0, 0, 0};
  const ThreadIndexScope scope(&thread);
  auto& mode_of_kernel = detail::block_mode<Kernel>;
  detail::BlockMode mode = mode_of_kernel.load(std::memory_order_acquire);
  for (long long i = begin; i < end; ++i) {
    blockIdx = uint3{static_cast<unsigned>(i % blocks_x), static_cast<unsigned>((i / blocks_x) % g.y),
                     static_cast<unsigned>(i / blocks_xy)};
    if (mode != detail::BlockMode::loops) {
      const bool synced = run_block_fibers(b, &detail::run_thread<Kernel, Params>, &params);
      if (mode == detail::BlockMode::unknown) {
        mode = synced ? detail::BlockMode::fibers : detail::BlockMode::loops;
        mode_of_kernel.store(mode, std::memory_order_release);
      }
      continue;
    }
    // Set again after any call the compiler cannot see into, so that it
    // knows threadIdx is `thread` throughout the loop below.
    detail::thread_index = &thread;
    for (unsigned z = 0; z < b.z; ++z) {
      for (unsigned y = 0; y < b.y; ++y) {
        thread.y = y;
        thread.z = z;
        for (unsigned x = 0; x < b.x; ++x) {
          thread.x = x;
          std::apply(Kernel, params);
        }
      }
    }
  }
}

template <auto Kernel>
struct Launch {
  dim3 grid;
  dim3 block;
  const char* name;  // as written at the launch, for the profile

  template <class... Args>
  void operator()(Args&&... args) const {
    if (!valid_launch_shape(grid, block)) {
      set_last_error(cudaErrorInvalidConfiguration);
      return;
    }
    StreamGuard stream;
    ProfileScope profile(name, ProfileEventKind::launch, static_cast<long long>(grid.x) * grid.y * grid.z);
    using Params = decltype(std::make_tuple(std::forward<Args>(args)...));
    const LaunchContext<Params> context{grid, block, std::make_tuple(std::forward<Args>(args)...)};
    constexpr BlockRange run = &run_launch_blocks<Kernel, Params>;
    const long long blocks = static_cast<long long>(grid.x) * grid.y * grid.z;
    const int threads = blocks > 1 ? launch_thread_limit() : 1;
    std::exception_ptr error;
    long long next = 0;
    try {
      const AloneScope alone(true);  // no worker has joined yet
      if (threads == 1) {
        run(&context, 0, blocks);
        next = blocks;
      } else {
        using Clock = std::chrono::steady_clock;
        const long long budget = inline_launch_budget();
        const auto start = Clock::now();
        for (long long batch = 1; next < blocks; batch *= 2) {
          const long long end = blocks - next > batch ? next + batch : blocks;
          run(&context, next, end);
          next = end;
          const long long elapsed =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
          if (leaves_inline(elapsed, next, blocks, budget)) break;
        }
      }
    } catch (...) {
      error = std::current_exception();
      next = blocks;
    }
    if (next < blocks) {
      profile.set_pooled(true);
      int workers = 0;
      error = run_blocks_parallel(run, &context, next, blocks, threads, &workers);
      profile.set_workers(workers);
    }
    flush_device_output();
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace port::host

#define PORT_LAUNCH(kernel, grid, block) (::port::host::Launch<&(kernel)>{dim3(grid), dim3(block), #kernel})
