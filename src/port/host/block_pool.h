// The workers that run the blocks of a host launch in parallel. One job at a
// time (launches hold the stream lock); the calling thread always takes part
// and never waits for a worker that has not started, so a launch finishes as
// soon as its blocks are done, however late the operating system schedules
// the workers of a busy machine.
#pragma once

#include <exception>

namespace port::host {

// Runs blocks [begin, end) of the job described by `context`; may throw.
using BlockRange = void (*)(const void* context, long long begin, long long end);

// Runs blocks [first, blocks) of a launch with up to `threads` threads (the
// caller counts as one) and returns when every block has run or been skipped
// after a failure. Blocks are handed out in small chunks in index order. The
// first exception a block throws is returned; blocks not yet started when it
// was thrown are skipped. Every launch asks min(threads, blocks - first) - 1
// workers to join, whatever earlier launches waited for; that count is
// stored in *workers when given (0 when the blocks ran on the caller alone).
std::exception_ptr run_blocks_parallel(BlockRange run, const void* context, long long first, long long blocks,
                                       int threads, int* workers = nullptr);

// Threads a launch may use: the OpenMP thread limit of the calling thread
// (OMP_NUM_THREADS, omp_set_num_threads), at least 1, or inside a
// SerialRegionScope the limit in force when it opened.
int launch_thread_limit();

// While it lives, the calling thread's OpenMP regions (the library algorithms
// of the host device system) use at most `threads` threads (at least 1);
// launches keep the limit they had when it opened. Scopes nest; the
// innermost decides. A region waits for every one of its threads, which on a
// busy machine costs milliseconds, so work too small to pay for that runs on
// one thread.
class RegionWidthScope {
 public:
  explicit RegionWidthScope(int threads);
  ~RegionWidthScope();
  RegionWidthScope(const RegionWidthScope&) = delete;
  RegionWidthScope& operator=(const RegionWidthScope&) = delete;

 private:
  int _savedThreads;
  int _savedLaunchLimit;
};

// Elements from which a library algorithm runs its OpenMP region with all
// threads (AlgorithmScope). A region waits for every one of its threads; on a
// machine with more runnable threads than cores that costs tens of
// milliseconds (measured at a load of 25 on 8 cores: about 100 ms for a
// minmax over 6e5 doubles), so only a serial cost of about a hundred
// milliseconds (a sort of millions of keys) pays for it.
inline constexpr long long kParallelAlgorithmElements = 1LL << 22;

// Threads for library algorithms over `elements` items: 1 below
// kParallelAlgorithmElements, else the launch thread limit.
int algorithm_threads(long long elements);

}  // namespace port::host
