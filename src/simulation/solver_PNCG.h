// The "PNCG" solver: preconditioned nonlinear conjugate gradients on the
// frame's incremental potential.
#pragma once

#include "simulation/solver_base.h"

class SolverPNCG : public SolverBase {
 public:
  explicit SolverPNCG(Simulator* owner) : SolverBase(owner) {}
  ~SolverPNCG() override = default;  // own arrays are freed before the base's

  void init() override;
  void step(float dt) override;

  thrust::device_vector<Mat3> edge_blocks;        // n_ce
  thrust::device_vector<Mat3> diagonal_blocks;    // n_cv
  thrust::device_vector<float3> search_direction; // n_v
  float max_step = 0.0f;
};
