// Log-barrier contact kernels: weighted forces, exact forces with Hessian
// blocks, and the off-diagonal Jacobian product.
#include "port/device.cuh"
#include "simulation/contact_barrier.h"

#include "simulation/closest_point.cuh"
#include "simulation/collider_side.cuh"
#include "simulation/continuous_collision.cuh"
#include "simulation/device_math.cuh"
#include "simulation/physics_constants.h"

namespace {

// y = sum_k weights[k] x[vertices[k]], accumulated from zero in record order
// with fused multiply-adds.
__device__ inline float3 gap_vector(const UnifiedNormalConstraint& rec, const float3* x) {
  float3 y = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 4; ++k) {
    const float3 p = x[rec.vertices[k]];
    const float w = rec.weights[k];
    y = make_float3(fmaf(w, p.x, y.x), fmaf(w, p.y, y.y), fmaf(w, p.z, y.z));
  }
  return y;
}

__device__ inline float activation_distance(const UnifiedNormalConstraint& rec, const ObjectDataInput* objects,
                                            const int* vertex_object) {
  return barrier_distance(objects[vertex_object[rec.vertices[0]]].granularity);
}

struct BarrierTerms {
  float L;  // ln(dist / d_hat)
  float g;  // -stiffness b'(dist)
  float h;  // stiffness b''(dist)
};

__device__ inline BarrierTerms barrier_terms(float dist, float d_hat, float stiffness) {
  const float t = dist / d_hat;
  const float L = logf(t);
  const float inv_t = 1.0f / t;
  BarrierTerms b;
  b.L = L;
  b.g = stiffness * (dist - d_hat) * (2.0f * L + 1.0f - inv_t);
  b.h = -stiffness * (2.0f * L + 3.0f - 2.0f * inv_t - inv_t * inv_t);
  return b;
}

// Stores the record's current distance (every launch refreshes it) and returns it.
__device__ inline float refresh_distance(UnifiedNormalConstraint& rec, float3 gap) {
  rec.distance = sqrtf(dot(gap, gap));
  return rec.distance;
}

__device__ inline bool movable(const float* inv_mass, int v) { return inv_mass[v] > 0.0f; }

// What the barrier sees of a record: the distance it is evaluated at and the
// unit direction n along which the gap y should grow (the force on vertex k
// is g weights[k] n). In front of a collider, and where contact is unsided,
// it is the ordinary barrier on |y| along y / |y|. Inside a closed collider
// (collider_side) it acts as if the gap were kBehindDistance d_hat
// (1 - |y| / (kBehindReach d_hat)) long, pushing y back towards the outside.
struct BarrierGap {
  float dist;
  float3 n;
  bool active;
  bool behind;
};

__device__ inline BarrierGap barrier_gap(const UnifiedNormalConstraint& rec, float3 y, float d_hat, float min_dist) {
  const float len = sqrtf(dot(y, y));
  BarrierGap gap{};
  gap.behind = record_side(rec.normal, y, d_hat) == ColliderSide::kBehind;
  if (!gap.behind) {
    gap.dist = len;
    gap.active = len > min_dist && len < d_hat;
    gap.n = gap.active ? y / len : make_float3(0.0f, 0.0f, 0.0f);
    return gap;
  }
  // Deeper gaps push harder: the barrier is taken at a distance that shrinks
  // linearly with the depth, from kBehindDistance d_hat at the face.
  const float reach = kBehindReach * d_hat;
  gap.active = len < reach && d_hat > 0.0f;
  gap.dist = kBehindDistance * d_hat * fmaxf(1.0f - len / reach, 1e-3f);
  gap.n = len > min_dist ? -y / len : rec.normal;
  return gap;
}

// Moves the record's feature points to the closest points of its two
// features as they are now (a collider record: 1 to 3 of its vertices are
// cloth vertices, i.e. below n_cv), so that |y| is their distance however far
// the cloth has slid since detection. Weights fixed at detection would put
// the gap's ends where the features were then: a record could measure a gap
// longer than the barrier's reach while the features touch, and a moving
// collider would then meet cloth that no barrier holds.
__device__ inline void refresh_collider_weights(UnifiedNormalConstraint& rec, const float3* x, int n_cv) {
  int cloth = 0;
  for (int k = 0; k < 4; ++k) cloth += rec.vertices[k] < n_cv ? 1 : 0;
  const float3 p0 = x[rec.vertices[0]], p1 = x[rec.vertices[1]], p2 = x[rec.vertices[2]], p3 = x[rec.vertices[3]];
  if (cloth == 1) {  // cloth vertex p0 against collider triangle (p1, p2, p3): y = p0 - foot
    const float3 w = closest_triangle_point(p0, p1, p2, p3).weights;
    rec.weights[0] = 1.0f;
    rec.weights[1] = -w.x;
    rec.weights[2] = -w.y;
    rec.weights[3] = -w.z;
  } else if (cloth == 3) {  // collider vertex p3 against cloth triangle (p0, p1, p2): y = p3 - foot
    const float3 w = closest_triangle_point(p3, p0, p1, p2).weights;
    rec.weights[0] = -w.x;
    rec.weights[1] = -w.y;
    rec.weights[2] = -w.z;
    rec.weights[3] = 1.0f;
  } else if (cloth == 2) {  // cloth edge (p0, p1) against collider edge (p2, p3): y = collider - cloth point
    float s, t;
    continuous_collision::closest_segment_parameters(p2, p3, p0, p1, s, t);
    rec.weights[0] = t - 1.0f;
    rec.weights[1] = -t;
    rec.weights[2] = 1.0f - s;
    rec.weights[3] = s;
  }
}

}  // namespace

__global__ void compute_normal_constraint_IPC_force(float3* forces, float* contact_weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float stiffness, int n_cv,
                                                    int first_collider, int count) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  UnifiedNormalConstraint& rec = constraints[i];
  if (i >= first_collider) refresh_collider_weights(rec, x, n_cv);
  const float3 y = gap_vector(rec, x);
  refresh_distance(rec, y);
  const float d_hat = activation_distance(rec, objects, vertex_object);
  const BarrierGap gap = barrier_gap(rec, y, d_hat, 1e-8f);
  if (!gap.active) return;
  const float3 n = gap.n;
  const BarrierTerms b = barrier_terms(gap.dist, d_hat, stiffness);
  const float g = b.g, weight = -b.L;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    if (!movable(inv_mass, v) || rec.weights[k] == 0.0f) continue;
    atomicAdd(&contact_weights[v], weight);
    atomic_add(&forces[v], (g * rec.weights[k]) * weight * n);
  }
}

__global__ void compute_normal_constraint_IPC_energy(Mat3* diagonal_blocks, float3* forces,
                                                     UnifiedNormalConstraint* constraints, const float3* x,
                                                     const float* inv_mass, const ObjectDataInput* objects,
                                                     const int* vertex_object, float stiffness, int count) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  UnifiedNormalConstraint& rec = constraints[i];
  const float3 y = gap_vector(rec, x);
  const float dist = refresh_distance(rec, y);
  const float d_hat = activation_distance(rec, objects, vertex_object);
  const BarrierGap gap = barrier_gap(rec, y, d_hat, 1e-6f);
  if (!gap.active) return;
  const float3 n = gap.n;
  const BarrierTerms b = barrier_terms(gap.dist, d_hat, stiffness);
  const float g = b.g;
  // Inside a collider only the normal stiffness is kept: the sideways term
  // belongs to a gap that no longer measures the distance.
  const Mat3 H = gap.behind ? fmaxf(0.0f, b.h) * outer(n, n)
                            : mat3_identity(fmaxf(0.0f, -b.g / dist)) + fmaxf(0.0f, b.h + b.g / dist) * outer(n, n);
  rec.hessian = H;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    if (!movable(inv_mass, v)) continue;
    const float w = rec.weights[k];
    atomic_add(&forces[v], (g * w) * n);
    atomic_add(&diagonal_blocks[v], -(w * w) * H);
  }
}

__global__ void compute_collision_Hp_neg(float3* q, const float3* p, const UnifiedNormalConstraint* constraints,
                                         const float* inv_mass, float cutoff, int count) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const UnifiedNormalConstraint& rec = constraints[i];
  float3 s = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 4; ++k)
    if (movable(inv_mass, rec.vertices[k])) s += rec.weights[k] * p[rec.vertices[k]];
  if (rec.distance >= cutoff || rec.distance <= 1e-6f) return;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    if (!movable(inv_mass, v)) continue;
    const float3 r = s - rec.weights[k] * p[v];
    atomic_add(&q[v], -rec.weights[k] * (rec.hessian * r));
  }
}

__global__ void limit_collider_approach(float* step_fraction, const UnifiedNormalConstraint* constraints,
                                        const float3* x, const float3* velocities, const ObjectDataInput* objects,
                                        const int* vertex_object, float hs, float keep, int n_cv, int first,
                                        int count) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const UnifiedNormalConstraint& rec = constraints[first + i];
  float3 p[4], dp[4];
  int cloth = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    p[k] = x[v];
    const bool is_cloth = v < n_cv;
    cloth += is_cloth ? 1 : 0;
    dp[k] = is_cloth ? hs * velocities[v] : make_float3(0.0f, 0.0f, 0.0f);
  }
  float t = 1.0f;
  // Cloth inside a closed collider may leave (the penalty pushes it out) but
  // not go deeper; everywhere else the bound holds on the side the cloth is on.
  float3 y = make_float3(0.0f, 0.0f, 0.0f), dy = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 4; ++k) {
    y += rec.weights[k] * p[k];
    dy += rec.weights[k] * dp[k];
  }
  if (record_side(rec.normal, y, activation_distance(rec, objects, vertex_object)) == ColliderSide::kBehind) {
    if (!(dot(dy, rec.normal) < 0.0f)) return;
    t = 0.0f;
  }
  if (t == 0.0f || cloth == 4)
    ;
  else if (cloth == 1)  // cloth vertex p against collider triangle (a, b, c)
    t = continuous_collision::point_triangle_step_bound(p[0], p[1], p[2], p[3], dp[0], dp[1], dp[2], dp[3], keep);
  else if (cloth == 3)  // collider vertex q against cloth triangle (a, b, c)
    t = continuous_collision::point_triangle_step_bound(p[3], p[0], p[1], p[2], dp[3], dp[0], dp[1], dp[2], keep);
  else if (cloth == 2)  // cloth edge against collider edge
    t = continuous_collision::edge_edge_step_bound(p[0], p[1], p[2], p[3], dp[0], dp[1], dp[2], dp[3], keep);
  if (!(t < 1.0f)) return;
  // The smallest fraction any record of the vertex allows.
  for (int k = 0; k < 4; ++k)
    if (rec.vertices[k] < n_cv) atomic_min_nonnegative(&step_fraction[rec.vertices[k]], t);
}
