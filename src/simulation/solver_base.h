// SolverBase: one uploaded scene on the device, and the "Explicit" solver.
// The other solvers derive from it, keep all of its arrays and replace init
// and step. Every device array is owned here and freed by the destructor;
// kernels get raw pointers and counts.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>

#include <thrust/device_vector.h>

#include "port/device.cuh"
#include "simulation/attach_info.h"
#include "simulation/counter_pool.h"
#include "simulation/matrix.h"
#include "simulation/scene_records.h"
#include "simulation/simulation_sizes.h"

class Simulator;

class SolverBase {
 public:
  // `owner` is used only to read parameters. Allocates no device memory.
  explicit SolverBase(Simulator* owner);
  virtual ~SolverBase();
  SolverBase(const SolverBase&) = delete;
  SolverBase& operator=(const SolverBase&) = delete;

  // Builds every derived device array after a scene upload and restarts the
  // frame counter.
  virtual void init();
  // Advances the scene by one frame of length dt; returns after the device
  // has finished it.
  virtual void step(float dt);
  // Never called; kept for the solvers that may override it.
  virtual void solve_collision() {}

  // Stage a new world matrix (16 row-major floats) or new object-space
  // positions (3 floats per vertex of the object) for the next step.
  void update_world_matrix(int object, const float* matrix16);
  void update_local_vertices(int object, const float* values, std::size_t count);

  // Picking. Ids and picker indices are -1 when none could be handed out.
  int pick_triangle(int object, int triangle, float3 position);
  void pick_triangle_update(int id, float3 position);
  void remove_pick_triangle(int id);
  int add_picker(float3 position);
  void picker_update(int picker, float3 position);
  void remove_picker(int picker);

  // A free device counter from the pool (throws "No pool available").
  PooledCounter acquire_counter() { return counter_pool.acquire(); }
  // The stored parameter `key`, or `fallback` when it was never set.
  float get_parameter(const std::string& key, float fallback) const;
  // Sum of a[i] . b[i] over the cloth vertices, reduced on the device.
  float dot_product(const thrust::device_vector<float3>& a, const thrust::device_vector<float3>& b) const;

  SimulationSizes sizes;

  // ---- uploaded by Simulator::input_data -----------------------------------
  thrust::device_vector<float3> rest_positions;         // n_v: pattern / mesh coordinates
  thrust::device_vector<float3> local_positions;        // n_v: object space, rewritten each frame
  thrust::device_vector<float3> face_normals;           // n_t
  thrust::device_vector<int2> edges;                    // n_e: (smaller, larger) after init
  thrust::device_vector<int3> triangles;                // n_t: vertex triples, edge triples after init
  thrust::device_vector<int> object_types;              // n_o: 0 cloth, > 0 collider
  thrust::device_vector<ObjectDataInput> objects;       // n_o
  thrust::device_vector<Mat4> world_matrices;           // n_o
  thrust::device_vector<int> vertex_offsets;            // n_o: first vertex of each object
  thrust::device_vector<int> triangle_offsets;          // n_o: first triangle of each object
  thrust::device_vector<float> fixed_weights;           // per vertex; released by the pin set-up
  thrust::device_vector<float> attached_weights;        // per vertex; released by the pin set-up
  thrust::device_vector<SewingData> sewings;            // per sewing
  thrust::device_vector<int2> stitches;                 // n_s: global vertex pairs

  // ---- built by init ----------------------------------------------------------
  thrust::device_vector<int2> directed_edges;           // 2 n_e: (to vertex, edge), sorted by (from, to)
  thrust::device_vector<int2> vertex_edge_ranges;       // n_v: {start, count} in directed_edges
  thrust::device_vector<Mat4> inv_world_matrices;       // n_o
  thrust::device_vector<int> vertex_object;             // n_v
  thrust::device_vector<int3> sim_triangles;            // n_t: smallest vertex first, oriented
  thrust::device_vector<int2> edge_triangles;           // n_e: -1 where none
  thrust::device_vector<int2> edge_opposite_vertices;   // n_ce: -1 where none
  thrust::device_vector<Mat2> triangle_rest;            // n_t: cloth rows only written
  thrust::device_vector<float> vertex_mass;             // n_cv
  thrust::device_vector<float> rest_lengths;            // n_e
  thrust::device_vector<float4> ibm_q;                  // n_ce: bending coefficients
  thrust::device_vector<float3> world_positions;        // n_v: current world positions
  thrust::device_vector<float3> start_positions;        // n_v: world positions at frame start
  thrust::device_vector<float3> target_positions;       // n_v: world positions after object motion
  thrust::device_vector<float3> pending_local_positions;  // n_v: staged object-space positions
  thrust::device_vector<float3> debug_colors;           // n_v
  thrust::device_vector<float3> velocities;             // n_v: zero after init
  thrust::device_vector<float3> forces;                 // n_v
  thrust::device_vector<std::uint8_t> vertex_flags;     // n_v: VertexFlag bits, zero after init
  CounterPool counter_pool;                             // 1024 device ints after init

  // ---- sized by the set-up steps that init calls ---------------------------
  thrust::device_vector<AttachInfo> attach_infos;       // n_cv
  thrust::device_vector<float> inv_mass;                // n_v
  thrust::device_vector<float> contact_weights;         // n_v
  thrust::device_vector<float3> spare_vectors;          // n_v: second velocity buffer, solver work array
  thrust::device_vector<float3> previous_gradient;      // n_v
  thrust::device_vector<float3> gradient_change;        // n_v

  // ---- host state ----------------------------------------------------------------
  float average_edge_length = 0.0f;
  float dt = 0.0f;
  std::int32_t frame = 0;
  bool all_sewn = false;
  int pp_result_size_h = 0;
  int tp_result_size_h = 0;
  int ee_result_size_h = 0;
  std::int32_t pick_capacity = 1024;
  std::int32_t pick_count = 0;
  std::int32_t picker_count = 0;
  // Guard the pick and picker state against the frame step running on
  // another thread; whoever needs both takes picker_mutex first.
  std::mutex picker_mutex;
  std::mutex pick_mutex;

 protected:
  // Steps of init.
  void compute_vertex_objects();
  void init_pin();

  Simulator* simulator;
};
