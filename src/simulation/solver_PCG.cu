#include "port/device.cuh"
#include "simulation/solver_PCG.h"

#include "cuda_check.h"

void SolverPCG::init() {
  SolverBase::init();
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  edge_blocks.resize(n_ce);
  diagonal_blocks.resize(n_cv);
  hinge_blocks.resize(n_ce);
  matrix_product.resize(n_cv);
  residual.resize(n_cv);
  search_direction.resize(n_cv);
  preconditioned_residual.resize(n_cv);
}

void SolverPCG::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  dt = frame_dt;
  CUDA_CHECK(cudaDeviceSynchronize());
}
