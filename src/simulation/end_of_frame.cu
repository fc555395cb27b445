#include "port/device.cuh"
#include "simulation/end_of_frame.h"

#include <algorithm>

#include <thrust/copy.h>
#include <thrust/execution_policy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/logical.h>

#include "simulation/cloth_forces.h"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

__global__ void update_end(float3* local_positions, float3* world_positions, const float3* x, const int* proxy_map,
                           const int* vertex_object, const Mat4* inv_world_matrices, int n) {
  const unsigned k = port::global_thread_index();
  if (k >= static_cast<unsigned>(n)) return;
  write_back_from_representative(static_cast<int>(k), local_positions, world_positions, x, proxy_map,
                                 vertex_object, inv_world_matrices);
}

void write_back_cloth(SolverBase& s, const float3* x) {
  const int n_cv = s.sizes.num_cloth_vertices;
  if (n_cv <= 0) return;
  PORT_LAUNCH(update_end, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
      raw(s.local_positions), raw(s.world_positions), x, raw(s.proxy_map), raw(s.vertex_object),
      raw(s.inv_world_matrices), n_cv);
}

void smooth_velocities(SolverBase& s, std::int64_t passes) {
  const int n_cv = s.sizes.num_cloth_vertices;
  if (n_cv <= 0) return;
  for (std::int64_t p = 0; p < passes; ++p) {
    PORT_LAUNCH(laplacian_smoothing<float3>, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.spare_vectors), raw(s.velocities), raw(s.vertex_flags), raw(s.vertex_edge_ranges),
        raw(s.directed_edges), kVelocitySmoothingWeight, n_cv);
    s.velocities.swap(s.spare_vectors);
  }
}

namespace {

// Row i of the cloth state is finite in all three arrays.
struct RowIsFinite {
  const float3* world;
  const float3* local;
  const float3* velocity;
  __host__ __device__ bool operator()(int i) const {
    return is_finite(world[i]) && is_finite(local[i]) && is_finite(velocity[i]);
  }
};

int cloth_rows(const SolverBase& s) { return std::max(0, s.sizes.num_cloth_vertices); }

}  // namespace

bool cloth_state_is_finite(const SolverBase& s) {
  const int n = cloth_rows(s);
  // One pass, so one read-back per frame.
  const RowIsFinite row{raw(s.world_positions), raw(s.local_positions), raw(s.velocities)};
  return thrust::all_of(thrust::device, thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(n), row);
}
