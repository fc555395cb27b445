// Kernels and per-vertex rules of the explicit frame step (SolverBase::step):
// object poses at the start of the frame, the gradual motion of collider
// vertices, and the damped symplectic-Euler update of the cloth with its
// speed limit. Every kernel is one-dimensional, one thread per element,
// 256 threads per block, ceil(n / 256) blocks; a thread at or beyond n does
// nothing.
#pragma once

#include <cstdint>

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"
#include "simulation/scene_records.h"

inline constexpr float kGravityZ = -9.8f;
// Velocity damping per substep of length hs: exp(-kDampingRate hs).
inline constexpr float kDampingRate = 0.5f;
// Substeps per frame at most: the loop runs while its index is at or below this.
inline constexpr int kMaxSubstepIndex = 10000;
// Collider vertices run this much of the frame ahead of the clock.
inline constexpr float kColliderLead = 0.1f;
inline constexpr float kBendingStiffness = 0.2f;
inline constexpr float kStitchRestLength = 0.002f;
// Directions of speeds at or below this are taken as zero.
inline constexpr float kSpeedDirectionThreshold = 1e-8f;

// Share of the way from the start to the target pose that collider vertices
// take in a substep that begins with `time_left` of the frame `dt` to go:
// clamp(1 - time_left / dt + 0.1, 0, 1). Only called with dt > 0.
__host__ __device__ inline float collider_blend(float time_left, float dt) {
  const float alpha = 1.0f - time_left / dt + kColliderLead;
  return alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
}

// One substep of a free cloth vertex of mass m > 0: v += hs (f / m + g),
// speed limited to max_speed, damped by exp(-0.5 hs); x += hs v.
__host__ __device__ inline void integrate_free_vertex(float3& x, float3& v, float3 force, float m, float hs,
                                                      float max_speed) {
  const float3 weight = make_float3(0.0f, 0.0f, m * kGravityZ);
  float3 w = v + hs * ((force + weight) / m);
  const float speed = length(w);
  if (speed > max_speed) w = normalized(w, kSpeedDirectionThreshold) * max_speed;
  w = w * expf(-kDampingRate * hs);
  x = x + hs * w;
  v = w;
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

// One thread: stage `matrix` as the object's new world matrix.
__global__ void update_world_matrix_kernel(ObjectDataInput* objects, int object, Mat4 matrix);
// One thread: mark the object's staged local vertices.
__global__ void update_local_vertices_kernel(ObjectDataInput* objects, int object);
