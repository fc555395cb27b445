#include "port/device.cuh"
#include "simulation/solver_base.h"

#include <cstdio>
#include <stdexcept>

#include <thrust/iterator/zip_iterator.h>
#include <thrust/transform_reduce.h>
#include <thrust/tuple.h>

#include "cuda_check.h"
#include "simulation/device_vector_access.cuh"
#include "simulation/simulator.h"

namespace {

struct CoordinateDot {
  __host__ __device__ float operator()(const thrust::tuple<float3, float3>& t) const {
    const float3 a = thrust::get<0>(t);
    const float3 b = thrust::get<1>(t);
    return a.x * b.x + a.y * b.y + a.z * b.z;
  }
};

struct FloatSum {
  __host__ __device__ float operator()(float a, float b) const { return a + b; }
};

}  // namespace

__global__ void update_world_matrix_kernel(ObjectDataInput* objects, int object, Mat4 matrix) {
  objects[object].pending_world_matrix = matrix;
  objects[object].world_matrix_dirty = 1;
}

__global__ void update_local_vertices_kernel(ObjectDataInput* objects, int object) {
  objects[object].local_vertices_dirty = 1;
}

SolverBase::SolverBase(Simulator* owner) : simulator(owner) {}

SolverBase::~SolverBase() = default;

void SolverBase::init() {
  prepare_collider_meshes();
  sort_and_generate_edge_lookup();
  generate_inverse_matrix();
  compute_vertex_objects();
  init_triangle_data();
  world_positions.resize(sizes.num_vertices);
  compute_rest_lengths();
  init_state_arrays();
  init_pin();
  init_bending_coefficients();
  init_picker();
  init_collision();
  init_sewing();
  counter_pool.reset();
  // Host state of the previous scene: a re-uploaded scene starts as in a
  // fresh solver (the derived solvers rebuild what they keep from all_sewn).
  all_sewn = false;
  pp_result_size_h = 0;
  tp_result_size_h = 0;
  ee_result_size_h = 0;
  dt = 0.0f;
  frame = 0;
}

void SolverBase::update_world_matrix(int object, const float* matrix16) {
  Mat4 matrix;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) matrix.m[r][c] = matrix16[4 * r + c];
  follow_world_matrix_winding(object, matrix);
  PORT_LAUNCH(update_world_matrix_kernel, 1, 1)(raw(objects), object, matrix);
  CUDA_CHECK(cudaDeviceSynchronize());
}

void SolverBase::update_local_vertices(int object, const float* values, std::size_t count) {
  int first = 0;
  CUDA_CHECK(cudaMemcpy(&first, raw(vertex_offsets) + object, sizeof(int), cudaMemcpyDeviceToHost));
  const std::size_t vertices = count / 3;
  if (vertices > 0)
    CUDA_CHECK(cudaMemcpy(raw(pending_local_positions) + first, values, vertices * sizeof(float3),
                          cudaMemcpyHostToDevice));
  PORT_LAUNCH(update_local_vertices_kernel, 1, 1)(raw(objects), object);
  CUDA_CHECK(cudaDeviceSynchronize());
}

float SolverBase::get_parameter(const std::string& key, float fallback) const {
  return simulator ? simulator->get_parameter(key, fallback) : fallback;
}

float SolverBase::dot_product(const thrust::device_vector<float3>& a, const thrust::device_vector<float3>& b) const {
  const std::size_t n = static_cast<std::size_t>(sizes.num_cloth_vertices > 0 ? sizes.num_cloth_vertices : 0);
  if (a.size() < n || b.size() < n) throw std::length_error("dot_product: arrays shorter than the cloth vertices");
  if (n == 0) return 0.0f;
  const auto first = thrust::make_zip_iterator(thrust::make_tuple(a.begin(), b.begin()));
  return thrust::transform_reduce(first, first + n, CoordinateDot{}, 0.0f, FloatSum{});
}
