// The radix-tree core of the bounding-volume hierarchies, shared by the 2D
// tree of the pattern queries (geometry/lbvh_2d) and the 3D tree of the
// colliders (simulation/contact/lbvh): Morton codes of the primitives'
// centroids, the parallel radix-tree construction over the sorted codes
// (Karras), parent links, root, node depths, the nodes ordered by depth, and
// the bottom-up merge of the node boxes one depth level at a time.
//
// Everything is templated on the dimension (2 or 3). A tree brings its own
// primitives (centroid and leaf-box kernels), its array types and its
// queries. A build fills Workspace::centroids, calls build_hierarchy, writes
// the leaf boxes and calls merge_levels.
//
// Node encoding: node i < n is leaf i, holding (primitive + 1, 0); node n + k
// (k < n - 1) is internal node k, holding (left node + 1, right node + 1).
// Leaves are in ascending Morton order.
//
// Every kernel is one-dimensional with kThreads threads per block and one
// thread per element; all work runs on the default stream. The kernels are
// templates, also those that do not depend on the dimension, so that every
// unit including this header may instantiate them.
#pragma once

#include "port/device.cuh"

#include <cfloat>
#include <cstddef>
#include <type_traits>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/find.h>
#include <thrust/iterator/constant_iterator.h>
#include <thrust/iterator/discard_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "cuda_check.h"
#include "device_buffer.cuh"

namespace radix_tree {

inline constexpr unsigned kThreads = 256;

// Marks a node without parent in Workspace::parents.
inline constexpr unsigned kNoParent = 0xFFFFFFFFu;

// Depth walks stop after this many steps. Below the root every internal
// level lengthens the common prefix of the 64-bit (code, position) keys, so
// no node is deeper than 64.
inline constexpr unsigned kMaxDepth = 64;

// ---- the two spaces -----------------------------------------------------------

template <int Dim>
struct Space;

// 16 bits per axis, x in the even code bits.
template <>
struct Space<2> {
  using Vec = float2;
  static constexpr unsigned kAxisBits = 16;
  __host__ __device__ static float axis(const Vec& v, int a) { return a == 0 ? v.x : v.y; }
  __host__ __device__ static Vec lower(const Vec& a, const Vec& b) {
    return make_float2(fminf(a.x, b.x), fminf(a.y, b.y));
  }
  __host__ __device__ static Vec upper(const Vec& a, const Vec& b) {
    return make_float2(fmaxf(a.x, b.x), fmaxf(a.y, b.y));
  }
  static Vec all(float v) { return make_float2(v, v); }
};

// 10 bits per axis, x in bits 3k, y in 3k + 1, z in 3k + 2.
template <>
struct Space<3> {
  using Vec = float3;
  static constexpr unsigned kAxisBits = 10;
  __host__ __device__ static float axis(const Vec& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }
  __host__ __device__ static Vec lower(const Vec& a, const Vec& b) {
    return make_float3(fminf(a.x, b.x), fminf(a.y, b.y), fminf(a.z, b.z));
  }
  __host__ __device__ static Vec upper(const Vec& a, const Vec& b) {
    return make_float3(fmaxf(a.x, b.x), fmaxf(a.y, b.y), fmaxf(a.z, b.z));
  }
  static Vec all(float v) { return make_float3(v, v, v); }
};

template <int Dim>
using Vec = typename Space<Dim>::Vec;

// Component-wise floating-point minimum / maximum (a NaN operand yields the
// other operand): the reductions of the centroid bounds.
template <int Dim>
struct lower_corner {
  __host__ __device__ Vec<Dim> operator()(const Vec<Dim>& a, const Vec<Dim>& b) const {
    return Space<Dim>::lower(a, b);
  }
};
template <int Dim>
struct upper_corner {
  __host__ __device__ Vec<Dim> operator()(const Vec<Dim>& a, const Vec<Dim>& b) const {
    return Space<Dim>::upper(a, b);
  }
};

// ---- device functions -----------------------------------------------------------

__host__ __device__ inline bool is_leaf(int2 node) { return node.y == 0; }

// Bit k of q moves to bit Dim * k.
template <int Dim>
__device__ inline unsigned spread_bits(unsigned q) {
  unsigned spread = 0;
  for (unsigned k = 0; k < Space<Dim>::kAxisBits; ++k) spread |= ((q >> k) & 1u) << (Dim * k);
  return spread;
}

// Code of centroid c in the box bounds (lower corner, then upper corner):
// per axis the truncation of clamp((c - lower) * scale, 0, 2^bits - 1) with
// scale = (2^bits - 1) / extent, or 0 when the extent is at most 1e-10 (or
// not a number); the axes' bits interleaved with x lowest.
template <int Dim>
__device__ inline unsigned morton_code(const Vec<Dim>& c, const float* bounds) {
  constexpr float kTop = static_cast<float>((1u << Space<Dim>::kAxisBits) - 1u);
  unsigned code = 0;
  for (int a = 0; a < Dim; ++a) {
    const float lo = bounds[a];
    const float extent = bounds[Dim + a] - lo;
    const float scale = extent > 1e-10f ? kTop / extent : 0.0f;
    const float q = fminf(fmaxf((Space<Dim>::axis(c, a) - lo) * scale, 0.0f), kTop);  // NaN -> 0
    code |= spread_bits<Dim>(static_cast<unsigned>(q)) << a;
  }
  return code;
}

// Length of the common prefix of the keys (codes[i], i) and (codes[j], j);
// -1 when j lies outside [0, n).
__device__ inline int common_prefix(const unsigned* codes, int n, int i, long long j) {
  if (j < 0 || j >= n) return -1;
  const unsigned a = codes[i];
  const unsigned b = codes[j];
  if (a == b) return 32 + __clz(static_cast<int>(static_cast<unsigned>(i) ^ static_cast<unsigned>(j)));
  return __clz(static_cast<int>(a ^ b));
}

// Internal node i of the radix tree over the n sorted codes: the direction
// of its range, the range's other end by exponential then binary search, and
// the split where the common prefix first grows.
__device__ inline int2 internal_node(const unsigned* codes, int n, int i) {
  const int next = common_prefix(codes, n, i, i + 1);
  const int prev = common_prefix(codes, n, i, i - 1);
  const int d = next > prev ? 1 : -1;
  const int delta_min = next < prev ? next : prev;

  long long l_max = 2;
  while (common_prefix(codes, n, i, i + l_max * d) > delta_min) l_max *= 2;
  long long l = 0;
  for (long long t = l_max / 2; t >= 1; t /= 2)
    if (common_prefix(codes, n, i, i + (l + t) * d) > delta_min) l += t;
  const int j = static_cast<int>(i + l * d);
  const int first = i < j ? i : j;
  const int last = i < j ? j : i;

  const int delta_node = common_prefix(codes, n, first, last);
  int s = 0;
  int step = last - first;
  do {
    step = (step + 1) / 2;
    if (common_prefix(codes, n, first, first + s + step) > delta_node) s += step;
  } while (step > 1);
  const int split = first + s;

  const int left = split == first ? split : n + split;
  const int right = split + 1 == last ? split + 1 : n + split + 1;
  return make_int2(left + 1, right + 1);
}

// Steps from node k up to the node that is its own parent, at most kMaxDepth.
__device__ inline unsigned depth_of(const unsigned* parents, unsigned k) {
  unsigned node = k;
  unsigned steps = 0;
  while (steps < kMaxDepth) {
    const unsigned p = parents[node];
    if (p == node || p == kNoParent) break;
    node = p;
    ++steps;
  }
  return steps;
}

// ---- kernels ----------------------------------------------------------------------

// bounds: lower corner, then upper corner of the centroids.
template <int Dim>
__global__ void compute_morton_codes_kernel(const Vec<Dim>* centroids, unsigned n, const float* bounds,
                                            unsigned* morton_codes, unsigned* sorted_indices) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  morton_codes[i] = morton_code<Dim>(centroids[i], bounds);
  sorted_indices[i] = i;
}

// Thread i < n writes leaf i; thread i < n - 1 builds internal node i.
template <int Dim>
__global__ void build_tree_kernel(const unsigned* morton_codes, const unsigned* sorted_indices, unsigned n,
                                  int2* nodes) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  nodes[i] = make_int2(static_cast<int>(sorted_indices[i]) + 1, 0);
  if (i + 1 < n) nodes[n + i] = internal_node(morton_codes, static_cast<int>(n), static_cast<int>(i));
}

template <int Dim>
__global__ void init_parent_kernel(unsigned* parents, unsigned count) {
  const unsigned k = port::global_thread_index();
  if (k < count) parents[k] = kNoParent;
}

// Every node has at most one parent, so each entry has at most one writer.
template <int Dim>
__global__ void set_parent_kernel(const int2* nodes, unsigned* parents, unsigned count) {
  const unsigned k = port::global_thread_index();
  if (k >= count) return;
  const int2 node = nodes[k];
  if (is_leaf(node)) return;
  parents[node.x - 1] = k;
  parents[node.y - 1] = k;
}

template <int Dim>
__global__ void compute_depths_kernel(unsigned count, const unsigned* parents, unsigned* depths) {
  const unsigned k = port::global_thread_index();
  if (k < count) depths[k] = depth_of(parents, k);
}

// One thread per node of one depth level; leaves are skipped. Children sit
// one level deeper, and deeper levels are launched first.
template <int Dim, class Box>
__global__ void merge_aabbs_kernel(const unsigned* level_nodes, unsigned count, const int2* nodes, Box* boxes) {
  const unsigned i = port::global_thread_index();
  if (i >= count) return;
  const unsigned k = level_nodes[i];
  const int2 node = nodes[k];
  if (is_leaf(node)) return;
  const Box l = boxes[node.x - 1];
  const Box r = boxes[node.y - 1];
  boxes[k] = Box{Space<Dim>::lower(l.min, r.min), Space<Dim>::upper(l.max, r.max)};
}

// ---- host side ----------------------------------------------------------------------

// The device pointer of a tree's or workspace's array, whichever type it has.
template <class Array>
auto device_pointer(Array& a) {
  return thrust::raw_pointer_cast(a.data());
}

// Resizes an array whose contents are about to be overwritten.
template <class T>
void resize_for_overwrite(DeviceBuffer<T>& a, std::size_t n) {
  a.resize_discard(n);
}
template <class T>
void resize_for_overwrite(thrust::device_vector<T>& a, std::size_t n) {
  a.resize(n);
}

// The scratch of every build of one tree type, in arrays of the tree's own
// device array type (whose storage only grows).
template <int Dim, template <class> class Array>
struct Workspace {
  Array<unsigned> morton_codes;    // n: code per primitive, sorted in place
  Array<unsigned> sorted_indices;  // n: primitive index, permuted with the codes
  Array<Vec<Dim>> centroids;       // n: centroid per primitive
  Array<unsigned> parents;         // 2n - 1: parent node, kNoParent none, root its own
  Array<unsigned> depths;          // 2n - 1: depth per node, then sorted
  Array<unsigned> level_order;     // 2n - 1: node indices by depth, root level first
  Array<float> bounds;             // 2 Dim: lower corner, then upper corner of the centroids

  // Sizes the arrays for a build of n primitives (2n - 1 nodes, 0 for n = 0).
  void reserve(std::size_t n) {
    const std::size_t nodes = n ? 2 * n - 1 : 0;
    morton_codes.resize(n);
    sorted_indices.resize(n);
    centroids.resize(n);
    parents.resize(nodes);
    depths.resize(nodes);
    level_order.resize(nodes);
    bounds.resize(2 * Dim);
  }

  // Whether every array is long enough for a build of n > 0 primitives.
  bool reserved_for(std::size_t n) const {
    const std::size_t nodes = 2 * n - 1;
    return morton_codes.size() >= n && sorted_indices.size() >= n && centroids.size() >= n &&
           parents.size() >= nodes && depths.size() >= nodes && level_order.size() >= nodes &&
           bounds.size() >= 2 * Dim;
  }
};

namespace detail {

// Bounds of the first `count` centroids into ws.bounds.
template <int Dim, class Ws>
void store_centroid_bounds(Ws& ws, std::size_t count) {
  const Vec<Dim>* centroids = device_pointer(ws.centroids);
  const Vec<Dim> lo =
      thrust::reduce(thrust::device, centroids, centroids + count, Space<Dim>::all(FLT_MAX), lower_corner<Dim>{});
  const Vec<Dim> hi =
      thrust::reduce(thrust::device, centroids, centroids + count, Space<Dim>::all(-FLT_MAX), upper_corner<Dim>{});
  float bounds[2 * Dim];
  for (int a = 0; a < Dim; ++a) {
    bounds[a] = Space<Dim>::axis(lo, a);
    bounds[Dim + a] = Space<Dim>::axis(hi, a);
  }
  CUDA_CHECK(cudaMemcpy(device_pointer(ws.bounds), bounds, sizeof(bounds), cudaMemcpyHostToDevice));
}

// Codes, sorted leaves and internal nodes, then the parent links; returns the
// root (with n = 1 the single leaf) after making it its own parent.
template <int Dim, class Ws>
unsigned link_nodes(Ws& ws, unsigned n, int2* nodes) {
  const unsigned count = 2 * n - 1;
  const unsigned blocks = port::blocks_for(n, kThreads);
  const unsigned node_blocks = port::blocks_for(count, kThreads);
  unsigned* codes = device_pointer(ws.morton_codes);
  unsigned* indices = device_pointer(ws.sorted_indices);
  PORT_LAUNCH(compute_morton_codes_kernel<Dim>, blocks, kThreads)(device_pointer(ws.centroids), n,
                                                                  device_pointer(ws.bounds), codes, indices);
  thrust::stable_sort_by_key(thrust::device, codes, codes + n, indices);
  PORT_LAUNCH(build_tree_kernel<Dim>, blocks, kThreads)(codes, indices, n, nodes);

  unsigned* parents = device_pointer(ws.parents);
  PORT_LAUNCH(init_parent_kernel<Dim>, node_blocks, kThreads)(parents, count);
  PORT_LAUNCH(set_parent_kernel<Dim>, node_blocks, kThreads)(nodes, parents, count);
  unsigned root = 0;
  if (n > 1) {
    const unsigned* found = thrust::find(thrust::device, parents + n, parents + count, kNoParent);
    root = found == parents + count ? n : static_cast<unsigned>(found - parents);
  }
  CUDA_CHECK(cudaMemcpy(parents + root, &root, sizeof(unsigned), cudaMemcpyHostToDevice));
  return root;
}

// Sorts the node indices by depth into ws.level_order (stable: one level's
// nodes stay in ascending order) and returns the number of levels. Every
// depth from 0 to the deepest holds a node, so there are deepest + 1.
template <class Ws>
unsigned order_levels(Ws& ws, unsigned count) {
  unsigned* order = device_pointer(ws.level_order);
  unsigned* depths = device_pointer(ws.depths);
  thrust::sequence(thrust::device, order, order + count);
  thrust::stable_sort_by_key(thrust::device, depths, depths + count, order);
  unsigned deepest = 0;
  CUDA_CHECK(cudaMemcpy(&deepest, depths + count - 1, sizeof(unsigned), cudaMemcpyDeviceToHost));
  return deepest + 1;
}

// offsets[0] = 0, then the running total of nodes per level: the counts of
// equal consecutive sorted depths, prefix-summed in place.
inline void write_level_offsets(const unsigned* sorted_depths, unsigned count, unsigned levels, unsigned* offsets) {
  thrust::reduce_by_key(thrust::device, sorted_depths, sorted_depths + count, thrust::constant_iterator<unsigned>(1u),
                        thrust::make_discard_iterator(), offsets + 1);
  thrust::inclusive_scan(thrust::device, offsets + 1, offsets + 1 + levels, offsets + 1);
  const unsigned zero = 0;
  CUDA_CHECK(cudaMemcpy(offsets, &zero, sizeof(unsigned), cudaMemcpyHostToDevice));
}

}  // namespace detail

// Nodes, root, depths and level offsets of `tree` for the n > 0 centroids in
// ws.centroids; the bounds cover the first `bounded` centroids.
// check_depths() runs once the depths are computed: the tree's own check of
// the device, so that a fault of the build is reported from the tree's file.
template <int Dim, class Tree, class Ws, class CheckDevice>
void build_hierarchy(Tree& tree, Ws& ws, unsigned n, std::size_t bounded, CheckDevice check_depths) {
  const unsigned count = 2 * n - 1;
  tree.num_leaves = n;
  detail::store_centroid_bounds<Dim>(ws, bounded);
  resize_for_overwrite(tree.nodes, count);
  tree.root = detail::link_nodes<Dim>(ws, n, device_pointer(tree.nodes));
  PORT_LAUNCH(compute_depths_kernel<Dim>, port::blocks_for(count, kThreads), kThreads)(
      count, device_pointer(ws.parents), device_pointer(ws.depths));
  check_depths();

  const unsigned levels = detail::order_levels(ws, count);
  resize_for_overwrite(tree.level_offsets, levels + 1);
  detail::write_level_offsets(device_pointer(ws.depths), count, levels, device_pointer(tree.level_offsets));
}

// Leaf boxes are in place; merges the internal boxes level by level, deepest
// first. The deepest level holds only leaves and is not launched.
template <int Dim, class Tree, class Ws>
void merge_levels(Tree& tree, Ws& ws) {
  std::vector<unsigned> offsets(tree.level_offsets.size());
  CUDA_CHECK(cudaMemcpy(offsets.data(), device_pointer(tree.level_offsets), offsets.size() * sizeof(unsigned),
                        cudaMemcpyDeviceToHost));
  const std::size_t levels = offsets.size() - 1;
  for (std::size_t d = levels >= 2 ? levels - 1 : 0; d-- > 0;) {
    const unsigned count = offsets[d + 1] - offsets[d];
    if (count == 0) continue;
    using Box = std::remove_pointer_t<decltype(device_pointer(tree.boxes))>;
    PORT_LAUNCH((merge_aabbs_kernel<Dim, Box>), port::blocks_for(count, kThreads), kThreads)(
        device_pointer(ws.level_order) + offsets[d], count, device_pointer(tree.nodes), device_pointer(tree.boxes));
  }
}

}  // namespace radix_tree
