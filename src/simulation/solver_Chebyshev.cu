#include "port/device.cuh"
#include "simulation/solver_Chebyshev.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform_reduce.h>

#include "cuda_check.h"
#include "simulation/cloth_forces.h"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/end_of_frame.h"
#include "simulation/physics_constants.h"
#include "simulation/thread_blocks.h"

namespace {

constexpr float kBendingStiffness = 0.2f;
constexpr float kStitchStiffnessFactor = 1e6f;
constexpr float kSingularBlock = 1e-6f;
constexpr float kScaleFactor = 0.7f;
constexpr int kBlockInterval = 32;  // iterations between rebuilds of the diagonal blocks
// The loop ends when eight iterations lower the energy by less than this
// fraction of the frame's energy scale.
constexpr float kStopFraction = 1e-4f;
// Where a failure of the frame's final wait is reported.
constexpr const char* kSyncReportSource = "src/simulation/solver_Chebyshev";
constexpr int kSyncReportLine = 337;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreadsPerBlock); }

}  // namespace

// ---- iteration schedule -----------------------------------------------------------

ChebyshevWeight chebyshev_weight(int i, ChebyshevWeight w, const std::vector<int>& stage_starts,
                                 const std::vector<float>& stage_rhos) {
  if (i == 0) w = ChebyshevWeight{0.0f, 1.0f};
  w.omega = 4.0f / (4.0f - w.rho * w.rho * w.omega);
  const std::size_t stages = std::min(stage_starts.size(), stage_rhos.size());
  for (std::size_t j = 0; j < stages; ++j) {
    if (i == stage_starts[j] - 1) w = ChebyshevWeight{0.0f, 1.0f};
    if (i == stage_starts[j]) {
      w.rho = stage_rhos[j];
      w.omega = 2.0f / (2.0f - w.rho * w.rho);
      break;
    }
  }
  return w;
}

ChebyshevLoopControl::Check ChebyshevLoopControl::check(float energy) {
  if (i == 0) {
    if (restarted && last_energy > 0.0f && energy > 100.0f * last_energy) {
      std::printf("energy > 100*last_energy %g\\%g\n", energy, last_energy);
      std::fflush(stdout);
    }
    last_energy = energy;
    return Check::accept;
  }
  if (std::isnan(energy) || energy > last_energy) {
    alpha *= kScaleFactor;
    budget += kCheckInterval - i;
    restarted = true;
    i = 0;
    return Check::restart;
  }
  if (i > kCheckInterval - 1 && last_energy - energy < stop_decrease) {
    std::printf("early break: %d\n", i);
    std::fflush(stdout);
    return Check::early_break;
  }
  last_energy = energy;
  return Check::accept;
}

// ---- kernels ------------------------------------------------------------------------

namespace chebyshev {

__global__ void update_begin(float3* world_positions, float3* first_guess, float3* inertial_target,
                             const float3* local_positions, const float3* velocities,
                             const float3* previous_velocities, const int* vertex_object, const Mat4* world_matrices,
                             float dt, bool from_rest, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 x0 = transform_point(world_matrices[vertex_object[i]], local_positions[i]);
    const float3 v = velocities[i];
    world_positions[i] = x0;
    inertial_target[i] = x0 + dt * v;
    first_guess[i] = x0 + dt * v +
                     make_float3(0.0f, 0.0f, -guess_fall(v, previous_velocities[i], dt, from_rest) * dt * dt);
  }
}

__global__ void hold_flagged_vertices(float3* first_guess, float3* inertial_target, const float3* start_positions,
                                      const int* proxy_map, const std::uint8_t* vertex_flags, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  if (proxy_map[i] != static_cast<int>(i) || vertex_flags[i] == 0) return;
  first_guess[i] = start_positions[i];
  inertial_target[i] = start_positions[i];
}

__global__ void clear_data(Mat3* diagonal_blocks, float3* forces, float* energies, const float* vertex_mass, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  energies[i] = 0.0f;
  forces[i] = gravity_vector() * vertex_mass[i];
  if (diagonal_blocks) diagonal_blocks[i] = mat3_zero();
}

__global__ void perform_descent_iterate(const float3* x, float3* output, float* energies,
                                        const float3* inertial_target, const float3* start_positions,
                                        const float3* forces, const Mat3* diagonal_blocks, const int* proxy_map,
                                        const std::uint8_t* vertex_flags, const float* vertex_mass, float alpha,
                                        float dt, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const float3 xi = x[i];
  if (proxy_map[i] != static_cast<int>(i)) {
    output[i] = xi;  // welded: carried by its representative
    return;
  }
  const float m = vertex_mass[i];
  const float k = m / (dt * dt);
  const float3 d = xi - inertial_target[i];
  const float3 s = start_positions[i];
  // Heights from the frame's start: the same minimiser, and a total small
  // enough for float sums to show the iteration's progress wherever the
  // cloth hangs.
  float energy = 0.5f * k * squared_length(d) + kGravityAcceleration * m * (xi.z - s.z);
  if (vertex_flags[i] != 0) {
    energies[i] += energy + 0.5f * squared_length(xi - s);
    output[i] = s;
    return;
  }
  energies[i] += energy;
  const Mat3 a = mat3_identity(k) - diagonal_blocks[i];
  const float3 b = forces[i] - k * d;
  output[i] = xi + alpha * (inverse_or_zero(a, kSingularBlock) * b);
}

__global__ void perform_chebyshev_iterate(const float3* previous, float3* output, float omega, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const float3 p = previous[i];
  output[i] = p + omega * (output[i] - p);
}

__global__ void update_end(float3* end_positions, float3* velocities, const float3* start_positions,
                           const float3* final_iterate, const std::uint8_t* vertex_flags, const int* proxy_map,
                           float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int r = proxy_map[i];
    const float3 s = start_positions[r];
    float3 v = make_float3(0.0f, 0.0f, 0.0f);
    float3 p = s;
    if (vertex_flags[r] == 0) {
      v = (final_iterate[r] - s) * (expf(-0.5f * dt) / dt);
      const float speed = length(v);
      if (speed > kImplicitSpeedCap) v = v * (kImplicitSpeedCap / speed);
      p = s + dt * v;
    }
    velocities[i] = v;
    end_positions[i] = p;
  }
}

}  // namespace chebyshev

// ---- solver -----------------------------------------------------------------------------

void SolverChebyshev::init() {
  SolverBase::init();
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  previous_velocities.assign(n_v, make_float3(0.0f, 0.0f, 0.0f));
  diagonal_blocks.resize(n_cv);
  iterate_b.resize(n_v);
  iterate_a.resize(n_v);
  backup_iterate.resize(n_v);
  stage_starts = {1, 7, 10};
  stage_rhos = {0.96f, 0.991f, 0.999f};
  step_scale = 0.7f;
  energies.resize(n_cv);
  if (n_cv > 0) thrust::fill(debug_colors.begin(), debug_colors.begin() + n_cv, make_float3(0.5f, 0.5f, 0.5f));
}

void SolverChebyshev::compute_forces(const float3* x, bool want_blocks, bool want_energies) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  const int n_s = sizes.num_stitches;
  Mat3* blocks_out = want_blocks ? raw(diagonal_blocks) : nullptr;
  float* energies_out = want_energies ? raw(energies) : nullptr;
  if (n_cv > 0)
    PORT_LAUNCH(chebyshev::clear_data, blocks(n_cv), kThreadsPerBlock)(blocks_out, raw(forces), raw(energies),
                                                                        raw(vertex_mass), n_cv);
  if (n_ce > 0) {
    PORT_LAUNCH(compute_spring_forces, blocks(n_ce), kThreadsPerBlock)(nullptr, blocks_out, raw(forces),
                                                                        energies_out, x, raw(edges),
                                                                        raw(rest_lengths), n_ce, SpringCurvature::floored);
    PORT_LAUNCH(compute_quadratic_Bending_IBM, blocks(n_ce), kThreadsPerBlock)(
        nullptr, blocks_out, nullptr, raw(forces), energies_out, raw(ibm_q), x, raw(edges), raw(edge_triangles),
        raw(triangles), raw(edge_opposite_vertices), n_ce, kBendingStiffness);
  }
  // Stitches with their diagonal blocks and energy: a force alone, stiff
  // against the vertices' masses, makes the block-Jacobi step overshoot
  // (unseen by the energy checks), and the seam swings about instead of
  // closing before its weld is forced.
  if (!all_sewn && n_s > 0)
    PORT_LAUNCH(compute_stitch_constraint, blocks(n_s), kThreadsPerBlock)(
        nullptr, blocks_out, raw(forces), energies_out, x, raw(vertex_object), raw(objects), raw(vertex_flags),
        raw(stitches), raw(proxy_map), kStitchSpringRestLength, kStitchStiffnessFactor, n_s);
}

namespace {
struct FreeMass {
  __host__ __device__ float operator()(const thrust::tuple<float, std::uint8_t>& mf) const {
    return thrust::get<1>(mf) != 0 ? 0.0f : thrust::get<0>(mf);
  }
};
}  // namespace

float SolverChebyshev::free_mass() const {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0) return 0.0f;
  const auto mf = thrust::make_zip_iterator(thrust::make_tuple(vertex_mass.begin(), vertex_flags.begin()));
  return thrust::transform_reduce(mf, mf + n_cv, FreeMass{}, 0.0f, thrust::plus<float>());
}

float SolverChebyshev::total_energy() const {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0) return 0.0f;
  return thrust::reduce(energies.begin(), energies.begin() + n_cv, 0.0f);
}

void SolverChebyshev::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  const auto started = std::chrono::steady_clock::now();
  dt = frame_dt;
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;

  PORT_LAUNCH(chebyshev::update_begin, blocks(n_v), kThreadsPerBlock)(
      raw(world_positions), raw(iterate_b), raw(spare_vectors), raw(local_positions), raw(velocities),
      raw(previous_velocities), raw(vertex_object), raw(world_matrices), dt, frame == 0, n_v);
  SolverBase::WeldJoinedState joined;  // a weld joins the frame's guess and target too
  joined.position_like[0] = raw(iterate_b);
  joined.position_like[1] = raw(spare_vectors);
  joined.velocity_like[0] = raw(previous_velocities);
  update_sewing(frame > 20, joined);
  apply_picks();
  thrust::copy(world_positions.begin(), world_positions.begin() + n_v, start_positions.begin());
  if (n_cv > 0)
    PORT_LAUNCH(chebyshev::hold_flagged_vertices, blocks(n_cv), kThreadsPerBlock)(
        raw(iterate_b), raw(spare_vectors), raw(start_positions), raw(proxy_map), raw(vertex_flags), n_cv);


  float3* previous = raw(iterate_a);
  float3* output = raw(world_positions);
  float3* current = raw(iterate_b);
  // k = m / dt^2 and the velocity divide by dt: a frame without time moves
  // nothing, so the result is the start positions with both velocity
  // arrays unchanged.
  const bool timed = dt > 0.0f && n_cv > 0;
  if (timed) {
    // The scale grows back every timed frame, up to a finite cap: without
    // restarts (a scene whose cloth is all held) it would otherwise overflow.
    step_scale = std::min(kChebyshevMaxStepScale, std::max(kChebyshevMinStepScale, step_scale / kScaleFactor));
    ChebyshevLoopControl loop;
    loop.alpha = step_scale;
    // The energy scale of a frame: moving the free cloth by one frame's fall
    // under gravity. It does not depend on where the iteration starts, nor
    // on where the origin of heights lies.
    const float fall = kGravityAcceleration * dt * dt;
    loop.stop_decrease = kStopFraction * 0.5f * free_mass() * fall * fall;
    ChebyshevWeight weight;
    while (loop.can_iterate()) {
      // Only the checks read the energies.
      compute_forces(current, loop.i % kBlockInterval == 0, loop.is_check());
      PORT_LAUNCH(chebyshev::perform_descent_iterate, blocks(n_cv), kThreadsPerBlock)(
          current, output, raw(energies), raw(spare_vectors), raw(start_positions), raw(forces),
          raw(diagonal_blocks), raw(proxy_map), raw(vertex_flags), raw(vertex_mass), loop.alpha, dt, n_cv);
      if (loop.is_check()) {
        const ChebyshevLoopControl::Check result = loop.check(total_energy());
        if (result == ChebyshevLoopControl::Check::early_break) break;
        if (result == ChebyshevLoopControl::Check::restart) {
          thrust::copy(backup_iterate.begin(), backup_iterate.begin() + n_cv, thrust::device_ptr<float3>(current));
          continue;
        }
        thrust::copy(thrust::device_ptr<float3>(current), thrust::device_ptr<float3>(current) + n_cv,
                     backup_iterate.begin());
      }
      weight = chebyshev_weight(loop.i, weight, stage_starts, stage_rhos);
      if (weight.omega != 1.0f)
        PORT_LAUNCH(chebyshev::perform_chebyshev_iterate, blocks(n_cv), kThreadsPerBlock)(previous, output,
                                                                                           weight.omega, n_cv);
      float3* const former_previous = previous;
      previous = current;
      current = output;
      output = former_previous;
      loop.advance();
    }
    step_scale = loop.alpha;
  }

  if (timed) thrust::copy(velocities.begin(), velocities.begin() + n_v, previous_velocities.begin());
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("dynamic time: %f\n", elapsed_ms);
  std::fflush(stdout);

  if (timed) {
    // The end positions go to the backup, which is never one of the rotating
    // buffers, so the write-back may rewrite the world positions.
    PORT_LAUNCH(chebyshev::update_end, blocks(n_cv), kThreadsPerBlock)(
        raw(backup_iterate), raw(velocities), raw(start_positions), current, raw(vertex_flags), raw(proxy_map), dt,
        n_cv);
    write_back_cloth(*this, raw(backup_iterate));
  } else {
    write_back_cloth(*this, raw(start_positions));
  }
  clear_pick_flags();
  const cudaError_t status = cudaDeviceSynchronize();
  if (status != cudaSuccess) cuda_error_report(status, kSyncReportSource, kSyncReportLine);
  ++frame;
}
