// The steps of SolverBase::init that derive the mesh data from the uploaded
// scene: edge lookup, inverse world matrices, vertex objects, working
// triangles and their adjacency, rest shapes and masses, rest lengths, the
// per-vertex state arrays and the bending coefficients.
#include "port/device.cuh"
#include "simulation/scene_init.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/sort.h>
#include <thrust/transform_reduce.h>

#include "simulation/collider_mesh.h"
#include "simulation/collider_preparation.h"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

namespace {

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreadsPerBlock); }

// Throws when a device array the scene counts promise is shorter.
template <class T>
void require_length(const thrust::device_vector<T>& v, int n, const char* name) {
  if (n > 0 && v.size() < static_cast<std::size_t>(n))
    throw std::logic_error(std::string("scene initialisation: ") + name + " holds " + std::to_string(v.size()) +
                           " entries, the scene needs " + std::to_string(n));
}

// One thread per edge e: stores the edge as (smaller, larger) and writes its
// two directed keys, the from-vertex in the high 32 bits, the to-vertex in
// the low ones: keys[e] = (lo, hi), keys[e + m] = (hi, lo), both with value e.
__global__ void make_directed_edge_keys(int2* edges, std::uint64_t* keys, int* values, int m) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= m) return;
  int2 edge = edges[e];
  if (edge.x > edge.y) {
    edge = make_int2(edge.y, edge.x);
    edges[e] = edge;
  }
  const auto lo = static_cast<std::uint64_t>(static_cast<std::uint32_t>(edge.x));
  const auto hi = static_cast<std::uint64_t>(static_cast<std::uint32_t>(edge.y));
  keys[e] = (lo << 32) | hi;
  keys[e + m] = (hi << 32) | lo;
  values[e] = e;
  values[e + m] = e;
}

// One thread per sorted entry i: (to vertex, edge index).
__global__ void write_directed_edges(int2* directed_edges, const std::uint64_t* keys, const int* values, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  directed_edges[i] = make_int2(static_cast<int>(static_cast<std::uint32_t>(keys[i])), values[i]);
}

// Number of keys whose from-vertex (high 32 bits, signed) is below `vertex`.
__device__ int count_from_below(const std::uint64_t* keys, int n, long long vertex) {
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const long long from = static_cast<std::int32_t>(static_cast<std::uint32_t>(keys[mid] >> 32));
    if (from < vertex)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// One thread per vertex v: {start, count} of v's entries among the n sorted
// keys, by a lower-bound and an upper-bound search.
__global__ void find_vertex_edge_ranges(int2* ranges, const std::uint64_t* keys, int n, int num_vertices) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= num_vertices) return;
  const int start = count_from_below(keys, n, v);
  const int end = count_from_below(keys, n, static_cast<long long>(v) + 1);
  ranges[v] = make_int2(start, end - start);
}

// One thread per object: the inverse of its affine map, or the identity when
// the map is singular or not finite (the input packer refuses such matrices).
__global__ void invert_world_matrices(Mat4* inverses, const Mat4* matrices, int n) {
  const int o = static_cast<int>(port::global_thread_index());
  if (o >= n) return;
  Mat4 inverse;
  if (!invert_affine(matrices[o], inverse)) inverse = mat4_identity();
  inverses[o] = inverse;
}

// One thread per vertex v: the index of the last object whose first vertex
// is at or below v (vertex_offsets ascending, starting at 0).
__global__ void find_vertex_object_kernel(int* vertex_object, const int* vertex_offsets, int num_objects,
                                          int num_vertices) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= num_vertices) return;
  int lo = 0, hi = num_objects;  // count of offsets <= v lies in [lo, hi]
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (vertex_offsets[mid] <= v)
      lo = mid + 1;
    else
      hi = mid;
  }
  vertex_object[v] = lo - 1;
}

// Index of the first directed edge of `from` going to `to`, -1 when none.
__device__ int find_edge(const int2* ranges, const int2* directed_edges, int from, int to) {
  const int2 range = ranges[from];
  for (int k = range.x; k < range.x + range.y; ++k)
    if (directed_edges[k].x == to) return directed_edges[k].y;
  return -1;
}

__device__ float rest_area(const Mat2& m) { return 0.5f * fabsf(determinant(m)); }

// One thread per triangle t: orders and orients the corners (A smallest,
// (B - A) x (C - A) along the face normal), replaces the vertex triple by the
// edge triple (e_AB, e_AC, e_BC), claims t's slot in each edge's
// edge_triangles, and for cloth triangles writes the rest shape and adds a
// third of the triangle's mass to each corner (float atomics: corners are
// shared). Slots of a manifold mesh have one writer each; a non-manifold
// mesh races benignly on them. Edge indices of -1 are never dereferenced.
__global__ void init_triangle_kernel(int3* sim_triangles, int3* triangles, int2* edge_triangles, Mat2* triangle_rest,
                                     float* vertex_mass, const float3* rest_positions, const float3* face_normals,
                                     const int2* ranges, const int2* directed_edges, const ObjectDataInput* objects,
                                     const int* vertex_object, const int* object_types, const Mat4* world_matrices,
                                     int num_cloth_triangles, int num_cloth_vertices, int n) {
  const int t = static_cast<int>(port::global_thread_index());
  if (t >= n) return;
  const int3 tri = triangles[t];
  const int A = min(tri.x, min(tri.y, tri.z));
  int B = max(tri.x, min(tri.y, tri.z));
  int C = max(tri.y, tri.z);
  float3 normal = face_normals[t];
  // Rest positions of a collider are in its own space: a world matrix that
  // mirrors it reverses the winding its faces have in the world.
  const int object = vertex_object[A];
  if (t >= num_cloth_triangles && object_types[object] != 0 && mirrors_space(world_matrices[object]))
    normal = -normal;
  const float3 xA = rest_positions[A];
  if (dot(cross(rest_positions[B] - xA, rest_positions[C] - xA), normal) < 0.0f) {
    const int swap = B;
    B = C;
    C = swap;
  }
  sim_triangles[t] = make_int3(A, B, C);
  const int e_ab = find_edge(ranges, directed_edges, A, B);
  const int e_ac = find_edge(ranges, directed_edges, A, C);
  const int e_bc = find_edge(ranges, directed_edges, B, C);
  triangles[t] = make_int3(e_ab, e_ac, e_bc);

  if (e_ab >= 0) port::relaxed_store(&edge_triangles[e_ab].x, t);
  if (e_ac >= 0) port::relaxed_store(&edge_triangles[e_ac].y, t);
  if (e_bc >= 0) {
    const int lo = min(B, C), hi = max(B, C);
    const float3 x_lo = rest_positions[lo];
    const float s = dot(normal, cross(rest_positions[hi] - x_lo, xA - x_lo));
    if (s > 0.0f)
      port::relaxed_store(&edge_triangles[e_bc].x, t);
    else
      port::relaxed_store(&edge_triangles[e_bc].y, t);
  }

  if (t >= num_cloth_triangles) return;
  const Mat2 rest = triangle_rest_shape(xA, rest_positions[B], rest_positions[C]);
  triangle_rest[t] = rest;
  const float share = rest_area(rest) * objects[vertex_object[A]].mass / 3.0f;
  if (A < num_cloth_vertices) atomicAdd(&vertex_mass[A], share);
  if (B < num_cloth_vertices) atomicAdd(&vertex_mass[B], share);
  if (C < num_cloth_vertices) atomicAdd(&vertex_mass[C], share);
}

// The corner of working triangle `t` that is neither p nor q (the last
// corner when all are), -1 for t = -1.
__device__ int opposite_corner(const int3* sim_triangles, int t, int p, int q) {
  if (t < 0) return -1;
  const int3 c = sim_triangles[t];
  if (c.x != p && c.x != q) return c.x;
  if (c.y != p && c.y != q) return c.y;
  return c.z;
}

// One thread per cloth edge: the vertex opposite it in each of its triangles.
__global__ void find_opposite_vertices(int2* opposite, const int2* edges, const int2* edge_triangles,
                                       const int3* sim_triangles, int n) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n) return;
  const int2 edge = edges[e];
  const int2 tris = edge_triangles[e];
  opposite[e] = make_int2(opposite_corner(sim_triangles, tris.x, edge.x, edge.y),
                          opposite_corner(sim_triangles, tris.y, edge.x, edge.y));
}

// One thread per edge: |x_p - x_q| at rest.
__global__ void compute_rest_lengths_kernel(float* rest_lengths, const int2* edges, const float3* rest_positions,
                                            int n) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n) return;
  const int2 edge = edges[e];
  rest_lengths[e] = length(rest_positions[edge.x] - rest_positions[edge.y]);
}

struct ToDouble {
  __host__ __device__ double operator()(float v) const { return static_cast<double>(v); }
};
struct DoubleSum {
  __host__ __device__ double operator()(double a, double b) const { return a + b; }
};

// Cotangent of the angle between two directions, softened by 1e-6.
__device__ float cotangent(float3 a, float3 b) {
  const float3 a_hat = normalized(a, 1e-8f);
  const float3 b_hat = normalized(b, 1e-8f);
  return dot(a_hat, b_hat) / (length(cross(a_hat, b_hat)) + 1e-6f);
}

}  // namespace

__global__ void precompute_IBM_Q(float4* ibm_q, const int2* edges, const int2* edge_triangles,
                                 const float3* rest_positions, const int2* edge_opposite_vertices,
                                 const Mat2* triangle_rest, int n) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n) return;
  const int2 opposite = edge_opposite_vertices[e];
  if (opposite.x < 0 || opposite.y < 0) return;
  const int2 edge = edges[e];
  const int2 tris = edge_triangles[e];
  const float3 x0 = rest_positions[edge.x];
  const float3 x1 = rest_positions[edge.y];
  const float3 x2 = rest_positions[opposite.x];
  const float3 x3 = rest_positions[opposite.y];
  const float area = rest_area(triangle_rest[tris.x]) + rest_area(triangle_rest[tris.y]);
  const float c01 = cotangent(x1 - x0, x2 - x0);
  const float c02 = cotangent(x3 - x0, x1 - x0);
  const float c11 = cotangent(x2 - x1, x0 - x1);
  const float c12 = cotangent(x0 - x1, x3 - x1);
  const float k = sqrtf(3.0f / (area + 1e-8f));
  ibm_q[e] = make_float4(k * (c11 + c12), k * (c01 + c02), -k * (c01 + c11), -k * (c02 + c12));
}

void SolverBase::sort_and_generate_edge_lookup() {
  const int m = sizes.num_edges;
  const int n_v = sizes.num_vertices;
  require_length(edges, m, "edges");
  directed_edges.resize(2 * static_cast<std::size_t>(m));
  vertex_edge_ranges.resize(n_v);
  thrust::device_vector<std::uint64_t> keys(2 * static_cast<std::size_t>(m));
  thrust::device_vector<int> values(2 * static_cast<std::size_t>(m));
  if (m > 0) {
    PORT_LAUNCH(make_directed_edge_keys, blocks(m), kThreadsPerBlock)(raw(edges), raw(keys), raw(values), m);
    thrust::sort_by_key(keys.begin(), keys.end(), values.begin());
    PORT_LAUNCH(write_directed_edges, blocks(2 * m), kThreadsPerBlock)(raw(directed_edges), raw(keys),
                                                                         raw(values), 2 * m);
  }
  if (n_v > 0)
    PORT_LAUNCH(find_vertex_edge_ranges, blocks(n_v), kThreadsPerBlock)(raw(vertex_edge_ranges), raw(keys), 2 * m,
                                                                          n_v);
}

void SolverBase::generate_inverse_matrix() {
  const int n_o = sizes.num_objects;
  require_length(world_matrices, n_o, "world_matrices");
  inv_world_matrices.resize(n_o);
  if (n_o > 0)
    PORT_LAUNCH(invert_world_matrices, blocks(n_o), kThreadsPerBlock)(raw(inv_world_matrices),
                                                                        raw(world_matrices), n_o);
}

void SolverBase::compute_vertex_objects() {
  const int n_v = sizes.num_vertices;
  vertex_object.resize(n_v);
  if (n_v == 0) return;
  if (vertex_offsets.size() < static_cast<std::size_t>(sizes.num_objects) || sizes.num_objects < 1)
    throw std::logic_error("vertex offsets do not cover the scene's objects");
  PORT_LAUNCH(find_vertex_object_kernel, blocks(n_v), kThreadsPerBlock)(raw(vertex_object), raw(vertex_offsets),
                                                                          sizes.num_objects, n_v);
}

void SolverBase::init_triangle_data() {
  const int n_e = sizes.num_edges;
  const int n_t = sizes.num_triangles;
  const int n_ce = sizes.num_cloth_edges;
  const int n_cv = sizes.num_cloth_vertices;
  require_length(triangles, n_t, "triangles");
  require_length(face_normals, n_t, "face_normals");
  require_length(rest_positions, sizes.num_vertices, "rest_positions");
  require_length(objects, sizes.num_objects, "objects");
  edge_triangles.assign(n_e, make_int2(-1, -1));
  edge_opposite_vertices.assign(n_ce, make_int2(-1, -1));
  triangle_rest.resize(n_t);
  sim_triangles.resize(n_t);
  vertex_mass.assign(n_cv, 0.0f);
  require_length(object_types, sizes.num_objects, "object_types");
  require_length(world_matrices, sizes.num_objects, "world_matrices");
  if (n_t > 0)
    PORT_LAUNCH(init_triangle_kernel, blocks(n_t), kThreadsPerBlock)(
        raw(sim_triangles), raw(triangles), raw(edge_triangles), raw(triangle_rest), raw(vertex_mass),
        raw(rest_positions), raw(face_normals), raw(vertex_edge_ranges), raw(directed_edges), raw(objects),
        raw(vertex_object), raw(object_types), raw(world_matrices), sizes.num_cloth_triangles, n_cv, n_t);
  // The winding each collider's faces now have is for its world matrix.
  collider_mirrored.assign(static_cast<std::size_t>(std::max(sizes.num_objects, 0)), 0);
  if (sizes.num_objects > 0) {
    std::vector<int> types(static_cast<std::size_t>(sizes.num_objects));
    std::vector<Mat4> matrices(types.size());
    thrust::copy(object_types.begin(), object_types.begin() + sizes.num_objects, types.begin());
    thrust::copy(world_matrices.begin(), world_matrices.begin() + sizes.num_objects, matrices.begin());
    for (std::size_t o = 0; o < types.size(); ++o)
      collider_mirrored[o] = types[o] != 0 && mirrors_space(matrices[o]) ? 1 : 0;
  }
  if (n_ce > 0)
    PORT_LAUNCH(find_opposite_vertices, blocks(n_ce), kThreadsPerBlock)(
        raw(edge_opposite_vertices), raw(edges), raw(edge_triangles), raw(sim_triangles), n_ce);
}

void SolverBase::compute_rest_lengths() {
  const int n_e = sizes.num_edges;
  const int n_ce = sizes.num_cloth_edges;
  rest_lengths.resize(n_e);
  if (n_e > 0)
    PORT_LAUNCH(compute_rest_lengths_kernel, blocks(n_e), kThreadsPerBlock)(raw(rest_lengths), raw(edges),
                                                                              raw(rest_positions), n_e);
  // Without cloth edges there is no length to average: 0, never 0 / 0.
  average_edge_length = 0.0f;
  if (n_ce > 0) {
    const double sum = thrust::transform_reduce(rest_lengths.begin(), rest_lengths.begin() + n_ce, ToDouble{}, 0.0,
                                                DoubleSum{});
    average_edge_length = static_cast<float>(sum / static_cast<double>(n_ce));
  }
}

void SolverBase::init_state_arrays() {
  const int n_v = sizes.num_vertices;
  start_positions.resize(n_v);
  pending_local_positions.resize(n_v);
  target_positions.resize(n_v);
  debug_colors.resize(n_v);
  velocities.assign(n_v, make_float3(0.0f, 0.0f, 0.0f));
  forces.resize(n_v);
  vertex_flags.assign(n_v, std::uint8_t{0});
}

void SolverBase::init_bending_coefficients() {
  const int n_ce = sizes.num_cloth_edges;
  ibm_q.assign(n_ce, make_float4(0.0f, 0.0f, 0.0f, 0.0f));
  if (n_ce > 0)
    PORT_LAUNCH(precompute_IBM_Q, blocks(n_ce), kThreadsPerBlock)(raw(ibm_q), raw(edges), raw(edge_triangles),
                                                                    raw(rest_positions),
                                                                    raw(edge_opposite_vertices),
                                                                    raw(triangle_rest), n_ce);
}

// ---- collider meshes as uploaded ------------------------------------------------------------

namespace {

// One thread per triangle t of `object` (first .. first + n - 1): the faces
// run the other way (B and C swapped, and with them the edges from A), an
// attached vertex's foot point keeps its place (its u and v swap).
__global__ void reverse_object_triangles(int3* sim_triangles, int3* triangles, int first, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int t = first + i;
  const int3 c = sim_triangles[t];
  sim_triangles[t] = make_int3(c.x, c.z, c.y);
  const int3 e = triangles[t];
  triangles[t] = make_int3(e.y, e.x, e.z);
}

// One thread per collider edge: an edge of `object` has its faces' slots
// exchanged (each face now runs along it the other way).
__global__ void reverse_object_edge_slots(int2* edge_triangles, const int2* edges, const int* vertex_object, int object,
                                          int first, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int e = first + i;
  if (vertex_object[edges[e].x] != object) return;
  const int2 s = edge_triangles[e];
  edge_triangles[e] = make_int2(s.y, s.x);
}

__global__ void swap_attachment_coordinates(AttachInfo* attach_infos, int first, int last, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  AttachInfo a = attach_infos[i];
  if (a.tri_id < first || a.tri_id >= last) return;
  const float u = a.u;
  a.u = a.v;
  a.v = u;
  attach_infos[i] = a;
}

template <class T>
std::vector<T> host_range(const thrust::device_vector<T>& v, int first, int last) {
  std::vector<T> out(static_cast<std::size_t>(std::max(last - first, 0)));
  if (last > first) thrust::copy(v.begin() + first, v.begin() + last, out.begin());
  return out;
}

}  // namespace

namespace {

// Face t (corners c) in the winding init_triangle_data gives it: smallest
// corner first, then the order whose normal agrees with the face normal.
int3 wound_face(int3 c, float3 normal, const std::vector<float3>& x) {
  const int a = std::min(c.x, std::min(c.y, c.z));
  int b = std::max(c.x, std::min(c.y, c.z)), d = std::max(c.y, c.z);
  if (dot(cross(x[b] - x[a], x[d] - x[a]), normal) < 0.0f) std::swap(b, d);
  return make_int3(a, b, d);
}

// Every vertex's object, from the objects' first vertices.
std::vector<int> vertex_owners(const std::vector<int>& first_vertex, int n_v) {
  std::vector<int> owner(static_cast<std::size_t>(n_v), -1);
  const int n_o = static_cast<int>(first_vertex.size());
  for (int o = 0; o < n_o; ++o) {
    const int v1 = o + 1 < n_o ? first_vertex[o + 1] : n_v;
    for (int v = std::max(first_vertex[o], 0); v < std::min(v1, n_v); ++v) owner[v] = o;
  }
  return owner;
}

// The collider edges between the vertices' canonical positions, each once
// in upload order, as (smaller, larger); an edge whose ends are one position
// goes.
std::vector<int2> merged_collider_edges(const std::vector<int2>& collider_edges, const std::vector<int>& canonical) {
  std::vector<int2> kept;
  kept.reserve(collider_edges.size());
  const auto end_of = [&](int v) { return v >= 0 && v < static_cast<int>(canonical.size()) ? canonical[v] : v; };
  for (const int2 e : collider_edges) {
    const int p = end_of(e.x), q = end_of(e.y);
    if (p != q) kept.push_back(make_int2(std::min(p, q), std::max(p, q)));
  }
  const auto key = [&](std::size_t i) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(kept[i].x)) << 32) |
           static_cast<std::uint32_t>(kept[i].y);
  };
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::uint8_t> first(kept.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) first[order[i]] = i == 0 || key(order[i]) != key(order[i - 1]);
  std::vector<int2> unique;
  unique.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (first[i]) unique.push_back(kept[i]);
  return unique;
}

}  // namespace

ColliderPreparation prepare_colliders(const ColliderUpload& u) {
  const int n_v = static_cast<int>(u.x.size());
  std::vector<int3> wound(u.faces.size());
  for (std::size_t k = 0; k < u.faces.size(); ++k) wound[k] = wound_face(u.faces[k], u.normals[k], u.x);
  const ColliderObjects analysis = analyse_collider_objects(u.x, wound, vertex_owners(u.first_vertex, n_v), u.types);
  ColliderPreparation p;
  p.faces = u.faces;
  p.normals = u.normals;
  for (std::size_t o = 0; o < analysis.shape.size(); ++o) {
    const ColliderMeshShape& shape = analysis.shape[o];
    if (shape.unwindable_face >= 0)
      throw std::invalid_argument("mesh_list[" + std::to_string(o) + "][\"triangles\"]: triangle " +
                                  std::to_string(shape.unwindable_face) +
                                  " is where the closed surface turns onto its own other side: it cannot be wound "
                                  "consistently, so the collider has no outside to keep cloth on");
    for (std::size_t k = 0; k < analysis.faces[o].size(); ++k) {
      const int f = analysis.faces[o][k];
      const int3 c = wound[f];
      // The face normal of the other winding makes init_triangle_data wind it so.
      if (!shape.reversed.empty() && shape.reversed[k])
        p.normals[f] = normalized(cross(u.x[c.z] - u.x[c.x], u.x[c.y] - u.x[c.x]), 0.0f);
    }
  }
  for (int3& c : p.faces) c = make_int3(analysis.canonical[c.x], analysis.canonical[c.y], analysis.canonical[c.z]);
  p.closed.assign(analysis.shape.size(), 0);
  for (std::size_t o = 0; o < analysis.shape.size(); ++o) p.closed[o] = analysis.shape[o].closed ? 1 : 0;
  p.edges = merged_collider_edges(u.edges, analysis.canonical);
  p.canonical = analysis.canonical;
  return p;
}

namespace {

// Whether the solver's set-up prepares collider meshes for this scene.
bool prepares_colliders(SolverKind kind, const SimulationSizes& n) {
  if (kind == SolverKind::Chebyshev) return false;  // no contacts: nothing reads a collider's sides
  return n.num_triangles > n.num_cloth_triangles || n.num_edges > n.num_cloth_edges;
}

template <class T, class V>
std::vector<T> host_records(const std::vector<V>& values, std::size_t first, std::size_t last) {
  constexpr std::size_t k = sizeof(T) / sizeof(V);
  std::vector<T> out(last > first ? last - first : 0);
  if (!out.empty()) std::memcpy(out.data(), values.data() + first * k, out.size() * sizeof(T));
  return out;
}

}  // namespace

std::optional<ColliderPreparation> prepare_colliders(const PackedScene& scene, SolverKind kind) {
  SimulationSizes n;
  n.num_vertices = static_cast<int>(scene.vertices.size() / 3);
  n.num_edges = static_cast<int>(scene.edges.size() / 2);
  n.num_triangles = static_cast<int>(scene.triangles.size() / 3);
  n.num_objects = static_cast<int>(scene.objects.size());
  n.num_cloth_edges = scene.cloth_edge_values / 2;
  n.num_cloth_triangles = scene.cloth_triangle_values / 3;
  if (!prepares_colliders(kind, n)) return std::nullopt;
  const auto n_v = static_cast<std::size_t>(n.num_vertices), n_o = static_cast<std::size_t>(n.num_objects);
  const auto n_t = static_cast<std::size_t>(n.num_triangles), n_e = static_cast<std::size_t>(n.num_edges);
  const auto n_ct = static_cast<std::size_t>(std::max(n.num_cloth_triangles, 0));
  const auto n_ce = static_cast<std::size_t>(std::max(n.num_cloth_edges, 0));
  if (n_v == 0 || n_ct > n_t || n_ce > n_e || scene.face_normals.size() < 3 * n_t ||
      scene.object_types.size() < n_o || scene.vertex_offsets.size() < n_o)
    return std::nullopt;
  ColliderUpload u;
  u.x = host_records<float3>(scene.vertices, 0, n_v);
  u.faces = host_records<int3>(scene.triangles, n_ct, n_t);
  u.normals = host_records<float3>(scene.face_normals, n_ct, n_t);
  u.edges = host_records<int2>(scene.edges, n_ce, n_e);
  u.types.assign(scene.object_types.begin(), scene.object_types.begin() + n_o);
  u.first_vertex.assign(scene.vertex_offsets.begin(), scene.vertex_offsets.begin() + n_o);
  return prepare_colliders(u);
}

void SolverBase::prepare_collider_meshes() {
  uploaded_collider_closed.clear();
  uploaded_canonical.clear();
  std::optional<ColliderPreparation> staged = std::move(staged_collider_preparation);
  staged_collider_preparation.reset();
  if (!prepares_colliders(kind(), sizes)) return;
  const int n_o = sizes.num_objects, n_v = sizes.num_vertices, n_t = sizes.num_triangles;
  const int n_ct = sizes.num_cloth_triangles, n_ce = sizes.num_cloth_edges;
  require_length(triangles, n_t, "triangles");
  require_length(face_normals, n_t, "face_normals");
  require_length(rest_positions, n_v, "rest_positions");
  require_length(edges, sizes.num_edges, "edges");
  require_length(object_types, n_o, "object_types");
  require_length(vertex_offsets, n_o, "vertex_offsets");
  if (!staged) {
    ColliderUpload u;
    u.x = host_range(rest_positions, 0, n_v);
    u.faces = host_range(triangles, n_ct, n_t);
    u.normals = host_range(face_normals, n_ct, n_t);
    u.edges = host_range(edges, n_ce, sizes.num_edges);
    u.types = host_range(object_types, 0, n_o);
    u.first_vertex = host_range(vertex_offsets, 0, n_o);
    staged = prepare_colliders(u);
  }
  const ColliderPreparation& p = *staged;
  if (p.faces.size() != static_cast<std::size_t>(n_t - n_ct) || p.canonical.size() != static_cast<std::size_t>(n_v) ||
      p.closed.size() != static_cast<std::size_t>(n_o))
    throw std::logic_error("collider set-up: the prepared colliders do not match the uploaded scene");
  if (!p.faces.empty()) {
    thrust::copy(p.faces.begin(), p.faces.end(), triangles.begin() + n_ct);
    thrust::copy(p.normals.begin(), p.normals.end(), face_normals.begin() + n_ct);
  }
  edges.resize(static_cast<std::size_t>(n_ce) + p.edges.size());
  if (!p.edges.empty()) thrust::copy(p.edges.begin(), p.edges.end(), edges.begin() + n_ce);
  sizes.num_edges = n_ce + static_cast<int>(p.edges.size());
  uploaded_collider_closed = p.closed;
  uploaded_canonical = p.canonical;
}

void SolverBase::follow_world_matrix_winding(int object, const Mat4& matrix) {
  // Only the explicit frame applies a staged world matrix (the staged one
  // takes effect at its next frame, before anything reads the faces again).
  if (kind() != SolverKind::Explicit) return;
  if (object < 0 || static_cast<std::size_t>(object) >= collider_mirrored.size()) return;
  int type = 0;
  thrust::copy(object_types.begin() + object, object_types.begin() + object + 1, &type);
  if (type == 0) return;
  const std::uint8_t mirrored = mirrors_space(matrix) ? 1 : 0;
  if (mirrored == collider_mirrored[static_cast<std::size_t>(object)]) return;
  collider_mirrored[static_cast<std::size_t>(object)] = mirrored;
  const int n_o = sizes.num_objects, n_t = sizes.num_triangles, n_ce = sizes.num_cloth_edges;
  int t0 = 0, t1 = n_t;
  thrust::copy(triangle_offsets.begin() + object, triangle_offsets.begin() + object + 1, &t0);
  if (object + 1 < n_o) thrust::copy(triangle_offsets.begin() + object + 1, triangle_offsets.begin() + object + 2, &t1);
  if (t1 > t0)
    PORT_LAUNCH(reverse_object_triangles, blocks(t1 - t0), kThreadsPerBlock)(raw(sim_triangles), raw(triangles), t0,
                                                                             t1 - t0);
  const int n_e = sizes.num_edges;
  if (n_e > n_ce)
    PORT_LAUNCH(reverse_object_edge_slots, blocks(n_e - n_ce), kThreadsPerBlock)(
        raw(edge_triangles), raw(edges), raw(vertex_object), object, n_ce, n_e - n_ce);
  const int attached = static_cast<int>(attach_infos.size());
  if (attached > 0 && t1 > t0)
    PORT_LAUNCH(swap_attachment_coordinates, blocks(attached), kThreadsPerBlock)(raw(attach_infos), t0, t1, attached);
}
