#include "port/device.cuh"

#include <cstddef>
#include <mutex>

#include "cuda_check.h"
#include "geometry/lbvh_2d.cuh"

namespace lbvh2d {

namespace {

constexpr unsigned kThreads = radix_tree::kThreads;

// ---- primitives: a triangle (vertex indices) or an edge (point indices) ----

__device__ inline float2 primitive_centroid(const float2* coords, int3 f) {
  const float2 a = coords[f.x], b = coords[f.y], c = coords[f.z];
  return make_float2((a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f);
}
__device__ inline float2 primitive_centroid(const float2* coords, int2 e) {
  const float2 a = coords[e.x], b = coords[e.y];
  return make_float2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
}
__device__ inline AABB2D primitive_box(const float2* coords, int3 f) {
  const float2 a = coords[f.x], b = coords[f.y], c = coords[f.z];
  return AABB2D{make_float2(fminf(fminf(a.x, b.x), c.x), fminf(fminf(a.y, b.y), c.y)),
                make_float2(fmaxf(fmaxf(a.x, b.x), c.x), fmaxf(fmaxf(a.y, b.y), c.y))};
}
__device__ inline AABB2D primitive_box(const float2* coords, int2 e) {
  const float2 a = coords[e.x], b = coords[e.y];
  return AABB2D{make_float2(fminf(a.x, b.x), fminf(a.y, b.y)), make_float2(fmaxf(a.x, b.x), fmaxf(a.y, b.y))};
}

// Grows the workspace when a build finds it reserved for fewer primitives.
void ensure_reserved(std::size_t n) {
  if (!workspace().reserved_for(n)) reserve_workspace(n);
}

}  // namespace

// ---- kernels: one thread per primitive, 256 per block ------------------------

template <class Prim>
__global__ void compute_centroids_kernel(const float2* coords, const Prim* prims, unsigned n, float2* centroids) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  centroids[i] = primitive_centroid(coords, prims[i]);
}

// Leaf i (of the n leaves at the front of the node array) gets the box of
// its primitive.
template <class Prim>
__global__ void compute_leaf_aabbs_kernel(const int2* nodes, unsigned n, const float2* coords, const Prim* prims,
                                          AABB2D* boxes) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  boxes[i] = primitive_box(coords, prims[nodes[i].x - 1]);
}

// ---- host side -------------------------------------------------------------

Workspace& workspace() {
  // Never freed: the hierarchy's scratch lives to process exit.
  static Workspace* const ws = new Workspace();
  return *ws;
}

std::recursive_mutex& workspace_mutex() {
  static std::recursive_mutex* const mutex = new std::recursive_mutex();
  return *mutex;
}

void reserve_workspace(std::size_t n) {
  std::lock_guard<std::recursive_mutex> lock(workspace_mutex());
  workspace().reserve(n);
}

void build_hierarchy(Tree& tree, std::size_t n) {
  if (n == 0) return;
  std::lock_guard<std::recursive_mutex> lock(workspace_mutex());
  ensure_reserved(n);
  radix_tree::build_hierarchy<2>(tree, workspace(), static_cast<unsigned>(n), n, [] {
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaDeviceSynchronize());
  });
}

namespace {

template <class Prim>
void build_primitive_tree(const float2* coords, const Prim* prims, std::size_t count, Tree& tree) {
  if (count == 0) return;
  std::lock_guard<std::recursive_mutex> lock(workspace_mutex());
  ensure_reserved(count);
  Workspace& ws = workspace();
  const unsigned n = static_cast<unsigned>(count);
  const unsigned blocks = port::blocks_for(n, kThreads);
  ws.centroids.resize(count);
  PORT_LAUNCH(compute_centroids_kernel<Prim>, blocks, kThreads)(coords, prims, n, ws.centroids.data());
  build_hierarchy(tree, count);
  tree.boxes.resize_discard(2 * count - 1);
  PORT_LAUNCH(compute_leaf_aabbs_kernel<Prim>, blocks, kThreads)(tree.nodes.data(), n, coords, prims,
                                                                 tree.boxes.data());
  radix_tree::merge_levels<2>(tree, ws);
}

}  // namespace

void build_face_tree(const float2* vertices, const int3* faces, std::size_t num_faces, Tree& tree) {
  build_primitive_tree(vertices, faces, num_faces, tree);
}

void build_edge_tree(const float2* points, const int2* edges, std::size_t num_edges, Tree& tree) {
  build_primitive_tree(points, edges, num_edges, tree);
}

}  // namespace lbvh2d
