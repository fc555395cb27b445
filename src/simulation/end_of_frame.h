// The end-of-frame pieces every solver's step shares: the write-back of the
// cloth from each vertex's representative, the velocity smoothing passes, the
// readers that turn stored parameters into the values a step uses (and the
// limits of what may be stored), and the checkpoint that undoes a frame whose
// cloth ends non-finite.
#pragma once

#include <cstdint>
#include <string>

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

// `passes` Laplacian passes over the cloth velocities (flagged vertices keep
// theirs), each from `velocities` into `spare_vectors` followed by a swap of
// the two arrays' storage, so `velocities` ends with the smoothed values.
void smooth_velocities(SolverBase& solver, std::int64_t passes);

// ---- parameter readers -------------------------------------------------------------
// Integer parameter: the stored float (or `fallback`) truncated towards zero
// with saturation (NaN gives 0), then raised to `floor`.
int int_parameter(const SolverBase& solver, const std::string& key, float fallback, int floor);
// Float parameter raised to `floor`; NaN gives the floor.
float float_parameter(const SolverBase& solver, const std::string& key, float fallback, float floor);
// True when the stored value (or `fallback`) is greater than 0.
bool switch_parameter(const SolverBase& solver, const std::string& key, float fallback);
// Whether this frame welds every pending stitch: frame > max(1, (int)
// "sewing_forced_connect_frame").
bool sewing_forced(const SolverBase& solver, float fallback_frame);
// Velocity smoothing passes: max(0, (int) "smooth_times"), doubled while
// stitches are pending (in 64 bits, so the doubling cannot overflow).
std::int64_t smoothing_passes(const SolverBase& solver, float fallback);

// Most velocity smoothing passes "smooth_times" may ask for (doubled while
// stitches are pending): each pass is a launch, and a frame must end.
inline constexpr float kMaxSmoothTimes = 1000.0f;

// Throws std::invalid_argument, naming the key and the accepted range, for a
// value no frame can use: "smooth_times" above kMaxSmoothTimes (a frame that
// does not end) and a non-finite "IPC_k" (an infinite barrier force). Every
// other value has a use: the readers below floor or saturate it.
void check_parameter_value(const std::string& key, float value);

// ---- frames that end non-finite ---------------------------------------------------
// True when every cloth position (both spaces) and velocity is finite.
bool cloth_state_is_finite(const SolverBase& solver);
