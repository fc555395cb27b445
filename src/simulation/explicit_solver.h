// The explicit solver (explicit_solver.cu): the frame step SolverBase::step,
// its stable substep bound, and its kernels and per-vertex rules:
// object poses at the start of the frame, the gradual motion of collider
// vertices, and the damped symplectic-Euler update of the cloth with its
// speed limit. Every kernel is one-dimensional, one thread per element,
// 256 threads per block, ceil(n / 256) blocks; a thread at or beyond n does
// nothing.
#pragma once

#include <cstdint>

#include "port/device.cuh"
#include "simulation/cloth_forces.h"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"
#include "simulation/physics_constants.h"
#include "simulation/scene_records.h"

// Velocity damping per substep of length hs: exp(-kDampingRate hs).
inline constexpr float kDampingRate = 0.5f;
// Substeps per frame at most: the loop runs while its index is at or below this.
inline constexpr int kMaxSubstepIndex = 10000;
inline constexpr int kMaxSubsteps = kMaxSubstepIndex + 1;
// Collider vertices move at most this share of the smallest barrier distance
// in one substep (the frame takes more substeps for faster colliders), so
// that the cloth's barrier meets every collider move.
inline constexpr float kColliderStepShare = 0.1f;
inline constexpr float kBendingStiffness = 0.2f;
// Directions of speeds at or below this are taken as zero.
inline constexpr float kSpeedDirectionThreshold = 1e-8f;

// ---- stable substep ---------------------------------------------------------------
// Symplectic Euler stays bounded while h < 2 / omega_max. omega_max^2 is at
// most the largest row sum over vertices i of |K_ij| / m_i (Gershgorin), K
// being the stiffness of the forces a substep integrates; the step uses
// h_stable = kStableSubstepSafety x 2 min_i sqrt(m_i / K_i), K_i that row sum.
// The factor was measured on sheets hung by two corners from flat (the
// swing stretches them by up to 9 %): bisection finds the largest substep
// that keeps every edge within 10 % of its rest length at 1.05 (4 cm,
// 0.5 kg/m^2) and 1.14 (2 cm, 0.2 kg/m^2) times h_stable / factor, so the
// step runs within 1.7x of it; the margin covers the stiffening of stretched
// and sheared triangles that the rest-shape bound leaves out.
inline constexpr float kStableSubstepSafety = 0.7f;
// The barrier's stiffness k b''(d) enters the bound at this share of d_hat.
inline constexpr float kBarrierStiffnessDistance = 0.5f;
// In scenes with colliders contacts are detected again before the cloth's
// longest travel plus the colliders' since the last detection exceeds this
// share of the detection distance (a pair that had no record then was at
// least that distance apart).
inline constexpr float kDetectionReachShare = 0.5f;

// Substeps of one frame: `count` substeps of `length` (dt / count) so that
// the frame ends at dt, count = ceil(dt / h); when that exceeds kMaxSubsteps,
// kMaxSubsteps substeps of h run and the rest of the frame is not
// simulated (`needed` keeps the count it would take).
struct SubstepPlan {
  int count;
  float length;
  double needed;
};

__host__ __device__ inline SubstepPlan plan_substeps(float dt, float h) {
  SubstepPlan plan{0, 0.0f, 0.0};
  if (!(dt > 0.0f) || !(h > 0.0f)) return plan;
  plan.needed = ceil(static_cast<double>(dt) / static_cast<double>(h));
  if (plan.needed > kMaxSubsteps) {
    plan.count = kMaxSubsteps;
    plan.length = h;
  } else {
    plan.count = plan.needed < 1.0 ? 1 : static_cast<int>(plan.needed);
    plan.length = dt / static_cast<float>(plan.count);
  }
  return plan;
}

// Row sums of the membrane's Gauss-Newton stiffness at corners A, B, C of a
// triangle with inverse rest matrix G and rest area `area`: per measure
// (stretch along u and v, shear) the gradient at corner i has length at
// most a_i (unit directions times G entries), and the block (i, j) is at most
// k area a_i a_j, so the row of i sums to k area a_i sum_j a_j.
__host__ __device__ inline float3 membrane_row_stiffness(const Mat2& G, float area) {
  const float G00 = G.m[0][0], G01 = G.m[0][1], G10 = G.m[1][0], G11 = G.m[1][1];
  const float u[3] = {fabsf(G00 + G10), fabsf(G00), fabsf(G10)};
  const float v[3] = {fabsf(G01 + G11), fabsf(G01), fabsf(G11)};
  const float c[3] = {u[0] + v[0], u[1] + v[1], u[2] + v[2]};
  const float su = u[0] + u[1] + u[2], sv = v[0] + v[1] + v[2], sc = c[0] + c[1] + c[2];
  const float k = kMembraneStiffness * area;
  return make_float3(k * (u[0] * su + v[0] * sv + c[0] * sc), k * (u[1] * su + v[1] * sv + c[1] * sc),
                     k * (u[2] * su + v[2] * sv + c[2] * sc));
}

// Share of the way from the start to the target pose that collider vertices
// have taken at the end of a substep after which `time_left` of the frame
// `dt` is still to go: clamp(1 - time_left / dt, 0, 1). Only called with
// dt > 0.
__host__ __device__ inline float collider_blend(float time_left, float dt) {
  const float alpha = 1.0f - time_left / dt;
  return alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
}

// The velocity of a free cloth vertex of mass m > 0 after one substep:
// v + hs (f / m + g), speed limited to max_speed, damped by exp(-0.5 hs).
__host__ __device__ inline float3 advance_velocity(float3 v, float3 force, float m, float hs, float max_speed) {
  const float3 weight = gravity_vector() * m;
  float3 w = v + hs * ((force + weight) / m);
  const float speed = length(w);
  if (speed > max_speed) w = normalized(w, kSpeedDirectionThreshold) * max_speed;
  return w * expf(-kDampingRate * hs);
}

// One substep of a free cloth vertex of mass m > 0: v := advance_velocity;
// x += hs v.
__host__ __device__ inline void integrate_free_vertex(float3& x, float3& v, float3 force, float m, float hs,
                                                      float max_speed) {
  v = advance_velocity(v, force, m, hs, max_speed);
  x = x + hs * v;
}

// Vertex i of object o = vertex_object[i] with M = world_matrices[o]:
// start_positions[i] = M (local, 1); when the object's local vertices are
// staged, local := pending_local_positions[i]; world_positions[i] =
// M' (local, 1), M' being the staged matrix when there is one, else M.
__global__ void update_begin(float3* start_positions, float3* world_positions, float3* local_positions,
                             const float3* pending_local_positions, const int* vertex_object,
                             const Mat4* world_matrices, const ObjectDataInput* objects, int n);

// Object o: commits a staged world matrix and its inverse, then clears both
// staging bytes.
__global__ void update_begin_obj(Mat4* world_matrices, Mat4* inv_world_matrices, ObjectDataInput* objects, int n);

// Collider vertex j = first + i (i < n): x_j = (1 - alpha) start_j + alpha target_j.
__global__ void update_interpolated_position(float3* x, const float3* start_positions,
                                             const float3* target_positions, float alpha, int first, int n);

// Cloth vertex k < n: a flagged vertex, or one without mass, gets velocity 0
// and keeps its position; the others take one integrate_free_vertex substep.
__global__ void update_substep_end(float3* x, float3* velocities, const float3* forces, const float* vertex_mass,
                                   const std::uint8_t* vertex_flags, float hs, float max_speed, int n);

// The substep of update_substep_end in two halves, for scenes with
// colliders (the contact clamp runs between them). update_substep_velocity:
// cloth vertex k < n gets its new velocity (0 when flagged or without mass).
// update_substep_position: x_k += hs v_k; the longest such move raises
// travel[0] and the largest distance from detected_at[k] raises travel[1]
// (atomic maxima; the caller clears both).
__global__ void update_substep_velocity(float3* velocities, const float3* forces, const float* vertex_mass,
                                        const std::uint8_t* vertex_flags, float hs, float max_speed, int n);
__global__ void update_substep_position(float3* x, const float3* velocities, float* travel,
                                        const float3* detected_at, float hs, int n);

// Largest |target_j - start_j| over the collider vertices j = first ..
// first + n - 1: how far any collider vertex moves in the frame.
float largest_collider_move(const float3* start_positions, const float3* target_positions, int first, int n);
// The same over the collider vertices whose path this frame comes within
// reach (+ how far the cloth can move in dt at up to max_speed) of the box
// of the cloth vertices 0 .. n_cv - 1 (positions cloth_x, velocities
// cloth_v): a far collider does not set the substep.
float largest_near_collider_move(const float3* start_positions, const float3* target_positions, int first, int n,
                                 const float3* cloth_x, const float3* cloth_v, int n_cv, float reach,
                                 float max_speed, float dt);

// Stiffness row sums for the stable substep, added into K (one float per
// vertex). Membrane: one thread per cloth triangle t < n, by
// membrane_row_stiffness (triangles with a rest determinant below 1e-6 add
// nothing). Bending: one thread per cloth edge e < n, k |q_j| sum_l |q_l| at
// hinge vertex j (boundary edges add nothing). Stitches: one thread per
// stitch, 2 k_s at both representatives, k_s = min granularity x 0.05 x
// stiffness_factor (stitches whose ends share a representative or are both
// flagged add nothing).
__global__ void accumulate_membrane_stiffness(float* K, const int3* triangles, const int2* edges,
                                              const Mat2* triangle_rest, int n);
__global__ void accumulate_bending_stiffness(float* K, const float4* ibm_q, const int2* edges,
                                             const int2* edge_opposite_vertices, float k, int n);
__global__ void accumulate_stitch_stiffness(float* K, const int2* stitches, const int* proxy_map,
                                            const int* vertex_object, const ObjectDataInput* objects,
                                            const std::uint8_t* vertex_flags, float stiffness_factor, int n);

class SolverBase;

// The stitch pull of the explicit step (sewing.cu), added into `forces` for
// the pending stitches of the solver at positions x: per stitch, both ends
// mapped to their representatives, the spring force of
// compute_stitch_constraint (rest length kStitchSpringRestLength, stiffness
// min granularity x 0.05 x sewing_k), at most kStitchPullPerWeight x g x
// the two ends' mass, scaled by how far the ends' approach (`velocities`)
// lags behind the speed the closing allows them (none at or above it, none
// at or within the rest length), equal and opposite on the two ends
// (stitches whose ends share a representative or are both flagged pull
// nothing). Call plan_stitch_closing first.
void add_pending_stitch_pull(SolverBase& solver, const float3* x, float sewing_k);

// The stable substep h_stable of the solver's scene as it is now (after this
// frame's welds), with the barrier stiffness of `ipc_k` at every cloth vertex
// and, while stitches are pending, the stitch springs of `sewing_k`; infinity
// without integrated cloth vertices. Uses contact_weights as work space.
float stable_substep(SolverBase& solver, float ipc_k, float sewing_k);

// Membrane and bending of the explicit step gathered per vertex
// (ClothForceGather in cloth_forces.h). refresh_force_gather rebuilds the
// solver's lists after a scene upload (frame 0) or a weld; call it after the
// frame's sewing update. add_membrane_bending_gathered adds both forces into
// `forces` for the cloth vertices, first dividing each by its contact weight
// when `weighted` (as apply_weight_force).
void refresh_force_gather(SolverBase& solver);
void add_membrane_bending_gathered(SolverBase& solver, const float3* x, bool weighted);
