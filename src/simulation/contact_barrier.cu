// Log-barrier contact kernels: weighted forces, exact forces with Hessian
// blocks, and the off-diagonal Jacobian product.
#include "port/device.cuh"
#include "simulation/contact_barrier.h"

#include "simulation/device_math.cuh"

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
  return 0.001f * objects[vertex_object[rec.vertices[0]]].granularity;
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

}  // namespace

__global__ void compute_normal_constraint_IPC_force(float3* forces, float* contact_weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float stiffness, int count) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  UnifiedNormalConstraint& rec = constraints[i];
  const float3 y = gap_vector(rec, x);
  const float dist = refresh_distance(rec, y);
  const float d_hat = activation_distance(rec, objects, vertex_object);
  if (!(dist > 1e-8f && dist < d_hat)) return;
  const float3 n = squared_length(rec.normal) > 0.5f ? rec.normal : y / dist;
  const BarrierTerms b = barrier_terms(dist, d_hat, stiffness);
  const float weight = -b.L;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    if (!movable(inv_mass, v) || rec.weights[k] == 0.0f) continue;
    atomicAdd(&contact_weights[v], weight);
    atomic_add(&forces[v], (b.g * rec.weights[k]) * weight * n);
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
  if (!(dist > 1e-6f && dist < d_hat)) return;
  const float3 n = y / dist;
  const BarrierTerms b = barrier_terms(dist, d_hat, stiffness);
  const float alpha = fmaxf(0.0f, -b.g / dist);
  const float beta = fmaxf(0.0f, b.h + b.g / dist);
  const Mat3 H = mat3_identity(alpha) + beta * outer(n, n);
  rec.hessian = H;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    if (!movable(inv_mass, v)) continue;
    const float w = rec.weights[k];
    atomic_add(&forces[v], (b.g * w) * n);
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
