// The cloth force kernels (contracts in cloth_forces.h).
#include "port/device.cuh"
#include "simulation/cloth_forces.h"

#include "simulation/device_math.cuh"

__global__ void compute_BW_FEM(Mat3*, Mat3*, float3*, float*, const float3*, const int3*, const int2*, const int*,
                               const float*, const Mat2*, int) {}

__global__ void compute_quadratic_Bending_IBM(Mat3*, Mat3*, Mat3*, float3*, float*, const float4*, const float3*,
                                              const int2*, const int2*, const int3*, const int2*, int, float) {}

__global__ void compute_dihedral_bending_Fizt(Mat3*, Mat3*, Mat3*, float3*, const float3*, const int2*, const int2*,
                                              const int3*, const int2*, int, float) {}

__global__ void compute_spring_forces(Mat3*, Mat3*, float3*, float*, const float3*, const int2*, const float*, int) {}

__global__ void compute_stitch_constraint(Mat3*, Mat3*, float3*, float*, const float3*, const int*,
                                          const ObjectDataInput*, const std::uint8_t*, const int2*, const int*, float,
                                          float, int) {}

__global__ void fill_inv_mass(float*, const int*, const int*, const float*, const std::uint8_t*, int) {}

__global__ void apply_weight_force(float3*, const float*, int) {}

template <class T>
__global__ void laplacian_smoothing(T*, const T*, const std::uint8_t*, const int2*, const int2*, float, int) {}

template __global__ void laplacian_smoothing<float3>(float3*, const float3*, const std::uint8_t*, const int2*,
                                                     const int2*, float, int);
