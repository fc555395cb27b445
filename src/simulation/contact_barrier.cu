// Log-barrier contact kernels: the explicit step's weighted forces, the
// off-diagonal Jacobian product of the implicit solvers, and the side and
// velocity limits of the explicit step's collider contacts.
#include "port/device.cuh"
#include "simulation/contact_barrier.h"

#include "simulation/closest_point.cuh"
#include "simulation/collider_side.cuh"
#include "simulation/continuous_collision.cuh"
#include "simulation/device_math.cuh"
#include "simulation/physics_constants.h"
#include "simulation/device_vector_access.cuh"
#include "simulation/implicit_system.cuh"
#include "simulation/solver_base.h"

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

// Stores the record's current distance (every launch refreshes it) and returns it.
__device__ inline float refresh_distance(UnifiedNormalConstraint& rec, float3 gap) {
  rec.distance = sqrtf(dot(gap, gap));
  return rec.distance;
}

__device__ inline bool movable(const float* inv_mass, int v) { return inv_mass[v] > 0.0f; }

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

// 1 / sum over movable vertices of weights[k]^2 inv_mass: the mass the gap
// moves with; 0 when no vertex is movable.
__device__ inline float effective_mass(const UnifiedNormalConstraint& rec, const float* inv_mass) {
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    const float im = inv_mass[rec.vertices[k]];
    if (im > 0.0f) sum += rec.weights[k] * rec.weights[k] * im;
  }
  return sum > 0.0f ? 1.0f / sum : 0.0f;
}

// Number of cloth vertices (below n_cv) of a record: 1 cloth vertex against
// a collider triangle, 2 an edge pair, 3 a collider vertex against a cloth
// triangle.
__device__ inline int cloth_vertices(const UnifiedNormalConstraint& rec, int n_cv) {
  int cloth = 0;
  for (int k = 0; k < 4; ++k) cloth += rec.vertices[k] < n_cv ? 1 : 0;
  return cloth;
}

// The velocity of vertex v of a record: cloth velocities, collider vertices
// moving from start to target over the frame.
__device__ inline float3 record_vertex_velocity(int v, int n_cv, const float3* velocities, const float3* start,
                                                const float3* target, float collider_velocity_scale) {
  if (v < n_cv) return velocities[v];
  if (collider_velocity_scale == 0.0f) return make_float3(0.0f, 0.0f, 0.0f);
  return collider_velocity_scale * (target[v] - start[v]);
}

// A unit normal of a record's features where they touch: the collider
// face's (a cloth vertex against it), the cloth face's (a collider vertex
// against it), or across the two edges.
__device__ inline float3 touching_normal(const UnifiedNormalConstraint& rec, const float3* x, int n_cv) {
  const float3 p0 = x[rec.vertices[0]], p1 = x[rec.vertices[1]], p2 = x[rec.vertices[2]], p3 = x[rec.vertices[3]];
  const int cloth = cloth_vertices(rec, n_cv);
  const float3 n = cloth == 1   ? cross(p2 - p1, p3 - p1)
                   : cloth == 3 ? cross(p1 - p0, p2 - p0)
                                : cross(p1 - p0, p3 - p2);
  return normalized(n, 1e-20f);
}

// Adds the least mass-weighted change of the record's cloth vertices that
// changes the gap (or its rate) by `amount` along n: vertex k moves by
// amount weights[k] inv_mass[k] n / sum_l weights[l]^2 inv_mass[l].
__device__ inline void add_weighted_correction(float3* out, float* hits, const UnifiedNormalConstraint& rec,
                                               const float* inv_mass, float3 n, float amount, int n_cv,
                                               bool count_hit) {
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    const float im = v < n_cv ? inv_mass[v] : 0.0f;
    if (im > 0.0f) sum += rec.weights[k] * rec.weights[k] * im;
  }
  if (!(sum > 0.0f)) return;
  const float scale = amount / sum;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    const float im = v < n_cv ? inv_mass[v] : 0.0f;
    if (!(im > 0.0f) || rec.weights[k] == 0.0f) continue;
    atomic_add(&out[v], (scale * rec.weights[k] * im) * n);
    if (count_hit) atomicAdd(&hits[v], 1.0f);
  }
}

}  // namespace

__global__ void compute_normal_constraint_IPC_force(float3* forces, float* contact_weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float stiffness, float hs,
                                                    int first_collider, int count, const int* list) {
  const int t = static_cast<int>(port::global_thread_index());
  if (t >= count) return;
  const int i = list ? list[t] : t;
  UnifiedNormalConstraint& rec = constraints[i];
  const float3 y = gap_vector(rec, x);
  const float dist = refresh_distance(rec, y);
  const float d_hat = activation_distance(rec, objects, vertex_object);
  const float mass = effective_mass(rec, inv_mass);
  if (!(mass > 0.0f) || !(d_hat > 0.0f)) return;
  // Inside a collider the velocity limits act, not the barrier.
  const bool collider = i >= first_collider;
  ContactGap contact = contact_gap(rec, y, collider);
  if (!contact.valid) {
    // Unsided gaps too short for contact_gap's direction still give one
    // down to 1e-8.
    if ((collider && classified_side(rec) == ColliderSide::kShadowed) || !(dist > 1e-8f)) return;
    contact.gap = dist;
    contact.n = y / dist;
  }
  const float gap = contact.gap;
  const float3 n = contact.n;
  if (!(gap > 1e-8f) || !(gap < d_hat)) return;
  const float core = barrier_core_below(gap, d_hat, stiffness, substep_curvature_limit(hs, mass));
  const BarrierValue b = contact_barrier(gap, d_hat, stiffness, core);
  // The barrier is the outer layer: nearer than where it would release more
  // than the hold speed's energy, collider contacts are held by their rates.
  if (i >= first_collider && b.energy > 0.5f * mass * kHoldSpeed * kHoldSpeed) return;
  const float weight = -logf(fmaxf(gap, core) / d_hat);
  if (!(weight > 0.0f)) return;
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    if (!movable(inv_mass, v) || rec.weights[k] == 0.0f) continue;
    atomicAdd(&contact_weights[v], weight);
    atomic_add(&forces[v], (b.force * rec.weights[k]) * weight * n);
  }
}

__global__ void compute_collision_Hp_neg(float3* q, const float3* p, const UnifiedNormalConstraint* constraints,
                                         const float* inv_mass, float cutoff, int count, const int* list) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const UnifiedNormalConstraint& rec = constraints[list ? list[i] : i];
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

namespace {

// Side and outward direction of a cloth vertex's nearest triangle record:
// the pseudonormal of the feature its closest point lies on (the weights
// that are zero tell the feature).
__device__ inline ColliderSide nearest_feature_side(const UnifiedNormalConstraint& rec, float3 y,
                                                    const ColliderFeatures& f, float d_hat, float3& normal) {
  normal = make_float3(0.0f, 0.0f, 0.0f);
  if (!f.is_closed(rec.vertices[1])) return ColliderSide::kUnsided;
  int corners[3];
  int used = 0;
  for (int k = 1; k < 4; ++k)
    if (rec.weights[k] != 0.0f) corners[used++] = rec.vertices[k];
  float thickness = INFINITY;
  for (int k = 0; k < used; ++k) thickness = fminf(thickness, f.thickness_at(corners[k]));
  if (used == 3) normal = f.face_normal(rec.vertices[1], rec.vertices[2], rec.vertices[3]);
  else if (used == 2) normal = f.edge_pseudonormal(corners[0], corners[1]);
  else if (used == 1) normal = f.vertex_pseudonormal(corners[0]);
  const ColliderSide side = feature_side(y, normal, thickness, d_hat);
  if (side == ColliderSide::kUnsided) normal = make_float3(0.0f, 0.0f, 0.0f);
  return side;
}

// Whether cloth vertex v is inside a collider by its nearest triangle record.
__device__ inline bool vertex_inside(int v, const UnifiedNormalConstraint* constraints,
                                     const unsigned long long* nearest, const ColliderFeatures& f, float d_hat,
                                     int first, int count) {
  const unsigned long long key = nearest[v];
  if (key == ~0ull) return false;
  const int best = static_cast<int>(key & 0xffffffffull);
  if (best < first || best >= first + count) return false;
  const UnifiedNormalConstraint& rec = constraints[best];
  float3 unused;
  return nearest_feature_side(rec, gap_vector(rec, f.x), f, d_hat, unused) == ColliderSide::kBehind;
}

}  // namespace

__global__ void refresh_collider_records(UnifiedNormalConstraint* constraints, unsigned long long* nearest,
                                         const float3* x, ColliderFeatures features, int n_cv, int first,
                                         int count, const int* list) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const int r = list ? list[i] : first + i;
  UnifiedNormalConstraint& rec = constraints[r];
  refresh_collider_weights(rec, x, n_cv);
  const float dist = refresh_distance(rec, gap_vector(rec, x));
  if (cloth_vertices(rec, n_cv) != 1 || !features.is_closed(rec.vertices[1])) return;
  // Non-negative floats order as their bits: the key orders by distance,
  // then by record.
  const unsigned long long key =
      (static_cast<unsigned long long>(__float_as_uint(fmaxf(dist, 0.0f))) << 32) | static_cast<unsigned>(r);
  atomicMin(&nearest[rec.vertices[0]], key);
}

__global__ void find_vertices_inside(std::uint8_t* inside, const UnifiedNormalConstraint* constraints,
                                     const unsigned long long* nearest, ColliderFeatures features,
                                     const ObjectDataInput* objects, int n_cv, int first, int count) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= n_cv) return;
  const float d_hat = barrier_distance(objects[features.vertex_object[v]].granularity);
  inside[v] = vertex_inside(v, constraints, nearest, features, d_hat, first, count) ? 1 : 0;
}

__global__ void classify_collider_records(UnifiedNormalConstraint* constraints, const unsigned long long* nearest,
                                          const std::uint8_t* inside, ColliderFeatures features,
                                          const ObjectDataInput* objects, int n_cv, int first, int count,
                                          const int* list) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const int r = list ? list[i] : first + i;
  UnifiedNormalConstraint& rec = constraints[r];
  const float3* x = features.x;
  const float d_hat = barrier_distance(objects[features.vertex_object[rec.vertices[0]]].granularity);
  const int cloth = cloth_vertices(rec, n_cv);
  ColliderSide side = ColliderSide::kUnsided;
  float3 normal = make_float3(0.0f, 0.0f, 0.0f);
  if (cloth == 1) {
    if (features.is_closed(rec.vertices[1])) {
      const int best = static_cast<int>(nearest[rec.vertices[0]] & 0xffffffffull);
      if (best == r) {
        side = nearest_feature_side(rec, gap_vector(rec, x), features, d_hat, normal);
      } else if (inside[rec.vertices[0]]) {
        // Another record holds the vertex's nearest feature: inside, only
        // that one responds; outside, this one is the ordinary barrier.
        side = ColliderSide::kShadowed;
      }
    }
  } else if (cloth == 2 && features.is_closed(rec.vertices[2])) {
    // Cloth edge (0, 1) at t = -weights[1], collider edge (2, 3) at s = weights[3].
    const float t = -rec.weights[1], s = rec.weights[3];
    const bool interior = t > kInteriorMargin && t < 1.0f - kInteriorMargin && s > kInteriorMargin &&
                          s < 1.0f - kInteriorMargin;
    // Most edge-edge records meet at an end, which leaves them unsided: the
    // pseudonormal is worked out only for the interior ones.
    if (interior) {
      const float3 n = -features.edge_pseudonormal(rec.vertices[2], rec.vertices[3]);
      const float thickness = fminf(features.thickness_at(rec.vertices[2]), features.thickness_at(rec.vertices[3]));
      side = interior_pair_side(gap_vector(rec, x), n, interior, thickness, d_hat);
      if (side != ColliderSide::kUnsided) normal = n;
    }
  } else if (cloth == 3 && features.is_closed(rec.vertices[3])) {
    const bool interior = -rec.weights[0] > kInteriorMargin && -rec.weights[1] > kInteriorMargin &&
                          -rec.weights[2] > kInteriorMargin;
    if (interior) {
      const int q = rec.vertices[3];
      const float3 n = -features.vertex_pseudonormal(q);
      side = interior_pair_side(gap_vector(rec, x), n, interior, features.thickness_at(q), d_hat);
      if (side != ColliderSide::kUnsided) normal = n;
    }
  }
  // A pair record of cloth that is inside by its nearest feature leaves the
  // way out to that feature: an unsided gap says nothing about it, and a
  // second correction of the same vertex by other weights would strain the
  // cloth.
  if (cloth == 2 || cloth == 3)
    for (int k = 0; k < cloth && side != ColliderSide::kShadowed; ++k)
      if (inside[rec.vertices[k]]) side = ColliderSide::kShadowed;
  rec.normal = normal;
  rec.color = static_cast<std::int32_t>(side);
}

__global__ void limit_collider_rates(float3* dv, float* hits, const UnifiedNormalConstraint* constraints,
                                     const float3* x, const float3* velocities, const float3* start,
                                     const float3* target, float collider_velocity_scale, const float* inv_mass,
                                     const ObjectDataInput* objects, const int* vertex_object, float hs, float keep,
                                     int n_cv, int first, int count, const int* list) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const UnifiedNormalConstraint& rec = constraints[list ? list[i] : first + i];
  const float3 y = gap_vector(rec, x);
  ContactGap g = contact_gap(rec, y, true);
  if (!g.valid) {
    // Features that touch give no direction: the cloth is taken to be on
    // the side it comes from, so it stops at the feature.
    if (classified_side(rec) == ColliderSide::kShadowed) return;
    float3 dy = make_float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k)
      dy += rec.weights[k] *
            record_vertex_velocity(rec.vertices[k], n_cv, velocities, start, target, collider_velocity_scale);
    const float3 normal = touching_normal(rec, x, n_cv);
    const float along = dot(dy, normal);
    if (!(squared_length(normal) > 0.5f) || !(along != 0.0f)) return;
    g.n = along < 0.0f ? normal : -1.0f * normal;
    g.gap = sqrtf(dot(y, y));
  }
  const float d_hat = activation_distance(rec, objects, vertex_object);
  if (!(d_hat > 0.0f) || !(g.gap < d_hat)) return;
  float cloth_rate = 0.0f, collider_rate = 0.0f;  // d/dt of the gap along n, by side
  for (int k = 0; k < 4; ++k) {
    const int v = rec.vertices[k];
    const float along = rec.weights[k] *
                        dot(record_vertex_velocity(v, n_cv, velocities, start, target, collider_velocity_scale), g.n);
    if (v < n_cv) cloth_rate += along;
    else collider_rate += along;
  }
  const float rate = cloth_rate + collider_rate;
  const float min_gap = kContactMinGapShare * d_hat;
  float lowest, highest;
  if (g.gap > 0.0f) {
    lowest = -keep * fmaxf(0.0f, g.gap - min_gap) / hs;
    highest = INFINITY;
  } else {
    // Out no faster than the hold speed beside the collider's own approach:
    // the cloth around a vertex pulled out faster could not follow, and the
    // bend would store what the barrier may not release.
    highest = kHoldSpeed + fmaxf(0.0f, -collider_rate);
    lowest = fminf(highest, (min_gap - g.gap) / hs);
  }
  const float wanted = rate < lowest ? lowest : (rate > highest ? highest : rate);
  if (wanted != rate) add_weighted_correction(dv, hits, rec, inv_mass, g.n, wanted - rate, n_cv, true);
}

__global__ void apply_velocity_corrections(float3* velocities, float3* dv, float* hits, int n) {
  const int k = static_cast<int>(port::global_thread_index());
  if (k >= n || !(hits[k] > 0.0f)) return;
  velocities[k] = velocities[k] + (1.0f / hits[k]) * dv[k];
  dv[k] = make_float3(0.0f, 0.0f, 0.0f);
  hits[k] = 0.0f;
}

namespace {

__global__ void refresh_record_distances(UnifiedNormalConstraint* constraints, const float3* x, int first,
                                         int count, const int* list) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  UnifiedNormalConstraint& rec = constraints[list ? list[i] : first + i];
  refresh_distance(rec, gap_vector(rec, x));
}

}  // namespace

void refresh_collider_distances(SolverBase& s, const float3* x, const int* list, int listed) {
  const int count = list ? listed : s.tp_result_size_h + s.ee_result_size_h;
  if (count <= 0) return;
  PORT_LAUNCH(refresh_record_distances, port::blocks_for(static_cast<std::size_t>(count), 256), 256)(
      raw(s.normal_constraints), x, s.pp_result_size_h, count, list);
}

void classify_collider_contacts(SolverBase& s, const float3* x, const int* list, int listed) {
  const int first = s.pp_result_size_h;
  const int count = s.tp_result_size_h + s.ee_result_size_h;
  if (count <= 0) return;
  const int threads = list ? listed : count;
  const int n_cv = s.sizes.num_cloth_vertices;
  if (n_cv > 0) (void)cudaMemsetAsync(raw(s.nearest_contact), 0xFF, static_cast<std::size_t>(n_cv) * sizeof(unsigned long long));
  const ColliderFeatures features{x,
                                  raw(s.sim_triangles),
                                  raw(s.edge_triangles),
                                  raw(s.vertex_edge_ranges),
                                  raw(s.directed_edges),
                                  s.collider_closed.empty() ? nullptr : raw(s.collider_closed),
                                  s.collider_thickness.empty() ? nullptr : raw(s.collider_thickness),
                                  raw(s.vertex_object)};
  const unsigned grid = port::blocks_for(static_cast<std::size_t>(threads), 256);
  if (threads > 0)
    PORT_LAUNCH(refresh_collider_records, grid, 256)(raw(s.normal_constraints), raw(s.nearest_contact), x, features,
                                                     n_cv, first, threads, list);
  // Each cloth vertex's side by its nearest feature, once: every pair record
  // of the vertex reads it.
  PORT_LAUNCH(find_vertices_inside, port::blocks_for(static_cast<std::size_t>(n_cv), 256), 256)(
      raw(s.vertex_inside), raw(s.normal_constraints), raw(s.nearest_contact), features, raw(s.objects), n_cv, first,
      count);
  if (threads > 0)
    PORT_LAUNCH(classify_collider_records, grid, 256)(raw(s.normal_constraints), raw(s.nearest_contact),
                                                      raw(s.vertex_inside), features, raw(s.objects), n_cv, first,
                                                      threads, list);
}
