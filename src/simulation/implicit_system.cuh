// The linear systems of the implicit solvers (PCG, PNCG and the aggregation
// preconditioner): the mass a cloth vertex carries in the system, the
// block-Jacobi preconditioner block and the diagonal block product. The
// end-of-frame write-back and smoothing are those of
// simulation/end_of_frame.h, the parameter readers those of
// simulation/parameters.h.
//
// Kernels are one-dimensional, kThreadsPerBlock threads per block
// (simulation/thread_blocks.h), grid-stride over their n elements; skip a
// launch when n is 0.
#pragma once

#include <cstdint>

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"
#include "simulation/contact_barrier.h"

// Mass of a held vertex in the implicit systems.
inline constexpr float kHeldVertexMass = 1000000.0f;

// A cloth vertex the implicit solvers do not integrate: flagged (fixed,
// picked, attached, welded) or without mass (it lies in no cloth triangle, so
// it has no inertia of its own).
__host__ __device__ inline bool is_held_vertex(std::uint8_t flag, float mass) { return flag != 0 || !(mass > 0.0f); }

// The mass a cloth vertex enters the system with: its lumped mass, or 1e6
// when it is held.
__host__ __device__ inline float system_mass(std::uint8_t flag, float mass) {
  return is_held_vertex(flag, mass) ? kHeldVertexMass : mass;
}

// Preconditioner block of a diagonal block D: adjugate(D) / det(D), or the
// zero matrix when |det(D)| is below 1e-6.
__host__ __device__ inline Mat3 preconditioner_block(const Mat3& d) { return inverse_or_zero(d, 1e-6f); }

// y[i] := diagonal[i] x[i] for i < n (overwrites y).
__global__ void Jx_mult_x_diag_kernel(float3* y, const Mat3* diagonal, const float3* x, int n);

// ---- edge springs gathered per vertex ----------------------------------------------------
//
// The springs of compute_spring_forces (k = 4000 / L0, the same skips and
// curvature choices) in two passes without atomics, so that the sums do not
// depend on how the elements are shared out among threads: one thread per
// edge writes its own terms, then one thread per vertex adds those of its
// edges in adjacency order.

enum class SpringCurvature : int;

// Per cloth edge e = (a, b): the spring's force on b (a takes its negative)
// into edge_forces[e], its energy into edge_energy[e] and its block K (the
// force Jacobian across the edge) into edge_blocks[e]; zero where the spring
// is skipped.
__global__ void spring_edge_terms(Mat3* edge_blocks, float3* edge_forces, float* edge_energy, const float3* x,
                                  const int2* edges, const float* rest_lengths, SpringCurvature curvature, int n);

// Per cloth vertex i over its adjacency entries {target, edge} (ordered by
// target): forces[i] := the sum of its springs' forces on it, energy[i] :=
// the energies of the springs whose first end it is, diagonal[i] := minus
// the sum of their blocks (overwriting all three).
__global__ void gather_spring_terms(float3* forces, float* energy, Mat3* diagonal, const float3* edge_forces,
                                    const float* edge_energy, const Mat3* edge_blocks, const int2* edges,
                                    const int2* ranges, const int2* directed, int n);

// ---- pending stitches with a bounded pull -----------------------------------------------
//
// A pending stitch (a, b) (ends mapped to their representatives; nothing when
// they share one or both are held) pulls as a spring of rest length
// max(rest_length, 1e-6) and stiffness min granularity of its ends' objects
// x 0.05 x stiffness_factor, its pull never above the weight of a strip of
// cloth hold_length tall and as wide as the stitch's share of the seam,
// 9.8 hold_length sqrt(rho (m_a + m_b)) (rho: the ends' smaller mass per
// area; m_a + m_b is about rho times the square of the stitch spacing), so a
// seam lifts the same cloth at any mesh resolution, nor above the force of
// the barrier (stiffness barrier_stiffness, on the ends' smaller
// granularity) a quarter of its distance inside:
// beyond, the energy grows linearly with the length (a constant pull), so a
// body the seam must go round holds it outside with its barrier. The
// energy's Hessian H (for a stitch longer than its rest: its stiffness along
// the stitch while the pull is below the bound, 0 beyond, and pull / length
// across) goes to stitch_blocks[i]; forces[v] get the pull, diagonal[v]
// -H and energy[a] the energy (atomic adds: ends may share a vertex).
__global__ void bounded_stitch_terms(Mat3* stitch_blocks, Mat3* diagonal, float3* forces, float* energy,
                                     const float3* x, const int* vertex_object, const ObjectDataInput* objects,
                                     const std::uint8_t* vertex_flags, const float* vertex_mass,
                                     const int2* stitches, const int* proxy_map, float rest_length,
                                     float stiffness_factor, float hold_length, float barrier_stiffness, int n);

// Per stitch i < n: terms[i] := p_a . (stitch_blocks[i] p_b) for its two
// representatives (0 where bounded_stitch_terms gave the stitch nothing),
// the cross term of a stitch in p . Hess p, which the diagonal blocks leave
// out.
__global__ void stitch_cross_curvature(float* terms, const Mat3* stitch_blocks, const float3* p,
                                       const std::uint8_t* vertex_flags, const int2* stitches, const int* proxy_map,
                                       int n);

// ---- the barrier of the implicit solvers -------------------------------------------------
//
// Every record acts through contact_barrier (contact_barrier.h), the one
// barrier function of all solvers, on the gap its side gives it
// (classify_collider_contacts): a sided collider record on its signed
// distance, |y| outside and -|y| inside (where the barrier's quadratic
// continuation pushes the cloth out), an unsided one and a point-point record on |y| along
// y / |y|, a shadowed one not at all. One core for both sides of a face keeps
// the energy, force and curvature continuous as cloth crosses it.

// The core of the implicit barrier, as a share of the barrier distance.
inline constexpr float kImplicitBarrierCore = kBehindDistance;

struct ImplicitContact {
  float3 n;          // the direction the gap opens along
  float gap;         // signed along n (sided), else |y|
  BarrierValue value;
  bool active;
};

// The gap of a contact record as every solver measures it: a sided
// collider record (front or behind its nearest feature) on its signed
// distance, |y| in front and -|y| behind, along +-y / |y|; an unsided record
// and a point-point record on |y| along y / |y|. Along the feature's
// pseudonormal (y . normal) a vertex beside a rim edge would be measured
// nearer than it is and pushed up along the rim's mean normal, holding an
// overhang out. `valid` is false for a shadowed record and for an unsided
// gap too short to give a direction.
struct ContactGap {
  float3 n;    // the direction the gap opens along
  float gap;   // signed (sided records), else |y|
  bool sided;
  bool valid;
};

__host__ __device__ inline ContactGap contact_gap(const UnifiedNormalConstraint& rec, float3 y, bool collider) {
  ContactGap g{};
  const ColliderSide side = collider ? classified_side(rec) : ColliderSide::kUnsided;
  if (side == ColliderSide::kShadowed) return g;
  const float len = sqrtf(dot(y, y));
  if (side == ColliderSide::kFront || side == ColliderSide::kBehind) {
    const float sign = side == ColliderSide::kFront ? 1.0f : -1.0f;
    g.n = len > 1e-9f ? (sign / len) * y : rec.normal;
    g.gap = sign * len;
    g.sided = true;
  } else {
    if (!(len > 1e-6f)) return g;
    g.n = y / len;
    g.gap = len;
  }
  g.valid = true;
  return g;
}

// The barrier of record `rec` with gap vector y (records before
// first_collider are point-point), on its contact_gap.
__host__ __device__ inline ImplicitContact implicit_contact(const UnifiedNormalConstraint& rec, float3 y, float d_hat,
                                                            float stiffness, bool collider) {
  ImplicitContact c{};
  if (!(d_hat > 0.0f)) return c;
  const ContactGap g = contact_gap(rec, y, collider);
  if (!g.valid) return c;
  c.n = g.n;
  c.gap = g.gap;
  if (!(c.gap < d_hat)) return c;
  c.value = contact_barrier(c.gap, d_hat, stiffness, kImplicitBarrierCore * d_hat);
  c.active = true;
  return c;
}

// Per record r < count (one thread each): stores |y| into `distance`; for an
// active record (implicit_contact) stores its Hessian block in y, clamped
// positive semidefinite (sided: max(0, E'') n n^T; on |y|:
// max(0, -F / |y|) I + max(0, E'' + F / |y|) n n^T, F the barrier's force),
// adds F weights[k] n to forces[v] and -weights[k]^2 H to diagonal[v] for
// every movable vertex v = vertices[k], and, when `energy` is given, writes
// the record's energy into energy[r] (0 when inactive). Inactive records
// keep their block. Records from first_collider on are collider records.
__global__ void implicit_contact_terms(Mat3* diagonal_blocks, float3* forces, float* energy,
                                       UnifiedNormalConstraint* constraints, const float3* x, const float* inv_mass,
                                       const ObjectDataInput* objects, const int* vertex_object, float stiffness,
                                       int first_collider, int count);

// Per triangle-point record r in [first, first + count): its cloth vertex is
// marked inside (inside[v] := 1; the caller clears the array) when the
// record is the vertex's nearest and finds it behind its feature
// (classify_collider_contacts).
__global__ void mark_inside_vertices(std::uint8_t* inside, const UnifiedNormalConstraint* constraints, int first,
                                     int count, int num_cloth_vertices);

// ---- the start of an implicit frame ------------------------------------------------------

class SolverBase;
struct WeldJoinedState;

// What PCG and PNCG run, in this order, once the frame's world positions are
// built: the sewing pass (welds join `joined` too), the picks, and the
// inverse masses of all vertices from the flags these leave.
void sew_pick_and_weigh(SolverBase& solver, bool forced, const WeldJoinedState& joined);
