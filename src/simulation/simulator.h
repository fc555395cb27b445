// Simulator: the process-wide facade behind the Python class `simulator`. It
// owns the current solver, the string-keyed parameters and the requested
// solver type, and turns packed scenes into the solver's device arrays. It
// launches no kernel itself.
//
// Thread safety: frame steps (`update`) and the picking calls may overlap;
// every other operation that touches the solver waits for them and excludes
// them. Parameters are read by running frames through their own mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "port/device.cuh"
#include "simulation/packed_scene.h"
#include "simulation/scene_mutex.h"
#include "simulation/simulation_sizes.h"

class SolverBase;
struct FrameCheckpoint;

// Largest magnitude the simulator accepts for a coordinate (scene vertices,
// staged local vertices, pick and picker positions) and for a world-matrix
// entry: far beyond any garment scene, and small enough that squared lengths
// and forces of such a scene stay finite in float.
inline constexpr float kMaxSceneMagnitude = 1e6f;
// True for finite values of magnitude at most kMaxSceneMagnitude.
bool within_scene_range(float value);
// "[-1e+06, 1e+06]", for messages.
std::string scene_range_text();
// For messages about a value outside the scene range: "inf, not finite
// (accepted: [-1e+06, 1e+06])" or "1e+20, outside the accepted [-1e+06, 1e+06]".
std::string scene_range_problem(float value);

// The implicit solvers ("PCG", "PNCG", "Chebyshev") divide by dt or dt
// squared and scale by exp(-0.5 dt): they accept dt within
// [-kMaxImplicitFrameLength, 0] or [kMinImplicitFrameLength, kMaxImplicitFrameLength].
inline constexpr float kMinImplicitFrameLength = 1e-6f;
inline constexpr float kMaxImplicitFrameLength = 10.0f;

class Simulator {
 public:
  // Gives the storage for `rows` float triples; called once per read-back
  // with the solver locked.
  using RowsAllocator = std::function<float*(int rows)>;

  Simulator();
  // Releases the solver as on_exit does, when one is left.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // "Explicit", "PCG", "Chebyshev", "PNCG".
  static std::vector<std::string> get_all_solver();
  // Takes effect at the next input_data. Throws std::invalid_argument
  // "Unknown solver type: <name> (valid: ...)" for a name get_all_solver
  // does not list (case matters), keeping the requested type and the scene.
  void set_solver(const std::string& name);
  // Refuses (std::invalid_argument) values no frame can use
  // (check_parameter_value) and keeps the stored value.
  void set_parameter(const std::string& key, float value);
  float get_parameter(const std::string& key, float fallback) const;

  // Creates a solver when the requested type differs from the current one
  // (or none exists), uploads the scene's non-empty arrays and initialises
  // the solver. Returns after the device has finished. A scene the solver
  // refuses (std::invalid_argument: a closed collider that cannot be wound
  // consistently) leaves no scene loaded.
  void input_data(const PackedScene& scene);

  // Refuses a non-finite frame length (std::invalid_argument); dt <= 0 is a
  // frame without substeps.
  static void check_frame_length(float dt);

  // The operations below need a scene (std::runtime_error otherwise).
  // update: the implicit solvers also refuse dt outside their range (above).
  // A frame that leaves a non-finite cloth position or velocity is undone:
  // the scene gets back everything the frame step wrote (positions,
  // velocities, object poses, welds and flags, masses, pick holds, the frame
  // counter and the solver's own state between frames), said on standard
  // error for every frame undone, so a cause that persists is never silent.
  void update(float dt);
  SimulationSizes get_sizes() const;
  // num_cloth_vertices float triples from the world (else local) positions.
  void get_simulation_data(const RowsAllocator& allocate, bool world_space);
  void get_debug_colors(const RowsAllocator& allocate);
  // Exactly 16 row-major values within the scene range, with an invertible
  // affine part (std::invalid_argument); object in 0 .. objects - 1.
  void update_world_matrix(int object, const std::vector<float>& values);
  // Exactly 3 values per vertex of the object, within the scene range.
  void update_local_vertices(int object, const std::vector<float>& values);
  // Picking: positions must be within the scene range (std::invalid_argument); the object
  // and its triangle must exist (std::out_of_range). Unknown ids and picker
  // indices are ignored.
  int pick_triangle(int object, int triangle, float3 position);
  void pick_triangle_update(int id, float3 position);
  void pick_triangle_remove(int id);
  int add_picker(float3 position);
  void picker_update(int picker, float3 position);
  void picker_remove(int picker);

  // Makes the start-up's device current and releases the solver (a solver
  // whose device is gone is dropped without touching its memory), then
  // clears the start-up record. Parameters and solver type stay.
  void on_exit();

  // The current solver or null; for inspection while no other thread runs.
  SolverBase* current_solver() const { return solver_.get(); }
  std::string current_solver_type() const;

 private:
  SolverBase& require_solver() const;
  std::unique_ptr<SolverBase> create_solver(const std::string& name);
  void check_object(int object) const;
  // Releases the solver and forgets the scene (a refused upload).
  void discard_solver();

  std::unique_ptr<SolverBase> solver_;
  // The scene before the running frame; its device memory goes with the solver's.
  std::unique_ptr<FrameCheckpoint> checkpoint_;
  std::unordered_map<std::string, float> parameters_;
  std::string solver_type_;
  std::string requested_solver_type_ = "Explicit";
  std::vector<int> object_vertex_counts_;  // per object of the current scene
  std::vector<int> object_triangle_counts_;  // per object of the current scene

  mutable std::mutex settings_mutex_;  // parameters_, requested_solver_type_
  mutable SceneMutex scene_mutex_;     // solver_, solver_type_, the object counts
  std::mutex frame_mutex_;             // one frame step at a time
};
