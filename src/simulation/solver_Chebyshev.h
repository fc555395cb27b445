// The "Chebyshev" solver: a frame step of Chebyshev-accelerated iterations
// in fixed stages; it reads no parameter.
#pragma once

#include <vector>

#include "simulation/solver_base.h"

class SolverChebyshev : public SolverBase {
 public:
  explicit SolverChebyshev(Simulator* owner) : SolverBase(owner) {}
  ~SolverChebyshev() override = default;  // own arrays are freed before the base's

  void init() override;
  void step(float dt) override;

  thrust::device_vector<Mat3> diagonal_blocks;        // n_cv
  thrust::device_vector<float> energies;              // n_cv
  thrust::device_vector<float3> previous_velocities;  // n_v: zero after init
  thrust::device_vector<float3> iterate_a;            // n_v
  thrust::device_vector<float3> iterate_b;            // n_v
  thrust::device_vector<float3> backup_iterate;       // n_v
  float step_scale = 0.7f;
  // Iteration at which each stage starts, and its spectral radius estimate.
  std::vector<int> stage_starts{1, 7, 10};
  std::vector<float> stage_rhos{0.96f, 0.991f, 0.999f};
};
