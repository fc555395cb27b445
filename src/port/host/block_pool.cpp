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

// Each participant of a job (the caller first, then the workers in index
// order) owns a home range of the job's blocks, the same share of every
// launch of a grid: a worker then meets again the vertices and elements it
// wrote in the launch before, in its own cache, instead of fetching them
// from another core's. A participant takes chunks from the front of its home
// range and, once that is empty, from the back of the others', so a worker
// that is descheduled or never arrives costs nobody more than one chunk.
//
// A range word packs the job's sequence number, the next block and the end
// of the range (offsets from the job's first block). Every claim is a
// compare-exchange on the whole word, so a claim made on a stale view of an
// older job fails.
constexpr int kRangeBits = 20;
constexpr std::uint64_t kRangeMask = (std::uint64_t{1} << kRangeBits) - 1;
constexpr int kSequenceShift = 2 * kRangeBits;
constexpr std::uint64_t kSequenceMask = (std::uint64_t{1} << (64 - kSequenceShift)) - 1;
// Blocks of one job; a larger grid runs as several jobs one after another.
constexpr long long kMaxJobBlocks = static_cast<long long>(kRangeMask);

constexpr std::uint64_t range_word(std::uint64_t sequence, std::uint64_t next, std::uint64_t end) {
  return (sequence << kSequenceShift) | (next << kRangeBits) | end;
}
constexpr long long range_next(std::uint64_t w) { return static_cast<long long>((w >> kRangeBits) & kRangeMask); }
constexpr long long range_end(std::uint64_t w) { return static_cast<long long>(w & kRangeMask); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

struct alignas(64) HomeRange {
  std::atomic<std::uint64_t> word{0};
};

struct alignas(64) WorkerSlot {
  std::atomic<std::uint32_t> signal{0};  // bumped for every job the worker is asked to join
  std::atomic<std::uint32_t> sleeping{0};
};

class Pool {
 public:
  std::exception_ptr run(BlockRange fn, const void* context, long long first, long long blocks, int threads);

 private:
  void run_job(BlockRange fn, const void* context, long long first, long long count, int workers);
  void grow(int workers);
  void worker_main(int index);
  void wake(int index);
  void take_part(int participant);
  bool claim(int range, bool from_front, BlockRange& fn, const void*& context, long long& begin, long long& end);
  void execute(BlockRange fn, const void* context, long long begin, long long end);

  // The job. Descriptor fields are written only while every range is empty.
  HomeRange _ranges[kMaxWorkers + 1];
  alignas(64) std::atomic<BlockRange> _fn{nullptr};
  std::atomic<const void*> _context{nullptr};
  std::atomic<long long> _first{0};
  std::atomic<long long> _chunk{1};
  std::atomic<int> _participants{1};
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

// Claims a chunk of range `range` of whatever job is open: from its front
// (the owner) or its back (a participant whose own range is empty). False
// when the range is empty.
bool Pool::claim(int range, bool from_front, BlockRange& fn, const void*& context, long long& begin, long long& end) {
  std::atomic<std::uint64_t>& word = _ranges[range].word;
  std::uint64_t w = word.load(std::memory_order_acquire);
  for (;;) {
    fn = _fn.load(std::memory_order_relaxed);
    context = _context.load(std::memory_order_relaxed);
    const long long first = _first.load(std::memory_order_relaxed);
    const long long chunk = _chunk.load(std::memory_order_relaxed);
    // Orders the descriptor reads before the claim: if they saw a later
    // job's fields, the claim sees that job's word and fails.
    std::atomic_thread_fence(std::memory_order_acquire);
    const long long next = range_next(w), last = range_end(w);
    if (next >= last) return false;
    const long long take = std::min(chunk, last - next);
    const std::uint64_t sequence = w >> kSequenceShift;
    const std::uint64_t claimed = from_front ? range_word(sequence, static_cast<std::uint64_t>(next + take),
                                                          static_cast<std::uint64_t>(last))
                                             : range_word(sequence, static_cast<std::uint64_t>(next),
                                                          static_cast<std::uint64_t>(last - take));
    if (!word.compare_exchange_weak(w, claimed, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    begin = first + (from_front ? next : last - take);
    end = begin + take;
    return true;
  }
}

// Runs chunks of the open job until none is left: the participant's own
// range first, then the others' in turn.
void Pool::take_part(int participant) {
  const int participants = _participants.load(std::memory_order_acquire);
  if (participants <= 0) return;
  const int home = participant % participants;
  BlockRange fn;
  const void* context;
  long long begin, end;
  while (claim(home, true, fn, context, begin, end)) execute(fn, context, begin, end);
  for (int k = 1; k < participants; ++k) {
    const int other = (home + k) % participants;
    while (claim(other, false, fn, context, begin, end)) execute(fn, context, begin, end);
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
    take_part(index + 1);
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
  _error = nullptr;
  _failed.store(false, std::memory_order_relaxed);
  for (long long begin = first; begin < blocks; begin += kMaxJobBlocks) {
    const long long count = std::min(kMaxJobBlocks, blocks - begin);
    // Every launch asks for the same workers whatever earlier launches
    // waited for: a width that shrinks after a wait gives a frame of
    // identical launches run times that differ by the scheduler's luck.
    const int workers = static_cast<int>(std::min<long long>({threads - 1, count - 1, kMaxWorkers}));
    if (workers > _workers.load(std::memory_order_acquire)) grow(workers);
    run_job(fn, context, begin, count, workers);
    if (_failed.load(std::memory_order_relaxed)) break;
  }
  std::lock_guard<std::mutex> lock(_errorMutex);
  std::exception_ptr error = std::move(_error);
  _error = nullptr;
  return error;
}

void Pool::run_job(BlockRange fn, const void* context, long long first, long long count, int workers) {
  const int participants = workers + 1;
  // Empty every range under a new number, then describe the job, then open
  // the ranges.
  const std::uint64_t sequence = ++_sequence & kSequenceMask;
  for (int p = 0; p < participants; ++p) _ranges[p].word.store(range_word(sequence, 0, 0), std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_release);
  _fn.store(fn, std::memory_order_relaxed);
  _context.store(context, std::memory_order_relaxed);
  _first.store(first, std::memory_order_relaxed);
  // Chunks of about a quarter of a home range: a thief takes little from a
  // participant that is still working, and a descheduled one holds little.
  _chunk.store(std::max<long long>(1, count / (4LL * participants)), std::memory_order_relaxed);
  _participants.store(participants, std::memory_order_relaxed);
  _wanted.store(workers, std::memory_order_relaxed);
  _done.store(0, std::memory_order_relaxed);
  for (int p = 0; p < participants; ++p) {
    const long long lo = count * p / participants, hi = count * (p + 1) / participants;
    _ranges[p].word.store(range_word(sequence, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)),
                          std::memory_order_release);
  }
  for (int w = 0; w < workers; ++w) _slots[w].signal.fetch_add(1, std::memory_order_seq_cst);
  for (int w = 0; w < std::min(workers, 2); ++w) wake(w);

  take_part(0);
  for (int spins = 0; _done.load(std::memory_order_acquire) < count; ++spins) {
    if (spins < kCallerSpins) {
      cpu_relax();
    } else {
      std::this_thread::yield();
      spins = 0;
    }
  }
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
  if (threads <= 1 || blocks - first < 2) {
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
