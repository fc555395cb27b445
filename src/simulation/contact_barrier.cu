// Log-barrier contact kernels.
#include "port/device.cuh"
#include "simulation/contact_barrier.h"

__global__ void compute_normal_constraint_IPC_force(float3*, float*, UnifiedNormalConstraint*, const float3*,
                                                    const float*, const ObjectDataInput*, const int*, float, int) {}

__global__ void compute_normal_constraint_IPC_energy(Mat3*, float3*, UnifiedNormalConstraint*, const float3*,
                                                     const float*, const ObjectDataInput*, const int*, float, int) {}

__global__ void compute_collision_Hp_neg(float3*, const float3*, const UnifiedNormalConstraint*, const float*, float,
                                         int) {}
