// Log-barrier contact response on the records of contact detection.
// For a gap vector y = sum_k weights[k] x[vertices[k]] whose gap s
// (contact_gap) is below the activation distance d_hat, the energy is
// stiffness * b(s) with b(s) = -(s - d_hat)^2 ln(s / d_hat), zero from d_hat
// on, continued quadratically below a core (contact_barrier); d_hat = 0.001 x
// granularity of the object of vertices[0].
//
// One thread per record; launch with 256 threads per block and
// ceil(count / 256) blocks. Every kernel adds into its outputs with one
// atomic float addition per component (records share vertices) and clears
// nothing: the caller prepares the accumulators. A record vertex is movable
// when inv_mass[vertex] > 0; the others receive nothing.
#pragma once

#include "port/device.cuh"
#include "simulation/matrix.h"
#include "simulation/normal_constraint.h"
#include "simulation/physics_constants.h"
#include "simulation/scene_records.h"

#include <cmath>
#include <cstdint>

#include "simulation/collider_side.cuh"

// ---- the barrier, one function for every solver ---------------------------------------
// Energy, force and curvature of one contact at signed gap s (negative:
// inside a collider) for barrier distance d_hat and stiffness k:
//   s >= d_hat: all zero;
//   core <= s < d_hat: the log barrier k b(s), b(s) = -(s - d_hat)^2 ln(s / d_hat);
//   s < core: its quadratic continuation from `core` (same energy, force and
//     curvature there, constant curvature below, on through s <= 0), so the
//     force grows linearly inside and stays bounded.
// `force` is -dE/ds (positive: it pushes the gap open) and `curvature`
// d^2E/ds^2, so energy, force and curvature always agree. `core` comes from
// barrier_core_gap: the gap where the barrier's curvature reaches what the
// caller's step holds; it is never taken below kBarrierCoreFloor d_hat.
struct BarrierValue {
  float energy;
  float force;
  float curvature;
};

// b''(s) / 1 at s = t d_hat: 1/t^2 + 2/t - 3 - 2 ln t, falling to 0 at t = 1.
// The barrier's curvature is k times this.
__host__ __device__ inline float barrier_curvature(float t) {
  const float inv_t = 1.0f / t;
  return inv_t * inv_t + 2.0f * inv_t - 3.0f - 2.0f * logf(t);
}

__host__ __device__ inline BarrierValue contact_barrier(float s, float d_hat, float k, float core) {
  BarrierValue b{0.0f, 0.0f, 0.0f};
  if (!(d_hat > 0.0f) || !(s < d_hat) || !(k > 0.0f)) return b;
  const float floor_gap = kBarrierCoreFloor * d_hat;
  const float c = core > floor_gap ? (core < d_hat ? core : d_hat) : floor_gap;
  const float a = s > c ? s : c;
  const float t = a / d_hat;
  const float L = logf(t);
  const float dm = a - d_hat;
  b.energy = -k * dm * dm * L;
  b.force = k * dm * (2.0f * L + 1.0f - 1.0f / t);
  b.curvature = k * barrier_curvature(t);
  if (s >= c) return b;
  const float ds = s - a;
  b.energy += -b.force * ds + 0.5f * b.curvature * ds * ds;
  b.force -= b.curvature * ds;
  return b;
}

// The gap below which k b''(s) exceeds max_curvature (at most d_hat, at
// least kBarrierCoreFloor d_hat; an infinite limit gives the floor).
__host__ __device__ inline float barrier_core_gap(float d_hat, float k, float max_curvature) {
  if (!(d_hat > 0.0f) || !(k > 0.0f)) return 0.0f;
  const float floor_gap = kBarrierCoreFloor * d_hat;
  if (!(max_curvature < INFINITY)) return floor_gap;
  const float c = max_curvature / k;
  if (!(c > 0.0f)) return d_hat;
  // barrier_curvature(t) = c: u = 1/t solves u^2 + 2u = c + 3 - 2 ln u (the
  // log changes slowly).
  float u = -1.0f + sqrtf(4.0f + c);
  for (int i = 0; i < 12; ++i) u = -1.0f + sqrtf(fmaxf(1.0f, 4.0f + c - 2.0f * logf(fmaxf(u, 1.0f))));
  const float t = 1.0f / fmaxf(u, 1.0f);
  return fmaxf(floor_gap, t * d_hat);
}

// The core for a contact at gap s: barrier_core_gap when the barrier is
// stiffer than max_curvature at s, else 0 (the core lies below s and does
// not change the value there; saves the solve).
__host__ __device__ inline float barrier_core_below(float s, float d_hat, float k, float max_curvature) {
  if (s > 0.0f && s < d_hat && !(k * barrier_curvature(s / d_hat) > max_curvature)) return 0.0f;
  return barrier_core_gap(d_hat, k, max_curvature);
}

// Curvature that one explicit substep of length hs holds for mass m: about
// 0.5 (1.4 / hs)^2 m (omega hs near 1, inside the bound of 2).
__host__ __device__ inline float substep_curvature_limit(float hs, float mass) {
  const float w = 1.4f / hs;
  return 0.5f * w * w * mass;
}

// Sides: classify_collider_contacts gives each collider record its side
// (ColliderSide in `color`) by the pseudonormal of the nearest collider
// feature, and its gap comes from contact_gap (implicit_system.cuh), the one
// rule of every solver: +|y| in front, -|y| inside, along +-y / |y|; |y|
// unsided and for point-point records.

// Weighted barrier forces for the explicit step. Per record: stores |y|
// into `distance`; with m the record's effective mass (1 / sum of
// weights[k]^2 inv_mass over its movable vertices) the barrier is
// contact_barrier on the record's contact_gap (records before
// first_collider are point-point), along its direction, with its core where
// the substep hs stops holding it (substep_curvature_limit). Records inside
// a collider, shadowed ones, and collider records whose barrier energy there
// exceeds 0.5 m kHoldSpeed^2 (held by limit_collider_rates instead) add
// nothing. For an active record, with n its direction and w =
// -ln(max(gap, core) / d_hat), adds w to contact_weights[v] and
// (force weights[k]) w n to forces[v] for every movable vertex v =
// vertices[k] with a non-zero weight. Dividing each vertex's force by its
// weight sum gives the average of its contact forces.
__global__ void compute_normal_constraint_IPC_force(float3* forces, float* contact_weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float stiffness, float hs,
                                                    int first_collider, int count, const int* list);

// Off-diagonal part of the contact force Jacobian times p, added into q. Per
// record whose stored `distance` lies in (1e-6, cutoff): with s the sum of
// weights[l] p[vertices[l]] over the movable vertices l, adds
// -weights[k] H (s - weights[k] p[vertices[k]]) to q[vertices[k]] for every
// movable k, H being the record's stored `hessian` as the last
// implicit_contact_terms launch left it. With that kernel's diagonal blocks
// this applies -weights[k] weights[l] H for every pair of movable vertices.
// With `list` (count indices into constraints, e.g. a ContactActiveList),
// thread i takes record list[i], else record i.
__global__ void compute_collision_Hp_neg(float3* q, const float3* p, const UnifiedNormalConstraint* constraints,
                                         const float* inv_mass, float cutoff, int count,
                                         const int* list);

// ---- collider contacts in the explicit step -------------------------------------------
// Each kernel below that takes `list` runs thread i over record list[i] when
// it is given (count indices of a ContactActiveList), else over record
// first + i (i for compute_normal_constraint_IPC_force).
//
// The side of each collider record constraints[first .. first + count)
// (told apart by how many of their vertices are cloth vertices, below n_cv),
// for positions x. First every record takes the closest points of its two
// features as they are now (weights), so |y| is their current distance.
// Then every cloth vertex's nearest triangle record (nearest, one key per
// vertex, cleared by the caller to all ones) decides its side by the
// pseudonormal of the feature its closest point lies on; the vertex's other
// triangle records are unsided, or shadowed when it is inside. Edge-edge and
// collider-vertex records are sided by interior_pair_side. Each record keeps
// its side in `color` (ColliderSide) and its outward direction (along which
// y grows when the cloth leaves) in `normal`, zero when unsided.
__global__ void refresh_collider_records(UnifiedNormalConstraint* constraints, unsigned long long* nearest,
                                         const float3* x, ColliderFeatures features, int n_cv, int first,
                                         int count, const int* list);
// One thread per cloth vertex v < n_cv: inside[v] = 1 when its nearest
// triangle record (after refresh_collider_records) finds it inside.
__global__ void find_vertices_inside(std::uint8_t* inside, const UnifiedNormalConstraint* constraints,
                                     const unsigned long long* nearest, ColliderFeatures features,
                                     const ObjectDataInput* objects, int n_cv, int first, int count);
__global__ void classify_collider_records(UnifiedNormalConstraint* constraints, const unsigned long long* nearest,
                                          const std::uint8_t* inside, ColliderFeatures features,
                                          const ObjectDataInput* objects, int n_cv, int first, int count,
                                          const int* list);

// The side of a record as the last classification left it.
__host__ __device__ inline ColliderSide classified_side(const UnifiedNormalConstraint& rec) {
  return static_cast<ColliderSide>(rec.color);
}

// The contact of one explicit substep, by velocities before the drift. For
// every collider record within the barrier's reach, on its contact_gap g
// and direction n, the relative normal rate r of its features (cloth
// velocities, collider vertices at collider_velocity_scale (target - start))
// is bounded: in front (g > 0) the gap may close at most `keep` of its
// excess over the minimum gap g_min = kContactMinGapShare d_hat in hs, and
// not at all below g_min; inside (g <= 0) it opens at least at the rate that
// reaches g_min in hs and at most at kHoldSpeed plus the collider's approach.
// A rate outside its bounds is brought to the nearer bound by the least
// mass-weighted change of its cloth vertices' velocities, split by the record
// weights; each vertex adds its change into dv and 1 into hits (the caller
// averages and applies them, over kContactRatePasses passes so that several
// records on one vertex are all met). Shadowed records do nothing.
__global__ void limit_collider_rates(float3* dv, float* hits, const UnifiedNormalConstraint* constraints,
                                     const float3* x, const float3* velocities, const float3* start,
                                     const float3* target, float collider_velocity_scale, const float* inv_mass,
                                     const ObjectDataInput* objects, const int* vertex_object, float hs, float keep,
                                     int n_cv, int first, int count, const int* list);

// Cloth vertex k < n: v[k] += dv[k] / hits[k] where hits[k] > 0; clears
// what it applied.
__global__ void apply_velocity_corrections(float3* velocities, float3* dv, float* hits, int n);

class SolverBase;
// Runs refresh_collider_records and classify_collider_records over the
// solver's collider records (after the point-point ones) for positions x.
// With `list`, only the `listed` records it names are refreshed and sided
// (a ContactActiveList holding every record a vertex's side can come from).
void classify_collider_contacts(SolverBase& solver, const float3* x, const int* list = nullptr, int listed = 0);
// The distances of the collider records as classify_collider_contacts
// measures them, for positions x at which they were classified last (their
// weights stand).
// With `list`, only the `listed` records it names.
void refresh_collider_distances(SolverBase& solver, const float3* x, const int* list = nullptr, int listed = 0);
