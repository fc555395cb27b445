// The slower path for blocks whose threads meet at __syncthreads: each thread
// of the block runs as a fiber on the calling CPU thread, and a barrier
// switches to the next thread until every thread of the block has reached it.
// Shared memory (__shared__) is thread-local storage of the CPU thread, so
// the fibers of one block share it and blocks on other CPU threads do not.
#pragma once

#include "vector_types.h"

#define __shared__ static thread_local

namespace port::host {

// Runs one thread of a block (its index is already in threadIdx).
using ThreadBody = void (*)(const void* context);

// Runs the `block` threads of one block as fibers, in index order between
// barriers. Returns whether any thread called __syncthreads. The first
// exception a thread throws is rethrown once every other thread has finished
// or stopped at a barrier it cannot pass; the rest of the block is then not run.
bool run_block_fibers(dim3 block, ThreadBody body, const void* context);

// True while the calling CPU thread runs a block as fibers.
bool in_block_fibers();

}  // namespace port::host

// Waits until every thread of the block has reached it. Outside a block run
// as fibers (a kernel whose first block did not sync) it throws
// std::logic_error: a thread loop cannot stop one thread for the others.
void __syncthreads();
