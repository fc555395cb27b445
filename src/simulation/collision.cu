// Contact detection by spatial hashing: table sizes, the contact list and
// the detection pass.
#include "port/device.cuh"
#include "simulation/collision.h"
#include "simulation/collider_side.cuh"
#include "simulation/continuous_collision.cuh"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <thrust/binary_search.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/scan.h>
#include <thrust/sort.h>

#include "cuda_check.h"
#include "simulation/device_math.cuh"

#include "simulation/collider_mesh.h"
#include "simulation/contact/lbvh.h"
#include "simulation/device_vector_access.cuh"
#include "simulation/physics_constants.h"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

namespace {

std::uint64_t power_mod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
  std::uint64_t result = 1;
  base %= modulus;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
    exponent >>= 1;
  }
  return result;
}

// Strong probable-prime test of a to one base; odd a > 3. Products of two residues below 2^32
// fit in 64 bits.
bool passes_strong_prime_test(std::uint64_t a, std::uint64_t base) {
  if (base % a == 0) return true;
  std::uint64_t m = a - 1;
  int s = 0;
  while ((m & 1) == 0) {
    m >>= 1;
    ++s;
  }
  std::uint64_t x = power_mod(base, m, a);
  if (x == 1 || x == a - 1) return true;
  for (int r = 1; r < s; ++r) {
    x = x * x % a;
    if (x == a - 1) return true;
  }
  return false;
}

}  // namespace

std::uint32_t next_prime(std::uint32_t n) {
  if (n < 2) return 2;
  std::uint64_t a = static_cast<std::uint64_t>(n) + 1;
  if ((a & 1) == 0) ++a;
  for (; a <= UINT32_MAX; a += 2) {
    if (a == 3) return 3;
    if (a % 3 == 0) continue;
    if (passes_strong_prime_test(a, 2) && passes_strong_prime_test(a, 7) && passes_strong_prime_test(a, 61))
      return static_cast<std::uint32_t>(a);
  }
  throw std::overflow_error("next_prime: no 32-bit prime above " + std::to_string(n));
}

namespace {

// Distance along the unit direction dir from o to triangle (a, b, c), or
// infinity when the ray misses it (Moller-Trumbore, both windings).
__device__ inline float ray_triangle_distance(float3 o, float3 dir, float3 a, float3 b, float3 c) {
  const float3 e1 = b - a, e2 = c - a;
  const float3 p = cross(dir, e2);
  const float det = dot(e1, p);
  if (fabsf(det) < 1e-20f) return INFINITY;
  const float inv = 1.0f / det;
  const float3 s = o - a;
  const float u = dot(s, p) * inv;
  if (u < 0.0f || u > 1.0f) return INFINITY;
  const float3 q = cross(s, e1);
  const float v = dot(dir, q) * inv;
  if (v < 0.0f || u + v > 1.0f) return INFINITY;
  const float t = dot(e2, q) * inv;
  return t > 0.0f ? t : INFINITY;
}

// Whether the ray o + s dir, 0 <= s <= reach, meets the box (grown by a
// hair, so that a face on the box's side is never missed).
__device__ inline bool ray_meets_box(float3 o, float3 dir, float reach, const lbvh3d::AABB3D& box) {
  const float pad = 1e-6f * fmaxf(fmaxf(box.max.x - box.min.x, box.max.y - box.min.y), box.max.z - box.min.z) + 1e-12f;
  float near = 0.0f, far = reach;
  const float origin[3] = {o.x, o.y, o.z}, along[3] = {dir.x, dir.y, dir.z};
  const float lo[3] = {box.min.x - pad, box.min.y - pad, box.min.z - pad};
  const float hi[3] = {box.max.x + pad, box.max.y + pad, box.max.z + pad};
  for (int a = 0; a < 3; ++a) {
    if (fabsf(along[a]) < 1e-30f) {
      if (origin[a] < lo[a] || origin[a] > hi[a]) return false;
      continue;
    }
    const float inv = 1.0f / along[a];
    float t0 = (lo[a] - origin[a]) * inv, t1 = (hi[a] - origin[a]) * inv;
    if (t0 > t1) {
      const float t = t0;
      t0 = t1;
      t1 = t;
    }
    near = fmaxf(near, t0);
    far = fminf(far, t1);
    if (near > far) return false;
  }
  return true;
}

// One thread per face k of a closed collider (faces: the closed colliders'
// faces, the tree built over them): the shortest inward ray from its sample
// points to another face of its object lowers the thickness of its three
// corners (an atomic minimum: corners are shared). Faces are found through
// the tree, nearer hits pruning the walk.
__global__ void record_collider_thickness(float* thickness, const float3* x, const int3* faces, const int* vertex_object,
                                          const int2* nodes, const lbvh3d::AABB3D* boxes, unsigned root, int n) {
  const int k = static_cast<int>(port::global_thread_index());
  if (k >= n) return;
  const int3 tri = faces[k];
  const int object = vertex_object[tri.x];
  const float3 a = x[tri.x], b = x[tri.y], c = x[tri.z];
  const float3 inward = -normalized(cross(b - a, c - a), 0.0f);
  if (!(squared_length(inward) > 0.5f)) return;
  // A ray from each of these points of the face (barycentric weights) runs
  // along the inward normal to the nearest other face of the object.
  const float samples[4][3] = {
      {1.0f / 3, 1.0f / 3, 1.0f / 3}, {0.6f, 0.2f, 0.2f}, {0.2f, 0.6f, 0.2f}, {0.2f, 0.2f, 0.6f}};
  float nearest = INFINITY;
  for (const auto& w : samples) {
    const float3 o = w[0] * a + w[1] * b + w[2] * c;
    unsigned stack[lbvh3d::kQueryStackSize];
    int top = 0;
    stack[top++] = root;
    while (top > 0) {
      const unsigned node = stack[--top];
      if (!ray_meets_box(o, inward, nearest, boxes[node])) continue;
      const int2 entry = nodes[node];
      if (radix_tree::is_leaf(entry)) {
        const int other = entry.x - 1;
        if (other == k) continue;
        const int3 f = faces[other];
        if (vertex_object[f.x] != object) continue;
        nearest = fminf(nearest, ray_triangle_distance(o, inward, x[f.x], x[f.y], x[f.z]));
        continue;
      }
      if (top + 2 > lbvh3d::kQueryStackSize) continue;  // deeper than any tree built here
      stack[top++] = static_cast<unsigned>(entry.x - 1);
      stack[top++] = static_cast<unsigned>(entry.y - 1);
    }
  }
  if (!(nearest < INFINITY)) return;
  atomic_min_nonnegative(&thickness[tri.x], nearest);
  atomic_min_nonnegative(&thickness[tri.y], nearest);
  atomic_min_nonnegative(&thickness[tri.z], nearest);
}

}  // namespace

void SolverBase::init_collider_sides() {
  const int n_o = sizes.num_objects;
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  const int n_t = sizes.num_triangles;
  collider_thickness.assign(static_cast<std::size_t>(std::max(n_v, 0)), INFINITY);
  collider_closed.clear();
  smallest_barrier_distance = INFINITY;
  if (vertex_object.size() < static_cast<std::size_t>(std::max(n_v, 0)) ||
      objects.size() < static_cast<std::size_t>(std::max(n_o, 0)) ||
      object_types.size() < static_cast<std::size_t>(std::max(n_o, 0)) ||
      sim_triangles.size() < static_cast<std::size_t>(std::max(n_t, 0)))
    return;  // no scene records: every collider counts as open
  std::vector<std::uint8_t> closed(static_cast<std::size_t>(std::max(n_o, 0)), 0);
  // Chebyshev has no contacts: its colliders need no sides.
  if (kind() != SolverKind::Chebyshev && n_t > 0 && n_v > n_cv && world_positions.size() >= static_cast<std::size_t>(n_v))
    cast_collider_thickness(closed);
  if (!closed.empty()) collider_closed.assign(closed.begin(), closed.end());  // no null-pointer copy
  // The smallest barrier distance of the cloth objects, for the explicit
  // step's collider motion per substep.
  std::vector<ObjectDataInput> records(static_cast<std::size_t>(std::max(n_o, 0)));
  if (n_o > 0) thrust::copy(objects.begin(), objects.begin() + n_o, records.begin());
  std::vector<int> types(records.size());
  if (n_o > 0) thrust::copy(object_types.begin(), object_types.begin() + n_o, types.begin());
  for (std::size_t o = 0; o < records.size(); ++o)
    if (types[o] == 0 && records[o].granularity > 0.0f)
      smallest_barrier_distance = std::min(smallest_barrier_distance, barrier_distance(records[o].granularity));
}

void SolverBase::collider_shapes(const std::vector<int3>& faces, const std::vector<int>& owner,
                                 const std::vector<float3>& x, std::vector<std::uint8_t>& closed,
                                 std::vector<int>& canonical) {
  const std::size_t n_o = closed.size();
  if (uploaded_collider_closed.size() == n_o && uploaded_canonical.size() == x.size()) {
    closed = uploaded_collider_closed;
    canonical = uploaded_canonical;
    return;
  }
  std::vector<int> types(n_o);
  if (n_o > 0) thrust::copy(object_types.begin(), object_types.begin() + static_cast<long>(n_o), types.begin());
  const ColliderObjects analysis = analyse_collider_objects(x, faces, owner, types);
  for (std::size_t o = 0; o < n_o; ++o) closed[o] = analysis.shape[o].closed ? 1 : 0;
  canonical = analysis.canonical;
}

void SolverBase::cast_collider_thickness(std::vector<std::uint8_t>& closed) {
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  const int n_t = sizes.num_triangles;
  std::vector<int3> tris(static_cast<std::size_t>(n_t));
  std::vector<int> owner(static_cast<std::size_t>(n_v));
  std::vector<float3> x(static_cast<std::size_t>(n_v));
  thrust::copy(sim_triangles.begin(), sim_triangles.begin() + n_t, tris.begin());
  thrust::copy(vertex_object.begin(), vertex_object.begin() + n_v, owner.begin());
  thrust::copy(world_positions.begin(), world_positions.begin() + n_v, x.begin());
  std::vector<int> canonical;
  collider_shapes(tris, owner, x, closed, canonical);
  bool split = false;
  for (int v = n_cv; v < n_v; ++v) split = split || canonical[v] != v;
  std::vector<int3> closed_faces;
  for (const int3& t : tris)
    if (t.x >= n_cv && closed[owner[static_cast<std::size_t>(t.x)]]) closed_faces.push_back(t);
  if (closed_faces.empty()) return;
  const thrust::device_vector<int3> faces(closed_faces.begin(), closed_faces.end());
  lbvh3d::Tree tree;
  lbvh3d::build_face_tree(world_positions, faces, tree);
  const int n = static_cast<int>(closed_faces.size());
  PORT_LAUNCH(record_collider_thickness, port::blocks_for(static_cast<std::size_t>(n), 256), 256)(
      raw(collider_thickness), raw(world_positions), raw(faces), raw(vertex_object), raw(tree.nodes), raw(tree.boxes),
      tree.root, n);
  if (!split) return;
  // A vertex that shares its position with another is as thick as it.
  std::vector<float> thickness(static_cast<std::size_t>(n_v));
  thrust::copy(collider_thickness.begin(), collider_thickness.begin() + n_v, thickness.begin());
  for (int v = n_cv; v < n_v; ++v) thickness[v] = std::min(thickness[v], thickness[canonical[v]]);
  for (int v = n_cv; v < n_v; ++v) thickness[canonical[v]] = std::min(thickness[v], thickness[canonical[v]]);
  for (int v = n_cv; v < n_v; ++v) thickness[v] = thickness[canonical[v]];
  thrust::copy(thickness.begin(), thickness.end(), collider_thickness.begin());
}

void SolverBase::init_collision() {
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  point_hash_size = static_cast<std::int32_t>(std::max<std::uint32_t>(67, next_prime(static_cast<std::uint32_t>(n_cv))));
  edge_hash_size = static_cast<std::int32_t>(std::max<std::uint32_t>(67, next_prime(static_cast<std::uint32_t>(n_ce))));
  const std::size_t point_pairs = 16 * static_cast<std::size_t>(n_cv);
  const std::size_t edge_pairs = 8 * static_cast<std::size_t>(n_ce);
  point_hash_pairs.resize(point_pairs);
  edge_hash_pairs.resize(edge_pairs);
  hash_keys.resize(std::max(point_pairs, edge_pairs));
  // Two records per collider vertex more for the collider-vertex query.
  constraint_capacity = 2 * n_cv + 2 * sizes.num_triangles + 2 * sizes.num_edges + 2 * (n_v - n_cv);
  normal_constraints.resize(constraint_capacity);
  pp_counter.resize(1);
  const int n_colv = n_v - n_cv;
  collider_hash_size = static_cast<std::int32_t>(std::max<std::uint32_t>(67, next_prime(static_cast<std::uint32_t>(n_colv))));
  collider_hash_pairs.resize(static_cast<std::size_t>(n_colv));
  collider_hash_start.resize(static_cast<std::size_t>(collider_hash_size) + 1);
  large_triangles.resize(static_cast<std::size_t>(std::max(sizes.num_triangles - sizes.num_cloth_triangles, 0)));
  long_edges.resize(static_cast<std::size_t>(std::max(sizes.num_edges - n_ce, 0)));
  large_feature_faces.resize(std::max(large_triangles.size(), long_edges.size()));
  point_hash_start.resize(static_cast<std::size_t>(point_hash_size) + 1);
  edge_hash_start.resize(static_cast<std::size_t>(edge_hash_size) + 1);
  inv_mass.resize(n_v);
  contact_weights.resize(n_v);
  spare_vectors.resize(n_v);
  previous_gradient.resize(n_v);
  gradient_change.resize(n_v);
  substep_travel.resize(2);
  nearest_contact.resize(n_v);
  vertex_inside.resize(n_v);
  velocity_hits.resize(n_v);
  init_collider_sides();
}


namespace {

// The edge-edge query runs in smaller blocks: its threads of cloth edges
// return at once, and the rest walk many cells.
constexpr unsigned edge_edge_threads_per_block = 64;
constexpr unsigned long long max_cell_span = 200;  // cell_span of the largest box a walk visits
constexpr float centre_reach = 0.866025f;           // half the diagonal of a cell, in cells

unsigned blocks(int n, unsigned threads) { return port::blocks_for(static_cast<std::size_t>(n), threads); }

// A cell of the uniform grid. Coordinates are 64-bit so that the cell loops
// and the neighbours of a saturated coordinate cannot wrap.
struct Cell {
  long long x, y, z;
};

__host__ __device__ inline bool operator==(const Cell& a, const Cell& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Cell of position p for the reciprocal cell size r: floor(p r) per axis,
// saturated to 32 bits.
__host__ __device__ inline Cell cell_of(float3 p, float r) {
  return Cell{port::saturating_cast<int>(floorf(p.x * r)), port::saturating_cast<int>(floorf(p.y * r)),
              port::saturating_cast<int>(floorf(p.z * r))};
}

__host__ __device__ inline long long clamp_index(long long v, long long lo, long long hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

__host__ __device__ inline Cell clamp_cell(Cell v, Cell lo, Cell hi) {
  return Cell{clamp_index(v.x, lo.x, hi.x), clamp_index(v.y, lo.y, hi.y), clamp_index(v.z, lo.z, hi.z)};
}

__host__ __device__ inline float3 cell_centre(Cell cell, float c) {
  return make_float3((static_cast<float>(cell.x) + 0.5f) * c, (static_cast<float>(cell.y) + 0.5f) * c,
                     (static_cast<float>(cell.z) + 0.5f) * c);
}

// Hash key of a cell in a table of T keys, in 0 .. T - 1.
__host__ __device__ inline int point_hash_key(Cell cell, int T) {
  const long long h = (cell.x * 73856093LL) ^ (cell.y * 19349663LL) ^ (cell.z * 83492791LL);
  return static_cast<int>((h < 0 ? -h : h) % T);
}

// Size of the box lo..hi for the walk limit: the product of its per-axis
// index differences, each counted as at least 1, so that a box one cell thick
// on some axis is measured by its other two. A box within the limit holds at
// most 8 times the limit in cells. Saturates instead of wrapping.
__host__ __device__ inline unsigned long long cell_span(Cell lo, Cell hi) {
  const long long diffs[3] = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
  unsigned long long p = 1;
  for (const long long d : diffs) {
    p *= static_cast<unsigned long long>(d > 1 ? d : 1);  // both factors below 2^32: no wrap
    if (p > 0xFFFFFFFFull) return 0xFFFFFFFFull;
  }
  return p;
}

// True, after the "Very long edge" message, when the cell box lo..hi of edge
// e = (xa, xb) is over the walk limit.
__device__ inline bool edge_box_over_limit(int e, Cell lo, Cell hi, float3 xa, float3 xb) {
  const unsigned long long span = cell_span(lo, hi);
  if (span <= max_cell_span) return false;
  printf("ERROR: Very long edge! edge:%d, cells = %llu\n, [(%f,%f,%f),(%f,%f,%f)]\n", e, span, xa.x, xa.y, xa.z, xb.x,
         xb.y, xb.z);
  return true;
}

// Unit direction of a segment, zero when it is shorter than 1e-8.
__host__ __device__ inline float3 segment_direction(float3 a, float3 b) {
  const float3 e = b - a;
  const float len = length(e);
  return len > 1e-8f ? e / len : make_float3(0.0f, 0.0f, 0.0f);
}

// Distance of point p from the line through a with unit direction dir.
__host__ __device__ inline float distance_from_line(float3 p, float3 a, float3 dir) {
  const float3 w = p - a;
  return length(w - dir * dot(dir, w));
}

// First pair of key k in a sorted table, or -1 when the bucket is empty.
__device__ inline int bucket_begin(const int* start, int entries, int k) {
  const int s = start[k];
  return s >= 0 && s < entries ? s : -1;
}

__device__ inline UnifiedNormalConstraint make_constraint(int4 v, float4 w, float3 normal) {
  UnifiedNormalConstraint rec{};
  rec.vertices[0] = v.x;
  rec.vertices[1] = v.y;
  rec.vertices[2] = v.z;
  rec.vertices[3] = v.w;
  rec.weights[0] = w.x;
  rec.weights[1] = w.y;
  rec.weights[2] = w.z;
  rec.weights[3] = w.w;
  rec.normal = normal;
  return rec;
}

// Takes a slot by an atomic increment (several threads append to one list);
// a slot at or past the capacity is dropped, the count still rises.
__device__ inline void append_constraint(UnifiedNormalConstraint* out, int* count, int capacity,
                                         const UnifiedNormalConstraint& rec) {
  const int slot = atomicAdd(count, 1);
  if (slot < capacity) out[slot] = rec;
}

// Unit normal of triangle t by its winding (the collider's outward side),
// scaled by twice its area.
__device__ inline float3 area_normal(const float3* x, const int3* sim_triangles, int t) {
  const int3 tri = sim_triangles[t];
  return cross(x[tri.y] - x[tri.x], x[tri.z] - x[tri.x]);
}

// Outward normal of a collider edge: the mean of its faces' unit normals,
// zero for an edge without faces.
__device__ inline float3 edge_outward_normal(const float3* x, const int3* sim_triangles, int2 faces) {
  float3 n = make_float3(0.0f, 0.0f, 0.0f);
  if (faces.x >= 0) n += normalized(area_normal(x, sim_triangles, faces.x), 0.0f);
  if (faces.y >= 0) n += normalized(area_normal(x, sim_triangles, faces.y), 0.0f);
  return normalized(n, 1e-6f);
}

// Outward normal of collider vertex q: the area-weighted mean of the faces
// around it, met through the faces of its edges (each face twice). Zero for
// a vertex without faces.
__device__ inline float3 vertex_outward_normal(const float3* x, const int3* sim_triangles, const int2* edge_triangles,
                                               const int2* vertex_edge_ranges, const int2* directed_edges, int q) {
  float3 n = make_float3(0.0f, 0.0f, 0.0f);
  const int2 range = vertex_edge_ranges[q];
  for (int k = range.x; k < range.x + range.y; ++k) {
    const int2 faces = edge_triangles[directed_edges[k].y];
    if (faces.x >= 0) n += area_normal(x, sim_triangles, faces.x);
    if (faces.y >= 0) n += area_normal(x, sim_triangles, faces.y);
  }
  return normalized(n, 1e-20f);
}

// One thread per cloth vertex i: pair i is {key, i} for a representative
// vertex with a finite position, else {kNoHashKey, i}, which sorts after
// every key. Each vertex owns its slot: no shared count, and neighbouring
// vertices of one block write neighbouring slots.
constexpr int kNoHashKey = 0x7fffffff;

__global__ void record_point_hash(int2* pairs, int* keys, const float3* x, const int* proxy_map, float r,
                                  int table_size, int n_cv) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n_cv) return;
  const float3 p = x[i];
  const int key = proxy_map[i] == i && is_finite(p) ? point_hash_key(cell_of(p, r), table_size) : kNoHashKey;
  pairs[i] = make_int2(key, i);
  keys[i] = key;
}

// One thread per pair k of a table sorted by key: start[key] := k at the
// first pair of each key.
__global__ void record_hash_table_lookup(int* start, const int2* pairs, int entries, int table_size) {
  const int k = static_cast<int>(port::global_thread_index());
  if (k >= entries) return;
  const int key = pairs[k].x;
  const int prev = k > 0 ? pairs[k - 1].x : -1;
  if (key != prev && key < table_size) start[key] = k;
}

// Visits the cells of cloth edge e's box whose centre lies within 1.066
// cells of the edge's line, in a fixed order; none for an edge that is not
// finite or whose box is over the limit (reported when `report` is set).
template <class Visit>
__device__ inline void for_each_edge_cell(const float3* x, const int2* edges, float r, float c, int e, bool report,
                                          Visit visit) {
  const int2 edge = edges[e];
  const float3 xa = x[edge.x], xb = x[edge.y];
  if (!is_finite(xa) || !is_finite(xb)) return;
  const float3 dir = segment_direction(xa, xb);
  const Cell lo = cell_of(component_min(xa, xb), r);
  const Cell hi = cell_of(component_max(xa, xb), r);
  if (report ? edge_box_over_limit(e, lo, hi, xa, xb) : cell_span(lo, hi) > max_cell_span) return;
  const float reach = centre_reach * c + 0.2f * c;
  for (long long ix = lo.x; ix <= hi.x; ++ix)
    for (long long iy = lo.y; iy <= hi.y; ++iy)
      for (long long iz = lo.z; iz <= hi.z; ++iz) {
        const Cell cell{ix, iy, iz};
        if (!(distance_from_line(cell_centre(cell, c), xa, dir) > reach)) visit(cell);
      }
}

// One thread per cloth edge: the number of its cells (for_each_edge_cell),
// which a scan turns into the edge's first slot.
__global__ void count_edge_hash_cells(int* cells, const float3* x, const int2* edges, float r, float c, int n_ce) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n_ce) return;
  int count = 0;
  for_each_edge_cell(x, edges, r, c, e, true, [&](const Cell&) { ++count; });
  cells[e] = count;
}

// One thread per cloth edge: a {key, edge} pair (and its key) for every cell
// of the edge from its first slot `first[e]` on, in edge order, so no edge shares a
// count with another and the table is the same for any thread count; slots
// at or past the capacity are dropped.
__global__ void record_edge_hashes(int2* pairs, int* keys, const int* first, const float3* x, const int2* edges,
                                   float r, float c, int table_size, int capacity, int n_ce) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n_ce) return;
  int slot = first[e];
  if (slot >= capacity) return;
  for_each_edge_cell(x, edges, r, c, e, false, [&](const Cell& cell) {
    if (slot < capacity) {
      const int key = point_hash_key(cell, table_size);
      pairs[slot] = make_int2(key, e);
      keys[slot] = key;
    }
    ++slot;
  });
}

// True when vertex `to` is the target of one of vertex `from`'s directed
// edges. Every entry is scanned: sewing rewrites targets to their
// representatives, so a ring is no longer sorted by target after a weld.
__device__ inline bool has_ring_target(int from, int to, const int2* vertex_edge_ranges, const int2* directed_edges) {
  const int2 range = vertex_edge_ranges[from];
  for (int k = range.x; k < range.x + range.y; ++k)
    if (directed_edges[k].x == to) return true;
  return false;
}

// True when representatives i and j are joined by an edge. A welded vertex's
// edges stay in its own ring, with only their targets rewritten, so an edge
// that came through a weld is found from its other end: both rings are asked.
__device__ inline bool in_one_ring(int i, int j, const int2* vertex_edge_ranges, const int2* directed_edges) {
  return has_ring_target(i, j, vertex_edge_ranges, directed_edges) ||
         has_ring_target(j, i, vertex_edge_ranges, directed_edges);
}

// One thread per cloth vertex i (representative and unflagged): the lower
// representative vertices j within d that are not one-ring neighbours. A pair
// is taken only from the cell that holds j, so keys shared by several cells
// cannot report it twice. Cells are 2d wide, so the points within d of x_i
// lie in the at most two cells per axis that [x_i - d, x_i + d] overlaps (the
// box grown by a little more than the rounding of the distance test): 8 of
// the 27 around i's own cell, or 12 or 18 where the box's side sits within
// rounding of a cell face.
__global__ void points_query_points_by_point_hash(UnifiedNormalConstraint* out, int* count, int capacity,
                                                  const float3* x, const int* proxy_map,
                                                  const std::uint8_t* vertex_flags, const int2* vertex_edge_ranges,
                                                  const int2* directed_edges, const int2* pairs, const int* start,
                                                  int entries, float r, float d, int table_size, int n_cv) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n_cv || proxy_map[i] != i || vertex_flags[i] != 0) return;
  const float3 xi = x[i];
  if (!is_finite(xi)) return;
  const float d2 = d * d;
  const Cell home = cell_of(xi, r);
  const float grown = d * 1.0001f;
  const float3 reach = make_float3(grown, grown, grown);
  const Cell lo = clamp_cell(cell_of(xi - reach, r), Cell{home.x - 1, home.y - 1, home.z - 1}, home);
  const Cell hi = clamp_cell(cell_of(xi + reach, r), home, Cell{home.x + 1, home.y + 1, home.z + 1});
  for (long long ix = lo.x; ix <= hi.x; ++ix)
    for (long long iy = lo.y; iy <= hi.y; ++iy)
      for (long long iz = lo.z; iz <= hi.z; ++iz) {
        const Cell cell{ix, iy, iz};
        const int key = point_hash_key(cell, table_size);
        for (int k = bucket_begin(start, entries, key); k >= 0 && k < entries && pairs[k].x == key; ++k) {
          const int j = pairs[k].y;
          if (j >= i) continue;
          const float3 xj = x[j];
          if (!(squared_length(xi - xj) < d2)) continue;
          if (!(cell_of(xj, r) == cell)) continue;
          if (in_one_ring(i, j, vertex_edge_ranges, directed_edges)) continue;
          append_constraint(out, count, capacity,
                            make_constraint(make_int4(i, j, j, j), make_float4(1.0f, -1.0f, 0.0f, 0.0f),
                                            make_float3(0.0f, 0.0f, 0.0f)));
        }
      }
}

// True when point xp lies within d of the plane of the triangle at xa (d2 =
// d^2) with its foot point's barycentric coordinates (u, v, w) in [-0.01,
// 1.01].
__device__ inline bool foot_on_triangle(const TrianglePlane& plane, float3 xa, float3 xp, float d2, float& u, float& v,
                                        float& w) {
  const PlaneCoordinates pc = project_onto_plane(plane, xp - xa);
  if (!(pc.h * pc.h < d2)) return false;
  u = pc.u;
  v = pc.v;
  w = 1.0f - u - v;
  return !(u < -0.01f || u > 1.01f || v < -0.01f || v > 1.01f || w < -0.01f || w > 1.01f);
}

// A collider triangle set up for the triangle-point tests: corner a, its
// sides, its plane (unit normal by its winding) and its side rule.
struct ColliderFace {
  int3 tri;
  float3 xa, e1, e2;
  TrianglePlane plane;
  bool closed;
  float thickness;
};

// False for a cloth triangle, one without finite corners and one without a
// plane (a zero or sliver area); else `f` is collider triangle t.
__device__ inline bool collider_face(int t, const float3* x, const int3* sim_triangles, int n_cv,
                                     const int* vertex_object, const std::uint8_t* collider_closed,
                                     const float* collider_thickness, ColliderFace& f) {
  f.tri = sim_triangles[t];
  if (f.tri.x < n_cv) return false;
  f.xa = x[f.tri.x];
  const float3 xb = x[f.tri.y], xc = x[f.tri.z];
  if (!is_finite(f.xa) || !is_finite(xb) || !is_finite(xc)) return false;
  f.e1 = xb - f.xa;
  f.e2 = xc - f.xa;
  const float3 n = cross(f.e1, f.e2);
  const float nn = dot(n, n);
  if (!(nn >= 1e-10f)) return false;
  f.plane = make_triangle_plane(f.e1, f.e2, n * rsqrtf(nn));
  if (fabsf(f.plane.det) < 1e-10f) return false;
  f.closed = collider_closed && collider_closed[vertex_object[f.tri.x]] != 0;
  f.thickness = f.closed ? fminf(collider_thickness[f.tri.x],
                                 fminf(collider_thickness[f.tri.y], collider_thickness[f.tri.z]))
                         : 0.0f;
  return true;
}

// The record of unflagged cloth vertex p over face f at foot (u, v, w): its
// normal is the face's unit normal where the collider has a side for the
// vertex (record_normal), else zero.
__device__ inline void append_triangle_point(UnifiedNormalConstraint* out, int* count, int capacity,
                                             const ColliderFace& f, int p, float u, float v, float w, const float3* x,
                                             const std::uint8_t* vertex_flags, const int* vertex_object,
                                             const ObjectDataInput* objects) {
  if (vertex_flags[p] != 0) return;
  float3 normal = make_float3(0.0f, 0.0f, 0.0f);
  if (f.closed) {
    const float3 foot = f.xa + u * f.e1 + v * f.e2;
    const float d_hat = barrier_distance(objects[vertex_object[p]].granularity);
    normal = record_normal(true, f.plane.normal, x[p] - foot, f.thickness, d_hat);
  }
  append_constraint(out, count, capacity,
                    make_constraint(make_int4(p, f.tri.x, f.tri.y, f.tri.z), make_float4(1.0f, -w, -u, -v), normal));
}

// The walk both plane queries share: every cell of [lo, hi] whose centre
// lies within reach of the triangle's plane, every point hashed to such a
// cell that lies in that very cell (so a point is seen once), within d of the
// plane, with its foot point's barycentric coordinates in [-0.01, 1.01];
// visit(p, u, v, w) receives each.
template <class Visit>
__device__ inline void for_each_point_over_triangle(const TrianglePlane& plane, float3 xa, float3 unit_normal, Cell lo,
                                                    Cell hi, const float3* x, const int2* pairs, const int* start,
                                                    int entries, float r, float c, float d, int table_size,
                                                    const Visit& visit) {
  const float reach = centre_reach * c + d;
  const float d2 = d * d;
  for (long long ix = lo.x; ix <= hi.x; ++ix)
    for (long long iy = lo.y; iy <= hi.y; ++iy)
      for (long long iz = lo.z; iz <= hi.z; ++iz) {
        const Cell cell{ix, iy, iz};
        if (fabsf(dot(unit_normal, cell_centre(cell, c) - xa)) > reach) continue;
        const int key = point_hash_key(cell, table_size);
        for (int k = bucket_begin(start, entries, key); k >= 0 && k < entries && pairs[k].x == key; ++k) {
          const int p = pairs[k].y;
          const float3 xp = x[p];
          float u, v, w;
          if (!foot_on_triangle(plane, xa, xp, d2, u, v, w)) continue;
          if (!(cell_of(xp, r) == cell)) continue;
          visit(p, u, v, w);
        }
      }
}

// One thread per triangle t = first + i (the collider triangles, which
// follow the cloth ones; a cloth triangle in range returns): the unflagged cloth
// vertices within d of the triangle's plane whose foot point has barycentric
// coordinates in [-0.01, 1.01] (append_triangle_point). A vertex is taken only
// from its own cell. A triangle whose grown box is too large to walk goes to
// the list `large` (through `large_count`) for points_query_large_triangles.
__global__ void triangles_query_points_by_point_hash(UnifiedNormalConstraint* out, int* count, int capacity,
                                                     const float3* x, const int3* sim_triangles,
                                                     const std::uint8_t* vertex_flags, const int2* pairs,
                                                     const int* start, int entries, float r, float c, float d,
                                                     int table_size, const int* vertex_object,
                                                     const ObjectDataInput* objects,
                                                     const std::uint8_t* collider_closed,
                                                     const float* collider_thickness, int* large, int* large_count,
                                                     int n_cv, int first, int n_t) {
  const int t = first + static_cast<int>(port::global_thread_index());
  if (t >= n_t) return;
  ColliderFace f;
  if (!collider_face(t, x, sim_triangles, n_cv, vertex_object, collider_closed, collider_thickness, f)) return;
  const float3 xb = x[f.tri.y], xc = x[f.tri.z];
  const float3 grow = make_float3(d, d, d);
  const Cell lo = cell_of(component_min(f.xa, component_min(xb, xc)) - grow, r);
  const Cell hi = cell_of(component_max(f.xa, component_max(xb, xc)) + grow, r);
  if (cell_span(lo, hi) > max_cell_span) {
    const int slot = atomicAdd(large_count, 1);
    if (slot < n_t - first) large[slot] = t;
    return;
  }
  for_each_point_over_triangle(f.plane, f.xa, f.plane.normal, lo, hi, x, pairs, start, entries, r, c, d, table_size,
                               [&](int p, float u, float v, float w) {
                                 append_triangle_point(out, count, capacity, f, p, u, v, w, x, vertex_flags,
                                                       vertex_object, objects);
                               });
}

// True when boxes a (grown by `grow`) and b overlap.
__device__ inline bool grown_boxes_meet(float3 lo, float3 hi, const lbvh3d::AABB3D& b, float grow) {
  return lo.x - grow <= b.max.x && hi.x + grow >= b.min.x && lo.y - grow <= b.max.y && hi.y + grow >= b.min.y &&
         lo.z - grow <= b.max.z && hi.z + grow >= b.min.z;
}

// Calls visit(k) for every leaf k of the tree whose box meets the query box
// lo..hi grown by `grow`.
template <class Visit>
__device__ inline void for_each_leaf_near(const int2* nodes, const lbvh3d::AABB3D* boxes, unsigned root, float3 lo,
                                          float3 hi, float grow, const Visit& visit) {
  unsigned stack[lbvh3d::kQueryStackSize];
  int top = 0;
  stack[top++] = root;
  while (top > 0) {
    const unsigned node = stack[--top];
    if (!grown_boxes_meet(lo, hi, boxes[node], grow)) continue;
    const int2 entry = nodes[node];
    if (radix_tree::is_leaf(entry)) {
      visit(entry.x - 1);
      continue;
    }
    if (top + 2 > lbvh3d::kQueryStackSize) continue;  // deeper than any tree built here
    stack[top++] = static_cast<unsigned>(entry.x - 1);
    stack[top++] = static_cast<unsigned>(entry.y - 1);
  }
}

// One thread per cloth vertex p (a representative, unflagged): the collider
// triangles too large for the hash walk (leaf k of the tree is triangle
// large[k]) that lie within d of it, tested and recorded as the walk does.
__global__ void points_query_large_triangles(UnifiedNormalConstraint* out, int* count, int capacity, const float3* x,
                                             const int* proxy_map, const std::uint8_t* vertex_flags,
                                             const int* large, const int2* nodes, const lbvh3d::AABB3D* boxes,
                                             unsigned root, const int3* sim_triangles, const int* vertex_object,
                                             const ObjectDataInput* objects, const std::uint8_t* collider_closed,
                                             const float* collider_thickness, float d, int n_cv) {
  const int p = static_cast<int>(port::global_thread_index());
  if (p >= n_cv || proxy_map[p] != p || vertex_flags[p] != 0) return;
  const float3 xp = x[p];
  if (!is_finite(xp)) return;
  const float d2 = d * d;
  for_each_leaf_near(nodes, boxes, root, xp, xp, d, [&](int k) {
    ColliderFace f;
    if (!collider_face(large[k], x, sim_triangles, n_cv, vertex_object, collider_closed, collider_thickness, f)) return;
    float u, v, w;
    if (foot_on_triangle(f.plane, f.xa, xp, d2, u, v, w))
      append_triangle_point(out, count, capacity, f, p, u, v, w, x, vertex_flags, vertex_object, objects);
  });
}

// One thread per collider vertex q = first + i: the pair {key of its cell,
// q}; a vertex without a finite position gets a key past every table index,
// so it sorts last and no bucket holds it.
__global__ void record_collider_vertex_hash(int2* pairs, const float3* x, float r, int table_size, int first, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int q = first + i;
  const float3 p = x[q];
  pairs[i] = make_int2(is_finite(p) ? point_hash_key(cell_of(p, r), table_size) : INT_MAX, q);
}

// One thread per cloth triangle (corners as representatives, at least one
// unflagged): the collider vertices within d of the triangle's plane whose
// foot point has barycentric coordinates in [-0.01, 1.01], the mirror of the
// triangle-point query. A vertex is taken only from its own cell. The record
// {a, b, c, q}, {-w, -u, -v, 1} has the gap from the foot point to q and the
// collider's outward normal at q, negated, as its normal (zero where contact
// is unsided, record_normal); a collider vertex
// without faces has no outward side and yields nothing.
__global__ void collider_vertices_query_triangles(UnifiedNormalConstraint* out, int* count, int capacity,
                                                  const float3* x, const int3* sim_triangles,
                                                  const int2* edge_triangles, const int2* vertex_edge_ranges,
                                                  const int2* directed_edges, const std::uint8_t* vertex_flags,
                                                  const int2* pairs, const int* start, int entries, float r, float c,
                                                  float d, int table_size, const int* vertex_object,
                                                  const ObjectDataInput* objects,
                                                  const std::uint8_t* collider_closed,
                                                  const float* collider_thickness, int n_ct) {
  const int t = static_cast<int>(port::global_thread_index());
  if (t >= n_ct) return;
  const int3 tri = sim_triangles[t];
  if (vertex_flags[tri.x] != 0 && vertex_flags[tri.y] != 0 && vertex_flags[tri.z] != 0) return;
  const float3 xa = x[tri.x], xb = x[tri.y], xc = x[tri.z];
  if (!is_finite(xa) || !is_finite(xb) || !is_finite(xc)) return;
  const float3 e1 = xb - xa, e2 = xc - xa;
  const float3 n = cross(e1, e2);
  const float nn = dot(n, n);
  // A triangle collapsed by welding, or flatter than 1e-4 rad, has no plane.
  if (!(nn > 1e-8f * dot(e1, e1) * dot(e2, e2)) || !(nn > 1e-30f)) return;
  const float3 unit_normal = n * rsqrtf(nn);
  const float3 grow = make_float3(d, d, d);
  const Cell lo = cell_of(component_min(xa, component_min(xb, xc)) - grow, r);
  const Cell hi = cell_of(component_max(xa, component_max(xb, xc)) + grow, r);
  if (cell_span(lo, hi) > max_cell_span) return;
  const TrianglePlane plane = make_triangle_plane(e1, e2, unit_normal);
  for_each_point_over_triangle(
      plane, xa, unit_normal, lo, hi, x, pairs, start, entries, r, c, d, table_size,
      [&](int q, float u, float v, float w) {
        const float3 side =
            vertex_outward_normal(x, sim_triangles, edge_triangles, vertex_edge_ranges, directed_edges, q);
        if (squared_length(side) < 0.5f) return;
        float3 normal = make_float3(0.0f, 0.0f, 0.0f);
        if (collider_closed && collider_closed[vertex_object[q]] != 0) {
          const float3 foot = xa + u * e1 + v * e2;
          const float d_hat = barrier_distance(objects[vertex_object[tri.x]].granularity);
          normal = record_normal(true, -side, x[q] - foot, collider_thickness[q], d_hat);
        }
        append_constraint(out, count, capacity,
                          make_constraint(make_int4(tri.x, tri.y, tri.z, q), make_float4(-w, -u, -v, 1.0f), normal));
      });
}

// The walk of a collider edge covers the cells whose centre can lie within
// this many d of its segment beyond the half diagonal of a cell: a record is
// taken from the cell of its point on the cloth edge, which lies within d of
// the collider edge; the rest is slack for rounding.
constexpr float edge_walk_reach = 1.05f;

// True when the boxes of segments (a0, a1) and (b0, b1), the first grown by
// `grow`, are apart on some axis: the segments are then farther apart than
// `grow`.
__host__ __device__ inline bool boxes_apart(float3 lo_a, float3 hi_a, float3 b0, float3 b1, float grow) {
  const float3 lo_b = component_min(b0, b1), hi_b = component_max(b0, b1);
  return lo_b.x > hi_a.x + grow || hi_b.x < lo_a.x - grow || lo_b.y > hi_a.y + grow || hi_b.y < lo_a.y - grow ||
         lo_b.z > hi_a.z + grow || hi_b.z < lo_a.z - grow;
}

// A collider edge set up for the edge-edge tests: its ends, outward normal
// and side rule.
struct ColliderEdge {
  int2 edge;
  float3 xa, xb, side;
  bool closed;
  float thickness;
};

// False for a cloth edge and one without finite ends; else `c` is collider
// edge e.
__device__ inline bool collider_edge(int e, const float3* x, const int2* edges, const int3* sim_triangles,
                                     const int2* edge_triangles, int n_cv, const int* vertex_object,
                                     const std::uint8_t* collider_closed, const float* collider_thickness,
                                     ColliderEdge& c) {
  c.edge = edges[e];
  if (c.edge.x < n_cv) return false;
  c.xa = x[c.edge.x];
  c.xb = x[c.edge.y];
  if (!is_finite(c.xa) || !is_finite(c.xb)) return false;
  c.closed = collider_closed && collider_closed[vertex_object[c.edge.x]] != 0;
  c.side = edge_outward_normal(x, sim_triangles, edge_triangles[e]);
  c.thickness = c.closed ? fminf(collider_thickness[c.edge.x], collider_thickness[c.edge.y]) : 0.0f;
  return true;
}

// True when cloth segment (x0, x1) comes within d of collider edge c (d2 =
// d^2) but not within 1e-5 (coincident); s and t are the closest points'
// parameters on the collider and the cloth segment, q the cloth one.
__device__ inline bool segments_near(const ColliderEdge& c, float3 x0, float3 x1, float d2, float& s, float& t,
                                     float3& q) {
  continuous_collision::closest_segment_parameters(c.xa, c.xb, x0, x1, s, t);
  q = x0 + (x1 - x0) * t;
  const float dist2 = squared_length((c.xa + (c.xb - c.xa) * s) - q);
  return dist2 > 1e-10f && dist2 < d2;
}

// The record of cloth edge `cloth` near collider edge c: its normal is the
// collider edge's outward normal negated (the gap runs from the cloth to the
// collider), zero for an edge without faces or where contact is unsided
// (record_normal).
__device__ inline void append_edge_edge(UnifiedNormalConstraint* out, int* count, int capacity, const ColliderEdge& c,
                                        int2 cloth, float s, float t, float3 q, const int* vertex_object,
                                        const ObjectDataInput* objects) {
  float3 normal = make_float3(0.0f, 0.0f, 0.0f);
  if (c.closed && squared_length(c.side) > 0.5f) {
    const float d_hat = barrier_distance(objects[vertex_object[cloth.x]].granularity);
    normal = record_normal(true, -c.side, (c.xa + (c.xb - c.xa) * s) - q, c.thickness, d_hat);
  }
  append_constraint(out, count, capacity,
                    make_constraint(make_int4(cloth.x, cloth.y, c.edge.x, c.edge.y),
                                    make_float4(t - 1.0f, -t, 1.0f - s, s), normal));
}

// One thread per edge e = first + i (the collider edges, which follow the
// cloth ones; a cloth edge in range returns): the cloth edges whose segment
// comes within d of it, apart from coincident ones (squared distance at most
// 1e-10) and those with both ends flagged (append_edge_edge). A pair is
// taken only from the cell of the closest point on the cloth edge, clamped
// into the cloth edge's own cell box: the edge hash holds the cloth edge
// there, and this loop visits it, since that point lies within d of the
// collider edge. The walk covers the collider edge's box grown by 1.05 d,
// and a bucket's edges whose boxes are apart from it by more than that are
// passed over before their closest points are sought (a bucket also holds
// the edges of other cells with the same key). A collider edge whose own box
// is too large to walk goes to the list `long_edges` (through `long_count`)
// for cloth_edges_query_long_edges.
__global__ void detect_edge_edge_constraints(UnifiedNormalConstraint* out, int* count, int capacity,
                                             const float3* x, const int2* edges, const int3* sim_triangles,
                                             const int2* edge_triangles, const std::uint8_t* vertex_flags,
                                             const int2* pairs, const int* start, int entries, float r, float c,
                                             float d, int table_size, const int* vertex_object,
                                             const ObjectDataInput* objects, const std::uint8_t* collider_closed,
                                             const float* collider_thickness, int* long_edges, int* long_count,
                                             int n_cv, int first, int n_e) {
  const int e = first + static_cast<int>(port::global_thread_index());
  if (e >= n_e) return;
  ColliderEdge ce;
  if (!collider_edge(e, x, edges, sim_triangles, edge_triangles, n_cv, vertex_object, collider_closed,
                     collider_thickness, ce))
    return;
  const float3 box_lo = component_min(ce.xa, ce.xb), box_hi = component_max(ce.xa, ce.xb);
  if (cell_span(cell_of(box_lo, r), cell_of(box_hi, r)) > max_cell_span) {
    const int slot = atomicAdd(long_count, 1);
    if (slot < n_e - first) long_edges[slot] = e;
    return;
  }
  const float3 dir = segment_direction(ce.xa, ce.xb);
  const float reach_d = edge_walk_reach * d;
  const float3 grow = make_float3(reach_d, reach_d, reach_d);
  const Cell lo = cell_of(box_lo - grow, r);
  const Cell hi = cell_of(box_hi + grow, r);
  const float reach = centre_reach * c + reach_d;
  const float d2 = d * d;
  for (long long ix = lo.x; ix <= hi.x; ++ix)
    for (long long iy = lo.y; iy <= hi.y; ++iy)
      for (long long iz = lo.z; iz <= hi.z; ++iz) {
        const Cell cell{ix, iy, iz};
        if (distance_from_line(cell_centre(cell, c), ce.xa, dir) > reach) continue;
        const int key = point_hash_key(cell, table_size);
        const int s0 = bucket_begin(start, entries, key);
        for (int k = s0; k >= 0 && k < entries && pairs[k].x == key; ++k) {
          if (k > s0 && pairs[k - 1].y == pairs[k].y) continue;
          const int2 cloth = edges[pairs[k].y];
          const float3 x0 = x[cloth.x], x1 = x[cloth.y];
          if (boxes_apart(box_lo, box_hi, x0, x1, reach_d)) continue;
          if (vertex_flags[cloth.x] != 0 && vertex_flags[cloth.y] != 0) continue;
          float s, t;
          float3 q;
          if (!segments_near(ce, x0, x1, d2, s, t, q)) continue;
          const Cell own =
              clamp_cell(cell_of(q, r), cell_of(component_min(x0, x1), r), cell_of(component_max(x0, x1), r));
          if (!(own == cell)) continue;
          append_edge_edge(out, count, capacity, ce, cloth, s, t, q, vertex_object, objects);
        }
      }
}

// One thread per cloth edge: the collider edges too long for the hash walk
// (leaf k of the tree is edge long_edges[k]) whose segment comes within d of
// it, tested and recorded as the walk does. A cloth edge that the edge hash
// does not hold (a box over the walk limit, an end not finite, both ends
// flagged) is passed over here too.
__global__ void cloth_edges_query_long_edges(UnifiedNormalConstraint* out, int* count, int capacity, const float3* x,
                                             const int2* edges, const int3* sim_triangles,
                                             const int2* edge_triangles, const std::uint8_t* vertex_flags,
                                             const int* long_edges, const int2* nodes, const lbvh3d::AABB3D* boxes,
                                             unsigned root, float r, float d, const int* vertex_object,
                                             const ObjectDataInput* objects, const std::uint8_t* collider_closed,
                                             const float* collider_thickness, int n_cv, int n_ce) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n_ce) return;
  const int2 cloth = edges[e];
  if (vertex_flags[cloth.x] != 0 && vertex_flags[cloth.y] != 0) return;
  const float3 x0 = x[cloth.x], x1 = x[cloth.y];
  if (!is_finite(x0) || !is_finite(x1)) return;
  const float3 lo = component_min(x0, x1), hi = component_max(x0, x1);
  if (cell_span(cell_of(lo, r), cell_of(hi, r)) > max_cell_span) return;
  const float d2 = d * d;
  for_each_leaf_near(nodes, boxes, root, lo, hi, d, [&](int k) {
    ColliderEdge ce;
    if (!collider_edge(long_edges[k], x, edges, sim_triangles, edge_triangles, n_cv, vertex_object, collider_closed,
                       collider_thickness, ce))
      return;
    float s, t;
    float3 q;
    if (segments_near(ce, x0, x1, d2, s, t, q))
      append_edge_edge(out, count, capacity, ce, cloth, s, t, q, vertex_object, objects);
  });
}

// One thread per listed collider edge k: the degenerate face (a, b, b) whose
// box is the edge's, for a tree over the edges.
__global__ void edges_as_faces(int3* faces, const int* listed, const int2* edges, int n) {
  const int k = static_cast<int>(port::global_thread_index());
  if (k >= n) return;
  const int2 e = edges[listed[k]];
  faces[k] = make_int3(e.x, e.y, e.y);
}

// One thread per listed collider triangle k: its corners.
__global__ void listed_faces(int3* faces, const int* listed, const int3* sim_triangles, int n) {
  const int k = static_cast<int>(port::global_thread_index());
  if (k >= n) return;
  faces[k] = sim_triangles[listed[k]];
}

// Orders {key, element} pairs by key, then element.
struct KeyThenElement {
  __host__ __device__ bool operator()(int2 a, int2 b) const { return a.x < b.x || (a.x == b.x && a.y < b.y); }
};

using Clock = std::chrono::steady_clock;

// "<label> time: <ms>" from `stamp`, which moves to now.
void print_timing(const char* label, Clock::time_point& stamp) {
  const Clock::time_point now = Clock::now();
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - stamp).count()) / 1e6;
  std::cout << label << " time: " << ms << std::endl;
  stamp = now;
}

int read_count(const int* device_count) {
  int value = 0;
  cudaMemcpy(&value, device_count, sizeof value, cudaMemcpyDeviceToHost);
  return value;
}

}  // namespace

namespace {

// The cell size and its reciprocal of a pass with detection distance d; a
// distance that is not finite and positive (no cloth edges gives 0) finds
// nothing, since its cells would be unbounded.
struct PassGrid {
  float d, c, r;
  bool searchable;
};

PassGrid pass_grid(float d) {
  const float c = 2.0f * d;
  const float r = 1.0f / c;
  return PassGrid{d, c, r, std::isfinite(d) && d > 0.0f && std::isfinite(r)};
}

// Sorted {key, vertex} pairs of the representative cloth vertices and their
// start table.
void build_point_hash(SolverBase& s, const float3* x, const PassGrid& g, Clock::time_point& stamp) {
  const int n_cv = s.sizes.num_cloth_vertices;
  s.point_hash_entries_h = 0;
  if (g.searchable && n_cv > 0) {
    PORT_LAUNCH(record_point_hash, blocks(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.point_hash_pairs), raw(s.hash_keys), x, raw(s.proxy_map), g.r, s.point_hash_size, n_cv);
  }
  print_timing("record_point_hash", stamp);
  if (g.searchable && n_cv > 0) {
    // Stable by key (radix), so a bucket lists its vertices in index order
    // whatever the thread count; the vertices without a key come last.
    thrust::stable_sort_by_key(thrust::device, s.hash_keys.begin(), s.hash_keys.begin() + n_cv,
                               s.point_hash_pairs.begin());
    s.point_hash_entries_h = static_cast<int>(
        thrust::lower_bound(thrust::device, s.hash_keys.begin(), s.hash_keys.begin() + n_cv, kNoHashKey) -
        s.hash_keys.begin());
  }
  print_timing("sort_by_key", stamp);
  cudaMemset(raw(s.point_hash_start), 0xFF, s.point_hash_start.size() * sizeof(int));
  if (s.point_hash_entries_h > 0)
    PORT_LAUNCH(record_hash_table_lookup, blocks(s.point_hash_entries_h, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.point_hash_start), raw(s.point_hash_pairs), s.point_hash_entries_h, s.point_hash_size);
}

// Sorted {key, edge} pairs of the cloth edges, each under the cells near its
// segment, and their start table.
void build_edge_hash(SolverBase& s, const float3* x, const PassGrid& g, Clock::time_point& stamp) {
  const int n_ce = s.sizes.num_cloth_edges;
  const int capacity = 8 * n_ce;
  s.edge_hash_entries_h = 0;
  // Only collider edges query the table: without them it is not built.
  const bool colliders = s.sizes.num_edges > n_ce;
  if (g.searchable && n_ce > 0 && colliders) {
    // The start table (a prime of at least n_ce + 1 entries, filled only
    // after the sort) holds each edge's first slot, with the total behind the
    // last edge.
    int* first = raw(s.edge_hash_start);
    CUDA_CHECK(cudaMemset(first + n_ce, 0, sizeof(int)));
    PORT_LAUNCH(count_edge_hash_cells, blocks(n_ce, kThreadsPerBlock), kThreadsPerBlock)(first, x, raw(s.edges),
                                                                                         g.r, g.c, n_ce);
    thrust::exclusive_scan(thrust::device, s.edge_hash_start.begin(), s.edge_hash_start.begin() + n_ce + 1,
                           s.edge_hash_start.begin());
    CUDA_CHECK(cudaMemcpy(&s.edge_hash_entries_h, first + n_ce, sizeof(int), cudaMemcpyDeviceToHost));
    PORT_LAUNCH(record_edge_hashes, blocks(n_ce, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.edge_hash_pairs), raw(s.hash_keys), first, x, raw(s.edges), g.r, g.c, s.edge_hash_size, capacity,
        n_ce);
  }
  s.edge_hash_entries_h = std::min(s.edge_hash_entries_h, capacity);
  print_timing("record_edge_hash", stamp);
  // By key, then edge: the pairs are written in edge order, so a sort by key
  // that keeps that order (radix) gives it; an edge held by two cells of one
  // key sits twice in a row in its bucket, and the query skips the repeat.
  if (s.edge_hash_entries_h > 0)
    thrust::stable_sort_by_key(thrust::device, s.hash_keys.begin(), s.hash_keys.begin() + s.edge_hash_entries_h,
                               s.edge_hash_pairs.begin());
  print_timing("sort_by_key", stamp);
  if (colliders) cudaMemset(raw(s.edge_hash_start), 0xFF, s.edge_hash_start.size() * sizeof(int));
  if (s.edge_hash_entries_h > 0)
    PORT_LAUNCH(record_hash_table_lookup, blocks(s.edge_hash_entries_h, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.edge_hash_start), raw(s.edge_hash_pairs), s.edge_hash_entries_h, s.edge_hash_size);
}

// Without the per-object side table (a scene not set up by init) every
// collider counts as open.
const std::uint8_t* closed_table(SolverBase& s) {
  return s.collider_closed.empty() ? nullptr : raw(s.collider_closed);
}

// Point-point records from index 0, counted in pp_result_size_h.
void query_point_point(SolverBase& s, const float3* x, const PassGrid& g) {
  const int n_cv = s.sizes.num_cloth_vertices;
  cudaMemset(raw(s.pp_counter), 0, sizeof(int));
  if (g.searchable && n_cv > 0)
    PORT_LAUNCH(points_query_points_by_point_hash, blocks(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.normal_constraints), raw(s.pp_counter), s.constraint_capacity, x, raw(s.proxy_map),
        raw(s.vertex_flags), raw(s.vertex_edge_ranges), raw(s.directed_edges), raw(s.point_hash_pairs),
        raw(s.point_hash_start), s.point_hash_entries_h, g.r, g.d, s.point_hash_size, n_cv);
  s.pp_result_size_h = std::min(read_count(raw(s.pp_counter)), s.constraint_capacity);
  std::cout << "pp_result_size_h = " << s.pp_result_size_h << std::endl;
}

// At least n elements in v (a scene resized after its upload).
template <class T>
void fit(thrust::device_vector<T>& v, int n) {
  if (v.size() < static_cast<std::size_t>(n)) v.resize(static_cast<std::size_t>(n));
}

// Builds the tree over the first n listed features, in id order (so the tree
// and the records are the same for any thread count); `as_faces` writes each
// as a face.
template <class AsFaces>
void build_large_feature_tree(SolverBase& s, const float3* x, thrust::device_vector<int>& listed, int n,
                              const AsFaces& as_faces) {
  thrust::sort(thrust::device, listed.begin(), listed.begin() + n);
  fit(s.large_feature_faces, n);
  as_faces();
  lbvh3d::build_face_tree(x, raw(s.large_feature_faces), static_cast<unsigned>(n), s.large_feature_tree);
}

// Cloth vertices against the n collider triangles that the hash walk listed
// as too large for it, through a tree over them; appended through `running`.
void query_large_triangles(SolverBase& s, const float3* x, const PassGrid& g, int* running, int n) {
  const int n_cv = s.sizes.num_cloth_vertices;
  if (n <= 0 || n_cv <= 0) return;
  build_large_feature_tree(s, x, s.large_triangles, n, [&] {
    PORT_LAUNCH(listed_faces, blocks(n, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.large_feature_faces), raw(s.large_triangles), raw(s.sim_triangles), n);
  });
  PORT_LAUNCH(points_query_large_triangles, blocks(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
      raw(s.normal_constraints), running, s.constraint_capacity, x, raw(s.proxy_map), raw(s.vertex_flags),
      raw(s.large_triangles), raw(s.large_feature_tree.nodes), raw(s.large_feature_tree.boxes),
      s.large_feature_tree.root, raw(s.sim_triangles), raw(s.vertex_object), raw(s.objects), closed_table(s),
      raw(s.collider_thickness), g.d, n_cv);
}

// Cloth edges against the n collider edges that the hash walk listed as too
// long for it, through a tree over them; appended through `running`.
void query_long_edges(SolverBase& s, const float3* x, const PassGrid& g, int* running, int n) {
  const int n_ce = s.sizes.num_cloth_edges;
  if (n <= 0 || n_ce <= 0) return;
  build_large_feature_tree(s, x, s.long_edges, n, [&] {
    PORT_LAUNCH(edges_as_faces, blocks(n, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.large_feature_faces), raw(s.long_edges), raw(s.edges), n);
  });
  PORT_LAUNCH(cloth_edges_query_long_edges, blocks(n_ce, kThreadsPerBlock), kThreadsPerBlock)(
      raw(s.normal_constraints), running, s.constraint_capacity, x, raw(s.edges), raw(s.sim_triangles),
      raw(s.edge_triangles), raw(s.vertex_flags), raw(s.long_edges), raw(s.large_feature_tree.nodes),
      raw(s.large_feature_tree.boxes), s.large_feature_tree.root, g.r, g.d, raw(s.vertex_object), raw(s.objects),
      closed_table(s), raw(s.collider_thickness), s.sizes.num_cloth_vertices, n_ce);
}

// Triangle-point records (cloth vertices over collider triangles, then
// collider vertices over cloth triangles) appended through `running`,
// counted in tp_result_size_h.
void query_triangle_point(SolverBase& s, const float3* x, const PassGrid& g, int* running,
                          Clock::time_point& stamp) {
  const int n_cv = s.sizes.num_cloth_vertices;
  const int n_t = s.sizes.num_triangles;
  UnifiedNormalConstraint* out = raw(s.normal_constraints);
  const std::uint8_t* closed = closed_table(s);
  if (n_cv > 0)
    thrust::fill(thrust::device, s.debug_colors.begin(), s.debug_colors.begin() + n_cv,
                 make_float3(0.5f, 0.5f, 0.5f));
  // Threads only for the collider triangles: the cloth ones come first.
  const int first_collider_triangle = std::min(s.sizes.num_cloth_triangles, n_t);
  if (g.searchable && n_t > first_collider_triangle) {
    PooledCounter large = s.acquire_counter();
    cudaMemset(large.get(), 0, sizeof(int));
    fit(s.large_triangles, n_t - first_collider_triangle);
    PORT_LAUNCH(triangles_query_points_by_point_hash, blocks(n_t - first_collider_triangle, kThreadsPerBlock),
                kThreadsPerBlock)(out, running, s.constraint_capacity, x, raw(s.sim_triangles), raw(s.vertex_flags),
                                  raw(s.point_hash_pairs), raw(s.point_hash_start), s.point_hash_entries_h, g.r, g.c,
                                  g.d, s.point_hash_size, raw(s.vertex_object), raw(s.objects), closed,
                                  raw(s.collider_thickness), raw(s.large_triangles), large.get(), n_cv,
                                  first_collider_triangle, n_t);
    query_large_triangles(s, x, g, running, std::min(read_count(large.get()), n_t - first_collider_triangle));
  }
  // Collider vertices against cloth triangles: their records follow the
  // triangle-point ones and count with them.
  const int n_colv = s.sizes.num_vertices - n_cv;
  const int n_ct = s.sizes.num_cloth_triangles;
  if (g.searchable && n_colv > 0 && n_ct > 0) {
    PORT_LAUNCH(record_collider_vertex_hash, blocks(n_colv, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.collider_hash_pairs), x, g.r, s.collider_hash_size, n_cv, n_colv);
    thrust::sort(thrust::device, s.collider_hash_pairs.begin(), s.collider_hash_pairs.begin() + n_colv,
                 KeyThenElement());
    cudaMemset(raw(s.collider_hash_start), 0xFF, s.collider_hash_start.size() * sizeof(int));
    PORT_LAUNCH(record_hash_table_lookup, blocks(n_colv, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.collider_hash_start), raw(s.collider_hash_pairs), n_colv, s.collider_hash_size);
    PORT_LAUNCH(collider_vertices_query_triangles, blocks(n_ct, kThreadsPerBlock), kThreadsPerBlock)(
        out, running, s.constraint_capacity, x, raw(s.sim_triangles), raw(s.edge_triangles),
        raw(s.vertex_edge_ranges), raw(s.directed_edges), raw(s.vertex_flags), raw(s.collider_hash_pairs),
        raw(s.collider_hash_start), n_colv, g.r, g.c, g.d, s.collider_hash_size, raw(s.vertex_object),
        raw(s.objects), closed, raw(s.collider_thickness), n_ct);
  }
  s.tp_result_size_h = std::min(read_count(running), s.constraint_capacity) - s.pp_result_size_h;
  print_timing("triangles_query_points", stamp);
  std::cout << "tp_result_size_h = " << s.tp_result_size_h << std::endl;
}

// Edge-edge records appended through `running`, counted in ee_result_size_h.
void query_edge_edge(SolverBase& s, const float3* x, const PassGrid& g, int* running, Clock::time_point& stamp) {
  const int n_e = s.sizes.num_edges;
  // Threads only for the collider edges: the cloth ones come first.
  const int first = std::min(s.sizes.num_cloth_edges, n_e);
  if (g.searchable && n_e > first && s.edge_hash_entries_h > 0) {
    PooledCounter listed = s.acquire_counter();
    cudaMemset(listed.get(), 0, sizeof(int));
    fit(s.long_edges, n_e - first);
    PORT_LAUNCH(detect_edge_edge_constraints, blocks(n_e - first, edge_edge_threads_per_block),
                edge_edge_threads_per_block)(raw(s.normal_constraints), running, s.constraint_capacity, x,
                                             raw(s.edges), raw(s.sim_triangles), raw(s.edge_triangles),
                                             raw(s.vertex_flags), raw(s.edge_hash_pairs), raw(s.edge_hash_start),
                                             s.edge_hash_entries_h, g.r, g.c, g.d, s.edge_hash_size,
                                             raw(s.vertex_object), raw(s.objects), closed_table(s),
                                             raw(s.collider_thickness), raw(s.long_edges), listed.get(),
                                             s.sizes.num_cloth_vertices, first, n_e);
    query_long_edges(s, x, g, running, std::min(read_count(listed.get()), n_e - first));
  }
  s.ee_result_size_h =
      std::min(read_count(running), s.constraint_capacity) - s.pp_result_size_h - s.tp_result_size_h;
  print_timing("detect_edge_edge_constraints", stamp);
  std::cout << "ee_result_size_h = " << s.ee_result_size_h << std::endl;
}

}  // namespace

// The pass: the hash tables (when `hash`), then the requested queries, each
// appending after the kinds before it.
void SolverBase::collision_collect_near_pairs(const float3* x, float d, bool hash, bool pp, bool tp, bool ee) {
  Clock::time_point stamp = Clock::now();
  PooledCounter running = acquire_counter();
  const PassGrid grid = pass_grid(d);
  if (hash) {
    build_point_hash(*this, x, grid, stamp);
    if (ee) build_edge_hash(*this, x, grid, stamp);
  }
  pp_result_size_h = 0;
  tp_result_size_h = 0;
  ee_result_size_h = 0;
  if (pp) query_point_point(*this, x, grid);
  if (tp || ee) cudaMemcpy(running.get(), &pp_result_size_h, sizeof(int), cudaMemcpyHostToDevice);
  if (tp) query_triangle_point(*this, x, grid, running.get(), stamp);
  if (ee) query_edge_edge(*this, x, grid, running.get(), stamp);
}
