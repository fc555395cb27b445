#include "port/device.cuh"
#include "simulation/solver_PNCG.h"

#include "cuda_check.h"

void SolverPNCG::init() {
  SolverBase::init();
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  edge_blocks.resize(n_ce);
  diagonal_blocks.resize(n_cv);
  search_direction.resize(n_v);
  forces.resize(n_cv);
}

void SolverPNCG::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  dt = frame_dt;
  CUDA_CHECK(cudaDeviceSynchronize());
}
