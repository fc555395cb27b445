#include "port/device.cuh"

#include <algorithm>
#include <cfloat>
#include <vector>

#include <thrust/binary_search.h>
#include <thrust/execution_policy.h>
#include <thrust/find.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "cuda_check.h"
#include "geometry/lbvh_2d.cuh"

namespace lbvh2d {

namespace {

constexpr unsigned kThreads = 256;

// ---- parallel primitives over device arrays ---------------------------------
// Thrust algorithms on the device system (the default stream on cuda; the
// OpenMP device system on host).

// Component-wise minimum and maximum of n centroids, from (FLT_MAX, FLT_MAX)
// and (-FLT_MAX, -FLT_MAX).
void centroid_bounds(const float2* centroids, std::size_t n, float2& lo, float2& hi) {
  lo = thrust::reduce(thrust::device, centroids, centroids + n, make_float2(FLT_MAX, FLT_MAX), float2_min{});
  hi = thrust::reduce(thrust::device, centroids, centroids + n, make_float2(-FLT_MAX, -FLT_MAX), float2_max{});
}

// Stable ascending sort of n keys carrying the values along.
void stable_sort_pairs(unsigned* keys, unsigned* values, std::size_t n) {
  thrust::stable_sort_by_key(thrust::device, keys, keys + n, values);
}

// Index of the first entry in [begin, end) equal to value, or end.
std::size_t find_first(const unsigned* a, std::size_t begin, std::size_t end, unsigned value) {
  return static_cast<std::size_t>(thrust::find(thrust::device, a + begin, a + end, value) - a);
}

void fill_sequence(unsigned* a, std::size_t n) {
  thrust::sequence(thrust::device, a, a + n);
}

// offsets[l] = first position of a depth >= l in the m ascending depths, for
// l = 0 .. levels.
void level_starts(const unsigned* sorted_depths, std::size_t m, unsigned levels, unsigned* offsets) {
  thrust::lower_bound(thrust::device, sorted_depths, sorted_depths + m, thrust::counting_iterator<unsigned>(0),
                      thrust::counting_iterator<unsigned>(levels + 1), offsets);
}

}  // namespace

// ---- kernels: one thread per primitive or node, 256 per block ------------

// Centroid and bounding box of one primitive: a triangle (vertex indices)
// or an edge (point indices) over the float2 coordinates.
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

template <class Prim>
__global__ void compute_centroids_kernel(const float2* coords, const Prim* prims, unsigned n, float2* centroids) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  centroids[i] = primitive_centroid(coords, prims[i]);
}

// Spreads the 16 low bits of v to the even bit positions.
__device__ inline unsigned spread_bits16(unsigned v) {
  v &= 0x0000FFFFu;
  v = (v | (v << 8)) & 0x00FF00FFu;
  v = (v | (v << 4)) & 0x0F0F0F0Fu;
  v = (v | (v << 2)) & 0x33333333u;
  v = (v | (v << 1)) & 0x55555555u;
  return v;
}

__device__ inline unsigned quantize16(float value, float lo, float scale) {
  const float q = fminf(fmaxf((value - lo) * scale, 0.0f), 65535.0f);  // NaN -> 0
  return static_cast<unsigned>(q);
}

// bounds: min.x, min.y, max.x, max.y of the centroids. An axis whose extent
// is at most 1e-10 (or not a number) quantises to 0.
__global__ void compute_morton_codes_kernel(const float2* centroids, unsigned n, const float* bounds,
                                            unsigned* codes, unsigned* indices) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  const float ex = bounds[2] - bounds[0], ey = bounds[3] - bounds[1];
  const float sx = ex > 1e-10f ? 65535.0f / ex : 0.0f;
  const float sy = ey > 1e-10f ? 65535.0f / ey : 0.0f;
  const float2 c = centroids[i];
  codes[i] = spread_bits16(quantize16(c.x, bounds[0], sx)) | (spread_bits16(quantize16(c.y, bounds[1], sy)) << 1);
  indices[i] = i;
}

// Length of the common prefix of the keys (codes[i], i) and (codes[j], j);
// -1 outside [0, n).
__device__ inline int common_prefix(const unsigned* codes, int n, int i, long long j) {
  if (j < 0 || j >= n) return -1;
  const unsigned a = codes[i], b = codes[j];
  if (a != b) return __clz(static_cast<int>(a ^ b));
  return 32 + __clz(static_cast<int>(static_cast<unsigned>(i) ^ static_cast<unsigned>(j)));
}

// Thread i < n writes leaf i; thread i < n - 1 builds internal node i of the
// binary radix tree over the sorted codes (its range and split found from the
// common prefix lengths with its neighbours).
__global__ void build_tree_kernel(const unsigned* codes, const unsigned* sorted_indices, unsigned n, int2* nodes) {
  const unsigned ui = port::global_thread_index();
  if (ui >= n) return;
  const int i = static_cast<int>(ui);
  const int count = static_cast<int>(n);
  nodes[i] = make_int2(static_cast<int>(sorted_indices[i]) + 1, 0);
  if (i >= count - 1) return;

  const int next = common_prefix(codes, count, i, i + 1);
  const int prev = common_prefix(codes, count, i, i - 1);
  const int d = next > prev ? 1 : -1;
  const int delta_min = next < prev ? next : prev;

  long long l_max = 2;
  while (common_prefix(codes, count, i, i + l_max * d) > delta_min) l_max *= 2;
  long long l = 0;
  for (long long t = l_max / 2; t >= 1; t /= 2)
    if (common_prefix(codes, count, i, i + (l + t) * d) > delta_min) l += t;
  const int j = static_cast<int>(i + l * d);

  const int first = i < j ? i : j;
  const int last = i < j ? j : i;
  const int delta_node = common_prefix(codes, count, first, last);
  int s = 0;
  int t = last - first;
  do {
    t = (t + 1) / 2;
    if (common_prefix(codes, count, first, first + s + t) > delta_node) s += t;
  } while (t > 1);
  const int gamma = first + s;

  const int left = first == gamma ? gamma : count + gamma;
  const int right = gamma + 1 == last ? gamma + 1 : count + gamma + 1;
  nodes[count + i] = make_int2(left + 1, right + 1);
}

__global__ void init_parent_kernel(unsigned* parents, unsigned m) {
  const unsigned k = port::global_thread_index();
  if (k < m) parents[k] = kNoParent;
}

// Each child has exactly one parent, so every entry is written by at most
// one thread.
__global__ void set_parent_kernel(const int2* nodes, unsigned m, unsigned* parents) {
  const unsigned k = port::global_thread_index();
  if (k >= m) return;
  const int2 node = nodes[k];
  if (is_leaf(node)) return;
  parents[node.x - 1] = k;
  parents[node.y - 1] = k;
}

// Steps from node k to the root (which is its own parent), capped at
// kMaxTreeDepth.
__global__ void compute_depths_kernel(const unsigned* parents, unsigned m, unsigned* depths) {
  const unsigned k = port::global_thread_index();
  if (k >= m) return;
  unsigned node = k, depth = 0;
  while (depth < kMaxTreeDepth) {
    const unsigned p = parents[node];
    if (p == node || p == kNoParent) break;
    node = p;
    ++depth;
  }
  depths[k] = depth;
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

// One thread per node of one depth level; the children (one level deeper)
// are complete because levels are launched deepest first.
__global__ void merge_aabbs_kernel(const unsigned* level_nodes, unsigned count, const int2* nodes, AABB2D* boxes) {
  const unsigned i = port::global_thread_index();
  if (i >= count) return;
  const unsigned k = level_nodes[i];
  const int2 node = nodes[k];
  if (is_leaf(node)) return;
  const AABB2D l = boxes[node.x - 1], r = boxes[node.y - 1];
  boxes[k] = AABB2D{make_float2(fminf(l.min.x, r.min.x), fminf(l.min.y, r.min.y)),
                    make_float2(fmaxf(l.max.x, r.max.x), fmaxf(l.max.y, r.max.y))};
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
  Workspace& ws = workspace();
  const std::size_t nodes = n ? 2 * n - 1 : 0;
  ws.morton_codes.resize(n);
  ws.sorted_indices.resize(n);
  ws.centroids.resize(n);
  ws.parents.resize(nodes);
  ws.depths.resize(nodes);
  ws.level_order.resize(nodes);
  ws.bounds.resize(4);
}

namespace {

// Grows the workspace when a build finds it reserved for fewer primitives.
void ensure_reserved(std::size_t n) {
  const Workspace& ws = workspace();
  if (ws.morton_codes.size() < n || ws.sorted_indices.size() < n || ws.parents.size() < 2 * n - 1 ||
      ws.depths.size() < 2 * n - 1 || ws.level_order.size() < 2 * n - 1 || ws.bounds.size() < 4)
    reserve_workspace(n);
}

// Leaf boxes are in place; merges internal boxes level by level, deepest
// internal level first.
void merge_levels(Tree& tree) {
  Workspace& ws = workspace();
  const std::vector<unsigned> offsets = tree.level_offsets.download();
  const std::size_t levels = offsets.size() - 1;
  for (std::size_t l = levels >= 2 ? levels - 1 : 0; l-- > 0;) {
    const unsigned count = offsets[l + 1] - offsets[l];
    if (count == 0) continue;
    PORT_LAUNCH(merge_aabbs_kernel, port::blocks_for(count, kThreads), kThreads)
    (ws.level_order.data() + offsets[l], count, tree.nodes.data(), tree.boxes.data());
  }
}

}  // namespace

void build_hierarchy(Tree& tree, std::size_t n) {
  if (n == 0) return;
  std::lock_guard<std::recursive_mutex> lock(workspace_mutex());
  ensure_reserved(n);
  Workspace& ws = workspace();
  const unsigned count = static_cast<unsigned>(n);
  const unsigned nodes = 2 * count - 1;
  const unsigned blocks = port::blocks_for(count, kThreads);
  const unsigned node_blocks = port::blocks_for(nodes, kThreads);
  tree.num_leaves = count;

  const float2* centroids = ws.centroids.data();
  float2 lo, hi;
  centroid_bounds(centroids, n, lo, hi);
  const float bounds[4] = {lo.x, lo.y, hi.x, hi.y};
  CUDA_CHECK(cudaMemcpy(ws.bounds.data(), bounds, sizeof(bounds), cudaMemcpyHostToDevice));

  tree.nodes.resize_discard(nodes);
  unsigned* codes = ws.morton_codes.data();
  unsigned* indices = ws.sorted_indices.data();
  PORT_LAUNCH(compute_morton_codes_kernel, blocks, kThreads)(centroids, count, ws.bounds.data(), codes, indices);
  stable_sort_pairs(codes, indices, n);
  PORT_LAUNCH(build_tree_kernel, blocks, kThreads)(codes, indices, count, tree.nodes.data());

  unsigned* parents = ws.parents.data();
  PORT_LAUNCH(init_parent_kernel, node_blocks, kThreads)(parents, nodes);
  PORT_LAUNCH(set_parent_kernel, node_blocks, kThreads)(tree.nodes.data(), nodes, parents);
  if (count == 1) {
    tree.root = 0;
  } else {
    const std::size_t found = find_first(parents, count, nodes, kNoParent);
    tree.root = found == nodes ? count : static_cast<unsigned>(found);
  }
  CUDA_CHECK(cudaMemcpy(parents + tree.root, &tree.root, sizeof(unsigned), cudaMemcpyHostToDevice));
  unsigned* depths = ws.depths.data();
  PORT_LAUNCH(compute_depths_kernel, node_blocks, kThreads)(parents, nodes, depths);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());

  unsigned* order = ws.level_order.data();
  fill_sequence(order, nodes);
  stable_sort_pairs(depths, order, nodes);
  // Every depth from 0 to the deepest one holds a node, so there are
  // deepest + 1 levels and level l starts at the first sorted depth >= l.
  unsigned deepest = 0;
  CUDA_CHECK(cudaMemcpy(&deepest, depths + nodes - 1, sizeof(unsigned), cudaMemcpyDeviceToHost));
  const unsigned levels = deepest + 1;
  tree.level_offsets.resize_discard(levels + 1);
  level_starts(depths, nodes, levels, tree.level_offsets.data());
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
  merge_levels(tree);
}

}  // namespace

void build_face_tree(const float2* vertices, const int3* faces, std::size_t num_faces, Tree& tree) {
  build_primitive_tree(vertices, faces, num_faces, tree);
}

void build_edge_tree(const float2* points, const int2* edges, std::size_t num_edges, Tree& tree) {
  build_primitive_tree(points, edges, num_edges, tree);
}

}  // namespace lbvh2d
