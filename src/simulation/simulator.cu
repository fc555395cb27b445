#include "port/device.cuh"

#include "simulation/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include <thrust/copy.h>
#include <thrust/device_vector.h>

#include "cuda_check.h"
#include "gpu_startup.h"
#include "simulation/collider_preparation.h"
#include "simulation/device_copy.cuh"
#include "simulation/device_math.cuh"
#include "simulation/end_of_frame.h"
#include "simulation/parameters.h"
#include "simulation/solver_Chebyshev.h"
#include "simulation/solver_PCG.h"
#include "simulation/solver_PNCG.h"
#include "simulation/solver_base.h"

namespace {

template <class T>
void copy_rows_to_host(float* out, const thrust::device_vector<T>& src, int rows) {
  static_assert(sizeof(T) == 3 * sizeof(float));
  if (rows <= 0) return;
  if (src.size() < static_cast<std::size_t>(rows))
    throw std::logic_error("device positions are shorter than the cloth vertex count");
  CUDA_CHECK(cudaMemcpy(out, thrust::raw_pointer_cast(src.data()), static_cast<std::size_t>(rows) * sizeof(T),
                        cudaMemcpyDeviceToHost));
}

std::string number_text(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

void check_implicit_frame_length(const std::string& solver_type, float dt) {
  const bool usable = std::fabs(dt) <= kMaxImplicitFrameLength && (dt <= 0.0f || dt >= kMinImplicitFrameLength);
  if (!usable)
    throw std::invalid_argument("update: dt must be within [" + number_text(-kMaxImplicitFrameLength) + ", 0] or [" +
                                number_text(kMinImplicitFrameLength) + ", " + number_text(kMaxImplicitFrameLength) +
                                "] for the " + solver_type + " solver, got " + number_text(dt));
}

// The solver kind of a type name; none for a name that is no type.
std::optional<SolverKind> solver_kind_named(const std::string& name) {
  for (const SolverKind kind : {SolverKind::Explicit, SolverKind::PCG, SolverKind::Chebyshev, SolverKind::PNCG})
    if (name == solver_kind_name(kind)) return kind;
  return std::nullopt;
}

}  // namespace

// Everything a frame step writes that outlives the frame. The welds'
// connectivity changes only while stitches are pending, so it is kept only
// then; arrays each frame rebuilds from scratch (forces, contacts, solver
// work arrays) are not kept.
struct FrameCheckpoint {
  template <class T>
  using Array = thrust::device_vector<T>;

  Array<float3> world_positions, local_positions, velocities;
  Array<ObjectDataInput> objects;
  Array<Mat4> world_matrices, inv_world_matrices;
  Array<std::uint8_t> vertex_flags;
  Array<float> vertex_mass;
  Array<float3> pick_holds;
  int pick_count = 0;
  std::int32_t frame = 0;
  float dt = 0.0f;
  bool all_sewn = false;
  // While stitches are pending.
  bool sewing_kept = false;
  Array<int> proxy_map, sewn_counter;
  Array<std::uint8_t> stitch_states;
  Array<int2> edges, edge_opposite_vertices, edge_triangles, directed_edges;
  Array<int3> sim_triangles, triangles;
  Array<Mat2> triangle_rest;
  Array<float4> ibm_q;
  Array<float3> debug_colors;
  // The implicit solvers' own state between frames.
  Array<float3> previous_velocities;
  float step_scale = 0.0f;

  // The solver's previous-frame velocities (PNCG, Chebyshev), null for the others.
  static Array<float3>* previous_velocities_of(SolverBase& s) {
    if (auto* pncg = dynamic_cast<SolverPNCG*>(&s)) return &pncg->previous_velocities;
    if (auto* chebyshev = dynamic_cast<SolverChebyshev*>(&s)) return &chebyshev->previous_velocities;
    return nullptr;
  }

  void save(SolverBase& s) {
    world_positions = s.world_positions;
    local_positions = s.local_positions;
    velocities = s.velocities;
    objects = s.objects;
    world_matrices = s.world_matrices;
    inv_world_matrices = s.inv_world_matrices;
    vertex_flags = s.vertex_flags;
    vertex_mass = s.vertex_mass;
    {
      std::lock_guard<std::mutex> lock(s.pick_mutex);
      pick_holds = s.pick_holds;
      pick_count = s.pick_count;
    }
    frame = s.frame;
    dt = s.dt;
    all_sewn = s.all_sewn;
    sewing_kept = !s.all_sewn && s.sizes.num_stitches > 0;
    if (sewing_kept) {
      proxy_map = s.proxy_map;
      sewn_counter = s.sewn_counter;
      stitch_states = s.stitch_states;
      edges = s.edges;
      edge_opposite_vertices = s.edge_opposite_vertices;
      edge_triangles = s.edge_triangles;
      directed_edges = s.directed_edges;
      sim_triangles = s.sim_triangles;
      triangles = s.triangles;
      triangle_rest = s.triangle_rest;
      ibm_q = s.ibm_q;
      debug_colors = s.debug_colors;
    }
    if (Array<float3>* previous = previous_velocities_of(s)) previous_velocities = *previous;
    if (auto* chebyshev = dynamic_cast<SolverChebyshev*>(&s)) step_scale = chebyshev->step_scale;
  }

  void restore(SolverBase& s) const {
    s.world_positions = world_positions;
    s.local_positions = local_positions;
    s.velocities = velocities;
    s.objects = objects;
    s.world_matrices = world_matrices;
    s.inv_world_matrices = inv_world_matrices;
    s.vertex_flags = vertex_flags;
    s.vertex_mass = vertex_mass;
    {
      // Picks issued during the frame keep their holds.
      std::lock_guard<std::mutex> lock(s.pick_mutex);
      const int kept = std::min(pick_count, s.pick_count);
      if (kept > 0) thrust::copy(pick_holds.begin(), pick_holds.begin() + kept, s.pick_holds.begin());
    }
    s.frame = frame;
    s.dt = dt;
    s.all_sewn = all_sewn;
    if (sewing_kept) {
      s.proxy_map = proxy_map;
      s.sewn_counter = sewn_counter;
      s.stitch_states = stitch_states;
      s.edges = edges;
      s.edge_opposite_vertices = edge_opposite_vertices;
      s.edge_triangles = edge_triangles;
      s.directed_edges = directed_edges;
      s.sim_triangles = sim_triangles;
      s.triangles = triangles;
      s.triangle_rest = triangle_rest;
      s.ibm_q = ibm_q;
      s.debug_colors = debug_colors;
    }
    if (Array<float3>* previous = previous_velocities_of(s)) *previous = previous_velocities;
    if (auto* chebyshev = dynamic_cast<SolverChebyshev*>(&s)) chebyshev->step_scale = step_scale;
  }
};

bool within_scene_range(float value) { return std::isfinite(value) && std::fabs(value) <= kMaxSceneMagnitude; }

std::string scene_range_text() {
  char text[64];
  std::snprintf(text, sizeof text, "[%g, %g]", -kMaxSceneMagnitude, kMaxSceneMagnitude);
  return text;
}

std::string scene_range_problem(float value) {
  if (!std::isfinite(value)) return number_text(value) + ", not finite (accepted: " + scene_range_text() + ")";
  return number_text(value) + ", outside the accepted " + scene_range_text();
}

Simulator::Simulator() = default;

Simulator::~Simulator() {
  if (solver_) on_exit();
}

std::vector<std::string> Simulator::get_all_solver() { return {"Explicit", "PCG", "Chebyshev", "PNCG"}; }

void Simulator::set_solver(const std::string& name) {
  const std::vector<std::string> valid = get_all_solver();
  if (std::find(valid.begin(), valid.end(), name) == valid.end()) {
    std::string names;
    for (const std::string& v : valid) names += (names.empty() ? "" : ", ") + v;
    throw std::invalid_argument("Unknown solver type: " + name + " (valid: " + names + ")");
  }
  std::lock_guard<std::mutex> lock(settings_mutex_);
  requested_solver_type_ = name;
}

void Simulator::set_parameter(const std::string& key, float value) {
  check_parameter_value(key, value);
  std::lock_guard<std::mutex> lock(settings_mutex_);
  parameters_[key] = value;
}

float Simulator::get_parameter(const std::string& key, float fallback) const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  const auto it = parameters_.find(key);
  return it == parameters_.end() ? fallback : it->second;
}

std::unique_ptr<SolverBase> Simulator::create_solver(const std::string& name) {
  if (name == "Explicit") return std::make_unique<SolverBase>(this);
  if (name == "PCG") return std::make_unique<SolverPCG>(this);
  if (name == "Chebyshev") return std::make_unique<SolverChebyshev>(this);
  if (name == "PNCG") return std::make_unique<SolverPNCG>(this);
  throw std::runtime_error("Unknown solver type: " + name);
}

void Simulator::input_data(const PackedScene& scene) {
  std::unique_lock<SceneMutex> lock(scene_mutex_);
  const port::SerialAlgorithmScope algorithms;  // scene arrays are small; kernels stay parallel
  std::string requested;
  {
    std::lock_guard<std::mutex> settings(settings_mutex_);
    requested = requested_solver_type_;
  }
  // Every check that can refuse the scene runs here, before anything of the
  // loaded scene is touched: a refused upload leaves it stepping on as it was.
  std::optional<ColliderPreparation> colliders;
  if (const std::optional<SolverKind> kind = solver_kind_named(requested)) colliders = prepare_colliders(scene, *kind);
  if (!solver_ || requested != solver_type_) {
    solver_type_ = requested;
    object_vertex_counts_.clear();
    object_triangle_counts_.clear();
    checkpoint_.reset();
    solver_.reset();
    solver_ = create_solver(requested);
  }
  SolverBase& s = *solver_;

  SimulationSizes& n = s.sizes;
  n.num_vertices = static_cast<int>(scene.vertices.size() / 3);
  n.num_edges = static_cast<int>(scene.edges.size() / 2);
  n.num_triangles = static_cast<int>(scene.triangles.size() / 3);
  n.num_objects = static_cast<int>(scene.objects.size());
  n.num_stitches = static_cast<int>(scene.stitches.size());
  n.num_cloth_vertices = scene.cloth_vertex_values / 3;
  n.num_cloth_edges = scene.cloth_edge_values / 2;
  n.num_cloth_triangles = scene.cloth_triangle_values / 3;

  (void)cudaDeviceSynchronize();
  // Rest shape first, simulation positions last.
  copy_host_to_device(s.rest_positions, scene.vertices);
  copy_host_to_device(s.face_normals, scene.face_normals);
  copy_host_to_device(s.edges, scene.edges);
  copy_host_to_device(s.triangles, scene.triangles);
  copy_host_to_device(s.object_types, scene.object_types);
  copy_host_to_device(s.objects, scene.objects);
  copy_host_to_device(s.world_matrices, scene.world_matrices);
  copy_host_to_device(s.sewings, scene.sewings);
  copy_host_to_device(s.stitches, scene.stitches);
  copy_host_to_device(s.vertex_offsets, scene.vertex_offsets);
  copy_host_to_device(s.triangle_offsets, scene.triangle_offsets);
  copy_host_to_device(s.fixed_weights, scene.fixed_weights);
  copy_host_to_device(s.attached_weights, scene.attached_weights);
  copy_host_to_device(s.local_positions, scene.vertices_sim);

  object_vertex_counts_.assign(scene.vertex_offsets.size(), 0);
  for (std::size_t i = 0; i < scene.vertex_offsets.size(); ++i) {
    const int end = i + 1 < scene.vertex_offsets.size() ? scene.vertex_offsets[i + 1] : n.num_vertices;
    object_vertex_counts_[i] = end - scene.vertex_offsets[i];
  }
  object_triangle_counts_.assign(scene.triangle_offsets.size(), 0);
  for (std::size_t i = 0; i < scene.triangle_offsets.size(); ++i) {
    const int end = i + 1 < scene.triangle_offsets.size() ? scene.triangle_offsets[i + 1] : n.num_triangles;
    object_triangle_counts_[i] = end - scene.triangle_offsets[i];
  }

  s.staged_collider_preparation = std::move(colliders);
  try {
    s.init();
  } catch (...) {
    // A set-up that fails once the upload has begun (a device failure)
    // leaves no scene loaded rather than a half-initialised one.
    discard_solver();
    throw;
  }
  CUDA_CHECK(cudaDeviceSynchronize());
}

void Simulator::discard_solver() {
  (void)cudaDeviceSynchronize();
  solver_.reset();
  solver_type_.clear();
  object_vertex_counts_.clear();
  object_triangle_counts_.clear();
  checkpoint_.reset();
}

SolverBase& Simulator::require_solver() const {
  if (!solver_) throw std::runtime_error("no scene loaded: call simulator.input_data first");
  return *solver_;
}

void Simulator::check_object(int object) const {
  const int count = static_cast<int>(object_vertex_counts_.size());
  if (object < 0 || object >= count)
    throw std::out_of_range("object index " + std::to_string(object) + " is outside the scene's " +
                            std::to_string(count) + " objects");
}

void Simulator::check_frame_length(float dt) {
  if (!std::isfinite(dt)) throw std::invalid_argument("update: dt must be finite, got " + std::to_string(dt));
}

void Simulator::update(float dt) {
  check_frame_length(dt);
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  std::lock_guard<std::mutex> frame(frame_mutex_);
  SolverBase& s = require_solver();
  if (solver_type_ != "Explicit") check_implicit_frame_length(solver_type_, dt);
  const port::SerialAlgorithmScope algorithms;  // a frame's arrays are small; kernels stay parallel
  if (!checkpoint_) checkpoint_ = std::make_unique<FrameCheckpoint>();
  checkpoint_->save(s);
  s.step(dt);
  if (cloth_state_is_finite(s)) return;
  checkpoint_->restore(s);
  CUDA_CHECK(cudaDeviceSynchronize());
  // Every undone frame says so: a cause that persists undoes every frame.
  std::fprintf(stderr,
               "[Sorvel] A frame left non-finite cloth positions; the cloth keeps its state from before that "
               "frame.\n");
  std::fflush(stderr);
}

SimulationSizes Simulator::get_sizes() const {
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  return require_solver().sizes;
}

void Simulator::get_simulation_data(const RowsAllocator& allocate, bool world_space) {
  std::unique_lock<SceneMutex> lock(scene_mutex_);
  SolverBase& s = require_solver();
  const int rows = s.sizes.num_cloth_vertices > 0 ? s.sizes.num_cloth_vertices : 0;
  float* out = allocate(rows);
  copy_rows_to_host(out, world_space ? s.world_positions : s.local_positions, rows);
}

void Simulator::get_debug_colors(const RowsAllocator& allocate) {
  std::unique_lock<SceneMutex> lock(scene_mutex_);
  SolverBase& s = require_solver();
  const int rows = s.sizes.num_cloth_vertices > 0 ? s.sizes.num_cloth_vertices : 0;
  float* out = allocate(rows);
  copy_rows_to_host(out, s.debug_colors, rows);
}

void Simulator::update_world_matrix(int object, const std::vector<float>& values) {
  std::unique_lock<SceneMutex> lock(scene_mutex_);
  SolverBase& s = require_solver();
  check_object(object);
  if (values.size() != 16)
    throw std::invalid_argument("update_world_matrix: the matrix needs exactly 16 values, got " +
                                std::to_string(values.size()));
  Mat4 matrix;
  for (int k = 0; k < 16; ++k) {
    if (!within_scene_range(values[k]))
      throw std::invalid_argument("update_world_matrix: value " + std::to_string(k) + " is " +
                                  scene_range_problem(values[k]));
    matrix.m[k / 4][k % 4] = values[k];
  }
  Mat4 inverse;
  if (!invert_affine(matrix, inverse))
    throw std::invalid_argument("update_world_matrix: the matrix is singular (its affine map has no inverse)");
  s.update_world_matrix(object, values.data());
}

void Simulator::update_local_vertices(int object, const std::vector<float>& values) {
  std::unique_lock<SceneMutex> lock(scene_mutex_);
  SolverBase& s = require_solver();
  check_object(object);
  const std::size_t expected = 3 * static_cast<std::size_t>(object_vertex_counts_[object]);
  if (values.size() != expected)
    throw std::invalid_argument("update_local_vertices: object " + std::to_string(object) + " needs exactly " +
                                std::to_string(expected) + " values (3 per vertex), got " +
                                std::to_string(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k)
    if (!within_scene_range(values[k]))
      throw std::invalid_argument("update_local_vertices: value " + std::to_string(k) + " is " +
                                  scene_range_problem(values[k]));
  s.update_local_vertices(object, values.data(), values.size());
}

namespace {

// Picking positions must be within the scene range: a target further out
// would drag the cloth to where its forces overflow.
void check_position(const char* method, float3 p) {
  if (!within_scene_range(p.x) || !within_scene_range(p.y) || !within_scene_range(p.z))
    throw std::invalid_argument(std::string(method) + ": the position must be finite, each coordinate within " +
                                scene_range_text() + ", got (" + number_text(p.x) + ", " + number_text(p.y) + ", " +
                                number_text(p.z) + ")");
}

}  // namespace

int Simulator::pick_triangle(int object, int triangle, float3 position) {
  check_position("pick_triangle", position);
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  SolverBase& s = require_solver();
  check_object(object);
  const int count = object_triangle_counts_[object];
  if (triangle < 0 || triangle >= count)
    throw std::out_of_range("triangle index " + std::to_string(triangle) + " is outside the " +
                            std::to_string(count) + " triangles of object " + std::to_string(object));
  return s.pick_triangle(object, triangle, position);
}

void Simulator::pick_triangle_update(int id, float3 position) {
  check_position("pick_triangle_update", position);
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  require_solver().pick_triangle_update(id, position);
}

void Simulator::pick_triangle_remove(int id) {
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  require_solver().remove_pick_triangle(id);
}

int Simulator::add_picker(float3 position) {
  check_position("add_picker", position);
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  return require_solver().add_picker(position);
}

void Simulator::picker_update(int picker, float3 position) {
  check_position("picker_update", position);
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  require_solver().picker_update(picker, position);
}

void Simulator::picker_remove(int picker) {
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  require_solver().remove_picker(picker);
}

void Simulator::on_exit() {
  std::unique_lock<SceneMutex> lock(scene_mutex_);
  // Nothing to release unless a start-up has succeeded; the record is cleared
  // in both branches so the next GPU call runs the start-up again.
  release_gpu_session([this](int cuda_device) {
    if (cudaSetDevice(cuda_device) != cudaSuccess) {
      (void)cudaGetLastError();
      std::printf("[Sorvel] The CUDA context has been destroyed; skip releasing the solver. \n");
      std::fflush(stdout);
      // Its device memory belongs to a context that no longer exists: drop the
      // object without running its destructor.
      (void)solver_.release();
      (void)checkpoint_.release();
    } else {
      checkpoint_.reset();
      solver_.reset();
      (void)cudaDeviceSynchronize();
    }
    object_vertex_counts_.clear();
    object_triangle_counts_.clear();
  });
}

std::string Simulator::current_solver_type() const {
  std::shared_lock<SceneMutex> lock(scene_mutex_);
  return solver_type_;
}
