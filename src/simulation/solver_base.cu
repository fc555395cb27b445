#include "port/device.cuh"
#include "simulation/solver_base.h"

#include <stdexcept>

#include <thrust/iterator/zip_iterator.h>
#include <thrust/transform_reduce.h>
#include <thrust/tuple.h>

#include "cuda_check.h"
#include "simulation/simulator.h"

namespace {

constexpr unsigned threads_per_block = 256;

// One thread per vertex v: the index of the last object whose first vertex
// is at or below v (vertex_offsets ascending, starting at 0).
__global__ void find_vertex_object_kernel(int* vertex_object, const int* vertex_offsets, int num_objects,
                                          int num_vertices) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= num_vertices) return;
  int lo = 0, hi = num_objects;  // count of offsets <= v lies in [lo, hi]
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (vertex_offsets[mid] <= v)
      lo = mid + 1;
    else
      hi = mid;
  }
  vertex_object[v] = lo - 1;
}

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
  const int n_v = sizes.num_vertices;
  compute_vertex_objects();
  world_positions.resize(n_v);
  start_positions.resize(n_v);
  pending_local_positions.resize(n_v);
  target_positions.resize(n_v);
  debug_colors.resize(n_v);
  velocities.assign(n_v, make_float3(0.0f, 0.0f, 0.0f));
  forces.resize(n_v);
  vertex_flags.assign(n_v, std::uint8_t{0});
  init_pin();
  counter_pool.reset();
  frame = 0;
}

void SolverBase::compute_vertex_objects() {
  const int n_v = sizes.num_vertices;
  vertex_object.resize(n_v);
  if (n_v == 0) return;
  if (vertex_offsets.size() < static_cast<std::size_t>(sizes.num_objects) || sizes.num_objects < 1)
    throw std::logic_error("vertex offsets do not cover the scene's objects");
  PORT_LAUNCH(find_vertex_object_kernel, port::blocks_for(n_v, threads_per_block), threads_per_block)(
      thrust::raw_pointer_cast(vertex_object.data()), thrust::raw_pointer_cast(vertex_offsets.data()),
      sizes.num_objects, n_v);
}

void SolverBase::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  dt = frame_dt;
  CUDA_CHECK(cudaDeviceSynchronize());
}

void SolverBase::update_world_matrix(int /*object*/, const float* /*matrix16*/) {}

void SolverBase::update_local_vertices(int /*object*/, const float* /*values*/, std::size_t /*count*/) {}

int SolverBase::pick_triangle(int /*object*/, int /*triangle*/, float3 /*position*/) {
  std::lock_guard<std::mutex> lock(pick_mutex);
  return -1;
}

void SolverBase::pick_triangle_update(int /*id*/, float3 /*position*/) {
  std::lock_guard<std::mutex> lock(pick_mutex);
}

void SolverBase::remove_pick_triangle(int /*id*/) { std::lock_guard<std::mutex> lock(pick_mutex); }

int SolverBase::add_picker(float3 /*position*/) {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  std::lock_guard<std::mutex> pick_lock(pick_mutex);
  return -1;
}

void SolverBase::picker_update(int /*picker*/, float3 /*position*/) {
  std::lock_guard<std::mutex> lock(picker_mutex);
}

void SolverBase::remove_picker(int /*picker*/) { std::lock_guard<std::mutex> lock(picker_mutex); }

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
