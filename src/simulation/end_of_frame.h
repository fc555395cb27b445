// The end-of-frame pieces every solver's step shares: the write-back of the
// cloth from each vertex's representative, the velocity smoothing passes, and
// the checkpoint that undoes a frame whose cloth ends non-finite. The
// parameter readers are those of simulation/parameters.h.
#pragma once

#include <cstdint>

#include <thrust/device_vector.h>

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"

class SolverBase;

// Cloth vertex k takes the world position of its representative
// x[proxy_map[k]] (a welded vertex lands on top of the vertex it was merged
// into), in world space and in its object's space. `x` may be
// `world_positions` itself: representatives map to themselves and welded
// vertices are never representatives, so no thread reads an entry another
// one writes.
__host__ __device__ inline void write_back_from_representative(int k, float3* local_positions,
                                                               float3* world_positions, const float3* x,
                                                               const int* proxy_map, const int* vertex_object,
                                                               const Mat4* inv_world_matrices) {
  const float3 p = x[proxy_map[k]];
  world_positions[k] = p;
  local_positions[k] = transform_point(inv_world_matrices[vertex_object[k]], p);
}

// One thread per cloth vertex k < n: write_back_from_representative.
__global__ void update_end(float3* local_positions, float3* world_positions, const float3* x, const int* proxy_map,
                           const int* vertex_object, const Mat4* inv_world_matrices, int n);

// Launches update_end over the cloth vertices of `solver` with positions x.
void write_back_cloth(SolverBase& solver, const float3* x);

// Smoothing weight of the velocity passes.
inline constexpr float kVelocitySmoothingWeight = 0.02f;

// `passes` smoothing passes over the cloth velocities: along every cloth
// edge between two free vertices, the two trade an impulse of weight
// kVelocitySmoothingWeight x the smaller mass x their relative velocity,
// less the part that their object's rigid motion (the one with the
// object's momentum and angular momentum, fitted once before the passes)
// gives them. Free cloth keeps its momentum and a rigid motion of a free
// piece is left as it is. A piece held by fixed, picked or attached
// vertices has no free rigid motion (none is fitted) and its vertices
// beside a fixed one are also pulled towards it; flagged vertices keep
// their velocities. Uses `spare_vectors` as scratch and `world_positions`
// for the rigid motion.
void smooth_velocities(SolverBase& solver, std::int64_t passes);

// ---- frames that end non-finite ---------------------------------------------------
// True when every cloth position (both spaces) and velocity is finite.
bool cloth_state_is_finite(const SolverBase& solver);
