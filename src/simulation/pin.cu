#include "port/device.cuh"
#include "simulation/solver_base.h"

namespace {

constexpr unsigned threads_per_block = 256;

// Grid-stride over vertices: world position = the vertex's object matrix
// applied to its object-space position.
__global__ void transform_to_world(float3* world_positions, const float3* local_positions,
                                   const int* vertex_object, const Mat4* world_matrices, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    world_positions[i] = transform_point(world_matrices[vertex_object[i]], local_positions[i]);
}

}  // namespace

void SolverBase::init_pin() {
  const int n_v = sizes.num_vertices;
  if (n_v == 0) return;
  PORT_LAUNCH(transform_to_world, port::blocks_for(n_v, threads_per_block), threads_per_block)(
      thrust::raw_pointer_cast(world_positions.data()), thrust::raw_pointer_cast(local_positions.data()),
      thrust::raw_pointer_cast(vertex_object.data()), thrust::raw_pointer_cast(world_matrices.data()), n_v);
}

void SolverBase::update_attached_vertices(float3* /*x*/) {}
