// The "PCG" solver: an implicit step solved by preconditioned conjugate
// gradients over the cloth vertices.
#pragma once

#include "simulation/solver_base.h"

class SolverPCG : public SolverBase {
 public:
  explicit SolverPCG(Simulator* owner) : SolverBase(owner) {}
  ~SolverPCG() override = default;  // own arrays are freed before the base's

  void init() override;
  void step(float dt) override;

  thrust::device_vector<Mat3> edge_blocks;                 // n_ce: off-diagonal Jacobian blocks
  thrust::device_vector<Mat3> diagonal_blocks;             // n_cv
  thrust::device_vector<Mat3> hinge_blocks;                // n_ce
  thrust::device_vector<float3> matrix_product;            // n_cv
  thrust::device_vector<float3> residual;                  // n_cv
  thrust::device_vector<float3> search_direction;          // n_cv
  thrust::device_vector<float3> preconditioned_residual;   // n_cv
};
