#include "block_pool.h"

#include "intrinsics.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace port::host {
namespace {

using Clock = std::chrono::steady_clock;

// A worker that finished a job polls for the next one this long before it
// sleeps: long enough to catch the next launch of a burst without a wake-up
// call, short enough not to take a loaded machine's cores for long.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
// The caller waiting for the last chunks polls this many times between
// yields of its core (the worker it waits for may need that core).
constexpr int kCallerSpins = 256;
// The most workers the pool creates (threads beyond the caller).
constexpr int kMaxWorkers = 255;

// The cursor packs the job's sequence number (high bits) and the next block
// to hand out (low bits). A worker claims blocks with a compare-exchange on
// the whole word, so a claim made on a stale view of an older job fails.
constexpr int kBlockBits = 40;
constexpr std::uint64_t kBlockMask = (std::uint64_t{1} << kBlockBits) - 1;
// A cursor whose block part is this value hands out nothing (job being set up).
constexpr std::uint64_t kClosed = kBlockMask;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

struct alignas(64) WorkerSlot {
  std::atomic<std::uint32_t> signal{0};  // bumped for every job the worker is asked to join
  std::atomic<std::uint32_t> sleeping{0};
};

class Pool {
 public:
  std::exception_ptr run(BlockRange fn, const void* context, long long first, long long blocks, int threads);

 private:
  void grow(int workers);
  void worker_main(int index);
  void wake(int index);
  void take_part();
  void execute(BlockRange fn, const void* context, long long begin, long long end);

  // The job. Descriptor fields are written only while the cursor is closed.
  alignas(64) std::atomic<std::uint64_t> _cursor{kClosed};
  std::atomic<BlockRange> _fn{nullptr};
  std::atomic<const void*> _context{nullptr};
  std::atomic<long long> _end{0};
  std::atomic<long long> _chunk{1};
  std::atomic<int> _wanted{0};  // workers asked to join
  alignas(64) std::atomic<long long> _done{0};
  std::atomic<bool> _failed{false};
  std::mutex _errorMutex;
  std::exception_ptr _error;

  std::mutex _growMutex;
  std::atomic<int> _workers{0};
  WorkerSlot _slots[kMaxWorkers];
  std::uint64_t _sequence = 0;
};

void Pool::execute(BlockRange fn, const void* context, long long begin, long long end) {
  if (!_failed.load(std::memory_order_relaxed)) {
    try {
      fn(context, begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(_errorMutex);
      if (!_error) _error = std::current_exception();
      _failed.store(true, std::memory_order_relaxed);
    }
  }
  _done.fetch_add(end - begin, std::memory_order_release);
}

// Claims and runs chunks of whatever job is open until none is left.
void Pool::take_part() {
  std::uint64_t c = _cursor.load(std::memory_order_acquire);
  for (;;) {
    const long long next = static_cast<long long>(c & kBlockMask);
    const BlockRange fn = _fn.load(std::memory_order_relaxed);
    const void* context = _context.load(std::memory_order_relaxed);
    const long long end = _end.load(std::memory_order_relaxed);
    const long long chunk = _chunk.load(std::memory_order_relaxed);
    // Orders the descriptor reads before the claim: if they saw a later
    // job's fields, the claim sees that job's cursor and fails.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((c & kBlockMask) == kClosed || next >= end) return;
    const long long take = std::min(chunk, end - next);
    if (!_cursor.compare_exchange_weak(c, c + static_cast<std::uint64_t>(take), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    execute(fn, context, next, next + take);
    c = _cursor.load(std::memory_order_acquire);
  }
}

// Rouses worker `index` for the job already signalled to it, if it sleeps.
void Pool::wake(int index) {
  WorkerSlot& slot = _slots[index];
  if (slot.sleeping.load(std::memory_order_seq_cst)) slot.signal.notify_one();
}

void Pool::worker_main(int index) {
  // Under OMP_PROC_BIND with places, worker i runs on place i + 1 (the
  // calling thread is on the first), as OpenMP would place thread i + 1.
  if (omp_get_proc_bind() != omp_proc_bind_false) {
    const int places = omp_get_num_places();
    if (places > 0) {
      const int place = (index + 1) % places;
      std::vector<int> ids(static_cast<std::size_t>(std::max(0, omp_get_place_num_procs(place))));
      if (!ids.empty()) {
        omp_get_place_proc_ids(place, ids.data());
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int id : ids) CPU_SET(id, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
      }
    }
  }
  WorkerSlot& slot = _slots[index];
  std::uint32_t seen = 0;
  for (;;) {
    bool signalled = false;
    const auto spin_end = Clock::now() + kWorkerSpin;
    while (!signalled) {
      for (int i = 0; i < 64 && !signalled; ++i) {
        signalled = slot.signal.load(std::memory_order_acquire) != seen;
        if (!signalled) cpu_relax();
      }
      if (!signalled && Clock::now() > spin_end) break;
    }
    if (!signalled) {
      slot.sleeping.store(1, std::memory_order_seq_cst);
      while (slot.signal.load(std::memory_order_seq_cst) == seen) slot.signal.wait(seen, std::memory_order_seq_cst);
      slot.sleeping.store(0, std::memory_order_relaxed);
    }
    seen = slot.signal.load(std::memory_order_acquire);
    // Every worker asked has its signal already; only the sleepers need a
    // wake-up call, and those fan out as a tree, so the caller makes at most
    // two. A polling worker starts at once, whatever its parent's state.
    const int wanted = _wanted.load(std::memory_order_relaxed);
    for (int child = 2 * index + 2; child < 2 * index + 4 && child < wanted; ++child) wake(child);
    take_part();
  }
}

void Pool::grow(int workers) {
  std::lock_guard<std::mutex> lock(_growMutex);
  for (int i = _workers.load(std::memory_order_relaxed); i < workers; ++i) {
    std::thread(&Pool::worker_main, this, i).detach();
    _workers.store(i + 1, std::memory_order_release);
  }
}

std::exception_ptr Pool::run(BlockRange fn, const void* context, long long first, long long blocks, int threads) {
  const long long count = blocks - first;
  // Every launch asks for the same workers whatever earlier launches waited
  // for: a width that shrinks after a wait gives a frame of identical
  // launches run times that differ by the scheduler's luck.
  const int workers = static_cast<int>(std::min<long long>({threads - 1, count - 1, kMaxWorkers}));
  if (workers > _workers.load(std::memory_order_acquire)) grow(workers);

  // Close the cursor, then describe the job, then open it under a new number.
  const std::uint64_t sequence = ++_sequence & ((std::uint64_t{1} << (64 - kBlockBits)) - 1);
  _cursor.store((sequence << kBlockBits) | kClosed, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_release);
  _fn.store(fn, std::memory_order_relaxed);
  _context.store(context, std::memory_order_relaxed);
  _end.store(blocks, std::memory_order_relaxed);
  // Chunks of about an eighth of an even share balance uneven blocks and
  // keep the blocks a descheduled worker holds few.
  _chunk.store(std::max<long long>(1, count / (8LL * (workers + 1))), std::memory_order_relaxed);
  _wanted.store(workers, std::memory_order_relaxed);
  _done.store(0, std::memory_order_relaxed);
  _failed.store(false, std::memory_order_relaxed);
  _error = nullptr;
  _cursor.store((sequence << kBlockBits) | static_cast<std::uint64_t>(first), std::memory_order_release);
  for (int w = 0; w < workers; ++w) _slots[w].signal.fetch_add(1, std::memory_order_seq_cst);
  for (int w = 0; w < std::min(workers, 2); ++w) wake(w);

  take_part();
  for (int spins = 0; _done.load(std::memory_order_acquire) < count; ++spins) {
    if (spins < kCallerSpins) {
      cpu_relax();
    } else {
      std::this_thread::yield();
      spins = 0;
    }
  }
  std::lock_guard<std::mutex> lock(_errorMutex);
  std::exception_ptr error = std::move(_error);
  _error = nullptr;
  return error;
}

// The pool is never destroyed: detached workers may still poll it while the
// process exits. A forked child starts a pool of its own (the parent's
// workers do not exist there).
std::atomic<Pool*> current_pool{nullptr};
std::once_flag pool_once;

void reset_after_fork() { current_pool.store(new Pool, std::memory_order_release); }

Pool& pool() {
  std::call_once(pool_once, [] {
    current_pool.store(new Pool, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, reset_after_fork);
  });
  return *current_pool.load(std::memory_order_acquire);
}

}  // namespace

std::exception_ptr run_blocks_parallel(BlockRange run, const void* context, long long first, long long blocks,
                                       int threads, int* workers) {
  if (workers) *workers = 0;
  if (first >= blocks) return nullptr;
  if (threads <= 1 || blocks - first < 2 || blocks >= static_cast<long long>(kClosed)) {
    try {
      const AloneScope alone(true);
      run(context, first, blocks);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  if (workers) *workers = static_cast<int>(std::min<long long>({threads - 1, blocks - first - 1, kMaxWorkers}));
  return pool().run(run, context, first, blocks, threads);
}

namespace {
thread_local int scoped_launch_limit = 0;  // 0: none, follow the OpenMP limit
}  // namespace

int launch_thread_limit() {
  return scoped_launch_limit > 0 ? scoped_launch_limit : std::max(1, omp_get_max_threads());
}

RegionWidthScope::RegionWidthScope(int threads)
    : _savedThreads(omp_get_max_threads()), _savedLaunchLimit(scoped_launch_limit) {
  scoped_launch_limit = launch_thread_limit();
  omp_set_num_threads(std::max(1, threads));
}

RegionWidthScope::~RegionWidthScope() {
  omp_set_num_threads(_savedThreads);
  scoped_launch_limit = _savedLaunchLimit;
}

int algorithm_threads(long long elements) {
  return elements < kParallelAlgorithmElements ? 1 : launch_thread_limit();
}

}  // namespace port::host
