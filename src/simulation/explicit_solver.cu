// The explicit solver: SolverBase's frame step (stable substeps of damped
// symplectic Euler with barrier contact), its substep bound and its kernels.
#include "port/device.cuh"
#include "simulation/explicit_solver.h"
#include "simulation/thread_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <thrust/execution_policy.h>
#include <thrust/host_vector.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

#include "cuda_check.h"
#include "simulation/cloth_forces.h"
#include "simulation/collider_side.cuh"
#include "simulation/contact_active_list.h"
#include "simulation/contact_barrier.h"
#include "simulation/device_vector_access.cuh"
#include "simulation/end_of_frame.h"
#include "simulation/phase_times.h"
#include "simulation/solver_base.h"
#include "simulation/simulator.h"

namespace {

constexpr unsigned threads_per_block = kThreadsPerBlock;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), threads_per_block); }

// 2 sqrt(m_k / K_k) of an integrated cloth vertex, infinity for the others.
struct OscillationLimit {
  const float* K;
  const float* vertex_mass;
  const std::uint8_t* vertex_flags;
  float extra_stiffness;
  float stiffness_per_mass;
  __host__ __device__ float operator()(int k) const {
    const float m = vertex_mass[k];
    const float stiffness = K[k] + extra_stiffness + m * stiffness_per_mass;
    if (vertex_flags[k] != 0 || !(m > 0.0f) || !(stiffness > 0.0f)) return INFINITY;
    return 2.0f * sqrtf(m / stiffness);
  }
};

struct FloatMin {
  __host__ __device__ float operator()(float a, float b) const { return a < b ? a : b; }
};

// Zeroes the first n entries of v.
template <class T>
void clear_prefix(thrust::device_vector<T>& v, int n) {
  if (n > 0) (void)cudaMemsetAsync(raw(v), 0, static_cast<std::size_t>(n) * sizeof(T));
}

}  // namespace

__global__ void update_begin(float3* start_positions, float3* world_positions, float3* local_positions,
                             const float3* pending_local_positions, const int* vertex_object,
                             const Mat4* world_matrices, const ObjectDataInput* objects, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const int o = vertex_object[i];
  const ObjectDataInput& object = objects[o];
  const Mat4& M = world_matrices[o];
  start_positions[i] = transform_point(M, local_positions[i]);
  const Mat4& next = object.world_matrix_dirty ? object.pending_world_matrix : M;
  if (object.local_vertices_dirty) local_positions[i] = pending_local_positions[i];
  world_positions[i] = transform_point(next, local_positions[i]);
}

__global__ void update_begin_obj(Mat4* world_matrices, Mat4* inv_world_matrices, ObjectDataInput* objects, int n) {
  const unsigned o = port::global_thread_index();
  if (o >= static_cast<unsigned>(n)) return;
  ObjectDataInput& object = objects[o];
  if (object.world_matrix_dirty) {
    world_matrices[o] = object.pending_world_matrix;
    // The facade admits only invertible matrices, so the inverse exists.
    Mat4 inverse;
    if (invert_affine(object.pending_world_matrix, inverse)) inv_world_matrices[o] = inverse;
  }
  object.local_vertices_dirty = 0;
  object.world_matrix_dirty = 0;
}

__global__ void update_interpolated_position(float3* x, const float3* start_positions,
                                             const float3* target_positions, float alpha, int first, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const unsigned j = static_cast<unsigned>(first) + i;
  x[j] = (1.0f - alpha) * start_positions[j] + alpha * target_positions[j];
}

__global__ void update_substep_end(float3* x, float3* velocities, const float3* forces, const float* vertex_mass,
                                   const std::uint8_t* vertex_flags, float hs, float max_speed, int n) {
  const unsigned k = port::global_thread_index();
  if (k >= static_cast<unsigned>(n)) return;
  const float m = vertex_mass[k];
  // A cloth vertex in no triangle has no mass and no defined acceleration.
  if (vertex_flags[k] != 0 || !(m > 0.0f)) {
    velocities[k] = make_float3(0.0f, 0.0f, 0.0f);
    return;
  }
  float3 p = x[k];
  float3 v = velocities[k];
  integrate_free_vertex(p, v, forces[k], m, hs, max_speed);
  x[k] = p;
  velocities[k] = v;
}

__global__ void update_substep_velocity(float3* velocities, const float3* forces, const float* vertex_mass,
                                        const std::uint8_t* vertex_flags, float hs, float max_speed, int n) {
  const unsigned k = port::global_thread_index();
  if (k >= static_cast<unsigned>(n)) return;
  const float m = vertex_mass[k];
  if (vertex_flags[k] != 0 || !(m > 0.0f)) {
    velocities[k] = make_float3(0.0f, 0.0f, 0.0f);
    return;
  }
  velocities[k] = advance_velocity(velocities[k], forces[k], m, hs, max_speed);
}

// Non-negative floats order as their bit patterns.
__device__ inline void atomic_max_nonnegative(float* target, float v) {
  atomicMax(reinterpret_cast<int*>(target), __float_as_int(fmaxf(v, 0.0f)));
}

__global__ void update_substep_position(float3* x, const float3* velocities, float* travel,
                                        const float3* detected_at, float hs, int n) {
  const unsigned k = port::global_thread_index();
  if (k >= static_cast<unsigned>(n)) return;
  const float3 move = hs * velocities[k];
  x[k] = x[k] + move;
  // Most vertices move less than the longest so far: read before the atomic.
  const float step = length(move);
  if (step > port::relaxed_load(&travel[0])) atomic_max_nonnegative(&travel[0], step);
  const float away = length(x[k] - detected_at[k]);
  if (away > port::relaxed_load(&travel[1])) atomic_max_nonnegative(&travel[1], away);
}

namespace {

struct ColliderMove {
  const float3* start;
  const float3* target;
  __host__ __device__ float operator()(int j) const { return length(target[j] - start[j]); }
};

struct FloatMax {
  __host__ __device__ float operator()(float a, float b) const { return a > b ? a : b; }
};

}  // namespace

float largest_collider_move(const float3* start_positions, const float3* target_positions, int first, int n) {
  if (n <= 0) return 0.0f;
  return thrust::transform_reduce(thrust::device, thrust::counting_iterator<int>(first),
                                  thrust::counting_iterator<int>(first + n),
                                  ColliderMove{start_positions, target_positions}, 0.0f, FloatMax{});
}

namespace {

// The move of a collider vertex whose path's box comes within the box
// [lo, hi], zero for the others.
struct NearColliderMove {
  const float3* start;
  const float3* target;
  float3 lo, hi;
  __host__ __device__ float operator()(int j) const {
    const float3 a = start[j], b = target[j];
    const bool apart = fminf(a.x, b.x) > hi.x || fmaxf(a.x, b.x) < lo.x || fminf(a.y, b.y) > hi.y ||
                       fmaxf(a.y, b.y) < lo.y || fminf(a.z, b.z) > hi.z || fmaxf(a.z, b.z) < lo.z;
    return apart ? 0.0f : length(b - a);
  }
};

struct Box {
  float3 lo, hi;
};

struct PointBox {
  const float3* x;
  __host__ __device__ Box operator()(int k) const { return {x[k], x[k]}; }
};

struct BoxUnion {
  __host__ __device__ Box operator()(const Box& a, const Box& b) const {
    return {make_float3(fminf(a.lo.x, b.lo.x), fminf(a.lo.y, b.lo.y), fminf(a.lo.z, b.lo.z)),
            make_float3(fmaxf(a.hi.x, b.hi.x), fmaxf(a.hi.y, b.hi.y), fmaxf(a.hi.z, b.hi.z))};
  }
};

struct Speed {
  const float3* v;
  __host__ __device__ float operator()(int k) const { return length(v[k]); }
};

}  // namespace

float largest_near_collider_move(const float3* start_positions, const float3* target_positions, int first, int n,
                                 const float3* cloth_x, const float3* cloth_v, int n_cv, float reach,
                                 float max_speed, float dt) {
  if (n <= 0 || n_cv <= 0) return 0.0f;
  const auto cloth = thrust::counting_iterator<int>(0);
  const float inf = INFINITY;
  const Box box = thrust::transform_reduce(thrust::device, cloth, cloth + n_cv, PointBox{cloth_x},
                                           Box{make_float3(inf, inf, inf), make_float3(-inf, -inf, -inf)},
                                           BoxUnion{});
  // How far the cloth can get within the frame: its fastest vertex, sped
  // up by gravity, within the speed limit.
  const float fastest = thrust::transform_reduce(thrust::device, cloth, cloth + n_cv, Speed{cloth_v}, 0.0f,
                                                 FloatMax{});
  const float speed = fminf(max_speed, fastest + kGravityAcceleration * fmaxf(dt, 0.0f));
  const float grow = reach + speed * fmaxf(dt, 0.0f);
  if (!std::isfinite(grow) || !std::isfinite(box.lo.x) || !std::isfinite(box.hi.x))
    return largest_collider_move(start_positions, target_positions, first, n);
  const float3 g = make_float3(grow, grow, grow);
  return thrust::transform_reduce(thrust::device, thrust::counting_iterator<int>(first),
                                  thrust::counting_iterator<int>(first + n),
                                  NearColliderMove{start_positions, target_positions, box.lo - g, box.hi + g}, 0.0f,
                                  FloatMax{});
}

__global__ void accumulate_membrane_stiffness(float* K, const int3* triangles, const int2* edges,
                                              const Mat2* triangle_rest, int n) {
  const unsigned t = port::global_thread_index();
  if (t >= static_cast<unsigned>(n)) return;
  const Mat2 D = triangle_rest[t];
  const float det = determinant(D);
  if (!(fabsf(det) >= 1e-6f)) return;
  const float3 row = membrane_row_stiffness(inverse_or_zero(D, 1e-6f), 0.5f * fabsf(det));
  const int3 tri = triangles[t];
  const int2 ab = edges[tri.x];
  atomicAdd(&K[ab.x], row.x);  // corners share vertices with other triangles
  atomicAdd(&K[ab.y], row.y);
  atomicAdd(&K[edges[tri.y].y], row.z);
}

__global__ void accumulate_bending_stiffness(float* K, const float4* ibm_q, const int2* edges,
                                             const int2* edge_opposite_vertices, float k, int n) {
  const unsigned e = port::global_thread_index();
  if (e >= static_cast<unsigned>(n)) return;
  const int2 opposite = edge_opposite_vertices[e];
  if (opposite.x < 0 || opposite.y < 0) return;
  const float4 q = ibm_q[e];
  const float a[4] = {fabsf(q.x), fabsf(q.y), fabsf(q.z), fabsf(q.w)};
  const float sum = a[0] + a[1] + a[2] + a[3];
  const int v[4] = {edges[e].x, edges[e].y, opposite.x, opposite.y};
  for (int j = 0; j < 4; ++j) atomicAdd(&K[v[j]], k * a[j] * sum);
}

__global__ void accumulate_stitch_stiffness(float* K, const int2* stitches, const int* proxy_map,
                                            const int* vertex_object, const ObjectDataInput* objects,
                                            const std::uint8_t* vertex_flags, float stiffness_factor, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const int a = proxy_map[stitches[i].x], b = proxy_map[stitches[i].y];
  if (a == b || (vertex_flags[a] != 0 && vertex_flags[b] != 0)) return;
  const float granularity = fminf(objects[vertex_object[a]].granularity, objects[vertex_object[b]].granularity);
  const float k = 2.0f * fmaxf(0.0f, granularity * kStitchGranularityScale * stiffness_factor);
  atomicAdd(&K[a], k);
  atomicAdd(&K[b], k);
}

float stable_substep(SolverBase& s, float ipc_k, float sewing_k) {
  const int n_cv = s.sizes.num_cloth_vertices;
  if (n_cv <= 0) return INFINITY;
  const int n_ct = s.sizes.num_cloth_triangles;
  const int n_ce = s.sizes.num_cloth_edges;
  const int n_st = s.sizes.num_stitches;
  // contact_weights is free before the substeps: it holds the row sums.
  float* K = raw(s.contact_weights);
  clear_prefix(s.contact_weights, n_cv);
  if (n_ct > 0)
    PORT_LAUNCH(accumulate_membrane_stiffness, blocks(n_ct), threads_per_block)(K, raw(s.triangles), raw(s.edges),
                                                                                raw(s.triangle_rest), n_ct);
  if (n_ce > 0)
    PORT_LAUNCH(accumulate_bending_stiffness, blocks(n_ce), threads_per_block)(
        K, raw(s.ibm_q), raw(s.edges), raw(s.edge_opposite_vertices), kBendingStiffness, n_ce);
  if (!s.all_sewn && n_st > 0)
    PORT_LAUNCH(accumulate_stitch_stiffness, blocks(n_st), threads_per_block)(
        K, raw(s.stitches), raw(s.proxy_map), raw(s.vertex_object), raw(s.objects), raw(s.vertex_flags), sewing_k,
        n_st);
  const OscillationLimit limit{K, raw(s.vertex_mass), raw(s.vertex_flags),
                               ipc_k * barrier_curvature(kBarrierStiffnessDistance), 0.0f};
  const float shortest = thrust::transform_reduce(thrust::device, thrust::counting_iterator<int>(0),
                                                  thrust::counting_iterator<int>(n_cv), limit, INFINITY, FloatMin{});
  return kStableSubstepSafety * shortest;
}

// ---- the frame in phases -----------------------------------------------------------

namespace {

// What one explicit frame reads once: its parameters, its substeps and the
// collider motion that set them.
struct ExplicitFrame {
  int pick_interval;
  float ipc_k;
  float sewing_k;
  float max_vel;
  int collision_interval;
  bool collect_ee;
  bool collect_tp;
  float d;                  // detection distance
  int n_collider_vertices;
  float collider_move;      // the farthest any collider vertex moves this frame
  float near_move;          // the same over colliders within reach of the cloth
  SubstepPlan plan;
  bool has_colliders;
  float margin;             // detection runs again before travel exceeds this
  float collider_step;      // near colliders' travel per substep
  float collider_rate;      // collider vertices move (target - start) x this per unit time
};

// Travel since the last detection, carried from substep to substep.
struct DetectionTravel {
  float away = 0.0f;       // largest cloth displacement since the last detection
  float last_step = 0.0f;  // longest cloth move of the last substep
  float collider = 0.0f;   // near colliders' travel since the last detection
};

// The records the substep's contact kernels run over: those whose gap can be
// within the barrier's reach. Built at each detection from the pass's
// distances with a slack of one reach, and again once the gaps may have
// changed by more than the slack (by twice the cloth's largest displacement
// plus the colliders' travel since the pass).
struct SubstepContacts {
  ContactActiveList list;
  bool full = contact_full_list();  // every kernel over the whole list
  float reach = 0.0f;               // the largest barrier distance of any object
  float built_at = 0.0f;            // the gaps' change bound the list was built at
};

// Object poses: the previous frame's in start_positions, the new one in x
// (attached cloth on its triangles), the end pose in target_positions; then
// staged world matrices are committed.
void begin_object_poses(SolverBase& s, float3* x) {
  const int n_v = s.sizes.num_vertices, n_o = s.sizes.num_objects;
  PORT_LAUNCH(update_begin, blocks(n_v), threads_per_block)(
      raw(s.start_positions), x, raw(s.local_positions), raw(s.pending_local_positions), raw(s.vertex_object),
      raw(s.world_matrices), raw(s.objects), n_v);
  s.update_attached_vertices(x);
  (void)cudaMemcpyAsync(raw(s.target_positions), x, static_cast<std::size_t>(n_v) * sizeof(float3),
                        cudaMemcpyDeviceToDevice);
  if (n_o > 0)
    PORT_LAUNCH(update_begin_obj, blocks(n_o), threads_per_block)(raw(s.world_matrices), raw(s.inv_world_matrices),
                                                                  raw(s.objects), n_o);
}

// Welds of this frame, the force lists they change, and the inverse masses.
void begin_sewing_and_masses(SolverBase& s) {
  const int n_v = s.sizes.num_vertices;
  s.update_sewing(sewing_forced(s), {}, kStitchSpringRestLength + kStitchWeldSlack);
  refresh_force_gather(s);
  PORT_LAUNCH(fill_inv_mass, blocks(n_v), threads_per_block)(raw(s.inv_mass), raw(s.vertex_object),
                                                             raw(s.object_types), raw(s.vertex_mass),
                                                             raw(s.vertex_flags), n_v);
}

// The frame's parameters and substeps: the smallest of "step_h", the stable
// substep and, while colliders near the cloth move, the substep in which they
// move a tenth of the smallest barrier distance. Prints the substep lines.
ExplicitFrame plan_explicit_frame(SolverBase& s, const float3* x) {
  const int n_cv = s.sizes.num_cloth_vertices;
  ExplicitFrame f{};
  const float step_h = float_parameter(s, "step_h");
  f.pick_interval = int_parameter(s, "update_pick_substeps");
  f.ipc_k = float_parameter(s, "IPC_k");
  f.sewing_k = float_parameter(s, "sewing_k");
  f.max_vel = float_parameter(s, "max_vel");
  f.collision_interval = int_parameter(s, "update_collision_substeps");
  f.collect_ee = switch_parameter(s, "collision_collect_ee");
  f.collect_tp = switch_parameter(s, "collision_collect_tp");
  f.d = s.average_edge_length;
  f.n_collider_vertices = s.sizes.num_vertices - n_cv;

  const float h_stable = stable_substep(s, f.ipc_k, f.sewing_k);
  float h = h_stable < step_h ? h_stable : step_h;
  // Colliders move a little every substep: no move outruns the barrier.
  // Only colliders that can come within reach of the cloth this frame set
  // the substep; a far one moves in the same substeps all the same.
  f.collider_move = f.n_collider_vertices > 0 ? largest_collider_move(raw(s.start_positions),
                                                                      raw(s.target_positions), n_cv,
                                                                      f.n_collider_vertices)
                                              : 0.0f;
  f.near_move = f.collider_move > 0.0f
                    ? largest_near_collider_move(raw(s.start_positions), raw(s.target_positions), n_cv,
                                                 f.n_collider_vertices, x, raw(s.velocities), n_cv, f.d, f.max_vel,
                                                 s.dt)
                    : 0.0f;
  if (f.near_move > 0.0f && s.dt > 0.0f && std::isfinite(s.smallest_barrier_distance)) {
    const float h_motion = s.dt * kColliderStepShare * s.smallest_barrier_distance / f.near_move;
    if (h_motion < h) h = h_motion;
  }
  f.plan = plan_substeps(s.dt, h);
  if (f.plan.needed > kMaxSubsteps)
    std::printf("substep cap: a frame of %g s needs %.0f substeps of %g s; %d run, the rest of the frame is dropped\n",
                s.dt, f.plan.needed, h, kMaxSubsteps);
  std::printf("substeps: %d of %g s\n", f.plan.count, f.plan.length);
  std::fflush(stdout);

  f.has_colliders = s.sizes.num_triangles > s.sizes.num_cloth_triangles ||
                    s.sizes.num_edges > s.sizes.num_cloth_edges;
  // Detection runs again before any cloth vertex can have moved, since the
  // last detection, farther than the margin, counting the colliders' travel:
  // a pair without a record was at least d apart then. The largest
  // displacement counts, not the sum of each substep's longest move, so
  // cloth that vibrates in place does not re-detect.
  f.margin = kDetectionReachShare * f.d;
  f.collider_step = f.plan.count > 0 ? f.near_move / static_cast<float>(f.plan.count) : 0.0f;
  f.collider_rate = f.collider_move > 0.0f && s.dt > 0.0f ? 1.0f / s.dt : 0.0f;
  return f;
}

// Colliders reach their pose at the frame's last substep, whatever the
// substep count (the capped frame too); attached cloth rides with its
// triangles' current pose, not their end-of-frame one.
void move_colliders(SolverBase& s, const ExplicitFrame& f, float3* x, int i) {
  if (f.n_collider_vertices <= 0 || !(f.collider_move > 0.0f)) return;
  PORT_LAUNCH(update_interpolated_position, blocks(f.n_collider_vertices), threads_per_block)(
      x, raw(s.start_positions), raw(s.target_positions),
      static_cast<float>(i + 1) / static_cast<float>(f.plan.count), s.sizes.num_cloth_vertices,
      f.n_collider_vertices);
  s.update_attached_vertices(x);
}

// Contacts are detected on the interval, and sooner when the travel since
// the last detection (the next substep may move as far as the last one
// again, and more: two of them are kept in hand) nears the margin.
bool detect_contacts_when_due(SolverBase& s, const ExplicitFrame& f, const float3* x, int i,
                              DetectionTravel& travel) {
  travel.collider += f.collider_step;
  if (i % f.collision_interval != 0 && !(travel.away + 2.0f * travel.last_step + travel.collider > f.margin))
    return false;
  const int n_cv = s.sizes.num_cloth_vertices;
  const phase_times::ContactScope timed;
  s.collision_collect_near_pairs(x, f.d, true, true, f.collect_tp, f.collect_ee);
  if (n_cv > 0)
    (void)cudaMemcpyAsync(raw(s.spare_vectors), x, static_cast<std::size_t>(n_cv) * sizeof(float3),
                          cudaMemcpyDeviceToDevice);
  travel.away = 0.0f;
  travel.collider = 0.0f;
  return true;
}

// Sides the collider records at x: all of them at a detection (whose
// distances then build the list), else those of the list.
void classify_substep_contacts(SolverBase& s, const float3* x, const DetectionTravel& travel, bool detected,
                               SubstepContacts& c) {
  const int first = s.pp_result_size_h, total = first + s.tp_result_size_h + s.ee_result_size_h;
  if (total <= 0) return;
  const phase_times::ContactScope timed;
  if (c.full || detected) {
    if (total > first) classify_collider_contacts(s, x);
    if (c.full) return;
    c.list.keep_pass_distances(raw(s.normal_constraints), x, first, total);
    c.built_at = 0.0f;
    c.list.select_near_at_pass(first, total, 2.0f * c.reach);
    return;
  }
  const float changed = 2.0f * travel.away + travel.collider;
  if (changed > c.built_at + c.reach) {
    c.built_at = changed;
    c.list.select_near_at_pass(first, total, c.built_at + 2.0f * c.reach);
  }
  const int colliders = c.list.size() - c.list.leading();
  if (colliders > 0) classify_collider_contacts(s, x, c.list.indices() + c.list.leading(), colliders);
}

// The substep's forces on the cloth: the averaged contact barrier, membrane,
// bending and, while sewing, the capped stitch pull.
void compute_substep_forces(SolverBase& s, const ExplicitFrame& f, const float3* x, const SubstepContacts& c) {
  const int n_cv = s.sizes.num_cloth_vertices, n_s = s.sizes.num_stitches;
  clear_prefix(s.forces, n_cv);
  const int contacts = s.pp_result_size_h + s.tp_result_size_h + s.ee_result_size_h;
  if (contacts > 0) {
    const phase_times::ContactScope timed;
    clear_prefix(s.contact_weights, n_cv);
    const int listed = c.full ? contacts : c.list.size();
    if (listed > 0)
      PORT_LAUNCH(compute_normal_constraint_IPC_force, blocks(listed), threads_per_block)(
          raw(s.forces), raw(s.contact_weights), raw(s.normal_constraints), x, raw(s.inv_mass), raw(s.objects),
          raw(s.vertex_object), f.ipc_k, f.plan.length, s.pp_result_size_h, listed,
          c.full ? nullptr : c.list.indices());
  }
  // Divides the contact force by its weight, then adds membrane and bending.
  add_membrane_bending_gathered(s, x, contacts > 0);
  if (!s.all_sewn && n_s > 0) add_pending_stitch_pull(s, x, f.sewing_k);
}

// Picks reach their targets over the frame, by the share of the frame left
// until the next application: a target moved between frames does not jump
// the picked triangle (and shock the cloth) at substep 0.
void apply_picks_when_due(SolverBase& s, const ExplicitFrame& f, int i) {
  if (i % f.pick_interval != 0) return;
  s.apply_picks(std::min(1.0f, static_cast<float>(f.pick_interval) / static_cast<float>(f.plan.count - i)));
}

// The velocity limits of collider contact before the drift
// (limit_collider_rates), kContactRatePasses passes of averaged corrections.
// The colliders have made this substep's move already.
void limit_collider_contact_rates(SolverBase& s, const ExplicitFrame& f, const float3* x, const SubstepContacts& c) {
  const int collider_contacts = c.full ? s.tp_result_size_h + s.ee_result_size_h : c.list.size() - c.list.leading();
  const int* list = c.full ? nullptr : c.list.indices() + c.list.leading();
  if (collider_contacts <= 0) return;
  const phase_times::ContactScope timed;
  const int n_cv = s.sizes.num_cloth_vertices;
  float3* dv = raw(s.gradient_change);
  float* hits = raw(s.velocity_hits);
  for (int pass = 0; pass < kContactRatePasses; ++pass) {
    PORT_LAUNCH(limit_collider_rates, blocks(collider_contacts), threads_per_block)(
        dv, hits, raw(s.normal_constraints), x, raw(s.velocities), raw(s.start_positions), raw(s.target_positions),
        f.collider_rate, raw(s.inv_mass), raw(s.objects), raw(s.vertex_object), f.plan.length, kCollisionKeep, n_cv,
        s.pp_result_size_h, collider_contacts, list);
    PORT_LAUNCH(apply_velocity_corrections, blocks(n_cv), threads_per_block)(raw(s.velocities), dv, hits, n_cv);
  }
}

// The integration of a scene with colliders: velocities, the stitch closing
// limit, the collider contacts' velocity limits, then positions (no position
// moves but the drift). Reads back the travel.
void integrate_with_collider_contacts(SolverBase& s, const ExplicitFrame& f, float3* x, DetectionTravel& travel,
                                      const SubstepContacts& c) {
  const int n_cv = s.sizes.num_cloth_vertices;
  const float hs = f.plan.length;
  PORT_LAUNCH(update_substep_velocity, blocks(n_cv), threads_per_block)(
      raw(s.velocities), raw(s.forces), raw(s.vertex_mass), raw(s.vertex_flags), hs, f.max_vel, n_cv);
  s.limit_stitch_closing(nullptr, hs);
  limit_collider_contact_rates(s, f, x, c);
  float* moved_d = raw(s.substep_travel);
  (void)cudaMemsetAsync(moved_d, 0, 2 * sizeof(float));
  PORT_LAUNCH(update_substep_position, blocks(n_cv), threads_per_block)(x, raw(s.velocities), moved_d,
                                                                        raw(s.spare_vectors), hs, n_cv);
  // The one read of the substep: the longest move and displacement.
  float moved[2] = {0.0f, 0.0f};
  (void)cudaMemcpy(moved, moved_d, sizeof moved, cudaMemcpyDeviceToHost);
  travel.last_step = moved[0];
  travel.away = moved[1];
}

// The integration of a scene without colliders: one kernel, then the
// stitch closing limit.
void integrate_free(SolverBase& s, const ExplicitFrame& f, float3* x) {
  const int n_cv = s.sizes.num_cloth_vertices;
  PORT_LAUNCH(update_substep_end, blocks(n_cv), threads_per_block)(
      x, raw(s.velocities), raw(s.forces), raw(s.vertex_mass), raw(s.vertex_flags), f.plan.length, f.max_vel, n_cv);
  s.limit_stitch_closing(x, f.plan.length);
}

// One substep: colliders move, contacts are found when due and classified,
// forces computed, picks applied, the cloth integrated.
void run_substep(SolverBase& s, const ExplicitFrame& f, float3* x, int i, DetectionTravel& travel,
                 SubstepContacts& contacts) {
  move_colliders(s, f, x, i);
  const bool detected = detect_contacts_when_due(s, f, x, i, travel);
  classify_substep_contacts(s, x, travel, detected, contacts);
  const int records = s.pp_result_size_h + s.tp_result_size_h + s.ee_result_size_h;
  phase_times::note_records(records, contacts.full ? records : contacts.list.size());
  compute_substep_forces(s, f, x, contacts);
  apply_picks_when_due(s, f, i);
  if (s.sizes.num_cloth_vertices <= 0) return;
  if (f.has_colliders) integrate_with_collider_contacts(s, f, x, travel, contacts);
  else integrate_free(s, f, x);
}

// Clears the correction scratch the substeps accumulate into.
void clear_substep_scratch(SolverBase& s) {
  const int n_cv = s.sizes.num_cloth_vertices;
  clear_prefix(s.velocity_hits, n_cv);
  clear_prefix(s.gradient_change, n_cv);
}

// The end of the frame: the cloth written back, velocities smoothed, pick
// flags cleared, the device drained.
void end_explicit_frame(SolverBase& s, const float3* x) {
  write_back_cloth(s, x);
  smooth_velocities(s, smoothing_passes(s));
  s.clear_pick_flags();
  CUDA_CHECK(cudaDeviceSynchronize());
}

}  // namespace

void SolverBase::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  dt = frame_dt;
  phase_times::begin_frame();
  float3* x = raw(world_positions);
  begin_object_poses(*this, x);
  begin_sewing_and_masses(*this);
  const ExplicitFrame f = plan_explicit_frame(*this, x);
  clear_substep_scratch(*this);
  DetectionTravel travel;
  SubstepContacts contacts;
  const thrust::host_vector<ObjectDataInput> host_objects = objects;
  for (const ObjectDataInput& o : host_objects) contacts.reach = std::max(contacts.reach, barrier_distance(o.granularity));
  for (int i = 0; i < f.plan.count; ++i) run_substep(*this, f, x, i, travel, contacts);
  end_explicit_frame(*this, x);
  phase_times::end_frame();
  ++frame;
}


// ---- membrane and bending gathered per vertex ------------------------------------------

void refresh_force_gather(SolverBase& s) {
  const int n_cv = s.sizes.num_cloth_vertices, n_ct = s.sizes.num_cloth_triangles, n_ce = s.sizes.num_cloth_edges;
  const int sewn = s.sizes.num_stitches > 0 && !s.sewn_counter.empty() ? static_cast<int>(s.sewn_counter[0]) : 0;
  // frame 0: a scene was (re)uploaded, possibly with other meshes of the same counts.
  if (s.frame == 0 || cloth_force_gather_stale(s.force_gather, n_cv, n_ct, n_ce, sewn))
    build_cloth_force_gather(s.force_gather, s.triangles, s.edges, s.edge_opposite_vertices, s.triangle_rest, n_cv,
                             n_ct, n_ce, sewn);
}

void add_membrane_bending_gathered(SolverBase& s, const float3* x, bool weighted) {
  const int n_cv = s.sizes.num_cloth_vertices, n_ct = s.sizes.num_cloth_triangles, n_ce = s.sizes.num_cloth_edges;
  ClothForceGather& g = s.force_gather;
  const int elements = std::max(n_ct, n_ce);
  if (elements > 0)
    PORT_LAUNCH(compute_membrane_bending_slots, blocks(elements), threads_per_block)(
        raw(g.slot_forces), x, raw(s.triangles), raw(s.edges), raw(s.triangle_rest), raw(s.ibm_q),
        raw(s.edge_opposite_vertices), kBendingStiffness, n_ct, n_ce);
  if (n_cv > 0)
    PORT_LAUNCH(gather_membrane_bending, blocks(n_cv), threads_per_block)(
        raw(s.forces), weighted ? raw(s.contact_weights) : nullptr, raw(g.slot_forces), raw(g.vertex_slot_start),
        raw(g.vertex_slots), n_cv);
}
