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
// was thrown are skipped.
std::exception_ptr run_blocks_parallel(BlockRange run, const void* context, long long first, long long blocks,
                                       int threads);

// Threads a launch may use: the OpenMP thread limit of the calling thread
// (OMP_NUM_THREADS, omp_set_num_threads), at least 1, or inside a
// SerialRegionScope the limit in force when it opened.
int launch_thread_limit();

// While it lives, the calling thread's OpenMP regions (the library algorithms
// of the host device system) run on one thread; launches keep the limit they
// had. For work too small to pay for a region: a region waits for every one
// of its threads, which on a busy machine costs milliseconds. Inactive when
// `active` is false.
class SerialRegionScope {
 public:
  explicit SerialRegionScope(bool active);
  ~SerialRegionScope();
  SerialRegionScope(const SerialRegionScope&) = delete;
  SerialRegionScope& operator=(const SerialRegionScope&) = delete;

 private:
  bool _active;
  int _savedThreads = 0;
  int _savedLaunchLimit = 0;
};

}  // namespace port::host
