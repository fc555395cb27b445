#include "port/device.cuh"
#include "simulation/solver_Chebyshev.h"

#include <thrust/fill.h>

#include "cuda_check.h"

void SolverChebyshev::init() {
  SolverBase::init();
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  diagonal_blocks.resize(n_cv);
  energies.resize(n_cv);
  previous_velocities.assign(n_v, make_float3(0.0f, 0.0f, 0.0f));
  iterate_a.resize(n_v);
  iterate_b.resize(n_v);
  backup_iterate.resize(n_v);
  step_scale = 0.7f;
  stage_starts = {1, 7, 10};
  stage_rhos = {0.96f, 0.991f, 0.999f};
  if (n_cv > 0) thrust::fill(debug_colors.begin(), debug_colors.begin() + n_cv, make_float3(0.5f, 0.5f, 0.5f));
}

void SolverChebyshev::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  dt = frame_dt;
  CUDA_CHECK(cudaDeviceSynchronize());
}
