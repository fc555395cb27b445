#include "port/device.cuh"
#include "simulation/solver_PNCG.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <thrust/copy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/host_vector.h>
#include <thrust/reduce.h>
#include <thrust/transform_reduce.h>

#include "cuda_check.h"
#include "simulation/aggregation_preconditioner.h"
#include "simulation/cloth_forces.h"
#include "simulation/collider_side.cuh"
#include "simulation/contact_active_list.h"
#include "simulation/contact_barrier.h"
#include "simulation/contact_record_order.h"
#include "simulation/continuous_collision.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/end_of_frame.h"
#include "simulation/first_guess.cuh"
#include "simulation/implicit_system.cuh"
#include "simulation/phase_times.h"
#include "simulation/physics_constants.h"
#include "simulation/thread_blocks.h"

namespace {

constexpr unsigned kThreads = kThreadsPerBlock;
// Most iterations a frame takes; the stop on the potential's observed
// decrease ends it sooner.
constexpr int kMaxIterations = 200;
// The loop ends when the last kDecreaseWindow accepted iterations lowered
// Phi by at most kDecreaseFraction of its decrease since the first window
// (Phi_(k-5) - Phi_k <= 3e-4 (Phi_5 - Phi_k)), or by no more than float32
// rounding of Phi resolves.
constexpr int kDecreaseWindow = 5;
constexpr double kDecreaseFraction = 3e-4;
// With contacts in the list, also by at most this fraction of the energy of
// a frame's fall of the free cloth, 1/2 M (9.8 dt^2)^2: folds draped over a
// body settle in a slow tail of their own.
constexpr double kContactMotionFraction = 1e-4;
constexpr int kDetectionInterval = 20;
constexpr int kForcedWeldFrame = 20;
constexpr float kStitchStiffness = 1000000.0f;
// A pending stitch pulls with at most the weight of a strip of cloth this
// tall (in metres) and as wide as its share of the seam, and no harder than
// the barrier holds a quarter of its distance inside: the barrier
// (stiffness 1, not scaled by mass) then keeps a seam that a body blocks
// from going deeper, and it goes round the body instead of through. The
// height is what closes a garment's shoulder seams, 26 cm across a body,
// within two frames, before the garment has fallen past the shoulders.
constexpr float kSeamHoldLength = 1.6f;
constexpr float kBarrierStiffness = 1.0f;
constexpr float kCurvatureFloor = 1e-30f;
// Largest detection distance, in average edge lengths: farther, the
// edge-edge pairs near a finely tessellated collider overflow the contact
// list, and a vertex beside a collider edge is then seen by nothing.
constexpr float kDetectionReachCap = 1.5f;
// A step may close a contact pair down to this fraction of its distance, or
// of the barrier distance when the pair starts farther away than that.
constexpr float kKeptGap = 0.1f;
// Below this height over a plane (m) the sign of the height is rounding: an
// unsided contact gap has no direction there either.
constexpr float kTouchingHeight = 1e-6f;
// Cloth inside a closed collider goes no deeper behind a face than this
// share of the inside response's reach.
constexpr float kInsideDepthShare = 0.9f;
// The loop ends when the preconditioned estimate of the energy left,
// 1/2 g^T P g, is below this fraction of the energy of the frame's gravity
// displacement, 1/2 M (9.8 dt^2)^2 (M: the free cloth's mass).
constexpr float kStopTolerance = 1e-5f;
// Halvings of a step that raised the energy before the step is undone.
constexpr int kMaxBacktracks = 4;
// The listed records' sides cover iterates this many times the barrier
// distance from the last positions every record was sided at; farther,
// every record is sided again.
constexpr float kSidedReachShare = 3.0f;
constexpr float kSidedRefresh = 2.0f;
// Jacobi passes that project the first guess onto the springs.
constexpr int kGuessProjections = 32;
// Most anchors the first guess is kept near (each free vertex visits all).
constexpr int kMaxGuessAnchors = 256;
// Float32's unit roundoff, and the relative rounding a per-vertex energy
// term collects in its few float operations.
constexpr float kFloatUnit = 5.96e-8f;
constexpr float kTermRounding = 8.0f * kFloatUnit;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreads); }

// Per cloth vertex, the float32 rounding of its share of Phi, which bounds
// how far two evaluations at the same positions can differ; and how far Phi
// changes when the vertex moves by e = u |x_i| (float32's spacing there):
// |g_i| e + |D_i| e^2, with |D_i| the largest row sum of the diagonal block
// (the edge blocks of the vertex's row weigh no more than it).
__global__ void energy_rounding(float* term, float* grid, const float* energy, const float3* x, const float3* g,
                                const Mat3* diagonal, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    term[i] = kTermRounding * fabsf(energy[i]);
    const float e = kFloatUnit * length(x[i]);
    const Mat3& D = diagonal[i];
    float rows = 0.0f;
    for (int r = 0; r < 3; ++r) rows = fmaxf(rows, fabsf(D.m[r][0]) + fabsf(D.m[r][1]) + fabsf(D.m[r][2]));
    grid[i] = e * (length(g[i]) + rows * e);
  }
}

// Per cloth vertex: x := base + alpha p.
__global__ void move_from(float3* x, const float3* base, const float3* p, float alpha, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    x[i] = base[i] + alpha * p[i];
}

// All n vertices: x_i from the object pose; the inertial target
// x~_i := x_i + dt v_i + dt^2 (0, 0, -9.8) for an unflagged cloth vertex
// (i < num_cloth), x~_i := x_i for every other vertex.
__global__ void pncg_update_begin(float3* x, float3* x_target, const float3* local_positions, const float3* velocities,
                             const int* vertex_object, const Mat4* world_matrices, const std::uint8_t* vertex_flags,
                             int num_cloth, float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 p = transform_point(world_matrices[vertex_object[i]], local_positions[i]);
    x[i] = p;
    if (static_cast<int>(i) < num_cloth && vertex_flags[i] == 0)
      x_target[i] = p + dt * velocities[i] + gravity_vector() * dt * dt;
    else
      x_target[i] = p;
  }
}

// Per cloth vertex: a held vertex (flagged after the picks and the sewing,
// or without mass) targets where it is.
__global__ void hold_targets(float3* x_target, const float3* x, const std::uint8_t* vertex_flags,
                             const float* vertex_mass, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) x_target[i] = x[i];
}

// Per cloth vertex: D_i := dt^2 D_i - m_i I, g_i := dt^2 g_i + m_i (x~_i - x_i),
// E_i := dt^2 E_i + 1/2 m_i |x_i - x~_i|^2 (E: the elastic energy each
// element added at its first vertex), so E sums to Phi without contacts.
__global__ void update_elastic_constraint_end1(Mat3* diagonal, float3* g, float* energy, const float3* x,
                                               const float3* x_target, const float* vertex_mass,
                                               const std::uint8_t* vertex_flags, float dt2, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float m = system_mass(vertex_flags[i], vertex_mass[i]);
    const float3 d = x_target[i] - x[i];
    diagonal[i] = dt2 * diagonal[i] - mat3_identity(m);
    g[i] = dt2 * g[i] + m * d;
    energy[i] = dt2 * energy[i] + 0.5f * m * dot(d, d);
  }
}

// Per cloth edge: the edge block times dt^2.
__global__ void update_elastic_constraint_end2(Mat3* edge_blocks, float dt2, int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count())
    edge_blocks[e] = edge_blocks[e] * dt2;
}

// Per cloth vertex: y := g_prev - g.
__global__ void compute_y(float3* y, const float3* g_prev, const float3* g, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    y[i] = g_prev[i] - g[i];
}

// Per cloth vertex: p := beta p + z.
__global__ void compute_p_next(float3* p, const float3* z, float beta, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    p[i] = beta * p[i] + z[i];
}

// Per cloth vertex: p := 0 for a held vertex.
__global__ void hold_direction(float3* p, const std::uint8_t* vertex_flags, const float* vertex_mass, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) p[i] = make_float3(0.0f, 0.0f, 0.0f);
}

// Per cloth vertex: p *= s_i.
__global__ void scale_per_vertex(float3* p, const float* s, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    p[i] = s[i] * p[i];
}

// Per cloth vertex: x += alpha p.
__global__ void update_x(float3* x, const float3* p, float alpha, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    x[i] += alpha * p[i];
}

// Per cloth vertex i, from its representative r = proxy_map[i]: a held r
// gives velocity 0 and position x0_r; otherwise v = exp(-0.5 dt) (x_r - x0_r) / dt,
// capped at speed 20, and position x0_r + dt v. The positions go to
// `final_positions` for the write-back.
__global__ void update_end_from_displacement(float3* final_positions, float3* velocities, const float3* start_positions,
                           const float3* x, const std::uint8_t* vertex_flags, const float* vertex_mass,
                           const int* proxy_map, float dt, int n) {
  const float damping = expf(-0.5f * dt);
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int r = proxy_map[i];
    const float3 x0 = start_positions[r];
    if (is_held_vertex(vertex_flags[r], vertex_mass[r])) {
      velocities[i] = make_float3(0.0f, 0.0f, 0.0f);
      final_positions[i] = x0;
      continue;
    }
    float3 v = (x[r] - x0) * (damping / dt);
    const float speed = length(v);
    if (speed > kImplicitSpeedCap) v = v * (kImplicitSpeedCap / speed);
    velocities[i] = v;
    final_positions[i] = x0 + dt * v;
  }
}


// Per cloth vertex, from compute_gradient's energies at y (read from and
// overwritten in `energy`): the vertex's share of the cloth's potential
// energy, its elastic energy plus, for a free vertex, its height above x0
// times 9.8 m, in `kinetic` 1/2 m |v|^2 with v given or (y - x0) / dt and,
// when given, in `momentum` m v (0 for a held vertex).
__global__ void mechanical_energy(float* energy, float* kinetic, float3* momentum, const float3* y, const float3* x0,
                                  const float3* x_target, const float3* v, const float* vertex_mass,
                                  const std::uint8_t* vertex_flags, float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float m = system_mass(vertex_flags[i], vertex_mass[i]);
    const float3 d = x_target[i] - y[i];
    float potential = (energy[i] - 0.5f * m * dot(d, d)) / (dt * dt);
    float motion = 0.0f;
    float3 impulse = make_float3(0.0f, 0.0f, 0.0f);
    if (!is_held_vertex(vertex_flags[i], vertex_mass[i])) {
      const float3 velocity = v ? v[i] : (y[i] - x0[i]) / dt;
      potential += kGravityAcceleration * m * (y[i].z - x0[i].z);
      motion = 0.5f * m * dot(velocity, velocity);
      impulse = m * velocity;
    }
    energy[i] = potential;
    kinetic[i] = motion;
    if (momentum) momentum[i] = impulse;
  }
}

// Per vertex: y := x0 + s (x - x0).
__global__ void partial_move(float3* y, const float3* x0, const float3* x, float s, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    y[i] = x0[i] + s * (x[i] - x0[i]);
}

// Per cloth vertex i whose representative r = proxy_map[i] is free:
// v_i := mean + s (v_i - mean), the motion about the mean velocity scaled.
__global__ void scale_velocities_about(float3* velocities, float3 mean, float s, const std::uint8_t* vertex_flags,
                                       const float* vertex_mass, const int* proxy_map, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int r = proxy_map[i];
    if (is_held_vertex(vertex_flags[r], vertex_mass[r])) continue;
    velocities[i] = mean + s * (velocities[i] - mean);
  }
}

// Per cloth vertex: delta := target - x.
__global__ void compute_displacement(float3* delta, const float3* x, const float3* target, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    delta[i] = target[i] - x[i];
}

// Whether a spring joins cloth vertex i to a held vertex (over its entries
// {target, edge} of the cloth adjacency).
__device__ inline bool beside_held_vertex(int i, const int2* ranges, const int2* directed,
                                          const std::uint8_t* vertex_flags, const float* vertex_mass) {
  const int2 range = ranges[i];
  for (int k = range.x; k < range.x + range.y; ++k) {
    const int j = directed[k].x;
    if (is_held_vertex(vertex_flags[j], vertex_mass[j])) return true;
  }
  return false;
}

// Per cloth vertex: the move to the first guess, dt v - dt^2 guess_fall
// (0, 0, 1), or 0 for a held vertex. A vertex beside a held one gets no
// fall: its spring to the held vertex would store energy gravity never put
// in.
__global__ void compute_guess_displacement(float3* delta, const float3* velocities, const float3* previous_velocities,
                                           const std::uint8_t* vertex_flags, const float* vertex_mass,
                                           const int2* ranges, const int2* directed, float dt, bool from_rest,
                                           int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) {
      delta[i] = make_float3(0.0f, 0.0f, 0.0f);
      continue;
    }
    const bool supported = beside_held_vertex(static_cast<int>(i), ranges, directed, vertex_flags, vertex_mass);
    const float fall = supported ? 0.0f : guess_fall(velocities[i], previous_velocities[i], dt, from_rest);
    delta[i] = dt * velocities[i] + make_float3(0.0f, 0.0f, -fall * dt * dt);
  }
}

// One Jacobi pass projecting the first guess y = x + delta onto the springs,
// per free cloth vertex i: each spring (i, j) that the guess stretches
// beyond max(rest length, its length at x) asks i to take back its share of
// the excess (all of it when j is held, half otherwise); i takes the mean of
// what its springs ask. out and delta are different arrays.
__global__ void project_guess_on_springs(float3* out, const float3* delta, const float3* x, const float* rest_lengths,
                                         const int2* ranges, const int2* directed, const std::uint8_t* vertex_flags,
                                         const float* vertex_mass, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) {
      out[i] = delta[i];
      continue;
    }
    const float3 yi = x[i] + delta[i];
    float3 pull = make_float3(0.0f, 0.0f, 0.0f);
    int asking = 0;
    const int2 range = ranges[i];
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int j = directed[k].x;
      const float3 d = x[j] + delta[j] - yi;
      const float L = length(d);
      const float limit = fmaxf(rest_lengths[directed[k].y], length(x[j] - x[i]));
      if (!(L > limit)) continue;
      const float share = is_held_vertex(vertex_flags[j], vertex_mass[j]) ? 1.0f : 0.5f;
      pull += d * (share * (L - limit) / L);
      ++asking;
    }
    out[i] = asking > 0 ? delta[i] + pull / static_cast<float>(asking) : delta[i];
  }
}

// Per free cloth vertex i: its first guess y = x + delta kept within its
// pattern distance (or its distance at x, when larger) of each anchor
// (`anchors`: fixed, picked or attached vertices) of its own object, as
// cloth that barely stretches is.
__global__ void keep_guess_near_anchors(float3* delta, const float3* x, const float3* rest, const int* anchors,
                                        int num_anchors, const int* vertex_object, const std::uint8_t* vertex_flags,
                                        const float* vertex_mass, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) continue;
    float3 y = x[i] + delta[i];
    for (int k = 0; k < num_anchors; ++k) {
      const int a = anchors[k];
      if (vertex_object[a] != vertex_object[i]) continue;
      const float reach = fmaxf(length(rest[i] - rest[a]), length(x[i] - x[a]));
      const float3 r = y - x[a];
      const float L = length(r);
      if (L > reach && L > 0.0f) y = x[a] + r * (reach / L);
    }
    delta[i] = y - x[i];
  }
}

// Per cloth vertex: delta_i *= min(1, reach / |delta_i|), so that no vertex
// moves farther than the detection can see.
__global__ void clamp_displacement_length(float3* delta, float reach, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float l = length(delta[i]);
    if (l > reach) delta[i] = delta[i] * (reach / l);
  }
}

// Per cloth vertex: x += fraction_i alpha delta_i (fraction 1 when null).
__global__ void apply_displacement(float3* x, const float3* delta, const float* fraction, float alpha, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    x[i] += (fraction ? fraction[i] * alpha : alpha) * delta[i];
}

// What a contact step bound needs: positions, the cloth displacement
// scale * vertex_scale[v] * delta[v] (colliders stay where they are), the
// barrier distance per object and the collider edges' triangles.
struct StepBoundInputs {
  const UnifiedNormalConstraint* records;
  int tp_count;       // records [0, tp_count) are triangle-point, the rest edge-edge
  int record_count;
  const float3* x;
  const float3* delta;
  const float* vertex_scale;  // null: 1
  float scale;
  int num_cloth_vertices;
  const ObjectDataInput* objects;
  const int* vertex_object;
  const int2* vertex_edge_ranges;
  const int2* directed_edges;
  const int2* edge_triangles;
  const int3* sim_triangles;
  const int3* triangle_edges;  // the three edges of each triangle
  const std::uint8_t* collider_closed = nullptr;  // per object (collider_side.cuh)
  const std::uint8_t* inside = nullptr;          // per cloth vertex: inside a closed collider (mark_inside_vertices)
  const float* collider_thickness = nullptr;     // per vertex
  const int* list = nullptr;  // record_count indices of the records to bound (ContactActiveList); null: all

  __device__ bool is_inside(int v) const { return inside && v < num_cloth_vertices && inside[v] != 0; }
  __device__ float3 displacement(int v) const {
    if (v >= num_cloth_vertices) return make_float3(0.0f, 0.0f, 0.0f);
    return delta[v] * (vertex_scale ? scale * vertex_scale[v] : scale);
  }
  // The gap a pair keeps from its start distance d0: a tenth of the barrier
  // distance, or half of d0 when that is smaller (so no pair closes by more
  // than half in one move).
  __device__ float kept_gap(int cloth_vertex, float d0) const {
    const float barrier = barrier_distance(objects[vertex_object[cloth_vertex]].granularity);
    const float tenth = kKeptGap * (barrier > 0.0f ? barrier : d0);
    return fminf(tenth, 0.5f * d0);
  }
  // Vertex p moving straight against the collider triangle (corners ia, ib,
  // ic), which stays: the path can cross the triangle only where it meets the
  // triangle's plane inside the triangle (grown by a tenth of the barrier
  // distance, for rounding); such a move stops the kept gap before the
  // plane. Sliding along the face costs nothing. The side follows
  // collider_side: inside a closed collider the vertex may leave freely (the
  // penalty brings it out); elsewhere the side it is on counts as the front.
  __device__ float vertex_triangle_bound(int p, int ia, int ib, int ic) const {
    // A vertex inside a closed collider (its nearest feature says so) is
    // bounded by that feature alone (inside_bound).
    if (inside && inside[p]) return 1.0f;
    return plane_crossing_bound(x[p], displacement(p), x[ia], x[ib], x[ic], p);
  }
  // A collider vertex q under a moving cloth triangle (record {a, b, c, q}):
  // seen from the triangle, q moves against it by minus the triangle's
  // motion at q's closest point, and the same plane rule applies. A pair
  // pressed to a gap below float resolution can then still slide, where a
  // bound on the pair's distance would read rounding as approach and stop
  // the cloth.
  __device__ float triangle_vertex_bound(const UnifiedNormalConstraint& rec) const {
    const float3 a = x[rec.vertices[0]], b = x[rec.vertices[1]], c = x[rec.vertices[2]];
    const float3 q = x[rec.vertices[3]];
    const float3 w = closest_triangle_point(q, a, b, c).weights;
    const float3 moved = w.x * displacement(rec.vertices[0]) + w.y * displacement(rec.vertices[1]) +
                         w.z * displacement(rec.vertices[2]);
    return plane_crossing_bound(q, -1.0f * moved, a, b, c, rec.vertices[0], rec.vertices[3]);
  }
  // Point xp moving by dp against the resting triangle (a, b, c); the kept
  // gap and the barrier are those of cloth vertex `cloth_vertex`. The point
  // keeps the side of the plane it is on. When it is collider vertex
  // `collider_vertex` and nearer the plane than a height's rounding can
  // tell, it keeps the collider's inner side: the cloth lies on the outer
  // one, along the vertex's pseudonormal.
  __device__ float plane_crossing_bound(float3 xp, float3 dp, float3 a, float3 b, float3 c, int cloth_vertex,
                                        int collider_vertex = -1) const {
    float3 n = cross(b - a, c - a);
    const float area = length(n);
    if (!(area > 0.0f)) return 1.0f;
    n = n / area;
    float h0 = dot(xp - a, n);
    const float3 outer = collider_vertex >= 0 && fabsf(h0) < kTouchingHeight
                             ? ColliderFeatures{x, sim_triangles, edge_triangles, vertex_edge_ranges, directed_edges,
                                                collider_closed, collider_thickness, vertex_object}
                                   .vertex_pseudonormal(collider_vertex)
                             : make_float3(0.0f, 0.0f, 0.0f);
    if (dot(outer, outer) > 0.0f) {
      if (dot(n, outer) > 0.0f) n = -1.0f * n;
      h0 = fabsf(h0);
    } else if (h0 < 0.0f) {
      h0 = -h0;
      n = -1.0f * n;
    }
    const float approach = -dot(dp, n);
    if (!(approach > 0.0f)) return 1.0f;
    const float gap = kept_gap(cloth_vertex, h0);
    const float reach = (h0 - gap) / approach;
    if (reach >= 1.0f) return 1.0f;
    const float3 meet = xp + dp * fminf(h0 / approach, 1.0f);
    const float barrier = barrier_distance(objects[vertex_object[cloth_vertex]].granularity);
    const float grown = fmaxf(gap, kKeptGap * barrier);
    if (length(meet - closest_point_on_triangle(meet, a, b, c)) > grown) return 1.0f;
    return fmaxf(reach, 0.0f);
  }
  // A vertex inside a closed collider, its nearest record `rec` (behind):
  // it may move out, and deeper only while it stays well within the reach
  // of the inside response. Moved freely, a frame's fall would carry it
  // beyond, where nothing brings it back.
  __device__ float inside_bound(const UnifiedNormalConstraint& rec) const {
    const int p = rec.vertices[0];
    float3 y = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k) y += rec.weights[k] * x[rec.vertices[k]];
    const float deeper = -dot(displacement(p), rec.normal);
    if (!(deeper > 0.0f)) return 1.0f;
    const float d_hat = barrier_distance(objects[vertex_object[p]].granularity);
    const float room = kInsideDepthShare * kBehindReach * d_hat - length(y);
    return room > 0.0f ? fminf(1.0f, room / deeper) : 0.0f;
  }
  __device__ float vertex_triangle_bound(int p, int t) const {
    const int3 tri = sim_triangles[t];
    return vertex_triangle_bound(p, tri.x, tri.y, tri.z);
  }
};

// The collider triangle of a triangle-point record: the triangle beside the
// edge of its first two collider corners whose third corner is the record's.
__device__ inline int rec_triangle(const UnifiedNormalConstraint& rec, const StepBoundInputs& in) {
  const int a = rec.vertices[1], b = rec.vertices[2], c = rec.vertices[3];
  const int e = find_edge(a < b ? a : b, a < b ? b : a, in.vertex_edge_ranges, in.directed_edges);
  if (e < 0) return -1;
  const int2 beside = in.edge_triangles[e];
  for (const int t : {beside.x, beside.y}) {
    if (t < 0) continue;
    const int3 tri = in.sim_triangles[t];
    if (tri.x == c || tri.y == c || tri.z == c) return t;
  }
  return -1;
}

// One thread per contact record (grid-stride). Bounds of one moving cloth
// vertex against a collider triangle: the triangle-point record's own pair,
// and each cloth end of an edge-edge record against the triangles beside its
// collider edge (a vertex near a collider edge or corner is seen only by
// such records); and of a cloth triangle's corners against the collider
// vertex under it. These go to vertex_bound[v] when it is given, else to
// *step_bound. With `pairs`, the edge-edge pairs themselves and the cloth
// triangles over collider vertices bound *step_bound. Minima by atomics:
// records share vertices.
__global__ void bound_contact_steps(float* vertex_bound, float* step_bound, bool singles, bool pairs,
                                    StepBoundInputs in) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(in.record_count);
       i += port::grid_thread_count()) {
    const unsigned r = in.list ? static_cast<unsigned>(in.list[i]) : i;
    const UnifiedNormalConstraint rec = in.records[r];
    if (static_cast<int>(r) < in.tp_count && rec.vertices[1] < in.num_cloth_vertices) {
      // A collider vertex under a moving cloth triangle holds back the
      // triangle's corners; scaled per vertex, the triangle's motion is
      // checked again as a whole. Cloth leaving a collider's inside passes
      // its vertices and edges.
      if (in.is_inside(rec.vertices[0]) || in.is_inside(rec.vertices[1]) || in.is_inside(rec.vertices[2])) continue;
      if (singles && vertex_bound) {
        const float t = in.triangle_vertex_bound(rec);
        for (int k = 0; k < 3; ++k) atomic_min_nonnegative(&vertex_bound[rec.vertices[k]], t);
      } else {
        atomic_min_nonnegative(step_bound, in.triangle_vertex_bound(rec));
      }
      continue;
    }
    if (static_cast<int>(r) < in.tp_count) {
      if (!singles) continue;
      const int p = rec.vertices[0];
      float* const target = vertex_bound ? &vertex_bound[p] : step_bound;
      if (in.is_inside(p)) {
        if (classified_side(rec) == ColliderSide::kBehind) atomic_min_nonnegative(target, in.inside_bound(rec));
        continue;
      }
      const float t = in.vertex_triangle_bound(p, rec.vertices[1], rec.vertices[2], rec.vertices[3]);
      atomic_min_nonnegative(target, t);
      // The vertex may slide over the triangles beside this one before the
      // next detection finds it there.
      const int own = rec_triangle(rec, in);
      const int3 sides = own >= 0 ? in.triangle_edges[own] : make_int3(-1, -1, -1);
      for (const int e : {sides.x, sides.y, sides.z}) {
        if (e < 0) continue;
        const int2 beside = in.edge_triangles[e];
        for (const int t2 : {beside.x, beside.y})
          if (t2 >= 0) atomic_min_nonnegative(target, in.vertex_triangle_bound(p, t2));
      }
      continue;
    }
    const int c0 = rec.vertices[0], c1 = rec.vertices[1], a = rec.vertices[2], b = rec.vertices[3];
    if (singles) {
      const int e = find_edge(a, b, in.vertex_edge_ranges, in.directed_edges);
      if (e >= 0) {
        const int2 beside = in.edge_triangles[e];
        for (const int t : {beside.x, beside.y}) {
          if (t < 0) continue;
          for (const int v : {c0, c1}) {
            if (v >= in.num_cloth_vertices) continue;
            atomic_min_nonnegative(vertex_bound ? &vertex_bound[v] : step_bound, in.vertex_triangle_bound(v, t));
          }
        }
      }
    }
    if (pairs && !in.is_inside(c0) && !in.is_inside(c1)) {
      const float3 p0 = in.x[c0], p1 = in.x[c1], q0 = in.x[a], q1 = in.x[b];
      const float3 zero = make_float3(0.0f, 0.0f, 0.0f);
      const float d0 = continuous_collision::segment_segment_distance(p0, p1, q0, q1);
      const float keep = d0 > 0.0f ? in.kept_gap(c0, d0) / d0 : 0.0f;
      atomic_min_nonnegative(step_bound, continuous_collision::edge_edge_step_bound(
                                             p0, p1, q0, q1, in.displacement(c0), in.displacement(c1), zero, zero,
                                             keep));
    }
  }
}


// The weights of a record's closest points at x (triangle-point: the point
// of the triangle nearest the vertex; edge-edge: the nearest points of the
// two segments), into w; false (w untouched) for a degenerate triangle.
// Records [0, tp_count) are triangle-point: vertex-face {p, a, b, c} with p
// cloth, or collider-vertex {a, b, c, p} with the cloth triangle first.
__device__ inline bool closest_point_weights(const UnifiedNormalConstraint& rec, bool triangle_point, const float3* x,
                                             int num_cloth_vertices, float w[4]) {
  // As the side classification weighs them (classify_collider_contacts), so
  // that a step is judged on the very gaps it was taken on.
  (void)triangle_point;
  int cloth = 0;
  for (int k = 0; k < 4; ++k) cloth += rec.vertices[k] < num_cloth_vertices ? 1 : 0;
  const float3 p0 = x[rec.vertices[0]], p1 = x[rec.vertices[1]], p2 = x[rec.vertices[2]], p3 = x[rec.vertices[3]];
  if (cloth == 1) {  // cloth vertex p0 against collider triangle (p1, p2, p3)
    const float3 t = closest_triangle_point(p0, p1, p2, p3).weights;
    w[0] = 1.0f;
    w[1] = -t.x;
    w[2] = -t.y;
    w[3] = -t.z;
  } else if (cloth == 3) {  // collider vertex p3 against cloth triangle (p0, p1, p2)
    const float3 t = closest_triangle_point(p3, p0, p1, p2).weights;
    w[0] = -t.x;
    w[1] = -t.y;
    w[2] = -t.z;
    w[3] = 1.0f;
  } else if (cloth == 2) {  // cloth edge (p0, p1) against collider edge (p2, p3)
    float s, t;
    continuous_collision::closest_segment_parameters(p2, p3, p0, p1, s, t);
    w[0] = t - 1.0f;
    w[1] = -t;
    w[2] = 1.0f - s;
    w[3] = s;
  } else {
    return false;
  }
  return true;
}

// One thread per contact record (grid-stride): the barrier energy of the
// pair at positions x, its gap taken between the features' closest points
// there (the record's stored weights are not used, so any positions can be
// measured on one contact list) and its side as the last classification
// left it.
__global__ void contact_energies(float* energy, const UnifiedNormalConstraint* records, int tp_count, int n,
                                 const float3* x, int num_cloth_vertices, const ObjectDataInput* objects,
                                 const int* vertex_object, float stiffness, const int* list) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const unsigned r = list ? static_cast<unsigned>(list[i]) : i;
    const UnifiedNormalConstraint& rec = records[r];
    float w[4] = {rec.weights[0], rec.weights[1], rec.weights[2], rec.weights[3]};
    closest_point_weights(rec, static_cast<int>(r) < tp_count, x, num_cloth_vertices, w);
    float3 y = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k) y += w[k] * x[rec.vertices[k]];
    const float d_hat = barrier_distance(objects[vertex_object[rec.vertices[0]]].granularity);
    const ImplicitContact c = implicit_contact(rec, y, d_hat, stiffness, true);
    energy[r] = c.active ? c.value.energy : 0.0f;
  }
}

struct VectorLength {
  __host__ __device__ float operator()(const float3& v) const { return sqrtf(v.x * v.x + v.y * v.y + v.z * v.z); }
};

// Term i of the free cloth's mass: m_i, or 0 for a held vertex.
struct FreeMassTerm {
  const float* mass;
  const std::uint8_t* flags;
  __host__ __device__ double operator()(int i) const {
    return is_held_vertex(flags[i], mass[i]) ? 0.0 : static_cast<double>(mass[i]);
  }
};

struct IsAnchor {
  __host__ __device__ bool operator()(std::uint8_t flag) const {
    return (flag & (VERTEX_FIXED | VERTEX_PICKED | VERTEX_ATTACHED)) != 0;
  }
};

struct FloatMinimum {
  __host__ __device__ float operator()(float a, float b) const { return a < b ? a : b; }
};

struct FloatMaximum {
  __host__ __device__ float operator()(float a, float b) const { return a > b ? a : b; }
};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace


float conjugate_direction_beta(float g_dot_s, float p_dot_g, float y_dot_s, float y_dot_p) {
  if (y_dot_p == 0.0f) return 0.0f;
  const float beta = (-g_dot_s + p_dot_g * y_dot_s / y_dot_p) / y_dot_p;
  return std::isfinite(beta) ? beta : 0.0f;
}

void SolverPNCG::init() {
  SolverBase::init();
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  edge_blocks.resize(n_ce);
  diagonal_blocks.resize(n_cv);
  search_direction.resize(n_v);
  forces.resize(n_cv);
  vertex_energy.resize(n_cv);
  step_fractions.resize(n_cv);
  step_bound.resize(1);
  previous_velocities.assign(n_cv, make_float3(0.0f, 0.0f, 0.0f));
  preconditioned_previous.resize(n_cv);
  build_preconditioner();
  has_colliders = sizes.num_triangles > sizes.num_cloth_triangles || sizes.num_edges > sizes.num_cloth_edges;
  barrier_reach = 0.0f;
  const thrust::host_vector<ObjectDataInput> host_objects = objects;
  const thrust::host_vector<int> host_types = object_types;
  for (std::size_t o = 0; o < host_objects.size() && o < host_types.size(); ++o)
    if (host_types[o] == 0) barrier_reach = std::max(barrier_reach, barrier_distance(host_objects[o].granularity));
  contact_reach = 0.0f;
  for (const ObjectDataInput& o : host_objects) contact_reach = std::max(contact_reach, barrier_distance(o.granularity));
  full_list = contact_full_list();
  sided_reach = kSidedReachShare * contact_reach;
  sided_list_valid = false;
}

float SolverPNCG::contact_step_bound(const float3* x, const float3* delta, float scale, bool per_vertex) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_c = tp_result_size_h + ee_result_size_h;
  if (per_vertex && n_cv > 0) thrust::fill(step_fractions.begin(), step_fractions.begin() + n_cv, 1.0f);
  if (n_c <= 0) return 1.0f;
  const phase_times::ContactScope timed;
  step_bound[0] = 1.0f;
  // A record farther than the step can close (each side moves at most the
  // longest displacement; the pair bound advances at most 2.5 times it) and
  // the kept gap and rounding allow bounds nothing: the step bounds run over
  // the records within that reach.
  const float longest = full_list ? 0.0f
                                  : scale * thrust::transform_reduce(thrust::device_ptr<const float3>(delta),
                                                                     thrust::device_ptr<const float3>(delta) + n_cv,
                                                                     VectorLength{}, 0.0f, FloatMaximum{});
  StepBoundInputs in{raw(normal_constraints), tp_result_size_h, n_c, x, delta, nullptr, scale, n_cv, raw(objects),
                     raw(vertex_object), raw(vertex_edge_ranges), raw(directed_edges), raw(edge_triangles),
                     raw(sim_triangles), raw(triangles)};
  in.collider_closed = raw(collider_closed);
  in.collider_thickness = raw(collider_thickness);
  // The sides at x, and which vertices they find inside. Found at this x
  // already, only the distances the barrier terms measured are refreshed
  // as the classification measures them.
  // A step longer than the listed records cover needs every side at x.
  const bool covered = 2.5f * longest + 1.25f * contact_reach + 1e-6f <= sided_reach;
  if (sides_fresh && !full_list && (all_sided || covered)) {
    refresh_collider_distances(*this, x, all_sided ? nullptr : sided_records.indices(), sided_records.size());
  } else if (sides_fresh && !full_list) {
    classify_contacts(x, true);
  } else {
    classify_collider_contacts(*this, x);
    sided_list_valid = false;
  }
  if (static_cast<int>(inside_vertices.size()) < n_cv) inside_vertices.resize(n_cv);
  thrust::fill(inside_vertices.begin(), inside_vertices.begin() + n_cv, std::uint8_t{0});
  if (tp_result_size_h > 0)
    PORT_LAUNCH(mark_inside_vertices, blocks(tp_result_size_h), kThreads)(raw(inside_vertices), raw(normal_constraints),
                                                                          0, tp_result_size_h, n_cv);
  in.inside = raw(inside_vertices);
  if (!full_list) {
    const float limit = 2.5f * longest + 1.25f * contact_reach + 1e-6f;
    in.record_count = all_sided || !sided_list_valid
                          ? step_records.select_within(raw(normal_constraints), tp_result_size_h, n_c, in.inside, n_cv,
                                                       limit)
                          : step_records.select_within(raw(normal_constraints), tp_result_size_h,
                                                       sided_records.indices(), sided_records.size(), in.inside, n_cv,
                                                       limit);
    in.list = step_records.indices();
  }
  phase_times::note_records(n_c, in.record_count);
  if (in.record_count == 0) return 1.0f;
  const unsigned grid = blocks(in.record_count);
  if (per_vertex) {
    // Each vertex first goes as far as its own collider triangles let it;
    // the edge pairs then bound the scaled motion as a whole.
    PORT_LAUNCH(bound_contact_steps, grid, kThreads)(raw(step_fractions), raw(step_bound), true, false, in);
    in.vertex_scale = raw(step_fractions);
    PORT_LAUNCH(bound_contact_steps, grid, kThreads)(nullptr, raw(step_bound), false, true, in);
  } else {
    PORT_LAUNCH(bound_contact_steps, grid, kThreads)(nullptr, raw(step_bound), true, true, in);
  }
  return step_bound[0];
}

void SolverPNCG::compute_gradient(const float3* x, const float3* x_target, float3* g) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  const int n_s = sizes.num_stitches;
  // A compressed spring's transverse curvature is negative; against the
  // small masses of light cloth it would make the blocks indefinite, and
  // neither the preconditioner nor the Newton step would describe a descent.
  // Its size, taken positive, still keeps the steps across folds short.
  // Springs are evaluated per edge and gathered per vertex: no atomics, so
  // the gradient does not depend on the thread count.
  if (static_cast<int>(edge_forces.size()) < n_ce) edge_forces.resize(n_ce);
  if (static_cast<int>(edge_energy.size()) < n_ce) edge_energy.resize(n_ce);
  if (n_ce > 0)
    PORT_LAUNCH(spring_edge_terms, blocks(n_ce), kThreads)(raw(edge_blocks), raw(edge_forces), raw(edge_energy), x,
                                                           raw(edges), raw(rest_lengths), SpringCurvature::absolute,
                                                           n_ce);
  if (n_cv > 0 && preconditioner.fine_ranges() != nullptr) {
    PORT_LAUNCH(gather_spring_terms, blocks(n_cv), kThreads)(g, raw(vertex_energy), raw(diagonal_blocks),
                                                             raw(edge_forces), raw(edge_energy), raw(edge_blocks),
                                                             raw(edges), preconditioner.fine_ranges(),
                                                             preconditioner.fine_directed(), n_cv);
  } else if (n_cv > 0) {
    CUDA_CHECK(cudaMemset(g, 0, sizeof(float3) * n_cv));
    thrust::fill(vertex_energy.begin(), vertex_energy.begin() + n_cv, 0.0f);
    thrust::fill(diagonal_blocks.begin(), diagonal_blocks.begin() + n_cv, mat3_zero());
  }
  if (!all_sewn && n_s > 0) {
    if (static_cast<int>(stitch_blocks.size()) < n_s) stitch_blocks.resize(n_s);
    PORT_LAUNCH(bounded_stitch_terms, blocks(n_s), kThreads)(
        raw(stitch_blocks), raw(diagonal_blocks), g, raw(vertex_energy), x, raw(vertex_object), raw(objects),
        raw(vertex_flags), raw(vertex_mass), raw(stitches), raw(proxy_map), kStitchSpringRestLength,
        kStitchStiffness, kSeamHoldLength, kBarrierStiffness, n_s);
  }
  const float dt2 = dt * dt;
  if (n_cv > 0)
    PORT_LAUNCH(update_elastic_constraint_end1, blocks(n_cv), kThreads)(
        raw(diagonal_blocks), g, raw(vertex_energy), x, x_target, raw(vertex_mass), raw(vertex_flags), dt2, n_cv);
  if (n_ce > 0) PORT_LAUNCH(update_elastic_constraint_end2, blocks(n_ce), kThreads)(raw(edge_blocks), dt2, n_ce);
}

void SolverPNCG::apply_preconditioner(float3* out, const float3* in) { preconditioner.apply(out, in); }

int SolverPNCG::gather_anchors() {
  const int n_cv = sizes.num_cloth_vertices;
  if (static_cast<int>(anchor_list.size()) < n_cv) anchor_list.resize(n_cv);
  const auto end = thrust::copy_if(thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(n_cv),
                                   vertex_flags.begin(), anchor_list.begin(), IsAnchor{});
  return static_cast<int>(end - anchor_list.begin());
}

EnergyRounding SolverPNCG::energy_rounding_at() {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0) return {};
  if (static_cast<int>(rounding_terms.size()) < n_cv) rounding_terms.resize(n_cv);
  if (static_cast<int>(grid_terms.size()) < n_cv) grid_terms.resize(n_cv);
  PORT_LAUNCH(energy_rounding, blocks(n_cv), kThreads)(raw(rounding_terms), raw(grid_terms), raw(vertex_energy),
                                                       state.x, raw(*state.g), raw(diagonal_blocks), n_cv);
  return {ordered_total(rounding_terms, n_cv), ordered_total(grid_terms, n_cv)};
}

double SolverPNCG::ordered_total(const thrust::device_vector<float>& values, int n) {
  return sum(ValueTerm{raw(values)}, n);
}

float SolverPNCG::ordered_dot(const thrust::device_vector<float3>& a, const thrust::device_vector<float3>& b) {
  const int n = sizes.num_cloth_vertices;
  if (static_cast<int>(a.size()) < n || static_cast<int>(b.size()) < n)
    throw std::length_error("ordered_dot: arrays shorter than the cloth vertices");
  return static_cast<float>(sum(DotTerm{raw(a), raw(b)}, n));
}

float SolverPNCG::free_cloth_mass() {
  return static_cast<float>(sum(FreeMassTerm{raw(vertex_mass), raw(vertex_flags)}, sizes.num_cloth_vertices));
}

void SolverPNCG::build_preconditioner() {
  const int n_ce = sizes.num_cloth_edges;
  const thrust::host_vector<int2> cloth_edges(edges.begin(), edges.begin() + std::max(n_ce, 0));
  preconditioner.build(cloth_edges, sizes.num_cloth_vertices);
  preconditioner_for_good = all_sewn;
}

float SolverPNCG::stitch_cross_term(const float3* p) {
  const int n_s = sizes.num_stitches;
  if (all_sewn || n_s <= 0) return 0.0f;
  if (static_cast<int>(stitch_terms.size()) < n_s) stitch_terms.resize(n_s);
  PORT_LAUNCH(stitch_cross_curvature, blocks(n_s), kThreads)(raw(stitch_terms), raw(stitch_blocks), p,
                                                             raw(vertex_flags), raw(stitches), raw(proxy_map), n_s);
  return static_cast<float>(2.0 * static_cast<double>(dt) * dt * ordered_total(stitch_terms, n_s));
}

void SolverPNCG::multiply_hessian(float3* q, const float3* p, int contacts) {
  const int n_cv = sizes.num_cloth_vertices;
  // Gathered per vertex (no atomics): the product does not depend on the
  // thread count.
  if (n_cv > 0) preconditioner.multiply_fine(q, raw(diagonal_blocks), raw(edge_blocks), raw(edges), p);
  if (contacts <= 0) return;
  const phase_times::ContactScope timed;
  // Only records with a barrier block add to the product.
  const int* list = nullptr;
  if (!full_list) {
    contacts = hessian_records.select_with_hessian(raw(normal_constraints), contacts, max_step);
    list = hessian_records.indices();
  }
  if (contacts > 0)
    PORT_LAUNCH(compute_collision_Hp_neg, blocks(contacts), kThreads)(q, p, raw(normal_constraints), raw(inv_mass),
                                                                      max_step, contacts, list);
}

float SolverPNCG::detect_contacts(const float3* x, float d, float least) {
  // A distance that overflowed once this frame is not tried again.
  d = std::max(least, std::min(d, fitting_detection));
  const phase_times::ContactScope timed;
  for (;;) {
    collision_collect_near_pairs(x, d, true, false, true, true);
    ++contact_lists_built;
    sides_fresh = false;
    sided_list_valid = false;
    if (tp_result_size_h + ee_result_size_h < constraint_capacity || d <= least) break;
    d = std::max(least, 0.5f * d);
  }
  order_contact_records(normal_constraints, constraint_capacity, pp_result_size_h, tp_result_size_h,
                        ee_result_size_h);
  fitting_detection = d;
  return d;
}

void SolverPNCG::keep_end_positions_outside(const float3* x, float3* end_positions, float reach,
                                            float detection_distance) {
  // The damped end position lies between the start and the last iterate,
  // off the path the iterations checked: it moves from the last iterate only
  // as far as the colliders let it.
  const int n_cv = sizes.num_cloth_vertices;
  float3* delta = raw(gradient_change);
  PORT_LAUNCH(compute_displacement, blocks(n_cv), kThreads)(delta, x, end_positions, n_cv);
  const float longest = thrust::transform_reduce(gradient_change.begin(), gradient_change.begin() + n_cv,
                                                 VectorLength{}, 0.0f, FloatMaximum{});
  if (longest >= reach) {
    const float seen = detect_contacts(x, detection_distance, least_detection) - 0.5f * least_detection;
    if (longest > seen) PORT_LAUNCH(clamp_displacement_length, blocks(n_cv), kThreads)(delta, seen, n_cv);
  }
  const float alpha = contact_step_bound(x, delta, 1.0f, true);
  thrust::copy(thrust::device_ptr<const float3>(x), thrust::device_ptr<const float3>(x) + n_cv,
               thrust::device_ptr<float3>(end_positions));
  PORT_LAUNCH(apply_displacement, blocks(n_cv), kThreads)(end_positions, delta, raw(step_fractions), alpha, n_cv);
}

ClothEnergy SolverPNCG::cloth_energy(const float3* y, const float3* x_target, const float3* v) {
  const int n_cv = sizes.num_cloth_vertices;
  compute_gradient(y, x_target, raw(forces));
  // The momentum goes to gradient_change, free outside the iterations.
  PORT_LAUNCH(mechanical_energy, blocks(n_cv), kThreads)(raw(vertex_energy), raw(step_fractions),
                                                         raw(gradient_change), y, raw(start_positions), x_target, v,
                                                         raw(vertex_mass), raw(vertex_flags), dt, n_cv);
  ClothEnergy e{static_cast<float>(ordered_total(vertex_energy, n_cv)),
                static_cast<float>(ordered_total(step_fractions, n_cv))};
  const Double3 momentum = vector_sum(VectorTerm{raw(gradient_change)}, n_cv);
  e.momentum = make_float3(static_cast<float>(momentum.x), static_cast<float>(momentum.y),
                           static_cast<float>(momentum.z));
  e.free_mass = free_cloth_mass();
  return e;
}

EndSpeedScale SolverPNCG::energy_safe_speed(const float3* x, const float3* x_target, float energy_start) {
  // Over all vertices: the contact energy at y reads the colliders' positions
  // there too (x0 + s (x - x0) is exactly x0 for a vertex that did not move).
  float3* y = raw(previous_gradient);
  const int n_v = sizes.num_vertices;
  PORT_LAUNCH(partial_move, blocks(n_v), kThreads)(y, raw(start_positions), x, expf(-0.5f * dt), n_v);
  ClothEnergy end = cloth_energy(y, x_target, nullptr);
  const int n_c = tp_result_size_h + ee_result_size_h;
  if (n_c > 0) {
    energy_start += static_cast<float>(contact_energy(raw(start_positions), n_c, false));
    end.potential += static_cast<float>(contact_energy(y, n_c, false));
  }
  EndSpeedScale scale;
  if (end.potential + end.kinetic <= energy_start) return scale;
  // Only the motion about the mean velocity is scaled: what the cloth does
  // as a whole (a fall under gravity) is not the solve's to give back, and
  // internal forces (springs, stitches, welds) change no momentum.
  if (end.free_mass > 0.0f) scale.mean_velocity = end.momentum / end.free_mass;
  const float mean_kinetic = 0.5f * end.free_mass * dot(scale.mean_velocity, scale.mean_velocity);
  const float about_mean = end.kinetic - mean_kinetic;
  const float room = energy_start - end.potential - mean_kinetic;
  scale.about_mean = about_mean > 0.0f && room > 0.0f ? std::min(1.0f, std::sqrt(room / about_mean)) : 0.0f;
  return scale;
}

void SolverPNCG::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  phase_times::begin_frame();
  begin_frame(frame_dt);
  start_iterations();
  if (state.iterating) first_guess();
  state.energy_scale = stop_energy_scale();
  while (state.iterating && state.k < kMaxIterations && nonlinear_cg_iteration()) {
  }
  check_final_step();
  end_frame();
  phase_times::end_frame();
}

void SolverPNCG::begin_frame(float frame_dt) {
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  dt = frame_dt;

  float3* x = raw(world_positions);
  float3* x_target = raw(spare_vectors);
  state.x = x;
  state.x_target = x_target;
  PORT_LAUNCH(pncg_update_begin, blocks(n_v), kThreads)(x, x_target, raw(local_positions), raw(velocities),
                                                   raw(vertex_object), raw(world_matrices), raw(vertex_flags), n_cv,
                                                   dt, n_v);
  SolverBase::WeldJoinedState joined;  // a weld joins the frame's target too
  joined.position_like[0] = x_target;
  joined.velocity_like[0] = raw(previous_velocities);
  sew_pick_and_weigh(*this, frame > kForcedWeldFrame, joined);
  if (!preconditioner_for_good) build_preconditioner();  // welding rewrites edges
  // Vertices flagged by the picks or the sewing of this frame hold where
  // they now are.
  if (n_cv > 0)
    PORT_LAUNCH(hold_targets, blocks(n_cv), kThreads)(x_target, x, raw(vertex_flags), raw(vertex_mass), n_cv);
  CUDA_CHECK(cudaMemcpy(raw(start_positions), x, sizeof(float3) * n_v, cudaMemcpyDeviceToDevice));

  max_step = 0.8f * average_edge_length;
  if (n_cv > 0) thrust::fill(search_direction.begin(), search_direction.begin() + n_cv, make_float3(0, 0, 0));
}

void SolverPNCG::start_iterations() {
  const int n_cv = sizes.num_cloth_vertices;
  float3* const x = state.x;
  float3* const x_target = state.x_target;
  state = FrameState{};
  state.x = x;
  state.x_target = x_target;
  state.g = &forces;
  state.g_prev = &previous_gradient;
  // The velocities are the loop's scratch: keep them for a frame without
  // iterations.
  state.iterating = dt > 0.0f && n_cv > 0;

  // Contacts not in the list were at least `detected_at` away when it was
  // built; while the cloth has moved less than that minus twice the
  // barrier's reach, every pair a step can close is in the list. Detection
  // sees one longest step and that margin twice.
  state.cap = kDetectionReachCap * average_edge_length;
  state.margin = std::min(2.0f * barrier_reach, 0.25f * state.cap);
  state.detection_distance = std::min(0.5f * max_step + 2.0f * state.margin, state.cap);
  // A detection whose list overflows is run again at half the distance,
  // down to this one (moves then stay shorter than what the list sees).
  state.least = 1.5f * state.margin;
  least_detection = state.least;
  fitting_detection = state.cap;
  state.detected_at = state.detection_distance;
  if (static_cast<int>(accepted_positions.size()) < n_cv) accepted_positions.resize(n_cv);

  // The mechanical energy the frame starts with, which its end may not
  // exceed.
  const ClothEnergy start_energy = state.iterating ? cloth_energy(x, x_target, raw(velocities)) : ClothEnergy{};
  state.energy_start = start_energy.potential + start_energy.kinetic;
}

void SolverPNCG::first_guess() {
  // First guess: the inertial move with the fall the vertex is in (see
  // guess_fall), as far as the colliders let each vertex go.
  const int n_cv = sizes.num_cloth_vertices;
  const float3* x = state.x;
  float3* delta = raw(gradient_change);
  const int2* ranges = preconditioner.fine_ranges();
  const int2* directed = preconditioner.fine_directed();
  PORT_LAUNCH(compute_guess_displacement, blocks(n_cv), kThreads)(delta, raw(velocities), raw(previous_velocities),
                                                                  raw(vertex_flags), raw(vertex_mass), ranges,
                                                                  directed, dt, frame == 0, n_cv);
  // Only anchors make a fall store energy: without them the guess stays
  // the inertial move.
  const int num_anchors = gather_anchors();
  if (num_anchors > 0 && num_anchors <= kMaxGuessAnchors)
    PORT_LAUNCH(keep_guess_near_anchors, blocks(n_cv), kThreads)(delta, x, raw(rest_positions), raw(anchor_list),
                                                                 num_anchors, raw(vertex_object), raw(vertex_flags),
                                                                 raw(vertex_mass), n_cv);
  // Kept near the anchors and projected onto the springs, the guess
  // starts the iteration without the stretch a fall beside a held vertex
  // would put in (energy gravity never gave the cloth, which the end of
  // the frame would have to take out of its motion).
  float3* projected = raw(previous_gradient);
  for (int pass = 0; num_anchors > 0 && pass < kGuessProjections && sizes.num_cloth_edges > 0; ++pass) {
    PORT_LAUNCH(project_guess_on_springs, blocks(n_cv), kThreads)(projected, delta, x, raw(rest_lengths), ranges,
                                                                  directed, raw(vertex_flags), raw(vertex_mass),
                                                                  n_cv);
    std::swap(delta, projected);
  }
  if (delta != raw(gradient_change))
    thrust::copy(previous_gradient.begin(), previous_gradient.begin() + n_cv, gradient_change.begin());
  thrust::copy(velocities.begin(), velocities.begin() + n_cv, previous_velocities.begin());
  apply_first_guess();
}

void SolverPNCG::apply_first_guess() {
  const int n_cv = sizes.num_cloth_vertices;
  float3* x = state.x;
  float3* delta = raw(gradient_change);
  if (!has_colliders) {
    PORT_LAUNCH(apply_displacement, blocks(n_cv), kThreads)(x, delta, nullptr, 1.0f, n_cv);
    return;
  }
  const auto detection_start = std::chrono::steady_clock::now();
  const float longest = thrust::transform_reduce(gradient_change.begin(), gradient_change.begin() + n_cv,
                                                 VectorLength{}, 0.0f, FloatMaximum{});
  state.detected_at = detect_contacts(
      x, std::min(std::max(state.detection_distance, longest + state.margin), state.cap), state.least);
  state.guess_detection_ms = elapsed_ms(detection_start);
  state.guess_detected = true;
  const float reach = state.detected_at - state.margin;
  PORT_LAUNCH(clamp_displacement_length, blocks(n_cv), kThreads)(delta, reach, n_cv);
  const float alpha = contact_step_bound(x, delta, 1.0f, true);
  PORT_LAUNCH(apply_displacement, blocks(n_cv), kThreads)(x, delta, raw(step_fractions), alpha, n_cv);
  state.moved = alpha * std::min(longest, reach);
}

float SolverPNCG::stop_energy_scale() {
  // The scale of the stop rule: the energy of moving the free cloth by one
  // frame's fall under gravity, which no iterate changes.
  const float free_mass = state.iterating ? free_cloth_mass() : 0.0f;
  const float fall = kGravityAcceleration * dt * dt;
  return 0.5f * free_mass * fall * fall;
}

bool SolverPNCG::nonlinear_cg_iteration() {
  const int n_cv = sizes.num_cloth_vertices;
  const float3* x = state.x;
  sides_fresh = false;
  compute_gradient(x, state.x_target, raw(*state.g));
  refresh_contact_list();

  thrust::fill(debug_colors.begin(), debug_colors.begin() + n_cv, make_float3(0.5f, 0.5f, 0.5f));
  const int n_c = tp_result_size_h + ee_result_size_h;
  state.contacts = n_c;
  // The step is judged on the sides it was taken with: a record whose side
  // or feature changes on the way changes the barrier's form, not the
  // energy the step is to lower. After a new detection nothing is judged.
  const bool same_list =
      state.classified_list == contact_lists_built || (n_c == 0 && state.contact_phi == 0.0);
  state.contact_phi = n_c > 0 && same_list ? contact_energy(x, n_c, true) : 0.0;
  if (!same_list) {
    state.checked_step = false;
    // Phi on a new list is not comparable with Phi on the last one (its
    // records and sides differ, and new records add their barrier): the
    // decrease history starts again, the decrease so far kept for the stop
    // rule's scale.
    if (!state.phi_history.empty())
      state.earlier_decrease += std::max(0.0, state.phi_history.front() - state.phi_history.back());
    state.phi_history.clear();
  }
  const StepCheck check = check_last_step();
  if (check == StepCheck::halved) return true;
  if (check == StepCheck::undone) return false;
  // The contact terms at x: each record measured between its features'
  // closest points now and sided by the side rule (one side per cloth
  // vertex from its nearest feature); Phi taken again on these sides.
  if (n_c > 0) {
    const phase_times::ContactScope timed;
    classify_contacts(x, false);
    state.classified_list = contact_lists_built;
    sides_fresh = true;
    if (static_cast<int>(record_energy.size()) < n_c) record_energy.resize(n_c);
    PORT_LAUNCH(implicit_contact_terms, blocks(n_c), kThreads)(
        raw(diagonal_blocks), raw(*state.g), raw(record_energy), raw(normal_constraints), x, raw(inv_mass),
        raw(objects), raw(vertex_object), kBarrierStiffness, 0, n_c);
    const double contact_phi = ordered_total(record_energy, n_c);
    state.last_phi += contact_phi - state.contact_phi;
    state.last_rounding.term += kTermRounding * (std::fabs(contact_phi) - std::fabs(state.contact_phi));
    state.phi_history.back() = state.last_phi;
    state.contact_phi = contact_phi;
  }
  if (precondition_and_check_stop()) return false;
  return guarded_move(descent_slope());
}

void SolverPNCG::refresh_contact_list() {
  const auto detection_start = std::chrono::steady_clock::now();
  const int k = state.k;
  // Steps are cut to what the list sees; it is rebuilt once half of that
  // is used.
  const bool outrun = has_colliders && state.moved > 0.5f * (state.detected_at - state.margin);
  // Without colliders there is nothing to detect.
  if (has_colliders && (k == 0 ? !state.guess_detected : (k % kDetectionInterval == 0 || outrun))) {
    state.detected_at = detect_contacts(state.x, state.detection_distance, state.least);
    state.moved = 0.0f;
  }
  std::printf("collision_collect_near_pairs time: %g\n",
              elapsed_ms(detection_start) + (k == 0 ? state.guess_detection_ms : 0.0));
  std::fflush(stdout);
}

SolverPNCG::StepCheck SolverPNCG::check_last_step() {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_c = state.contacts;
  // Each step is the Newton step of the local quadratic model, and a
  // compressed or flipping spring's energy, or the barrier's, bends away
  // from that model: the step can climb, and a climbing last step would
  // leave single vertices flung into the velocities. Phi (the barrier on
  // the contact list included) is known here, so a step that raised it is
  // halved, and undone when halving does not help.
  // The step's change of Phi, summed in double, counts as a rise only
  // beyond what float32 rounding of the two evaluations can make.
  EnergyRounding rounding = energy_rounding_at();
  double phi = ordered_total(vertex_energy, n_cv);
  if (n_c > 0) {
    phi += state.contact_phi;
    rounding.term += kTermRounding * std::fabs(state.contact_phi);
  }
  const double rise = phi - state.last_phi;
  const double noise = rounding.term + rounding.grid + state.last_rounding.term + state.last_rounding.grid;
  if (state.checked_step && !(rise <= noise)) {
    // Halved and undone from the accepted iterate itself, so that an
    // undone step lands on the very floats it left.
    const bool undo = state.backtracks == kMaxBacktracks;
    if (undo) {
      std::printf("step undone: energy rise %g, rounding %g\n", rise, noise);
      std::fflush(stdout);
      thrust::copy(accepted_positions.begin(), accepted_positions.begin() + n_cv, world_positions.begin());
    } else {
      state.last_alpha *= 0.5f;
      PORT_LAUNCH(move_from, blocks(n_cv), kThreads)(state.x, raw(accepted_positions), raw(search_direction),
                                                     state.last_alpha, n_cv);
    }
    ++state.backtracks;
    ++state.k;
    if (undo) {
      state.checked_step = false;  // back at the last accepted iterate
      return StepCheck::undone;
    }
    return StepCheck::halved;
  }
  state.backtracks = 0;
  state.last_phi = phi;
  state.last_rounding = rounding;
  state.checked_step = false;
  state.phi_history.push_back(phi);
  return StepCheck::accepted;
}

bool SolverPNCG::precondition_and_check_stop() {
  const int n_cv = sizes.num_cloth_vertices;
  const int k = state.k;
  const thrust::device_vector<float3>& g = *state.g;
  thrust::device_vector<float3>& g_prev = *state.g_prev;
  const thrust::device_vector<float3>& p = search_direction;
  thrust::device_vector<float3>& scratch = velocities;  // s, z and q within the iteration
  // The multilevel preconditioner is assembled again on the blocks of each
  // iteration: the springs' blocks change as the cloth moves, and a barrier
  // that wakes up during the frame must be in it; one held for the frame
  // leaves a large sheet's slow modes (its fall, its swing) short of their
  // solution after hundreds of iterations.
  preconditioner.assemble(raw(diagonal_blocks), raw(edge_blocks), raw(edges), sizes.num_cloth_edges,
                          raw(vertex_flags), raw(vertex_mass), true);
  apply_preconditioner(raw(scratch), raw(g));
  if (k > 0) {
    PORT_LAUNCH(compute_y, blocks(n_cv), kThreads)(raw(gradient_change), raw(g_prev), raw(g), n_cv);
    thrust::copy(g.begin(), g.begin() + n_cv, g_prev.begin());
    apply_preconditioner(raw(preconditioned_previous), raw(gradient_change));
    const float g_s = ordered_dot(g, preconditioned_previous);
    const float p_g = ordered_dot(p, g);
    const float y_s = ordered_dot(gradient_change, preconditioned_previous);
    const float y_p = ordered_dot(gradient_change, p);
    state.beta = conjugate_direction_beta(g_s, p_g, y_s, y_p);
  }
  thrust::copy(scratch.begin(), scratch.begin() + n_cv, preconditioned_previous.begin());
  if (k > 0) {
    // Near the minimiser: the quadratic model's energy above it,
    // 1/2 g^T P g, is a small part of the frame's energy scale. The
    // estimate is not compared with what rounding the positions would
    // change: light cloth on stiff springs takes the springs' transverse
    // curvature at float-rounding strains for far more than its mass, so
    // the estimate falls below that rounding while a third of a frame's
    // fall is still to come (a hanging flap then creeps at a tenth of its
    // speed). Iterates that float32 no longer resolves are told by their
    // observed decrease (decrease_stalled).
    const float remaining = 0.5f * ordered_dot(scratch, g);
    if (remaining >= 0.0f && remaining <= kStopTolerance * state.energy_scale) return true;
    if (decrease_stalled()) return true;
  }
  return false;
}

float SolverPNCG::descent_slope() {
  const int n_cv = sizes.num_cloth_vertices;
  const thrust::device_vector<float3>& g = *state.g;
  thrust::device_vector<float3>& p = search_direction;
  const thrust::device_vector<float3>& scratch = velocities;
  PORT_LAUNCH(compute_p_next, blocks(n_cv), kThreads)(raw(p), raw(scratch), state.beta, n_cv);
  float o = ordered_dot(p, g);
  // Not a descent direction: the conjugate correction is dropped first;
  // when the preconditioned gradient itself climbs (a compressed spring's
  // diagonal block is not negative definite), the step follows g.
  if (!(o > 0.0f) && state.beta != 0.0f) {
    state.beta = 0.0f;
    thrust::copy(scratch.begin(), scratch.begin() + n_cv, p.begin());
    o = ordered_dot(p, g);
  }
  if (!(o > 0.0f) && std::isfinite(o)) {
    thrust::copy(g.begin(), g.begin() + n_cv, p.begin());
    o = ordered_dot(p, g);
  }

  // Held vertices end the frame where they started: moving them by the
  // small share their huge system mass allows would only stir their
  // energy at the rounding level of their positions.
  PORT_LAUNCH(hold_direction, blocks(n_cv), kThreads)(raw(p), raw(vertex_flags), raw(vertex_mass), n_cv);
  return ordered_dot(p, g);
}

bool SolverPNCG::guarded_move(float o) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_c = state.contacts;
  float3* x = state.x;
  thrust::device_vector<float3>& p = search_direction;
  thrust::device_vector<float3>& scratch = velocities;
  multiply_hessian(raw(scratch), raw(p), n_c);
  const float curvature = ordered_dot(p, scratch) + stitch_cross_term(raw(p));
  // The curvature of light cloth along a preconditioned direction is far
  // below any fixed floor such as 1e-8, which would shorten its Newton
  // steps many times over: the floor only keeps w negative.
  float w = std::min(curvature, -kCurvatureFloor);
  const float L = thrust::transform_reduce(p.begin(), p.begin() + n_cv, VectorLength{}, 0.0f, FloatMaximum{});
  // A non-finite slope, curvature or direction would carry NaN into x:
  // stop at the last finite iterate.
  if (!std::isfinite(o) || !std::isfinite(curvature) || !std::isfinite(L)) return false;
  float alpha = std::max(1e-8f, std::min(max_step / (2.0f * (L + 1e-8f)), -o / w));
  if (!std::isfinite(alpha)) return false;
  // No step carries cloth farther than the contact list sees, nor through
  // a collider it was found near.
  if (has_colliders)
    alpha = std::min(alpha, std::max(0.0f, state.detected_at - state.margin - state.moved) / (L + 1e-20f));
  if (has_colliders && n_c > 0) {
    // Each vertex goes as far along p as its own collider triangles let
    // it: one held back by a body (a seam pulled against it) stops alone,
    // not the whole cloth. The direction becomes p scaled per vertex, and
    // the Newton step is taken along it again.
    const float common = contact_step_bound(x, raw(p), alpha, true);
    const float least = thrust::reduce(step_fractions.begin(), step_fractions.begin() + n_cv, 1.0f, FloatMinimum{});
    if (least < 1.0f) {
      thrust::copy(p.begin(), p.begin() + n_cv, gradient_change.begin());
      PORT_LAUNCH(scale_per_vertex, blocks(n_cv), kThreads)(raw(p), raw(step_fractions), n_cv);
      const float held_o = ordered_dot(p, *state.g);
      multiply_hessian(raw(scratch), raw(p), n_c);
      const float held_curvature = ordered_dot(p, scratch) + stitch_cross_term(raw(p));
      if (held_o > 0.0f && std::isfinite(held_curvature)) {
        o = held_o;
        w = std::min(held_curvature, -kCurvatureFloor);
        alpha = std::min(alpha * common, std::max(1e-8f, -o / w));
      } else {
        // Not a descent direction once scaled: p itself, cut to the
        // first vertex it would carry too far.
        thrust::copy(gradient_change.begin(), gradient_change.begin() + n_cv, p.begin());
        alpha *= contact_step_bound(x, raw(p), alpha, false);
      }
    } else {
      alpha *= common;
    }
  }
  thrust::copy(world_positions.begin(), world_positions.begin() + n_cv, accepted_positions.begin());
  PORT_LAUNCH(update_x, blocks(n_cv), kThreads)(x, raw(p), alpha, n_cv);
  sides_fresh = false;
  state.checked_step = true;
  state.last_alpha = alpha;
  state.moved += alpha * L;
  state.dE = alpha * o + 0.5f * alpha * alpha * w;

  std::swap(state.g, state.g_prev);
  ++state.k;
  return true;
}

bool SolverPNCG::decrease_stalled() const {
  const std::vector<double>& phi = state.phi_history;
  const std::size_t n = phi.size();
  if (n <= static_cast<std::size_t>(kDecreaseWindow)) return false;
  const double recent = phi[n - 1 - kDecreaseWindow] - phi[n - 1];
  // The decrease judged on its own scale: what the iterations have taken
  // off since the first window. The first window removes the first guess's
  // error in the stiff springs, often a thousand times a frame's fall
  // energy, against which the slow tail (a sheet's swing) would look done
  // long before it is; a fixed scale such as the fall energy keeps a
  // hanging piece, whose tail runs on far below it, at the cap every frame.
  const double whole = state.earlier_decrease + phi[kDecreaseWindow] - phi[n - 1];
  // Rounding of the two evaluations the window compares.
  const double noise = 2.0 * state.last_rounding.term;
  double bound = kDecreaseFraction * whole;
  if (state.contacts > 0)
    bound = std::min(bound, kContactMotionFraction * static_cast<double>(state.energy_scale));
  return recent <= bound || recent <= noise;
}

double SolverPNCG::contact_energy(const float3* x, int count, bool near_sided) {
  if (count <= 0) return 0.0;
  const phase_times::ContactScope timed;
  if (static_cast<int>(record_energy.size()) < count) record_energy.resize(count);
  // Near the positions last sided, only the listed records can be within
  // the barrier's reach; the others add zeros, summed as before.
  const bool listed = near_sided && !full_list && sided_list_valid;
  if (listed) thrust::fill(record_energy.begin(), record_energy.begin() + count, 0.0f);
  const int threads = listed ? sided_records.size() : count;
  if (threads > 0)
    PORT_LAUNCH(contact_energies, blocks(threads), kThreads)(raw(record_energy), raw(normal_constraints),
                                                             tp_result_size_h, threads, x, sizes.num_cloth_vertices,
                                                             raw(objects), raw(vertex_object), kBarrierStiffness,
                                                             listed ? sided_records.indices() : nullptr);
  return ordered_total(record_energy, count);
}

void SolverPNCG::classify_contacts(const float3* x, bool whole) {
  const int n_c = tp_result_size_h + ee_result_size_h;
  if (n_c <= 0) return;
  if (full_list) {
    classify_collider_contacts(*this, x);
    return;
  }
  const int n_cv = sizes.num_cloth_vertices;
  if (sided_list_valid && !whole) {
    // The largest cloth displacement since every record was sided (the
    // colliders stay within the iterations).
    if (static_cast<int>(sided_displacement.size()) < n_cv) sided_displacement.resize(n_cv);
    PORT_LAUNCH(compute_displacement, blocks(n_cv), kThreads)(raw(sided_displacement), x, raw(sided_positions),
                                                              n_cv);
    sided_drift = thrust::transform_reduce(sided_displacement.begin(), sided_displacement.begin() + n_cv,
                                           VectorLength{}, 0.0f, FloatMaximum{});
  }
  if (whole || !sided_list_valid || sided_drift > kSidedRefresh * sided_reach) {
    // Every record sided at x; the list keeps those within reach of a
    // later iterate.
    classify_collider_contacts(*this, x);
    sided_records.keep_pass_distances(raw(normal_constraints), x, 0, n_c);
    if (static_cast<int>(sided_positions.size()) < n_cv) sided_positions.resize(n_cv);
    thrust::copy(thrust::device_ptr<const float3>(x), thrust::device_ptr<const float3>(x) + n_cv,
                 sided_positions.begin());
    sided_drift = 0.0f;
    sided_built_at = 0.0f;
    sided_list_valid = true;
    all_sided = true;
    sided_records.select_near_at_pass_or_curved(raw(normal_constraints), n_c, sided_reach + contact_reach);
    return;
  }
  if (sided_drift > sided_built_at + contact_reach) {
    sided_built_at = sided_drift;
    sided_records.select_near_at_pass_or_curved(raw(normal_constraints), n_c,
                                                sided_reach + sided_built_at + contact_reach);
  }
  all_sided = false;
  classify_collider_contacts(*this, x, sided_records.indices(), sided_records.size());
}

void SolverPNCG::check_final_step() {
  // The budget can end on a step nothing has checked yet.
  sides_fresh = false;
  if (!state.checked_step || state.classified_list != contact_lists_built) return;
  const int n_cv = sizes.num_cloth_vertices;
  float3* x = state.x;
  compute_gradient(x, state.x_target, raw(*state.g));
  const int n_c = tp_result_size_h + ee_result_size_h;
  double phi = ordered_total(vertex_energy, n_cv);
  const EnergyRounding at = energy_rounding_at();
  double rounding = at.term + at.grid;
  if (n_c > 0) {
    // On the sides the step was taken with.
    const double barrier = contact_energy(x, n_c, true);
    phi += barrier;
    rounding += kTermRounding * std::fabs(barrier);
  }
  const double rise = phi - state.last_phi;
  if (!(rise <= rounding + state.last_rounding.term + state.last_rounding.grid))
    thrust::copy(accepted_positions.begin(), accepted_positions.begin() + n_cv, world_positions.begin());
}

void SolverPNCG::end_frame() {
  const int n_cv = sizes.num_cloth_vertices;
  float3* x = state.x;
  float3* x_target = state.x_target;
  // A safety net: a solve that converged keeps the mechanical energy from
  // growing by itself; the barrier's energy on the frame's final contact
  // list counts at both ends.
  const EndSpeedScale end_scale = state.iterating ? energy_safe_speed(x, x_target, state.energy_start) : EndSpeedScale{};
  std::printf("iter = %d, dE=%g\n", state.k, static_cast<double>(state.dE));
  std::fflush(stdout);

  if (n_cv > 0) {
    const float3* final_positions = raw(start_positions);
    if (state.iterating) {
      PORT_LAUNCH(update_end_from_displacement, blocks(n_cv), kThreads)(
          x_target, raw(velocities), raw(start_positions), x, raw(vertex_flags), raw(vertex_mass), raw(proxy_map), dt,
          n_cv);
      if (has_colliders)
        keep_end_positions_outside(x, x_target, state.detected_at - state.margin - state.moved,
                                   state.detection_distance);
      if (end_scale.about_mean < 1.0f)
        PORT_LAUNCH(scale_velocities_about, blocks(n_cv), kThreads)(raw(velocities), end_scale.mean_velocity,
                                                                    end_scale.about_mean, raw(vertex_flags),
                                                                    raw(vertex_mass), raw(proxy_map), n_cv);
      final_positions = x_target;
    }
    write_back_cloth(*this, final_positions);
  }
  clear_pick_flags();
  const cudaError_t status = cudaDeviceSynchronize();
  if (status != cudaSuccess) cuda_error_report(status, "src/simulation/solver_PNCG", 499);
  ++frame;
}
