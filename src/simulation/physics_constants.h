// Physical constants of the cloth simulation, shared by every solver.
#pragma once

#include "port/device.cuh"

// The distance within which the contact barrier acts, for cloth of the
// given granularity.
__host__ __device__ inline float barrier_distance(float granularity) { return 0.001f * granularity; }
