// Kernels of the pin set-up (pin.cu) that other steps launch too.
#pragma once

#include "port/device.cuh"
#include "simulation/matrix.h"

// world_positions[i] := world_matrices[vertex_object[i]] (local_positions[i], 1)
// for the n vertices, grid-stride.
__global__ void transform_to_world(float3* world_positions, const float3* local_positions,
                                   const int* vertex_object, const Mat4* world_matrices, int n);
