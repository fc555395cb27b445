#include "port/device.cuh"
#include "simulation/solver_PCG.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/host_vector.h>
#include <thrust/functional.h>
#include <thrust/gather.h>
#include <thrust/reduce.h>
#include <thrust/replace.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "cuda_check.h"
#include "simulation/cloth_forces.h"
#include "simulation/contact_barrier.h"
#include "simulation/contact_record_order.h"
#include "simulation/contact/lbvh.h"
#include "simulation/continuous_collision.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/end_of_frame.h"
#include "simulation/collider_side.cuh"
#include "simulation/physics_constants.h"
#include "simulation/implicit_system.cuh"
#include "simulation/pin.h"
#include "simulation/thread_blocks.h"

namespace {

constexpr unsigned kThreads = kThreadsPerBlock;
constexpr int kMaxIterations = 1000;
// The solve stops once r . z has fallen to kRelativeTolerance of its first
// value (the preconditioned residual to 1 %), or below kToleranceFloor (a
// system solved to rounding). A fixed bound on r . z alone would be one on
// mass times speed squared: light cloth would start below it. Where the
// barrier acts, a gap closing to a fraction of a millimetre makes its force,
// and the cloth forces it holds, dwarf the momentum in the first residual; a
// stop relative to that alone would end the solve while the cloth's
// velocities are still far from their solution. Such a frame's stop is
// relative to the r . z of the right-hand side's inertial part (momentum and
// gravity's impulse) where that is smaller.
constexpr float kRelativeTolerance = 1e-4f;
constexpr float kToleranceFloor = 1e-20f;
// No step brings a cloth vertex closer to a collider face than this share of
// its gap at the step's start: a vertex arriving from beyond the barrier
// distance lands well inside it, where the barrier's stiffness holds it in
// the next solve (at a half, the gap would halve solve after solve before
// the barrier took over).
constexpr float kContactKeep = 0.1f;
// Solves per frame: a step cut short by a collider face is taken on from
// where it stopped, with contacts and forces found again there, until a
// whole step is taken or this many solves have run; what is left of the
// motion then goes on next frame.
constexpr int kMaxSolvesPerFrame = 4;
// A vertex this close to a face that bounds its step (at or about the
// barrier's inner limit, where no record acts on it) bounds only its own
// step, not the whole cloth's: one touching vertex would otherwise hold the
// cloth still, frame after frame.
constexpr float kTouchingGap = 1e-5f;
// The nearest a contact list that overflows is detected down to, in barrier
// distances.
constexpr float kLeastDetectionBarriers = 4.0f;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreads); }

// Per cloth vertex: b_i := m_i w_i + dt (f_i + c_i + m (0, 0, -9.8)) into `b`;
// R_i := m_i I - dt^2 (R_i + C_i), the vertex's own part of A (its mass and
// the barrier terms that tie it to colliders), and
// D_i := R_i - dt^2 D_i, the whole diagonal block; m_i is the system mass, m
// the lumped mass, w the velocities the momentum is taken from, c and C the
// contact forces and Jacobian blocks.
__global__ void preprocessing(float3* b, Mat3* diagonal, Mat3* anchor, const float3* forces,
                              const float3* contact_forces, const Mat3* contact_blocks, const float3* w,
                              const float* vertex_mass, const std::uint8_t* vertex_flags, float dt, int n) {
  const float dt2 = dt * dt;
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float mass = vertex_mass[i];
    const float m = system_mass(vertex_flags[i], mass);
    const float gravity_mass = mass > 0.0f ? mass : 0.0f;
    const float3 f = forces[i] + contact_forces[i] + gravity_vector() * gravity_mass;
    b[i] = m * w[i] + dt * f;
    const Mat3 own = mat3_identity(m) - dt2 * (anchor[i] + contact_blocks[i]);
    anchor[i] = own;
    diagonal[i] = own - dt2 * diagonal[i];
  }
}

// Per cloth edge: both off-diagonal blocks times -dt^2.
__global__ void preprocessing_offdiag(Mat3* edge_blocks, Mat3* hinge_blocks, float dt, int n) {
  const float s = -dt * dt;
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count()) {
    edge_blocks[e] = edge_blocks[e] * s;
    hinge_blocks[e] = hinge_blocks[e] * s;
  }
}

// Roles of a vertex in a block entry `4 e + role` of edge e: the lower
// (0) or higher (1) end of the edge, or the slot-x (2) or slot-y (3) vertex
// opposite it. Stitch s has the entries `4 n_ce + 2 s + role` for its first
// (0) and second (1) root.
constexpr int kBlockRoles = 4;
constexpr int kStitchRoles = 2;

// A pending stitch pulls its ends together with at most this many times
// their weight: the barrier holds such a pull well outside a body, so a
// seam whose straight closing line runs through one goes round it.
constexpr float kStitchPullPerWeight = 100.0f;

// Per stitch s: the roots of its ends, or (-1, -1) when they are one.
__global__ void list_stitch_entries(int* keys, int* entries, int2* roots, const int2* stitches, const int* proxy_map,
                                    int first_entry, int n_cv, int n) {
  for (unsigned s = port::global_thread_index(); s < static_cast<unsigned>(n); s += port::grid_thread_count()) {
    const int2 st = stitches[s];
    const int a = proxy_map[st.x], b = proxy_map[st.y];
    const bool joined = a == b || a >= n_cv || b >= n_cv;
    roots[s] = joined ? make_int2(-1, -1) : make_int2(a, b);
    const int vertex[kStitchRoles] = {joined ? n_cv : a, joined ? n_cv : b};
    for (int role = 0; role < kStitchRoles; ++role) {
      keys[kStitchRoles * s + role] = vertex[role];
      entries[kStitchRoles * s + role] = first_entry + static_cast<int>(kStitchRoles * s) + role;
    }
  }
}

// Per stitch s with roots (a, b): its spring (rest length
// kStitchSpringRestLength, stiffness min granularity x 0.05 x
// stiffness_factor) with the pull bounded by kStitchPullPerWeight times the
// two ends' weight: where the bound acts the stiffness is the secant
// bound / C, so the linear step ends where the stitch closes instead of
// overshooting. The force on a (b takes its negative) into forces[s], the
// force Jacobian across the stitch, k I, into blocks[s]; zero for joined
// or held pairs.
__global__ void stitch_terms(Mat3* blocks, float3* forces, const int2* roots, const float3* x,
                             const int* vertex_object, const ObjectDataInput* objects,
                             const std::uint8_t* vertex_flags, const float* vertex_mass, float stiffness_factor,
                             int n) {
  for (unsigned s = port::global_thread_index(); s < static_cast<unsigned>(n); s += port::grid_thread_count()) {
    blocks[s] = mat3_zero();
    forces[s] = make_float3(0.0f, 0.0f, 0.0f);
    const int a = roots[s].x, b = roots[s].y;
    if (a < 0 || (vertex_flags[a] != 0 && vertex_flags[b] != 0)) continue;
    const float3 d = x[a] - x[b];
    const float L = length(d);
    if (!(L > 1e-7f)) continue;
    const float C = L - kStitchSpringRestLength;
    const float granularity = fminf(objects[vertex_object[a]].granularity, objects[vertex_object[b]].granularity);
    float k = fmaxf(0.0f, granularity * kStitchGranularityScale * stiffness_factor);
    const float bound = kStitchPullPerWeight * kGravityAcceleration *
                        (fmaxf(vertex_mass[a], 0.0f) + fmaxf(vertex_mass[b], 0.0f));
    if (k * fabsf(C) > bound) k = bound / fabsf(C);
    if (!(k > 0.0f)) continue;
    forces[s] = (-k * C / L) * d;
    blocks[s] = mat3_identity(k);
  }
}

// Per cloth vertex over its stitch entries (in their fixed order): adds the
// stitches' forces to forces[i] and their diagonal blocks, -K, to
// diagonal[i].
__global__ void gather_stitch_terms(float3* forces, Mat3* diagonal, const float3* stitch_forces,
                                    const Mat3* stitch_blocks, const int2* ranges, const int* entries,
                                    int first_entry, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int2 range = ranges[i];
    float3 f = make_float3(0.0f, 0.0f, 0.0f);
    Mat3 k = mat3_zero();
    for (int j = range.x; j < range.x + range.y; ++j) {
      const int entry = entries[j] - first_entry;
      if (entry < 0) continue;
      const int s = entry / kStitchRoles;
      f += entry % kStitchRoles == 0 ? stitch_forces[s] : -stitch_forces[s];
      k = k + stitch_blocks[s];
    }
    forces[i] += f;
    diagonal[i] = diagonal[i] - k;
  }
}

// Per block: times -dt^2.
__global__ void scale_blocks(Mat3* blocks, float dt, int n) {
  const float s = -dt * dt;
  for (unsigned k = port::global_thread_index(); k < static_cast<unsigned>(n); k += port::grid_thread_count())
    blocks[k] = blocks[k] * s;
}

// Per cloth edge e: the entries 4 e + role keyed by their vertex, or by n_cv
// (sorted past every vertex) where the edge has no hinge.
__global__ void list_block_entries(int* keys, int* entries, const int2* edges, const int2* edge_opposite_vertices,
                                   int n_cv, int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count()) {
    const int2 ab = edges[e];
    const int2 cd = edge_opposite_vertices[e];
    const bool hinge = cd.x != -1 && cd.y != -1;
    const int vertex[kBlockRoles] = {ab.x, ab.y, hinge ? cd.x : n_cv, hinge ? cd.y : n_cv};
    for (int role = 0; role < kBlockRoles; ++role) {
      keys[kBlockRoles * e + role] = vertex[role];
      entries[kBlockRoles * e + role] = static_cast<int>(kBlockRoles * e) + role;
    }
  }
}

// Per cloth vertex i, over its block entries: an edge block E of (a, b) adds
// E (x_b - x_a) to y_a and E^T (x_a - x_b) to y_b; a hinge block likewise for
// the two opposite vertices, a stitch block for the stitch's two roots (a
// stitch ties its ends to each other, not to the world: cloth sewn to
// itself falls as it would unsewn). Membrane and bending do not resist a common
// motion, so their diagonal blocks are minus the sums of their row's
// off-diagonal blocks and the differences carry them: on smooth motion the
// stiff terms then cancel in the differences, not in float sums far larger
// than the light vertices' momenta. Each thread writes only its own y_i.
__global__ void A_mul_x_offdiag_kernel(float3* y, const Mat3* edge_blocks, const Mat3* hinge_blocks,
                                       const Mat3* stitch_blocks, const int2* edges,
                                       const int2* edge_opposite_vertices, const int2* stitch_roots,
                                       const int2* ranges, const int* entries, int first_stitch_entry,
                                       const float3* x, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int2 range = ranges[i];
    const float3 xi = x[i];
    float3 sum = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int entry = entries[k];
      if (entry >= first_stitch_entry) {  // a stitch: its block is symmetric
        const int s = (entry - first_stitch_entry) / kStitchRoles;
        const int2 ab = stitch_roots[s];
        sum += stitch_blocks[s] * (x[(entry - first_stitch_entry) % kStitchRoles == 0 ? ab.y : ab.x] - xi);
        continue;
      }
      const int e = entry / kBlockRoles;
      switch (entry % kBlockRoles) {
        case 0: sum += edge_blocks[e] * (x[edges[e].y] - xi); break;
        case 1: sum += transpose(edge_blocks[e]) * (x[edges[e].x] - xi); break;
        case 2: sum += hinge_blocks[e] * (x[edge_opposite_vertices[e].y] - xi); break;
        default: sum += transpose(hinge_blocks[e]) * (x[edge_opposite_vertices[e].x] - xi); break;
      }
    }
    y[i] += sum;
  }
}

// Per cloth vertex v: {first, count} of its entries among the sorted keys.
__global__ void find_block_ranges(int2* ranges, const int* sorted_keys, int entries, int n) {
  for (unsigned v = port::global_thread_index(); v < static_cast<unsigned>(n); v += port::grid_thread_count()) {
    int lo = 0, hi = entries;  // first key >= v
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (sorted_keys[mid] < static_cast<int>(v))
        lo = mid + 1;
      else
        hi = mid;
    }
    int end = lo;
    while (end < entries && sorted_keys[end] == static_cast<int>(v)) ++end;
    ranges[v] = make_int2(lo, end - lo);
  }
}

// Per cloth vertex i over its slots (ranges into the slot order): the sums
// of their forces and diagonal blocks, in slot order, into forces[i] and
// diagonal[i].
__global__ void gather_vertex_slots(float3* forces, Mat3* diagonal, const float3* slot_forces,
                                    const Mat3* slot_diagonals, const int2* ranges, const int* order, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const int2 range = ranges[i];
    float3 f = make_float3(0.0f, 0.0f, 0.0f);
    Mat3 d = mat3_zero();
    for (int k = range.x; k < range.x + range.y; ++k) {
      f += slot_forces[order[k]];
      d = d + slot_diagonals[order[k]];
    }
    forces[i] = f;
    diagonal[i] = d;
  }
}

// Per contact record r and each of its four vertices k: the force and the
// diagonal block the record adds to that vertex (as implicit_contact_terms,
// which ran before and left the record's Hessian in it, adds them) into slot
// 4 r + k, keyed by the vertex, or by n_cv where the record adds nothing.
__global__ void contact_slot_terms(float3* slot_forces, Mat3* slot_blocks, int* keys,
                                   const UnifiedNormalConstraint* constraints, const float3* x, const float* inv_mass,
                                   const ObjectDataInput* objects, const int* vertex_object, float stiffness,
                                   int first_collider, int n_cv, int count) {
  for (unsigned r = port::global_thread_index(); r < static_cast<unsigned>(count); r += port::grid_thread_count()) {
    const UnifiedNormalConstraint& rec = constraints[r];
    float3 y = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k) y += rec.weights[k] * x[rec.vertices[k]];
    const float d_hat = barrier_distance(objects[vertex_object[rec.vertices[0]]].granularity);
    const ImplicitContact c = implicit_contact(rec, y, d_hat, stiffness, static_cast<int>(r) >= first_collider);
    for (int k = 0; k < 4; ++k) {
      const int slot = 4 * static_cast<int>(r) + k;
      const int v = rec.vertices[k];
      const bool adds = c.active && v < n_cv && inv_mass[v] > 0.0f;
      const float w = rec.weights[k];
      slot_forces[slot] = adds ? (c.value.force * w) * c.n : make_float3(0.0f, 0.0f, 0.0f);
      slot_blocks[slot] = adds ? -(w * w) * rec.hessian : mat3_zero();
      keys[slot] = adds ? v : n_cv;
    }
  }
}

// Orders contact slots by their vertex, then by their record's vertices:
// an order the detection's record order does not change.
struct ContactSlotOrder {
  const int* keys;
  const UnifiedNormalConstraint* records;
  __host__ __device__ bool operator()(int a, int b) const {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    const UnifiedNormalConstraint& ra = records[a / 4];
    const UnifiedNormalConstraint& rb = records[b / 4];
    for (int k = 0; k < 4; ++k)
      if (ra.vertices[k] != rb.vertices[k]) return ra.vertices[k] < rb.vertices[k];
    return a % 4 < b % 4;
  }
};

// Per cloth edge e over its slots: the sum of their blocks, in slot order.
__global__ void gather_edge_slots(Mat3* edge_blocks, const Mat3* slot_blocks, const int2* ranges, const int* order,
                                  int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count()) {
    const int2 range = ranges[e];
    Mat3 b = mat3_zero();
    for (int k = range.x; k < range.x + range.y; ++k) b = b + slot_blocks[order[k]];
    edge_blocks[e] = b;
  }
}

// Per cloth vertex: P_i := the preconditioner block of diagonal block D_i.
__global__ void invert_diagonal_blocks(Mat3* preconditioner, const Mat3* diagonal, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    preconditioner[i] = preconditioner_block(diagonal[i]);
}

template <bool Preconditioned>
__device__ inline float3 precondition(const Mat3& preconditioner, float3 r) {
  if constexpr (Preconditioned)
    return preconditioner * r;
  else
    return r;
}

// Per cloth vertex: r := b - A v (b read from r), z := P r, p := z.
template <bool Preconditioned>
__global__ void before_ite_kernel(float3* r, float3* z, float3* p, const float3* product,
                                  const Mat3* preconditioner, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 ri = r[i] - product[i];
    const float3 zi = precondition<Preconditioned>(preconditioner[i], ri);
    r[i] = ri;
    z[i] = zi;
    p[i] = zi;
  }
}

// Per cloth vertex: previous := v, v += alpha p, r -= alpha A p, z := P r.
// `previous` lets the solve return to the last finite iterate.
template <bool Preconditioned>
__global__ void ite_kernel1(float3* v, float3* previous, float3* r, float3* z, const float3* p,
                            const float3* product, const Mat3* preconditioner, float alpha, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 vi = v[i];
    previous[i] = vi;
    v[i] = vi + alpha * p[i];
    const float3 ri = r[i] - alpha * product[i];
    r[i] = ri;
    z[i] = precondition<Preconditioned>(preconditioner[i], ri);
  }
}

// Per cloth vertex: p := z + beta p.
__global__ void ite_kernel2(float3* p, const float3* z, float beta, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    p[i] = z[i] + beta * p[i];
}

// Per free cloth vertex: the inertial part of the right-hand side,
// m v_i + dt m (0, 0, -9.8) (momentum and gravity's impulse, as
// preprocessing builds them), into `inertia` and its preconditioned value
// into `preconditioned`; zero for held vertices.
__global__ void inertial_rhs(float3* inertia, float3* preconditioned, const float3* velocities,
                             const Mat3* preconditioner, const float* vertex_mass, const std::uint8_t* vertex_flags,
                             float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float mass = vertex_mass[i];
    // Held vertices add nothing: at 1e6 their (stale) velocities would set
    // the scale, not the free cloth's momentum.
    const float3 bi = is_held_vertex(vertex_flags[i], mass)
                          ? make_float3(0.0f, 0.0f, 0.0f)
                          : mass * velocities[i] + dt * (gravity_vector() * mass);
    inertia[i] = bi;
    preconditioned[i] = preconditioner[i] * bi;
  }
}

// The velocity a free vertex moves with for solved velocity u: damped by
// exp(-0.5 dt) (`damping`) and capped at speed 20.
__device__ inline float3 damped_velocity(float3 u, float damping) {
  const float3 v = u * damping;
  const float speed = length(v);
  return speed > kImplicitSpeedCap ? v * (kImplicitSpeedCap / speed) : v;
}

// Per cloth vertex: the position step to the end of the frame for the
// accepted velocity u plus the solve's increment du, x0 + dt v(u + du) - x
// (zero for a held vertex); its step fraction starts at 1.
__global__ void propose_step(float3* step, float* fraction, const float3* x, const float3* frame_start,
                             const float3* u, const float3* du, const std::uint8_t* vertex_flags,
                             const float* vertex_mass, float damping, float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    fraction[i] = 1.0f;
    step[i] = is_held_vertex(vertex_flags[i], vertex_mass[i])
                  ? make_float3(0.0f, 0.0f, 0.0f)
                  : frame_start[i] + dt * damped_velocity(u[i] + du[i], damping) - x[i];
  }
}

// Cloth inside a closed collider goes no deeper behind its nearest face
// than this share of the barrier distance, so that a user measuring at
// half of it finds it outside.
constexpr float kInsideDepthShare = 0.25f;

// Faces a vertex touches at most that its step slides along.
constexpr int kMaxTouchedFaces = 4;

// Calls visit(a, b, c, collider vertex index of a) for each face of the
// collider tree whose box meets [lo, hi], until visit returns false.
template <class Visit>
__device__ inline void for_each_face_near(float3 lo, float3 hi, const int2* nodes, const lbvh3d::AABB3D* boxes,
                                          unsigned root, const int3* faces, const float3* x, const Visit& visit) {
  unsigned stack[lbvh3d::kQueryStackSize];
  int size = 0;
  stack[size++] = root;
  while (size > 0) {
    const unsigned k = stack[--size];
    const lbvh3d::AABB3D& box = boxes[k];
    const int2 node = nodes[k];
    if (box.min.x > hi.x || box.min.y > hi.y || box.min.z > hi.z || box.max.x < lo.x || box.max.y < lo.y ||
        box.max.z < lo.z)
      continue;
    if (node.y != 0) {  // internal: both children (a tree built here needs no more than the stack holds)
      if (size + 2 <= lbvh3d::kQueryStackSize) {
        stack[size++] = static_cast<unsigned>(node.x - 1);
        stack[size++] = static_cast<unsigned>(node.y - 1);
      }
      continue;
    }
    const int3 f = faces[node.x - 1];
    if (!visit(x[f.x], x[f.y], x[f.z], f.x)) return;
  }
}

// The side of face (a, b, c) a vertex at p outside every collider is on,
// along (b - a) x (c - a): the sign of its height, and for a vertex within
// kTouchingGap of the face of a closed collider (whose faces are wound
// outwards) the outside, whatever the height's sign: below the coordinates'
// float resolution that sign is noise. 0 when it cannot be told (a
// degenerate face, or a vertex on the plane of an open collider's face).
__device__ inline float face_side(float3 p, float3 a, float3 b, float3 c, bool closed, bool& touching) {
  const float3 normal = cross(b - a, c - a);
  const float area = length(normal);
  touching = false;
  if (!(area > 0.0f)) return 0.0f;
  const float height = dot(p - a, normal) / area;
  touching = continuous_collision::point_triangle_distance(p, a, b, c) <= kTouchingGap;
  if (touching && closed) return 1.0f;
  return height > 0.0f ? 1.0f : (height < 0.0f ? -1.0f : 0.0f);
}

// Per cloth vertex: the share of its step x -> x + step that keeps it from
// coming closer to any collider face than kContactKeep of its present
// distance, or from crossing to the face's other side, into fraction[i]. A
// vertex touching faces (within kTouchingGap of them, where no barrier
// record holds it apart) first loses the part of its step into them: it
// slides along them, and its solved increment du loses that part too
// (damping dt times du's part is the step's); touching[i] marks it. A vertex
// inside a closed collider (inside[i], from the side rule) can leave: no face
// bounds it, but it goes deeper behind its nearest face only while it stays
// within a quarter of the barrier distance: a vertex the side rule finds just
// behind a face it lies on would otherwise be let through the collider by a
// seam's pull. The faces are those of the collider tree whose boxes meet the
// step's box, grown by that depth for an inside vertex (colliders do not
// move in this solver).
__global__ void bound_step_by_faces(float* fraction, std::uint8_t* touching, float3* steps, float3* du,
                                    const float3* x, const int2* nodes, const lbvh3d::AABB3D* boxes, unsigned root,
                                    const int3* faces, const std::uint8_t* inside,
                                    const std::uint8_t* collider_closed, const ObjectDataInput* objects,
                                    const int* vertex_object, float step_per_velocity, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 p = x[i];
    float3 step = steps[i];
    touching[i] = 0;
    if (!(squared_length(step) > 0.0f)) continue;
    const bool is_inside = inside[i] != 0;
    const float reach =
        is_inside ? kInsideDepthShare * barrier_distance(objects[vertex_object[i]].granularity) : 0.0f;
    const float3 zero = make_float3(0.0f, 0.0f, 0.0f);
    float t = fraction[i];
    if (is_inside) {
      const float3 grow = make_float3(reach, reach, reach);
      float nearest = INFINITY;  // the nearest face behind which the vertex lies
      float3 nearest_normal = zero;
      float nearest_depth = 0.0f;
      for_each_face_near(component_min(p, p + step) - grow, component_max(p, p + step) + grow, nodes, boxes, root,
                         faces, x, [&](float3 a, float3 b, float3 c, int) {
                           const float3 normal = cross(b - a, c - a);
                           const float area = length(normal);
                           if (!(area > 0.0f)) return true;
                           const float height = dot(p - a, normal) / area;
                           const float d = continuous_collision::point_triangle_distance(p, a, b, c);
                           if (height <= 0.0f && d < nearest) {
                             nearest = d;
                             nearest_normal = normal / area;
                             nearest_depth = -height;
                           }
                           return true;
                         });
      if (nearest < INFINITY) {
        const float deeper = -dot(step, nearest_normal);
        if (deeper > 0.0f) {
          const float room = reach - nearest_depth;
          t = fminf(t, room > 0.0f ? room / deeper : 0.0f);
        }
      }
      fraction[i] = fmaxf(t, 0.0f);
      continue;
    }
    // The faces it touches, each with the normal of the side it is on.
    const float3 touch = make_float3(kTouchingGap, kTouchingGap, kTouchingGap);
    float3 touched[kMaxTouchedFaces];
    int touched_count = 0;
    // A vertex exactly on the plane of an open collider's face has no side
    // to keep to: that face does not bound it (the barrier sides it).
    for_each_face_near(p - touch, p + touch, nodes, boxes, root, faces, x, [&](float3 a, float3 b, float3 c, int v) {
      bool on = false;
      const float side = face_side(p, a, b, c, collider_closed[vertex_object[v]] != 0, on);
      if (on && side != 0.0f && touched_count < kMaxTouchedFaces)
        touched[touched_count++] = side * normalized(cross(b - a, c - a), 0.0f);
      return true;
    });
    if (touched_count > 0) {
      // Twice over the faces: sliding off one may press into another.
      const float3 step_before = step;
      for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k < touched_count; ++k) {
          const float into = dot(step, touched[k]);
          if (into < 0.0f) step = step - into * touched[k];
        }
      touching[i] = 1;
      steps[i] = step;
      if (step_per_velocity > 0.0f) du[i] = du[i] + (step - step_before) * (1.0f / step_per_velocity);
    }
    const float3 lo = component_min(p, p + step), hi = component_max(p, p + step);
    for_each_face_near(lo, hi, nodes, boxes, root, faces, x, [&](float3 a, float3 b, float3 c, int v) {
      bool on = false;
      const float side = face_side(p, a, b, c, collider_closed[vertex_object[v]] != 0, on);
      if (on && side != 0.0f) {
        // The step keeps off it: only a rounding remainder may point in.
        const float3 n_side = side * normalized(cross(b - a, c - a), 0.0f);
        if (dot(step, n_side) < -kTouchingGap) t = 0.0f;
      } else if (side != 0.0f) {
        t = fminf(t, continuous_collision::point_face_step_bound(p, a, b, c, step, side, kContactKeep));
      }
      return t > 0.0f;
    });
    fraction[i] = fmaxf(t, 0.0f);
  }
}

// Maximum of non-negative floats through their bit patterns, which order
// like the values; several threads may raise one target.
__device__ inline void atomic_max_nonnegative(float* target, float v) {
  atomicMax(reinterpret_cast<int*>(target), __float_as_int(fmaxf(v, 0.0f)));
}

// Per contact record: for each of its cloth vertices, how far the record's
// gap still has to open to leave the barrier (d_hat - |y|), the largest over
// the vertex's active records, into room[v] (zeroed before). A record of cloth
// against cloth, or of cloth inside a closed collider, sets room[v] to
// infinity: there the barrier's own stiffness stays (see
// soften_separating_contacts).
__global__ void measure_barrier_room(float* room, const UnifiedNormalConstraint* constraints, const float3* x,
                                     const ObjectDataInput* objects, const int* vertex_object, int n_cv, int count) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(count); i += port::grid_thread_count()) {
    const UnifiedNormalConstraint& rec = constraints[i];
    float3 y = make_float3(0.0f, 0.0f, 0.0f);
    bool collider = false;
    for (int k = 0; k < 4; ++k) {
      if (rec.weights[k] == 0.0f) continue;
      y += rec.weights[k] * x[rec.vertices[k]];
      collider = collider || rec.vertices[k] >= n_cv;
    }
    const float d_hat = barrier_distance(objects[vertex_object[rec.vertices[0]]].granularity);
    const ColliderSide side = collider ? classified_side(rec) : ColliderSide::kUnsided;
    if (side == ColliderSide::kShadowed) continue;
    const float len = side == ColliderSide::kFront ? dot(y, rec.normal) : length(y);
    float value;
    if (!collider || side == ColliderSide::kBehind)
      value = INFINITY;
    else if (len > 1e-6f && len < d_hat)
      value = d_hat - len;
    else
      continue;
    for (int k = 0; k < 4; ++k)
      if (rec.weights[k] != 0.0f && rec.vertices[k] < n_cv) atomic_max_nonnegative(&room[rec.vertices[k]], value);
  }
}

// Per free cloth vertex whose barrier pushes it the way it moves anyway (its
// momentum and forces other than the barrier's, m w + dt (f + m g), do not
// press against the barrier force c): the barrier holds nothing there, and
// cloth it pushes leaves it. Its stiffness taken at the present gap would
// not let it: the barrier's curvature there is far larger than over the
// rest of the way out (it falls to zero at d_hat), so one linear step would
// go about half the way out and gravity, resisted by that stiffness, would
// hardly move the vertex, frame after frame. The contact block is replaced
// by the secant stiffness |c| / room along c, whose step ends where the
// barrier does. Vertices that press against the barrier (cloth resting on
// a body, or started inside it and held there by gravity) keep its
// curvature, so they come out slowly. room[i] is left nonzero only where
// the block was replaced.
__global__ void soften_separating_contacts(Mat3* contact_blocks, float* room, const float3* contact_forces,
                                           const float3* forces, const float3* w, const float* vertex_mass,
                                           const std::uint8_t* vertex_flags, float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float mass = vertex_mass[i];
    const float r = room[i];
    room[i] = 0.0f;
    if (is_held_vertex(vertex_flags[i], mass)) continue;
    const float3 c = contact_forces[i];
    const float c_length = length(c);
    if (!(r > 0.0f) || !(r < INFINITY) || !(c_length > 0.0f)) continue;
    // The barrier's stiffness acts along its push c, at least the secant
    // |c| / room. Its records' curvatures lie along their own normals; the
    // forces are huge against light cloth, and a small tilt of their sum off
    // those normals, unresisted, would fling the vertex sideways. Across c
    // the barrier neither pushes nor resists: the vertex slides.
    const float3 n_c = c / c_length;
    const float secant = c_length / r;
    const float3 free_momentum = mass * w[i] + dt * (forces[i] + gravity_vector() * mass);
    if (dot(free_momentum, c) < 0.0f) {
      const float along = -dot(n_c, contact_blocks[i] * n_c);
      contact_blocks[i] = -fmaxf(along, secant) * outer(n_c, n_c);
      continue;
    }
    room[i] = r;
    contact_blocks[i] = -secant * outer(n_c, n_c);
  }
}

// Per cloth vertex: the share it allows the whole cloth's step, 1 for a
// vertex touching a face or inside a collider: it bounds only its own step
// (accept_step), so one blocked vertex never holds the cloth still.
__global__ void common_share_bounds(float* bounds, std::uint8_t* own_bound, const float* fraction,
                                    const std::uint8_t* inside, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    if (inside[i] != 0) own_bound[i] = 1;
    bounds[i] = own_bound[i] != 0 ? 1.0f : fraction[i];
  }
}

// Per free cloth vertex: the accepted velocity u takes `share` of the solve's
// increment du (a vertex that bounds its own step no more than its own
// fraction), and
// the vertex moves to x0 + dt v(u). Held vertices stay, with u = 0.
__global__ void accept_step(float3* x, float3* u, const float3* frame_start, const float3* du,
                            const std::uint8_t* vertex_flags, const float* vertex_mass, const float* fraction,
                            const std::uint8_t* touching, float share, float damping, float dt, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    if (is_held_vertex(vertex_flags[i], vertex_mass[i])) continue;
    const float own = touching[i] != 0 ? fminf(share, fraction[i]) : share;
    const float3 ui = u[i] + own * du[i];
    u[i] = ui;
    x[i] = frame_start[i] + dt * damped_velocity(ui, damping);
  }
}

// Per cloth vertex, for the next solve of the frame: w := v0 - u, the
// momentum still to be balanced, and the warm start du := (1 - share) du,
// what the last solve's increment did not take.
__global__ void prepare_next_solve(float3* w, float3* du, const float3* frame_start_velocities, const float3* u,
                                   float share, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    w[i] = frame_start_velocities[i] - u[i];
    du[i] = (1.0f - share) * du[i];
  }
}

// Per cloth vertex: the frame's end velocity, 0 for a held vertex, else the
// accepted velocity u damped and capped.
__global__ void end_velocities(float3* velocities, const float3* u, const std::uint8_t* vertex_flags,
                               const float* vertex_mass, float damping, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    velocities[i] = is_held_vertex(vertex_flags[i], vertex_mass[i]) ? make_float3(0.0f, 0.0f, 0.0f)
                                                                     : damped_velocity(u[i], damping);
}

}  // namespace

// ---- SolverPCG ----------------------------------------------------------------------------

void SolverPCG::init() {
  SolverBase::init();
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  edge_blocks.resize(n_ce);
  diagonal_blocks.resize(n_cv);
  preconditioner_blocks.resize(n_cv);
  anchor_blocks.resize(n_cv);
  hinge_blocks.resize(n_ce);
  matrix_product.resize(n_cv);
  residual.resize(n_cv);
  search_direction.resize(n_cv);
  preconditioned_residual.resize(n_cv);
  step_fraction.resize(n_cv);
  contact_blocks.resize(n_cv);
  contact_forces.resize(n_cv);
  frame_start_positions.resize(n_cv);
  frame_start_velocities.resize(n_cv);
  accepted_velocities.resize(n_cv);
  position_steps.resize(n_cv);
  build_collider_tree();
  index_blocks_by_vertex();
  largest_barrier_distance = 0.0f;
  const int n_o = sizes.num_objects;
  if (n_o > 0) {
    const thrust::host_vector<ObjectDataInput> records(objects.begin(), objects.begin() + n_o);
    const thrust::host_vector<int> types(object_types.begin(), object_types.begin() + n_o);
    for (int o = 0; o < n_o; ++o)
      if (types[o] == 0 && records[o].granularity > 0.0f)
        largest_barrier_distance = std::max(largest_barrier_distance, barrier_distance(records[o].granularity));
  }
}

void SolverPCG::assemble_system() {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  const int n_s = sizes.num_stitches;
  forces.resize(n_cv);
  thrust::fill(forces.begin(), forces.end(), make_float3(0.0f, 0.0f, 0.0f));
  thrust::fill(diagonal_blocks.begin(), diagonal_blocks.end(), mat3_zero());
  thrust::fill(edge_blocks.begin(), edge_blocks.end(), mat3_zero());
  thrust::fill(hinge_blocks.begin(), hinge_blocks.end(), mat3_zero());
  thrust::fill(anchor_blocks.begin(), anchor_blocks.end(), mat3_zero());
  thrust::fill(contact_blocks.begin(), contact_blocks.end(), mat3_zero());
  thrust::fill(contact_forces.begin(), contact_forces.end(), make_float3(0.0f, 0.0f, 0.0f));

  assemble_membrane_bending(float_parameter(*this, "bending_k"));

  stitch_blocks.resize(n_s);
  stitch_forces.resize(n_s);
  thrust::fill(stitch_blocks.begin(), stitch_blocks.end(), mat3_zero());
  if (!all_sewn && n_s > 0) {
    const float sewing_k = float_parameter(*this, "sewing_k");
    PORT_LAUNCH(stitch_terms, blocks(n_s), kThreads)(raw(stitch_blocks), raw(stitch_forces), raw(stitch_roots),
                                                     raw(world_positions), raw(vertex_object), raw(objects),
                                                     raw(vertex_flags), raw(vertex_mass), sewing_k, n_s);
    if (n_cv > 0)
      PORT_LAUNCH(gather_stitch_terms, blocks(n_cv), kThreads)(raw(forces), raw(diagonal_blocks), raw(stitch_forces),
                                                               raw(stitch_blocks), raw(block_ranges),
                                                               raw(block_entries), kBlockRoles * n_ce, n_cv);
  }

  const int n_c = pp_result_size_h + tp_result_size_h + ee_result_size_h;
  if (n_c > 0) {
    const float ipc_k = float_parameter(*this, "IPC_k");
    // Collider records measured between their features' closest points and
    // sided by the side rule (one side per cloth vertex, from its nearest
    // feature), then the shared barrier on each.
    classify_collider_contacts(*this, raw(world_positions));
    if (ipc_k > 0.0f) {
      PORT_LAUNCH(implicit_contact_terms, blocks(n_c), kThreads)(
          raw(contact_blocks), raw(contact_forces), nullptr, raw(normal_constraints), raw(world_positions),
          raw(inv_mass), raw(objects), raw(vertex_object), ipc_k, pp_result_size_h, n_c);
      gather_contact_terms(ipc_k);
    }
  }
}

void SolverPCG::assemble_membrane_bending(float bending_k) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  const int n_ct = sizes.num_cloth_triangles;
  const int elements = n_ct + n_ce;
  if (elements <= 0) return;
  const int vertex_slots = 3 * n_ct + 4 * n_ce, edge_slots = 3 * n_ct + 5 * n_ce;
  slot_forces.resize(vertex_slots);
  slot_diagonals.resize(vertex_slots);
  slot_vertices.resize(vertex_slots);
  slot_edge_blocks.resize(edge_slots);
  slot_edges.resize(edge_slots);
  PORT_LAUNCH(membrane_bending_slot_terms, blocks(elements), kThreads)(
      raw(slot_forces), raw(slot_diagonals), raw(slot_vertices), raw(slot_edge_blocks), raw(slot_edges),
      raw(hinge_blocks), raw(world_positions), raw(triangles), raw(edges), raw(edge_triangles),
      raw(edge_opposite_vertices), raw(triangle_rest), bending_k, n_ct, n_ce);
  // Each vertex's and each edge's slots in ascending slot order (a stable
  // sort of the slot indices by key), so the sums are in a fixed order;
  // unused slots keyed past every vertex and edge.
  thrust::replace(slot_vertices.begin(), slot_vertices.end(), -1, n_cv);
  thrust::replace(slot_edges.begin(), slot_edges.end(), -1, n_ce);
  slot_order.resize(vertex_slots);
  thrust::sequence(slot_order.begin(), slot_order.end(), 0);
  thrust::stable_sort_by_key(slot_vertices.begin(), slot_vertices.end(), slot_order.begin());
  slot_ranges.resize(n_cv);
  if (n_cv > 0) {
    PORT_LAUNCH(find_block_ranges, blocks(n_cv), kThreads)(raw(slot_ranges), raw(slot_vertices), vertex_slots, n_cv);
    PORT_LAUNCH(gather_vertex_slots, blocks(n_cv), kThreads)(raw(forces), raw(diagonal_blocks), raw(slot_forces),
                                                             raw(slot_diagonals), raw(slot_ranges), raw(slot_order),
                                                             n_cv);
  }
  edge_slot_order.resize(edge_slots);
  thrust::sequence(edge_slot_order.begin(), edge_slot_order.end(), 0);
  thrust::stable_sort_by_key(slot_edges.begin(), slot_edges.end(), edge_slot_order.begin());
  edge_slot_ranges.resize(n_ce);
  if (n_ce > 0) {
    PORT_LAUNCH(find_block_ranges, blocks(n_ce), kThreads)(raw(edge_slot_ranges), raw(slot_edges), edge_slots, n_ce);
    PORT_LAUNCH(gather_edge_slots, blocks(n_ce), kThreads)(raw(edge_blocks), raw(slot_edge_blocks),
                                                           raw(edge_slot_ranges), raw(edge_slot_order), n_ce);
  }
}

void SolverPCG::gather_contact_terms(float ipc_k) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_c = pp_result_size_h + tp_result_size_h + ee_result_size_h;
  if (n_cv <= 0 || n_c <= 0) return;
  const int slots = 4 * n_c;
  contact_slot_forces.resize(slots);
  contact_slot_blocks.resize(slots);
  contact_slot_vertices.resize(slots);
  contact_slot_order.resize(slots);
  PORT_LAUNCH(contact_slot_terms, blocks(n_c), kThreads)(
      raw(contact_slot_forces), raw(contact_slot_blocks), raw(contact_slot_vertices), raw(normal_constraints),
      raw(world_positions), raw(inv_mass), raw(objects), raw(vertex_object), ipc_k, pp_result_size_h, n_cv, n_c);
  thrust::sequence(contact_slot_order.begin(), contact_slot_order.end(), 0);
  thrust::stable_sort(contact_slot_order.begin(), contact_slot_order.end(),
                      ContactSlotOrder{raw(contact_slot_vertices), raw(normal_constraints)});
  contact_sorted_vertices.resize(slots);
  thrust::gather(contact_slot_order.begin(), contact_slot_order.end(), contact_slot_vertices.begin(),
                 contact_sorted_vertices.begin());
  contact_slot_ranges.resize(n_cv);
  PORT_LAUNCH(find_block_ranges, blocks(n_cv), kThreads)(raw(contact_slot_ranges), raw(contact_sorted_vertices),
                                                         slots, n_cv);
  PORT_LAUNCH(gather_vertex_slots, blocks(n_cv), kThreads)(raw(contact_forces), raw(contact_blocks),
                                                           raw(contact_slot_forces), raw(contact_slot_blocks),
                                                           raw(contact_slot_ranges), raw(contact_slot_order), n_cv);
}

void SolverPCG::build_system() { build_system(raw(velocities)); }

void SolverPCG::build_system(const float3* momentum_velocities) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  if (n_cv > 0)
    PORT_LAUNCH(preprocessing, blocks(n_cv), kThreads)(raw(residual), raw(diagonal_blocks), raw(anchor_blocks),
                                                       raw(forces), raw(contact_forces), raw(contact_blocks),
                                                       momentum_velocities, raw(vertex_mass), raw(vertex_flags), dt,
                                                       n_cv);
  if (n_ce > 0)
    PORT_LAUNCH(preprocessing_offdiag, blocks(n_ce), kThreads)(raw(edge_blocks), raw(hinge_blocks), dt, n_ce);
  const int n_s = static_cast<int>(stitch_blocks.size());
  if (n_s > 0) PORT_LAUNCH(scale_blocks, blocks(n_s), kThreads)(raw(stitch_blocks), dt, n_s);
}

void SolverPCG::multiply_A(float3* out, const float3* in) {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0) return;
  PORT_LAUNCH(Jx_mult_x_diag_kernel, blocks(n_cv), kThreads)(out, raw(anchor_blocks), in, n_cv);
  PORT_LAUNCH(A_mul_x_offdiag_kernel, blocks(n_cv), kThreads)(
      out, raw(edge_blocks), raw(hinge_blocks), raw(stitch_blocks), raw(edges), raw(edge_opposite_vertices),
      raw(stitch_roots), raw(block_ranges), raw(block_entries), kBlockRoles * sizes.num_cloth_edges, in, n_cv);
}

void SolverPCG::index_blocks_by_vertex() {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  const int n_s = all_sewn ? 0 : sizes.num_stitches;  // sewn stitches give no terms
  const int count = kBlockRoles * n_ce + kStitchRoles * n_s;
  block_ranges.resize(n_cv);
  block_entries.resize(count);
  stitch_roots.resize(sizes.num_stitches);
  thrust::fill(stitch_roots.begin(), stitch_roots.end(), make_int2(-1, -1));
  blocks_indexed_for_good = all_sewn;
  if (n_cv <= 0) return;
  thrust::device_vector<int> keys(count);
  if (n_ce > 0)
    PORT_LAUNCH(list_block_entries, blocks(n_ce), kThreads)(raw(keys), raw(block_entries), raw(edges),
                                                            raw(edge_opposite_vertices), n_cv, n_ce);
  if (n_s > 0)
    PORT_LAUNCH(list_stitch_entries, blocks(n_s), kThreads)(
        raw(keys) + kBlockRoles * n_ce, raw(block_entries) + kBlockRoles * n_ce, raw(stitch_roots), raw(stitches),
        raw(proxy_map), kBlockRoles * n_ce, n_cv, n_s);
  if (count > 0) thrust::stable_sort_by_key(keys.begin(), keys.end(), block_entries.begin());
  PORT_LAUNCH(find_block_ranges, blocks(n_cv), kThreads)(raw(block_ranges), raw(keys), count, n_cv);
}

float SolverPCG::ordered_dot(const thrust::device_vector<float3>& a, const thrust::device_vector<float3>& b) {
  return static_cast<float>(dot_sum(DotTerm{raw(a), raw(b)}, sizes.num_cloth_vertices));
}

SolverPCG::SolveReport SolverPCG::solve_velocities(bool new_stop_scale) {
  const int n_cv = sizes.num_cloth_vertices;
  float3* v = raw(velocities);
  float3* r = raw(residual);
  float3* z = raw(preconditioned_residual);
  float3* p = raw(search_direction);
  float3* product = raw(matrix_product);
  if (n_cv > 0)
    PORT_LAUNCH(invert_diagonal_blocks, blocks(n_cv), kThreads)(raw(preconditioner_blocks), raw(diagonal_blocks),
                                                                n_cv);
  const Mat3* preconditioner = raw(preconditioner_blocks);

  // The stop's scale is the smaller of the first residual's and the
  // inertial part's: stiff stitch or barrier terms in the first residual
  // would otherwise end the solve with gravity unsolved.
  const bool contact = new_stop_scale && n_cv > 0;
  float inertial_scale = 0.0f;
  if (contact) {
    PORT_LAUNCH(inertial_rhs, blocks(n_cv), kThreads)(product, z, v, preconditioner, raw(vertex_mass),
                                                      raw(vertex_flags), dt, n_cv);
    inertial_scale = ordered_dot(matrix_product, preconditioned_residual);
  }
  multiply_A(product, v);
  if (n_cv > 0) PORT_LAUNCH(before_ite_kernel<true>, blocks(n_cv), kThreads)(r, z, p, product, preconditioner, n_cv);
  float delta = ordered_dot(residual, preconditioned_residual);
  if (new_stop_scale) stop_scale = contact ? fminf(delta, inertial_scale) : delta;  // fminf: the number if one is NaN
  const float stop = fmaxf(kRelativeTolerance * stop_scale, kToleranceFloor);  // a NaN scale gives the floor
  int k = 0;
  while (k < kMaxIterations) {
    if (delta < stop) break;
    multiply_A(product, p);
    const float alpha = delta / ordered_dot(search_direction, matrix_product);
    if (!std::isfinite(alpha)) break;
    PORT_LAUNCH(ite_kernel1<true>, blocks(n_cv), kThreads)(v, raw(spare_vectors), r, z, p, product, preconditioner, alpha,
                                                           n_cv);
    const float next = ordered_dot(residual, preconditioned_residual);
    if (!std::isfinite(next)) {
      // Back to the iterate before this update: an overflowed or 0/0 step
      // would otherwise spread NaN into the velocities.
      thrust::copy(spare_vectors.begin(), spare_vectors.begin() + n_cv, velocities.begin());
      delta = next;
      break;
    }
    PORT_LAUNCH(ite_kernel2, blocks(n_cv), kThreads)(p, z, next / delta, n_cv);
    delta = next;
    ++k;
  }
  return {k, delta};
}

void SolverPCG::detect_contacts(bool tp, bool ee) {
  // A list that overflows keeps whichever records the threads stored first:
  // contacts would be lost, differently at each thread count. Nearer pairs
  // are detected instead, down to a few barrier distances (the step bound
  // keeps every vertex out of the faces; the next solve finds what came near).
  const float least = kLeastDetectionBarriers * largest_barrier_distance;
  float d = average_edge_length;
  for (;;) {
    collision_collect_near_pairs(raw(world_positions), d, true, true, tp, ee);
    if (pp_result_size_h + tp_result_size_h + ee_result_size_h < constraint_capacity || !(d > least)) break;
    d = std::max(least, 0.5f * d);
  }
  order_contact_records(normal_constraints, constraint_capacity, pp_result_size_h, tp_result_size_h,
                        ee_result_size_h);
}

void SolverPCG::build_collider_tree() {
  const int n_ct = sizes.num_cloth_triangles;
  const int m = sizes.num_triangles - n_ct;
  collider_faces.clear();
  if (m <= 0) return;
  collider_faces.assign(sim_triangles.begin() + n_ct, sim_triangles.begin() + n_ct + m);
  lbvh3d::build_face_tree(world_positions, collider_faces, collider_tree);
}

float SolverPCG::collider_step_share(float step_per_velocity) {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0) return 1.0f;
  touching_face.resize(n_cv);
  share_bounds.resize(n_cv);
  thrust::fill(touching_face.begin(), touching_face.end(), std::uint8_t{0});
  // Which vertices the side rule finds inside, from the records the last
  // assembly classified at these positions.
  inside_vertices.resize(n_cv);
  thrust::fill(inside_vertices.begin(), inside_vertices.end(), std::uint8_t{0});
  if (tp_result_size_h > 0)
    PORT_LAUNCH(mark_inside_vertices, blocks(tp_result_size_h), kThreads)(
        raw(inside_vertices), raw(normal_constraints), pp_result_size_h, tp_result_size_h, n_cv);
  if (!collider_faces.empty())
    PORT_LAUNCH(bound_step_by_faces, blocks(n_cv), kThreads)(
        raw(step_fraction), raw(touching_face), raw(position_steps), raw(velocities), raw(world_positions),
        raw(collider_tree.nodes), raw(collider_tree.boxes), collider_tree.root, raw(collider_faces),
        raw(inside_vertices), raw(collider_closed), raw(objects), raw(vertex_object), step_per_velocity, n_cv);
  PORT_LAUNCH(common_share_bounds, blocks(n_cv), kThreads)(raw(share_bounds), raw(touching_face), raw(step_fraction),
                                                           raw(inside_vertices), n_cv);
  return thrust::reduce(share_bounds.begin(), share_bounds.begin() + n_cv, 1.0f, thrust::minimum<float>());
}

bool SolverPCG::soften_separating_barriers(const float3* momentum_velocities) {
  const int n_cv = sizes.num_cloth_vertices;
  const int n_c = pp_result_size_h + tp_result_size_h + ee_result_size_h;
  if (n_cv <= 0 || n_c <= 0) return false;
  barrier_room.resize(n_cv);
  thrust::fill(barrier_room.begin(), barrier_room.end(), 0.0f);
  PORT_LAUNCH(measure_barrier_room, blocks(n_c), kThreads)(raw(barrier_room), raw(normal_constraints),
                                                           raw(world_positions), raw(objects), raw(vertex_object), n_cv,
                                                           n_c);
  PORT_LAUNCH(soften_separating_contacts, blocks(n_cv), kThreads)(raw(contact_blocks), raw(barrier_room),
                                                                  raw(contact_forces), raw(forces), momentum_velocities,
                                                                  raw(vertex_mass), raw(vertex_flags), dt, n_cv);
  return thrust::reduce(barrier_room.begin(), barrier_room.end(), 0.0f, thrust::maximum<float>()) > 0.0f;
}

SolverPCG::SolveReport SolverPCG::solve_step(bool ee, bool tp) {
  const int n_cv = sizes.num_cloth_vertices;
  const float damping = expf(-0.5f * dt);
  thrust::copy(world_positions.begin(), world_positions.begin() + n_cv, frame_start_positions.begin());
  thrust::copy(velocities.begin(), velocities.begin() + n_cv, frame_start_velocities.begin());
  thrust::fill(accepted_velocities.begin(), accepted_velocities.end(), make_float3(0.0f, 0.0f, 0.0f));
  SolveReport total{0, 0.0f};
  for (int solve = 0;; ++solve) {
    if (solve > 0) detect_contacts(tp, ee);
    assemble_system();
    // A softened barrier is a secant, not the barrier's linearisation: the
    // next solve, from where the step went, lets the vertex go on once out.
    const bool softened = soften_separating_barriers(solve == 0 ? raw(velocities) : raw(matrix_product));
    // The first solve takes the momentum from the frame's velocities, which
    // also warm-start it; later ones from what prepare_next_solve left in
    // matrix_product.
    build_system(solve == 0 ? raw(velocities) : raw(matrix_product));
    const SolveReport report = solve_velocities(solve == 0);
    total.iterations += report.iterations;
    total.delta = report.delta;
    if (n_cv <= 0) break;
    PORT_LAUNCH(propose_step, blocks(n_cv), kThreads)(raw(position_steps), raw(step_fraction), raw(world_positions),
                                                      raw(frame_start_positions), raw(accepted_velocities),
                                                      raw(velocities), raw(vertex_flags), raw(vertex_mass), damping,
                                                      dt, n_cv);
    const float share = collider_step_share(dt * damping);
    PORT_LAUNCH(accept_step, blocks(n_cv), kThreads)(raw(world_positions), raw(accepted_velocities),
                                                     raw(frame_start_positions), raw(velocities), raw(vertex_flags),
                                                     raw(vertex_mass), raw(step_fraction), raw(touching_face), share,
                                                     damping, dt, n_cv);
    if ((!(share < 1.0f) && !softened) || solve + 1 == kMaxSolvesPerFrame) break;
    PORT_LAUNCH(prepare_next_solve, blocks(n_cv), kThreads)(raw(matrix_product), raw(velocities),
                                                            raw(frame_start_velocities), raw(accepted_velocities),
                                                            share, n_cv);
  }
  if (n_cv > 0)
    PORT_LAUNCH(end_velocities, blocks(n_cv), kThreads)(raw(velocities), raw(accepted_velocities), raw(vertex_flags),
                                                        raw(vertex_mass), damping, n_cv);
  return total;
}

void SolverPCG::step(float frame_dt) {
  if (sizes.num_vertices < 1) return;
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  dt = frame_dt;

  PORT_LAUNCH(transform_to_world, blocks(n_v), kThreads)(raw(world_positions), raw(local_positions),
                                                         raw(vertex_object), raw(world_matrices), n_v);
  const bool forced = sewing_forced(*this);
  sew_pick_and_weigh(*this, forced, {});
  const bool ee = switch_parameter(*this, "collision_collect_ee");
  const bool tp = switch_parameter(*this, "collision_collect_tp");
  update_sewing(forced);
  if (!blocks_indexed_for_good) index_blocks_by_vertex();  // welding rewrites edges and hinges
  detect_contacts(tp, ee);

  const SolveReport report = solve_step(ee, tp);
  std::printf("iter = %d, delta=%g\n", report.iterations, static_cast<double>(report.delta));
  std::fflush(stdout);

  if (n_cv > 0) {
    std::int64_t passes = smoothing_passes(*this);
    if (report.delta < -100.0f) passes = 20;
    smooth_velocities(*this, passes);
  }
  write_back_cloth(*this, raw(world_positions));
  clear_pick_flags();
  const cudaError_t status = cudaDeviceSynchronize();
  if (status != cudaSuccess) cuda_error_report(status, "src/simulation/solver_PCG", 486);
  ++frame;
}
