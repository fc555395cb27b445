#include "port/device.cuh"
#include "simulation/implicit_system.cuh"

__global__ void Jx_mult_x_diag_kernel(float3* y, const Mat3* diagonal, const float3* x, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    y[i] = diagonal[i] * x[i];
}

#include "simulation/cloth_forces.h"
#include "simulation/physics_constants.h"
#include "simulation/solver_base.h"
#include "simulation/device_vector_access.cuh"
#include "simulation/thread_blocks.h"

namespace {
// The spring law of compute_spring_forces.
constexpr double kSpringLengthFloor = 1e-8;
constexpr float kSpringStiffnessPerLength = 4000.0f;  // k = this / rest length
constexpr float kSpringSigmaFloor = -0.001f;
}  // namespace

__global__ void spring_edge_terms(Mat3* edge_blocks, float3* edge_forces, float* edge_energy, const float3* x,
                                  const int2* edges, const float* rest_lengths, SpringCurvature curvature, int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count()) {
    const int2 ab = edges[e];
    const float3 d = x[ab.x] - x[ab.y];
    const float L = length(d);
    const float L0 = rest_lengths[e];
    edge_forces[e] = make_float3(0.0f, 0.0f, 0.0f);
    edge_energy[e] = 0.0f;
    edge_blocks[e] = mat3_zero();
    if (!(static_cast<double>(L) > kSpringLengthFloor) || !(L0 > 0.0f)) continue;
    const float k = kSpringStiffnessPerLength / L0;
    const float C = L - L0;
    edge_forces[e] = (k * C / L) * d;
    edge_energy[e] = 0.5f * k * C * C;
    const float3 dir = -d / L;
    const float sigma = curvature == SpringCurvature::absolute ? fabsf(1.0f - L0 / L)
                                                              : fmaxf(1.0f - L0 / L, kSpringSigmaFloor);
    const Mat3 nn = outer(dir, dir);
    edge_blocks[e] = (nn + (mat3_identity() - nn) * sigma) * k;
  }
}

__global__ void gather_spring_terms(float3* forces, float* energy, Mat3* diagonal, const float3* edge_forces,
                                    const float* edge_energy, const Mat3* edge_blocks, const int2* edges,
                                    const int2* ranges, const int2* directed, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    float3 f = make_float3(0.0f, 0.0f, 0.0f);
    float own = 0.0f;
    Mat3 block = mat3_zero();
    const int2 range = ranges[i];
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int e = directed[k].y;
      if (edges[e].x == static_cast<int>(i)) {
        f -= edge_forces[e];
        own += edge_energy[e];
      } else {
        f += edge_forces[e];
      }
      block = block - edge_blocks[e];
    }
    forces[i] = f;
    energy[i] = own;
    diagonal[i] = block;
  }
}

namespace {
constexpr float kStitchLengthFloor = 1e-7f;
constexpr float kStitchRestFloor = 1e-6f;
// The pull is bounded by the barrier's force this share of its distance
// inside the body: a seam held against one goes no deeper.
constexpr float kStitchHoldDepth = 0.25f;

// The representatives of stitch i's ends, or false when it pulls nothing.
__device__ inline bool pending_stitch_ends(const int2* stitches, const int* proxy_map,
                                           const std::uint8_t* vertex_flags, int i, int& a, int& b) {
  const int2 st = stitches[i];
  a = proxy_map[st.x];
  b = proxy_map[st.y];
  return a != b && !(vertex_flags[a] != 0 && vertex_flags[b] != 0);
}
}  // namespace

__global__ void bounded_stitch_terms(Mat3* stitch_blocks, Mat3* diagonal, float3* forces, float* energy,
                                     const float3* x, const int* vertex_object, const ObjectDataInput* objects,
                                     const std::uint8_t* vertex_flags, const float* vertex_mass,
                                     const int2* stitches, const int* proxy_map, float rest_length,
                                     float stiffness_factor, float hold_length, float barrier_stiffness, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    stitch_blocks[i] = mat3_zero();
    int a, b;
    if (!pending_stitch_ends(stitches, proxy_map, vertex_flags, static_cast<int>(i), a, b)) continue;
    const float3 d = x[a] - x[b];
    const float L = length(d);
    if (!(L > kStitchLengthFloor)) continue;
    const float C = L - fmaxf(rest_length, kStitchRestFloor);
    const float granularity = fminf(objects[vertex_object[a]].granularity, objects[vertex_object[b]].granularity);
    const float k = fmaxf(0.0f, granularity * kStitchGranularityScale * stiffness_factor);
    const float density = fmaxf(0.0f, fminf(objects[vertex_object[a]].mass, objects[vertex_object[b]].mass));
    float bound = hold_length * kGravityAcceleration *
                  sqrtf(density * (fmaxf(vertex_mass[a], 0.0f) + fmaxf(vertex_mass[b], 0.0f)));
    const float d_hat = barrier_distance(granularity);
    const float core = kImplicitBarrierCore * d_hat;
    if (barrier_stiffness > 0.0f && d_hat > 0.0f)
      bound = fminf(bound, contact_barrier(-kStitchHoldDepth * d_hat, d_hat, barrier_stiffness, core).force);
    // Below the bound a spring; beyond it a constant pull of `bound`.
    const float reach = k > 0.0f ? bound / k : 0.0f;
    float pull, along, e;
    if (fabsf(C) <= reach) {
      pull = k * C;
      along = k;
      e = 0.5f * k * C * C;
    } else {
      pull = C > 0.0f ? bound : -bound;
      along = 0.0f;
      e = 0.5f * k * reach * reach + bound * (fabsf(C) - reach);
    }
    const float3 n_ab = d / L;
    const Mat3 nn = outer(n_ab, n_ab);
    const Mat3 H = nn * along + (mat3_identity() - nn) * fmaxf(0.0f, pull / L);
    stitch_blocks[i] = H;
    const float3 f = pull * n_ab;
    atomic_add(&forces[a], -f);
    atomic_add(&forces[b], f);
    if (energy) atomicAdd(&energy[a], e);
    if (diagonal) {
      atomic_add(&diagonal[a], -1.0f * H);
      atomic_add(&diagonal[b], -1.0f * H);
    }
  }
}

__global__ void stitch_cross_curvature(float* terms, const Mat3* stitch_blocks, const float3* p,
                                       const std::uint8_t* vertex_flags, const int2* stitches, const int* proxy_map,
                                       int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    int a, b;
    terms[i] = pending_stitch_ends(stitches, proxy_map, vertex_flags, static_cast<int>(i), a, b)
                   ? dot(p[a], stitch_blocks[i] * p[b])
                   : 0.0f;
  }
}

__global__ void implicit_contact_terms(Mat3* diagonal_blocks, float3* forces, float* energy,
                                       UnifiedNormalConstraint* constraints, const float3* x, const float* inv_mass,
                                       const ObjectDataInput* objects, const int* vertex_object, float stiffness,
                                       int first_collider, int count) {
  for (unsigned r = port::global_thread_index(); r < static_cast<unsigned>(count); r += port::grid_thread_count()) {
    UnifiedNormalConstraint& rec = constraints[r];
    float3 y = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k) y += rec.weights[k] * x[rec.vertices[k]];
    const float len = length(y);
    rec.distance = len;
    const float d_hat = barrier_distance(objects[vertex_object[rec.vertices[0]]].granularity);
    const ImplicitContact c = implicit_contact(rec, y, d_hat, stiffness, static_cast<int>(r) >= first_collider);
    if (energy) energy[r] = c.active ? c.value.energy : 0.0f;
    if (!c.active) continue;
    const float F = c.value.force;
    const float C = c.value.curvature;
    const bool sided = classified_side(rec) == ColliderSide::kFront || classified_side(rec) == ColliderSide::kBehind;
    // The Hessian of E(|y|) (outside; inside only its normal part, the
    // sideways term belonging to a distance that shrinks to 0 at the
    // surface).
    const bool inside = sided && static_cast<int>(r) >= first_collider && c.gap <= 0.0f;
    const Mat3 H = inside ? fmaxf(0.0f, C) * outer(c.n, c.n)
                          : mat3_identity(fmaxf(0.0f, -F / c.gap)) + fmaxf(0.0f, C + F / c.gap) * outer(c.n, c.n);
    rec.hessian = H;
    for (int k = 0; k < 4; ++k) {
      const int v = rec.vertices[k];
      if (!(inv_mass[v] > 0.0f)) continue;
      const float w = rec.weights[k];
      atomic_add(&forces[v], (F * w) * c.n);
      atomic_add(&diagonal_blocks[v], -(w * w) * H);
    }
  }
}

__global__ void mark_inside_vertices(std::uint8_t* inside, const UnifiedNormalConstraint* constraints, int first,
                                     int count, int num_cloth_vertices) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(count); i += port::grid_thread_count()) {
    const UnifiedNormalConstraint& rec = constraints[first + static_cast<int>(i)];
    if (rec.vertices[0] < num_cloth_vertices && rec.vertices[1] >= num_cloth_vertices &&
        classified_side(rec) == ColliderSide::kBehind)
      inside[rec.vertices[0]] = 1;
  }
}

void sew_pick_and_weigh(SolverBase& solver, bool forced, const WeldJoinedState& joined) {
  solver.update_sewing(forced, joined);
  solver.apply_picks();
  const int n_v = solver.sizes.num_vertices;
  if (n_v > 0)
    PORT_LAUNCH(fill_inv_mass, port::blocks_for(static_cast<std::size_t>(n_v), kThreadsPerBlock), kThreadsPerBlock)(
        raw(solver.inv_mass), raw(solver.vertex_object), raw(solver.object_types), raw(solver.vertex_mass),
        raw(solver.vertex_flags), n_v);
}
