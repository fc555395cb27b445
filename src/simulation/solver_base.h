// SolverBase: one uploaded scene on the device, and the "Explicit" solver.
// The other solvers derive from it, keep all of its arrays and replace init
// and step. Every device array is owned here and freed by the destructor;
// kernels get raw pointers and counts.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <thrust/device_vector.h>

#include "port/device.cuh"
#include "simulation/attach_info.h"
#include "simulation/collider_mesh.h"
#include "simulation/collider_preparation.h"
#include "simulation/contact/lbvh.h"
#include "simulation/cloth_forces.h"
#include "simulation/counter_pool.h"
#include "simulation/matrix.h"
#include "simulation/normal_constraint.h"
#include "simulation/parameters.h"
#include "simulation/physics_constants.h"
#include "simulation/pick_records.h"
#include "simulation/scene_records.h"
#include "simulation/simulation_sizes.h"

class Simulator;

// Pose staging for the next frame step (solver_base.cu).
// One thread: stage `matrix` as the object's new world matrix.
__global__ void update_world_matrix_kernel(ObjectDataInput* objects, int object, Mat4 matrix);
// One thread: mark the object's staged local vertices.
__global__ void update_local_vertices_kernel(ObjectDataInput* objects, int object);

// Per-vertex state arrays of a solver's frame (cloth entries, null = unused)
// that a weld joins at the representative (SolverBase::update_sewing).
struct WeldJoinedState {
  static constexpr int kMaxArrays = 4;
  float3* velocity_like[kMaxArrays] = {};
  float3* position_like[kMaxArrays] = {};
};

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
  // Which solver this is: the parameter readers take its defaults.
  virtual SolverKind kind() const { return SolverKind::Explicit; }

  // Stage a new world matrix (16 row-major floats) or new object-space
  // positions (3 floats per vertex of the object) for the next step.
  void update_world_matrix(int object, const float* matrix16);
  void update_local_vertices(int object, const float* values, std::size_t count);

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
  thrust::device_vector<float> inv_mass;                // n_v: 0 for flagged and collider vertices
  thrust::device_vector<float> contact_weights;         // n_v
  thrust::device_vector<float3> spare_vectors;          // n_v: second velocity buffer, solver work array
  thrust::device_vector<float3> previous_gradient;      // n_v
  thrust::device_vector<float3> gradient_change;        // n_v

  // ---- host state ----------------------------------------------------------------
  float average_edge_length = 0.0f;  // mean rest length of the cloth edges; 0 without cloth edges
  float dt = 0.0f;
  std::int32_t frame = 0;

  // ---- scene initialisation (scene_init.cu) ----------------------------------------
  // The steps of init, in the order init runs them.
  void sort_and_generate_edge_lookup();
  void generate_inverse_matrix();
  void compute_vertex_objects();
  void init_triangle_data();
  void compute_rest_lengths();
  void init_state_arrays();
  void init_bending_coefficients();

  // ---- collider meshes as uploaded (scene_init.cu) -------------------------------
  // Before the edge lookup, for the solvers with contacts: each collider's
  // faces and edges refer to one vertex per position (split-vertex meshes
  // get the adjacency of shared ones; duplicated edges are dropped, so
  // num_edges may shrink), and a closed collider's faces are wound
  // consistently and outwards (by flipping face_normals of the faces
  // against it). Applies staged_collider_preparation when the facade staged
  // one (it then refused an unwindable collider before the upload), else
  // works it out from the device arrays, throwing std::invalid_argument
  // naming the mesh and a face when a closed collider cannot be wound. The
  // uploaded vertices, their order and the triangle order are kept.
  void prepare_collider_meshes();
  // The upload's collider set-up, worked out by the facade from the packed
  // scene; consumed by the next init.
  std::optional<ColliderPreparation> staged_collider_preparation;
  // The upload's collider analysis, for the collider sides: per object 1
  // where its mesh is closed, per vertex the smallest vertex at its
  // position. Empty when the upload made none (no collider, Chebyshev).
  std::vector<std::uint8_t> uploaded_collider_closed;
  std::vector<int> uploaded_canonical;
  // Keeps a collider's faces wound outwards in the world when its world
  // matrix is to become `matrix` (staged for the explicit frame; the
  // implicit solvers never apply a staged matrix): a mirroring matrix
  // reverses the winding, and attachments to the faces keep their places.
  void follow_world_matrix_winding(int object, const Mat4& matrix);
  // Per object: its faces are wound for a mirroring world matrix.
  std::vector<std::uint8_t> collider_mirrored;

  // ---- contact detection (collision.cu) ----------------------------------------------
  // Sizes the hash tables, pair buffers and contact list from the scene counts.
  void init_collision();
  // Fills collider_closed, collider_thickness and smallest_barrier_distance
  // from the scene (world_positions at upload).
  void init_collider_sides();
  // For init_collider_sides: marks each closed collider in `closed` (per
  // object, judged on positions) and casts its thickness through a tree
  // over the closed colliders' faces.
  void cast_collider_thickness(std::vector<std::uint8_t>& closed);
  // For cast_collider_thickness: each object's closedness and each vertex's
  // canonical vertex, from the upload's analysis, else (a scene not set up
  // by an upload) from analysing `faces` at positions x.
  void collider_shapes(const std::vector<int3>& faces, const std::vector<int>& owner, const std::vector<float3>& x,
                       std::vector<std::uint8_t>& closed, std::vector<int>& canonical);
  // Finds the contacts of positions x (all vertices) closer than d and fills
  // normal_constraints point-point, then triangle-point, then edge-edge from
  // index 0, setting the three counts. `hash` rebuilds the tables first.
  void collision_collect_near_pairs(const float3* x, float d, bool hash, bool pp, bool tp, bool ee);

  std::int32_t point_hash_size = 0;                     // T_p, a prime >= 67
  std::int32_t edge_hash_size = 0;                      // T_e, a prime >= 67
  thrust::device_vector<int2> point_hash_pairs;         // 16 n_cv: {key, vertex}
  thrust::device_vector<int2> edge_hash_pairs;          // 8 n_ce: {key, edge}
  thrust::device_vector<int> hash_keys;                 // max of the two: sort keys of the table being built
  thrust::device_vector<int> point_hash_start;          // T_p + 1: first pair of each key, -1 none
  thrust::device_vector<int> edge_hash_start;           // T_e + 1
  std::int32_t point_hash_entries_h = 0;                // valid pairs after the last build
  std::int32_t edge_hash_entries_h = 0;
  thrust::device_vector<UnifiedNormalConstraint> normal_constraints;  // constraint_capacity records
  std::int32_t constraint_capacity = 0;                 // 2 n_cv + 2 n_t + 2 n_e + 2 (n_v - n_cv)
  thrust::device_vector<int> pp_counter;                // one int: point-point appends
  std::int32_t collider_hash_size = 0;                  // T_c, a prime >= 67
  thrust::device_vector<int2> collider_hash_pairs;      // n_v - n_cv: {key, collider vertex}, rebuilt by each pass
  thrust::device_vector<int> collider_hash_start;       // T_c + 1
  // Collider triangles and edges too large for the hash walks, listed by
  // each pass and found through a tree over them instead.
  thrust::device_vector<int> large_triangles;           // n_t - n_ct: triangle ids
  thrust::device_vector<int> long_edges;                // n_e - n_ce: edge ids
  thrust::device_vector<int3> large_feature_faces;      // the listed features as faces (an edge as (a, b, b))
  lbvh3d::Tree large_feature_tree;
  // Sides of colliders, set by init_collision for the solvers with contacts:
  // 1 for an object whose mesh is closed (every side of its faces, by
  // position, shared by exactly two of them, and enclosing a volume), 0 for
  // cloth and open meshes; and per vertex how thick a closed collider is
  // behind the faces around it (infinity elsewhere).
  thrust::device_vector<std::uint8_t> collider_closed;  // n_o
  thrust::device_vector<float> collider_thickness;      // n_v
  // Explicit step: the longest cloth move of the last substep and the largest
  // displacement since the last detection (two floats),
  // and the smallest barrier distance of the scene's cloth.
  thrust::device_vector<float> substep_travel;
  float smallest_barrier_distance = 0.0f;
  // Per cloth vertex, its nearest collider record as (distance bits << 32 |
  // record index), rebuilt by every contact classification.
  thrust::device_vector<unsigned long long> nearest_contact;  // n_v
  thrust::device_vector<std::uint8_t> vertex_inside;         // n_v: 1 where the nearest feature has it inside
  // Explicit step: how many contact records correct each vertex's velocity.
  thrust::device_vector<float> velocity_hits;  // n_v
  std::int32_t pp_result_size_h = 0;                    // records of the last detection pass, by kind
  std::int32_t tp_result_size_h = 0;
  std::int32_t ee_result_size_h = 0;

  // ---- picking and pickers (picker.cu) ---------------------------------------------------
  // Ids and picker indices are -1 when none could be handed out.
  int pick_triangle(int object, int triangle, float3 position);
  void pick_triangle_update(int id, float3 position);
  void remove_pick_triangle(int id);
  int add_picker(float3 position);
  void picker_update(int picker, float3 position);
  void remove_picker(int picker);
  // Attaches pending pickers, then moves and flags every picked triangle:
  // each pick's hold point moves `share` of the way from where the pick
  // last held its triangle to its target (a frame step that applies the
  // picks several times moves them gradually; share 1 reaches the target).
  void apply_picks(float share = 1.0f);
  void attach_pending_pickers();
  // Clears VERTEX_PICKED on all cloth vertices.
  void clear_pick_flags();
  // Sizes the picker hash and results, then reset_picks.
  void init_picker();
  // Forgets all picks and pickers.
  void reset_picks();

  std::int32_t pick_capacity = 1024;                    // most picks, most picker slots
  std::int32_t pick_count = 0;                          // pick ids handed out since the last reset
  std::int32_t picker_count = 0;                        // picker slots handed out since the last reset
  thrust::device_vector<Pick> picks;                    // pick_capacity, by id
  thrust::device_vector<Mat3> pick_frames;              // pick_capacity: row k = corner k - grab point
  thrust::device_vector<float3> pick_holds;             // pick_capacity: where each pick holds its grab point now
  thrust::device_vector<int> picker_slots;              // pick_capacity: pick id per picker, -1 empty
  thrust::device_vector<PickerHashCell> picker_hash_cells;           // PICKER_HASH_SIZE
  thrust::device_vector<CollisionResult_TP_Picker> picker_results;   // per pick id
  // Guard the pick and picker state against the frame step running on
  // another thread; whoever needs both takes picker_mutex first.
  std::mutex picker_mutex;                              // picker_slots, picker_count
  std::mutex pick_mutex;                                // picks, pick_frames, pick_count

  // ---- progressive sewing (sewing.cu) -----------------------------------------------------
  // Sizes and resets the per-stitch state and the proxy map; checks seam continuity.
  void init_sewing();
  // One sewing pass for the current frame; `forced` welds every remaining
  // stitch, otherwise a stitch welds once its ends' representatives are
  // closer than `weld_distance` (m). A weld moves the welded vertex's mass
  // to its representative, which takes the mass-weighted mean velocity of
  // the two (a free representative; a flagged one keeps its own) and, when
  // they were within `weld_distance`, their mass-weighted mean position (a
  // forced weld of farther ends leaves it in place). `joined` names the
  // solver's other per-vertex state of the frame (cloth entries) that the
  // representative joins the same way: velocity-like arrays take the mean
  // value, position-like ones the representative's new position plus the
  // mean offset from each vertex's position.
  using WeldJoinedState = ::WeldJoinedState;
  void update_sewing(bool forced, const WeldJoinedState& joined = {}, float weld_distance = kSewingWeldDistance);
  // The explicit step's closing speed of every stitch (stitch_closing_speeds):
  // kept from the first call after an upload, each then its ends' distance
  // beyond the rest length over kStitchClosingTime, at least
  // kStitchClosingFloor.
  void plan_stitch_closing();
  // While stitches are pending: no stitch's two ends approach each other
  // faster than it allows (its closing speed, and near the rest length
  // their distance beyond it over kStitchArrivalTime, not at all within
  // it); the excess is taken out of `velocities`, split by inverse mass
  // (`inv_mass`, flagged ends held), so the pair keeps its momentum and
  // only loses energy. `moved`, when given, are positions already advanced
  // by hs times the old velocities; they take the change too.
  void limit_stitch_closing(float3* moved, float hs);
  // The weld's mass and state transfer for the vertices the current pass
  // welded (before they are marked); a root moves to its group's centre
  // only when every vertex it joins lies within `near` of it.
  void join_welded_state(const WeldJoinedState& joined, float near);

  thrust::device_vector<int> stitch_sewing_index;       // n_s: sewing of each stitch
  thrust::device_vector<std::uint8_t> stitch_states;    // n_s: 0 not sewn, 2 sewn
  thrust::device_vector<int> sewn_counter;              // one int: stitches in state 2
  thrust::device_vector<int> proxy_map;                 // n_v: representative of each vertex
  bool all_sewn = false;                                // an update found every stitch sewn
  thrust::device_vector<float3> stitch_corrections;     // n_cv: scratch of limit_stitch_closing
  thrust::device_vector<int> stitch_fast_counts;        // n_cv: scratch of limit_stitch_closing
  thrust::device_vector<float> stitch_closing_speeds;   // n_s: plan_stitch_closing (empty until planned)

  // ---- pinning to collider triangles (pin.cu) ---------------------------------------------
  // World positions, fixed and attached flags, attachments; releases the weights.
  void init_pin();
  // Moves the attached cloth vertices in x with their triangles (source: world_positions).
  void update_attached_vertices(float3* x);

  thrust::device_vector<AttachInfo> attach_infos;       // n_cv

  // ---- explicit step: membrane and bending gathered per vertex (cloth_forces.h) ---------
  ClothForceGather force_gather;

 protected:
  Simulator* simulator;
};
