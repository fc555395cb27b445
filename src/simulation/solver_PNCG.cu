#include "port/device.cuh"
#include "simulation/solver_PNCG.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/transform_reduce.h>

#include "cuda_check.h"
#include "simulation/cloth_forces.h"
#include "simulation/contact_barrier.h"
#include "simulation/device_vector_access.cuh"
#include "simulation/end_of_frame.h"
#include "simulation/solver_PCG.cuh"

namespace {

constexpr unsigned kThreads = kSolverThreadsPerBlock;
constexpr int kMaxIterations = 40;
constexpr int kDetectionInterval = 20;
constexpr int kForcedWeldFrame = 20;
constexpr float kGravity = -9.8f;
constexpr float kStitchRestLength = 0.002f;
constexpr float kStitchStiffness = 1000000.0f;
constexpr float kBarrierStiffness = 1.0f;
constexpr float kSpeedCap = 20.0f;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreads); }

// All n vertices: x_i from the object pose; the inertial target
// x~_i := x_i + dt v_i + dt^2 (0, 0, -9.8) for an unflagged cloth vertex
// (i < num_cloth), x~_i := x_i for every other vertex.
__global__ void update_begin(float3* x, float3* x_target, const float3* local_positions, const float3* velocities,
                             const int* vertex_object, const Mat4* world_matrices, const std::uint8_t* vertex_flags,
                             int num_cloth, float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 p = transform_point(world_matrices[vertex_object[i]], local_positions[i]);
    x[i] = p;
    if (static_cast<int>(i) < num_cloth && vertex_flags[i] == 0)
      x_target[i] = p + dt * velocities[i] + make_float3(0.0f, 0.0f, kGravity * dt * dt);
    else
      x_target[i] = p;
  }
}

// Per cloth vertex: a held vertex (flagged after the picks and the sewing,
// or without mass) targets where it is.
__global__ void hold_targets(float3* x_target, const float3* x, const std::uint8_t* vertex_flags,
                             const float* vertex_mass, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) x_target[i] = x[i];
}

// Per cloth vertex: D_i := dt^2 D_i - m_i I, g_i := dt^2 g_i + m_i (x~_i - x_i).
__global__ void update_elastic_constraint_end1(Mat3* diagonal, float3* g, const float3* x, const float3* x_target,
                                               const float* vertex_mass, const std::uint8_t* vertex_flags,
                                               float dt2, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float m = system_mass(vertex_flags[i], vertex_mass[i]);
    diagonal[i] = dt2 * diagonal[i] - mat3_identity(m);
    g[i] = dt2 * g[i] + m * (x_target[i] - x[i]);
  }
}

// Per cloth edge: the edge block times dt^2.
__global__ void update_elastic_constraint_end2(Mat3* edge_blocks, float dt2, int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count())
    edge_blocks[e] = edge_blocks[e] * dt2;
}

// Per cloth vertex: out_i := -D_i^-1 in_i.
__global__ void Jx_diag_inv_mult_x_neg_kernel(float3* out, const Mat3* diagonal, const float3* in, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    out[i] = -(preconditioner_block(diagonal[i]) * in[i]);
}

// Per cloth vertex: y := g_prev - g.
__global__ void compute_y(float3* y, const float3* g_prev, const float3* g, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    y[i] = g_prev[i] - g[i];
}

// Per cloth vertex: p := beta p + z.
__global__ void compute_p_next(float3* p, const float3* z, float beta, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    p[i] = beta * p[i] + z[i];
}

// Per cloth edge (a, b): q_a += E p_b, q_b += E^T p_a; vertices share edges,
// hence the atomic adds.
__global__ void Jx_mul_x_offdiag_kernel(float3* q, const Mat3* edge_blocks, const int2* edges, const float3* p,
                                        int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count()) {
    const int2 ab = edges[e];
    const Mat3 E = edge_blocks[e];
    atomic_add(&q[ab.x], E * p[ab.y]);
    atomic_add(&q[ab.y], transpose(E) * p[ab.x]);
  }
}

// Per cloth vertex: x += alpha p.
__global__ void update_x(float3* x, const float3* p, float alpha, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    x[i] += alpha * p[i];
}

// Per cloth vertex i, from its representative r = proxy_map[i]: a held r
// gives velocity 0 and position x0_r; otherwise v = exp(-0.5 dt) (x_r - x0_r) / dt,
// capped at speed 20, and position x0_r + dt v. The positions go to
// `final_positions` for the write-back.
__global__ void update_end_from_displacement(float3* final_positions, float3* velocities, const float3* start_positions,
                           const float3* x, const std::uint8_t* vertex_flags, const float* vertex_mass,
                           const int* proxy_map, float dt, int n) {
  const float damping = expf(-0.5f * dt);
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int r = proxy_map[i];
    const float3 x0 = start_positions[r];
    if (is_held_vertex(vertex_flags[r], vertex_mass[r])) {
      velocities[i] = make_float3(0.0f, 0.0f, 0.0f);
      final_positions[i] = x0;
      continue;
    }
    float3 v = (x[r] - x0) * (damping / dt);
    const float speed = length(v);
    if (speed > kSpeedCap) v = v * (kSpeedCap / speed);
    velocities[i] = v;
    final_positions[i] = x0 + dt * v;
  }
}

struct VectorLength {
  __host__ __device__ float operator()(const float3& v) const { return sqrtf(v.x * v.x + v.y * v.y + v.z * v.z); }
};

struct FloatMaximum {
  __host__ __device__ float operator()(float a, float b) const { return a > b ? a : b; }
};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

float conjugate_direction_beta(float g_dot_s, float p_dot_g, float y_dot_s, float y_dot_p) {
  if (y_dot_p == 0.0f) return 0.0f;
  const float beta = (-g_dot_s + p_dot_g * y_dot_s / y_dot_p) / y_dot_p;
  return std::isfinite(beta) ? beta : 0.0f;
}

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

void SolverPNCG::compute_gradient(const float3* x, const float3* x_target, float3* g) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  const int n_s = sizes.num_stitches;
  if (n_cv > 0) CUDA_CHECK(cudaMemset(g, 0, sizeof(float3) * n_cv));
  thrust::fill(diagonal_blocks.begin(), diagonal_blocks.end(), mat3_zero());
  thrust::fill(edge_blocks.begin(), edge_blocks.end(), mat3_zero());
  if (n_ce > 0)
    PORT_LAUNCH(compute_spring_forces, blocks(n_ce), kThreads)(raw(edge_blocks), raw(diagonal_blocks), g, nullptr, x,
                                                               raw(edges), raw(rest_lengths), n_ce);
  if (!all_sewn && n_s > 0)
    PORT_LAUNCH(compute_stitch_constraint, blocks(n_s), kThreads)(
        nullptr, raw(diagonal_blocks), g, nullptr, x, raw(vertex_object), raw(objects), raw(vertex_flags),
        raw(stitches), raw(proxy_map), kStitchRestLength, kStitchStiffness, n_s);
  const float dt2 = dt * dt;
  if (n_cv > 0)
    PORT_LAUNCH(update_elastic_constraint_end1, blocks(n_cv), kThreads)(
        raw(diagonal_blocks), g, x, x_target, raw(vertex_mass), raw(vertex_flags), dt2, n_cv);
  if (n_ce > 0) PORT_LAUNCH(update_elastic_constraint_end2, blocks(n_ce), kThreads)(raw(edge_blocks), dt2, n_ce);
}

void SolverPNCG::apply_preconditioner(float3* out, const float3* in) {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv > 0)
    PORT_LAUNCH(Jx_diag_inv_mult_x_neg_kernel, blocks(n_cv), kThreads)(out, raw(diagonal_blocks), in, n_cv);
}

void SolverPNCG::multiply_hessian(float3* q, const float3* p, int contacts) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  if (n_cv > 0) PORT_LAUNCH(Jx_mult_x_diag_kernel, blocks(n_cv), kThreads)(q, raw(diagonal_blocks), p, n_cv);
  if (n_ce > 0)
    PORT_LAUNCH(Jx_mul_x_offdiag_kernel, blocks(n_ce), kThreads)(q, raw(edge_blocks), raw(edges), p, n_ce);
  if (contacts > 0)
    PORT_LAUNCH(compute_collision_Hp_neg, blocks(contacts), kThreads)(q, p, raw(normal_constraints), raw(inv_mass),
                                                                      max_step, contacts);
}

void SolverPNCG::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  dt = frame_dt;

  float3* x = raw(world_positions);
  float3* x_target = raw(spare_vectors);
  PORT_LAUNCH(update_begin, blocks(n_v), kThreads)(x, x_target, raw(local_positions), raw(velocities),
                                                   raw(vertex_object), raw(world_matrices), raw(vertex_flags), n_cv,
                                                   dt, n_v);
  update_sewing(frame > kForcedWeldFrame);
  apply_picks();
  // Vertices flagged by the picks or the sewing of this frame hold where
  // they now are.
  if (n_cv > 0)
    PORT_LAUNCH(hold_targets, blocks(n_cv), kThreads)(x_target, x, raw(vertex_flags), raw(vertex_mass), n_cv);
  CUDA_CHECK(cudaMemcpy(raw(start_positions), x, sizeof(float3) * n_v, cudaMemcpyDeviceToDevice));
  PORT_LAUNCH(fill_inv_mass, blocks(n_v), kThreads)(raw(inv_mass), raw(vertex_object), raw(object_types),
                                                    raw(vertex_mass), raw(vertex_flags), n_v);

  max_step = 0.8f * average_edge_length;
  if (n_cv > 0) thrust::fill(search_direction.begin(), search_direction.begin() + n_cv, make_float3(0, 0, 0));
  float beta = 0.0f;
  float dE0 = 0.0f;
  float dE = 0.0f;
  int k = 0;
  thrust::device_vector<float3>* g = &forces;
  thrust::device_vector<float3>* g_prev = &previous_gradient;
  thrust::device_vector<float3>& p = search_direction;
  thrust::device_vector<float3>& scratch = velocities;  // s, z and q within the iteration
  // The velocities are the loop's scratch: keep them for a frame without
  // iterations.
  const bool iterate = dt > 0.0f && n_cv > 0;

  while (iterate && k < kMaxIterations) {
    compute_gradient(x, x_target, raw(*g));

    const auto detection_start = std::chrono::steady_clock::now();
    if (k % kDetectionInterval == 0)
      collision_collect_near_pairs(x, 1.5f * average_edge_length, true, false, true, true);
    std::printf("collision_collect_near_pairs time: %g\n", elapsed_ms(detection_start));
    std::fflush(stdout);

    thrust::fill(debug_colors.begin(), debug_colors.begin() + n_cv, make_float3(0.5f, 0.5f, 0.5f));
    const int n_c = tp_result_size_h + ee_result_size_h;
    if (n_c > 0)
      PORT_LAUNCH(compute_normal_constraint_IPC_energy, blocks(n_c), kThreads)(
          raw(diagonal_blocks), raw(*g), raw(normal_constraints), x, raw(inv_mass), raw(objects), raw(vertex_object),
          kBarrierStiffness, n_c);

    if (k > 0) {
      PORT_LAUNCH(compute_y, blocks(n_cv), kThreads)(raw(gradient_change), raw(*g_prev), raw(*g), n_cv);
      thrust::copy(g->begin(), g->begin() + n_cv, g_prev->begin());
      apply_preconditioner(raw(scratch), raw(gradient_change));
      const float g_s = dot_product(*g, scratch);
      const float p_g = dot_product(p, *g);
      const float y_s = dot_product(gradient_change, scratch);
      const float y_p = dot_product(gradient_change, p);
      beta = conjugate_direction_beta(g_s, p_g, y_s, y_p);
    }
    apply_preconditioner(raw(scratch), raw(*g));
    PORT_LAUNCH(compute_p_next, blocks(n_cv), kThreads)(raw(p), raw(scratch), beta, n_cv);
    float o = dot_product(p, *g);
    // Not a descent direction: the conjugate correction is dropped first;
    // when the preconditioned gradient itself climbs (a compressed spring's
    // diagonal block is not negative definite), the step follows g.
    if (!(o > 0.0f) && beta != 0.0f) {
      beta = 0.0f;
      thrust::copy(scratch.begin(), scratch.begin() + n_cv, p.begin());
      o = dot_product(p, *g);
    }
    if (!(o > 0.0f) && std::isfinite(o)) {
      thrust::copy(g->begin(), g->begin() + n_cv, p.begin());
      o = dot_product(p, *g);
    }

    multiply_hessian(raw(scratch), raw(p), n_c);
    const float curvature = dot_product(p, scratch);
    const float w = std::min(curvature, -1e-8f);
    const float L = thrust::transform_reduce(p.begin(), p.begin() + n_cv, VectorLength{}, 0.0f, FloatMaximum{});
    // A non-finite slope, curvature or direction would carry NaN into x:
    // stop at the last finite iterate.
    if (!std::isfinite(o) || !std::isfinite(curvature) || !std::isfinite(L)) break;
    const float alpha = std::max(1e-8f, std::min(max_step / (2.0f * (L + 1e-8f)), -o / w));
    if (!std::isfinite(alpha)) break;
    PORT_LAUNCH(update_x, blocks(n_cv), kThreads)(x, raw(p), alpha, n_cv);
    dE = alpha * o + 0.5f * alpha * alpha * w;

    if (k == 0) {
      dE0 = dE;
      std::swap(g, g_prev);
      k = 1;
    } else if (dE < 0.001f * dE0) {
      break;
    } else {
      std::swap(g, g_prev);
      ++k;
    }
  }
  std::printf("iter = %d, dE=%g\n", k, static_cast<double>(dE));
  std::fflush(stdout);

  if (n_cv > 0) {
    const float3* final_positions = raw(start_positions);
    if (iterate) {
      PORT_LAUNCH(update_end_from_displacement, blocks(n_cv), kThreads)(x_target, raw(velocities), raw(start_positions), x,
                                                      raw(vertex_flags), raw(vertex_mass), raw(proxy_map), dt, n_cv);
      final_positions = x_target;
    }
    write_back_cloth(*this, final_positions);
  }
  clear_pick_flags();
  const cudaError_t status = cudaDeviceSynchronize();
  if (status != cudaSuccess) cuda_error_report(status, "src/simulation/solver_PNCG", 499);
  ++frame;
}
