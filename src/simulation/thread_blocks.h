// Launch shape of the simulation's kernels: one-dimensional, this many
// threads per block, port::blocks_for(n, kThreadsPerBlock) blocks.
#pragma once

inline constexpr unsigned kThreadsPerBlock = 256;
