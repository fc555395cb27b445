#include "port/device.cuh"
#include "simulation/solver_base.h"

#include <stdexcept>

#include <thrust/iterator/zip_iterator.h>
#include <thrust/transform_reduce.h>
#include <thrust/tuple.h>

#include "cuda_check.h"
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

SolverBase::SolverBase(Simulator* owner) : simulator(owner) {}

SolverBase::~SolverBase() = default;

void SolverBase::init() {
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
  frame = 0;
}

void SolverBase::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  dt = frame_dt;
  CUDA_CHECK(cudaDeviceSynchronize());
}

void SolverBase::update_world_matrix(int /*object*/, const float* /*matrix16*/) {}

void SolverBase::update_local_vertices(int /*object*/, const float* /*values*/, std::size_t /*count*/) {}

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
