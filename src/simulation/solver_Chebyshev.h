// The "Chebyshev" solver: one implicit-Euler step per frame, solved by
// block-Jacobi descent iterations accelerated by Chebyshev mixing in fixed
// stages, under an energy check that undoes a batch whose energy rises and
// shrinks the step scale. It reads no parameter, handles no contact and
// moves neither colliders nor attached vertices.
#pragma once

#include <cstdint>
#include <vector>

#include "simulation/first_guess.cuh"
#include "simulation/solver_base.h"

// rho and omega of one iteration of the Chebyshev schedule.
struct ChebyshevWeight {
  float rho = 0.0f;
  float omega = 1.0f;
};

// The weight of iteration i given the one of iteration i - 1 (ignored at
// i = 0): omega := 4 / (4 - rho^2 omega), then the first stage that starts
// at i (rho := its estimate, omega := 2 / (2 - rho^2)) or begins at i + 1
// (rho := 0, omega := 1) overrides it. Iterations with omega exactly 1 skip
// the mixing.
ChebyshevWeight chebyshev_weight(int i, ChebyshevWeight previous, const std::vector<int>& stage_starts,
                                 const std::vector<float>& stage_rhos);

// Bookkeeping of one frame's iteration loop: the iteration index, the
// budget, the step scale and the energy of the last accepted check.
struct ChebyshevLoopControl {
  enum class Check { accept, restart, early_break };

  // The energy is checked every 8 iterations; a frame starts with a budget
  // of 97 iterations; a step scale below 0.01 ends the loop.
  static constexpr int kCheckInterval = 8;
  static constexpr int kInitialBudget = 97;
  static constexpr float kMinScale = 0.01f;

  float alpha = 1.0f;
  // An accepted check after the first batch whose energy fell by less than
  // this since the last check ends the loop (0: only the budget ends it).
  float stop_decrease = 0.0f;
  int i = 0;
  int budget = kInitialBudget;
  float last_energy = 0.0f;
  bool restarted = false;

  bool is_check() const { return i % kCheckInterval == 0; }
  // Whether the loop head lets another iteration start.
  bool can_iterate() const { return !(alpha < kMinScale) && i < budget; }
  // The energy check of iteration i (is_check() holds). A restart resets i
  // to 0, scales alpha by 0.7 and moves the budget by 8 - i; a fall below
  // stop_decrease from iteration 8 on breaks early; accept records the
  // energy. Prints the rise-after-restart and early-break lines.
  Check check(float energy);
  // Moves to the next iteration.
  void advance() { ++i; }
};

// Step scale bounds: the floor applied at every frame start, and the cap
// that keeps it finite when no restart shrinks it for many frames.
inline constexpr float kChebyshevMinStepScale = 0.1f;
inline constexpr float kChebyshevMaxStepScale = 1.0f;

namespace chebyshev {

// Grid-stride over all n vertices: x0 = the object's world matrix applied to
// the local position (into `world_positions`), inertial target x0 + dt v,
// first guess x0 + dt v - dt^2 guess_fall (0, 0, 1).
__global__ void update_begin(float3* world_positions, float3* first_guess, float3* inertial_target,
                             const float3* local_positions, const float3* velocities,
                             const float3* previous_velocities, const int* vertex_object, const Mat4* world_matrices,
                             float dt, bool from_rest, int n);

// One thread per cloth vertex i < n whose own representative it is and that
// carries a flag: its first guess and inertial target become its start
// position, so every iterate holds it there.
__global__ void hold_flagged_vertices(float3* first_guess, float3* inertial_target, const float3* start_positions,
                                      const int* proxy_map, const std::uint8_t* vertex_flags, int n);

// One thread per cloth vertex: energy 0, force = gravity (0, 0, -9.8 m), and
// the diagonal block zero when `diagonal_blocks` is not null.
__global__ void clear_data(Mat3* diagonal_blocks, float3* forces, float* energies, const float* vertex_mass, int n);

// One thread per cloth vertex i: a block-Jacobi Newton step on the implicit
// Euler energy. A welded vertex (proxy_map[i] != i) keeps x_i and adds no
// energy. Every other vertex adds 0.5 k |x_i - target_i|^2 + 9.8 m (z_i - start_z_i)
// (k = m / dt^2); a flagged one also adds 0.5 |x_i - start_i|^2 and stays at
// start_i; a free one moves to x_i + alpha (kI - H_i)^-1 (f_i - k d), or
// stays at x_i when |det(kI - H_i)| < 1e-6. `output` must differ from `x`.
__global__ void perform_descent_iterate(const float3* x, float3* output, float* energies,
                                        const float3* inertial_target, const float3* start_positions,
                                        const float3* forces, const Mat3* diagonal_blocks, const int* proxy_map,
                                        const std::uint8_t* vertex_flags, const float* vertex_mass, float alpha,
                                        float dt, int n);

// One thread per cloth vertex: output := previous + omega (output - previous).
__global__ void perform_chebyshev_iterate(const float3* previous, float3* output, float omega, int n);

// Grid-stride over the cloth vertices i with r = proxy_map[i], s = start_r:
// a flagged r gives velocity 0 at s; otherwise v = (X_r - s) / dt exp(-0.5 dt)
// capped at length 20, end position s + dt v. Writes the velocity and the
// end position of i (its representative's motion); the caller writes the
// positions back into both spaces from `end_positions`, which must differ
// from `final_iterate`.
__global__ void update_end(float3* end_positions, float3* velocities, const float3* start_positions,
                           const float3* final_iterate, const std::uint8_t* vertex_flags, const int* proxy_map,
                           float dt, int n);

}  // namespace chebyshev

class SolverChebyshev : public SolverBase {
 public:
  explicit SolverChebyshev(Simulator* owner) : SolverBase(owner) {}
  ~SolverChebyshev() override = default;  // own arrays are freed before the base's

  void init() override;
  void step(float dt) override;
  SolverKind kind() const override { return SolverKind::Chebyshev; }

  // Forces, energies (the elastic ones only when `want_energies`) and (when
  // `want_blocks`) diagonal blocks at x; without `want_blocks` the blocks
  // keep their last values.
  void compute_forces(const float3* x, bool want_blocks, bool want_energies);
  // Sum of the energies over the cloth vertices.
  float total_energy() const;
  // Mass of the unflagged cloth vertices.
  float free_mass() const;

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
