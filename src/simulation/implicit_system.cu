#include "port/device.cuh"
#include "simulation/implicit_system.cuh"

__global__ void Jx_mult_x_diag_kernel(float3* y, const Mat3* diagonal, const float3* x, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    y[i] = diagonal[i] * x[i];
}
