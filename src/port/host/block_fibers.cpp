/*
 * Gives each thread of a block its own stack and context and resumes them in turn from a scheduler
 * loop on one CPU thread. `run_block_fibers` prepares the contexts and publishes its `BlockRun`
 * through `current_run`, where `fiber_entry` and `__syncthreads` find it. Both hand control back
 * by swapping to the scheduler context, one when the body ends, the other at a barrier.
 */
#include "block_fibers.h"

#include <ucontext.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "launch.h"

namespace port::host {
namespace {

// Kernels keep small arrays on the stack; pages never touched cost nothing.
constexpr std::size_t kFiberStack = 256 * 1024;

struct Fiber {
  ucontext_t context;
  std::unique_ptr<char[]> stack;
  uint3 index;
  bool done = false;
};

struct BlockRun {
  ucontext_t scheduler;
  std::vector<Fiber>* fibers = nullptr;
  unsigned current = 0;
  ThreadBody body = nullptr;
  const void* context = nullptr;
  bool synced = false;
  std::exception_ptr error;
};

thread_local BlockRun* current_run = nullptr;
thread_local std::vector<Fiber> fiber_store;  // stacks reused across blocks

void fiber_entry() {
  BlockRun& run = *current_run;
  Fiber& self = (*run.fibers)[run.current];
  try {
    run.body(run.context);
  } catch (...) {
    // An exception cannot unwind across a context switch, so it is parked here and rethrown on the
    // caller's stack.
    if (!run.error) run.error = std::current_exception();
  }
  self.done = true;
  // With `uc_link` null, returning from this function would end the CPU thread; a fiber marked
  // done is not resumed.
  swapcontext(&self.context, &run.scheduler);
}

}  // namespace

bool in_block_fibers() { return current_run != nullptr; }

bool run_block_fibers(dim3 block, ThreadBody body, const void* context) {
  const unsigned count = block.x * block.y * block.z;
  std::vector<Fiber>& fibers = fiber_store;
  if (fibers.size() < count) fibers.resize(count);
  BlockRun run;
  run.fibers = &fibers;
  run.body = body;
  run.context = context;
  for (unsigned t = 0; t < count; ++t) {
    Fiber& f = fibers[t];
    if (!f.stack) f.stack.reset(new char[kFiberStack]);
    // x runs fastest: in a 4x2x1 block, t = 6 gives (2, 1, 0).
    f.index = uint3{t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
    f.done = false;
    getcontext(&f.context);
    f.context.uc_stack.ss_sp = f.stack.get();
    f.context.uc_stack.ss_size = kFiberStack;
    f.context.uc_link = nullptr;
    makecontext(&f.context, fiber_entry, 0);
  }
  BlockRun* const saved = current_run;
  current_run = &run;
  const uint3* const saved_index = detail::thread_index;
  // Rounds: every thread runs to its next barrier (or its end); a round in
  // which a thread failed ends the block.
  for (unsigned left = count; left > 0 && !run.error;) {
    left = 0;
    for (unsigned t = 0; t < count && !run.error; ++t) {
      if (fibers[t].done) continue;
      run.current = t;
      detail::thread_index = &fibers[t].index;
      swapcontext(&run.scheduler, &fibers[t].context);
      // Counts fibers parked at a barrier; four threads sharing one barrier leave 4, then 0, which
      // ends the loop.
      left += !fibers[t].done;
    }
  }
  // Restored before the rethrow, so a failed block leaves no pointer to the local `run` behind.
  detail::thread_index = saved_index;
  current_run = saved;
  if (run.error) std::rethrow_exception(run.error);
  return run.synced;
}

}  // namespace port::host

void __syncthreads() {
  using namespace port::host;
  BlockRun* run = current_run;
  if (!run) throw std::logic_error("__syncthreads in a kernel whose first block did not synchronise");
  run->synced = true;
  Fiber& self = (*run->fibers)[run->current];
  // Resumes in the next round, after all other unfinished fibers have had their turn.
  swapcontext(&self.context, &run->scheduler);
}
