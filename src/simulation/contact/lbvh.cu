#include "port/device.cuh"
#include "simulation/contact/lbvh.h"

#include <vector>

#include <thrust/execution_policy.h>
#include <thrust/find.h>
#include <thrust/iterator/constant_iterator.h>
#include <thrust/iterator/discard_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "cuda_check.h"
#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"

namespace lbvh3d {

namespace {

constexpr unsigned kThreads = 256;

// Depths are 0 .. kMaxDepthSteps, so a tree has at most this many levels.
constexpr unsigned kMaxLevels = kMaxDepthSteps + 1;

__host__ __device__ inline bool is_leaf(int2 node) { return node.y == 0; }

// Spreads the 10 low bits of v to every third bit (bit k to bit 3k).
__device__ inline unsigned spread_bits10(unsigned v) {
  v &= 0x3FFu;
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

// Truncation of clamp((value - lo) * scale, 0, 1023); NaN gives 0.
__device__ inline unsigned quantize10(float value, float lo, float scale) {
  return static_cast<unsigned>(fminf(fmaxf((value - lo) * scale, 0.0f), 1023.0f));
}

__device__ inline float axis_scale(float lo, float hi) {
  const float extent = hi - lo;
  return extent > 1e-10f ? 1023.0f / extent : 0.0f;
}

// Common prefix of the keys (codes[i], i) and (codes[j], j); -1 when j lies
// outside [0, n).
__device__ inline int common_prefix(const unsigned* codes, int n, int i, long long j) {
  if (j < 0 || j >= n) return -1;
  const unsigned a = codes[i];
  const unsigned b = codes[j];
  if (a == b) return 32 + __clz(static_cast<int>(static_cast<unsigned>(i) ^ static_cast<unsigned>(j)));
  return __clz(static_cast<int>(a ^ b));
}

__device__ inline AABB3D face_box(const float3* vertices, int3 f) {
  const float3 a = vertices[f.x], b = vertices[f.y], c = vertices[f.z];
  return AABB3D{component_min(component_min(a, b), c), component_max(component_max(a, b), c)};
}

// Squared distance from p to the box: per axis the gap below min plus the
// gap above max, squared and summed (0 inside).
__device__ inline float box_distance2(float3 p, const AABB3D& box) {
  const float dx = fmaxf(box.min.x - p.x, 0.0f) + fmaxf(p.x - box.max.x, 0.0f);
  const float dy = fmaxf(box.min.y - p.y, 0.0f) + fmaxf(p.y - box.max.y, 0.0f);
  const float dz = fmaxf(box.min.z - p.z, 0.0f) + fmaxf(p.z - box.max.z, 0.0f);
  return dx * dx + dy * dy + dz * dz;
}

// Grows every workspace array that is shorter than a build of n needs.
void ensure_reserved(unsigned n) {
  const Workspace& ws = workspace();
  const std::size_t nodes = 2 * static_cast<std::size_t>(n) - 1;
  if (ws.morton_codes.size() < n || ws.sorted_indices.size() < n || ws.centroids.size() < n ||
      ws.parents.size() < nodes || ws.depths.size() < nodes || ws.level_order.size() < nodes ||
      ws.bounds.size() < 6)
    reserve_workspace(n);
}

}  // namespace

// ---- build kernels ---------------------------------------------------------

__global__ void compute_face_centroids_kernel(const float3* vertices, const int3* faces, unsigned n,
                                              float3* centroids) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  const int3 f = faces[i];
  const float3 a = vertices[f.x], b = vertices[f.y], c = vertices[f.z];
  centroids[i] = make_float3((a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f);
}

__global__ void compute_morton_codes_kernel(const float3* centroids, unsigned n, const float* bounds,
                                            unsigned* morton_codes, unsigned* sorted_indices) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  const float3 c = centroids[i];
  const unsigned qx = quantize10(c.x, bounds[0], axis_scale(bounds[0], bounds[3]));
  const unsigned qy = quantize10(c.y, bounds[1], axis_scale(bounds[1], bounds[4]));
  const unsigned qz = quantize10(c.z, bounds[2], axis_scale(bounds[2], bounds[5]));
  morton_codes[i] = spread_bits10(qx) | (spread_bits10(qy) << 1) | (spread_bits10(qz) << 2);
  sorted_indices[i] = i;
}

// Thread i < n writes leaf i; thread i < n - 1 builds internal node i from
// the sorted codes by the parallel radix-tree construction: the direction of
// its range, the range's other end by exponential then binary search, and
// the split where the common prefix first grows.
__global__ void build_tree_kernel(const unsigned* morton_codes, const unsigned* sorted_indices, unsigned n,
                                  int2* nodes) {
  const unsigned ui = port::global_thread_index();
  if (ui >= n) return;
  const int i = static_cast<int>(ui);
  const int count = static_cast<int>(n);
  nodes[i] = make_int2(static_cast<int>(sorted_indices[i]) + 1, 0);
  if (i >= count - 1) return;

  const unsigned* codes = morton_codes;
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
  int step = last - first;
  do {
    step = (step + 1) / 2;
    if (common_prefix(codes, count, first, first + s + step) > delta_node) s += step;
  } while (step > 1);
  const int split = first + s;

  const int left = split == first ? split : count + split;
  const int right = split + 1 == last ? split + 1 : count + split + 1;
  nodes[count + i] = make_int2(left + 1, right + 1);
}

__global__ void init_parent_kernel(unsigned* parents, unsigned count) {
  const unsigned k = port::global_thread_index();
  if (k < count) parents[k] = kNoParent;
}

// Every node has at most one parent, so each entry has at most one writer.
__global__ void set_parent_kernel(const int2* nodes, unsigned* parents, unsigned count) {
  const unsigned k = port::global_thread_index();
  if (k >= count) return;
  const int2 node = nodes[k];
  if (is_leaf(node)) return;
  parents[node.x - 1] = k;
  parents[node.y - 1] = k;
}

// Steps from node k up to the node that is its own parent, at most
// kMaxDepthSteps.
__global__ void compute_depths_kernel(unsigned count, const unsigned* parents, unsigned* depths) {
  const unsigned k = port::global_thread_index();
  if (k >= count) return;
  unsigned node = k;
  unsigned steps = 0;
  while (steps < kMaxDepthSteps) {
    const unsigned p = parents[node];
    if (p == node || p == kNoParent) break;
    node = p;
    ++steps;
  }
  depths[k] = steps;
}

__global__ void compute_leaf_aabbs_face_kernel(const float3* vertices, const int3* faces, unsigned n,
                                               const int2* nodes, AABB3D* boxes) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  boxes[i] = face_box(vertices, faces[nodes[i].x - 1]);
}

// Children sit one level deeper, and deeper levels are launched first.
__global__ void merge_aabbs_kernel(const unsigned* level_nodes, unsigned count, const int2* nodes, AABB3D* boxes) {
  const unsigned i = port::global_thread_index();
  if (i >= count) return;
  const unsigned k = level_nodes[i];
  const int2 node = nodes[k];
  if (is_leaf(node)) return;
  const AABB3D l = boxes[node.x - 1];
  const AABB3D r = boxes[node.y - 1];
  boxes[k] = AABB3D{component_min(l.min, r.min), component_max(l.max, r.max)};
}

// ---- query -----------------------------------------------------------------

// Depth-first, nearer child first (the left one on equal distances); boxes
// not nearer than the best face so far are pruned.
__global__ void query_nearest_face_kernel(const float3* points, unsigned num_points, const int2* nodes,
                                          const AABB3D* boxes, unsigned root, const float3* vertices,
                                          const int3* faces, int* out) {
  const unsigned i = port::global_thread_index();
  if (i >= num_points) return;
  const float3 p = points[i];
  unsigned stack[kQueryStackSize];
  int size = 0;
  stack[size++] = root;
  float best = FLT_MAX;
  int result = -1;
  // A push beyond the stack is dropped; trees built here never need one.
  auto push = [&](unsigned node) {
    if (size < kQueryStackSize) stack[size++] = node;
  };
  while (size > 0) {
    const unsigned k = stack[--size];
    if (!(box_distance2(p, boxes[k]) < best)) continue;
    const int2 node = nodes[k];
    if (!is_leaf(node)) {
      const unsigned left = static_cast<unsigned>(node.x - 1);
      const unsigned right = static_cast<unsigned>(node.y - 1);
      const float dl = box_distance2(p, boxes[left]);
      const float dr = box_distance2(p, boxes[right]);
      if (dl > dr) {
        if (dl < best) push(left);
        if (dr < best) push(right);
      } else {
        if (dr < best) push(right);
        if (dl < best) push(left);
      }
      continue;
    }
    const int face = node.x - 1;
    const int3 f = faces[face];
    const float3 q = closest_point_on_triangle(p, vertices[f.x], vertices[f.y], vertices[f.z]);
    const float d2 = squared_length(p - q);
    if (d2 < best) {
      best = d2;
      result = face;
      if (d2 < kOnFaceDistance2) break;
    }
  }
  out[i] = result;
}

// ---- host side -------------------------------------------------------------

Workspace& workspace() {
  static Workspace* instance = nullptr;
  if (!instance) instance = new Workspace();  // lives to process exit
  return *instance;
}

void reserve_workspace(unsigned n) {
  Workspace& ws = workspace();
  const std::size_t nodes = n ? 2 * static_cast<std::size_t>(n) - 1 : 0;
  ws.morton_codes.resize(n);
  ws.sorted_indices.resize(n);
  ws.centroids.resize(n);
  ws.parents.resize(nodes);
  ws.depths.resize(nodes);
  ws.level_order.resize(nodes);
  ws.bounds.resize(6);
}

void build_hierarchy(Tree& tree, unsigned n) {
  if (n == 0) return;
  ensure_reserved(n);
  Workspace& ws = workspace();
  const unsigned nodes = 2 * n - 1;
  const unsigned blocks = port::blocks_for(n, kThreads);
  const unsigned node_blocks = port::blocks_for(nodes, kThreads);
  tree.num_leaves = n;

  const float3 lo = thrust::reduce(thrust::device, ws.centroids.begin(), ws.centroids.end(),
                                   make_float3(FLT_MAX, FLT_MAX, FLT_MAX), float3_min{});
  const float3 hi = thrust::reduce(thrust::device, ws.centroids.begin(), ws.centroids.end(),
                                   make_float3(-FLT_MAX, -FLT_MAX, -FLT_MAX), float3_max{});
  const float bounds[6] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
  CUDA_CHECK(cudaMemcpy(raw(ws.bounds), bounds, sizeof(bounds), cudaMemcpyHostToDevice));

  tree.nodes.resize(nodes);
  unsigned* codes = raw(ws.morton_codes);
  unsigned* indices = raw(ws.sorted_indices);
  PORT_LAUNCH(compute_morton_codes_kernel, blocks, kThreads)(raw(ws.centroids), n, raw(ws.bounds), codes, indices);
  thrust::stable_sort_by_key(thrust::device, codes, codes + n, indices);
  PORT_LAUNCH(build_tree_kernel, blocks, kThreads)(codes, indices, n, raw(tree.nodes));

  unsigned* parents = raw(ws.parents);
  PORT_LAUNCH(init_parent_kernel, node_blocks, kThreads)(parents, nodes);
  PORT_LAUNCH(set_parent_kernel, node_blocks, kThreads)(raw(tree.nodes), parents, nodes);
  if (n == 1) {
    tree.root = 0;
  } else {
    const unsigned* found = thrust::find(thrust::device, parents + n, parents + nodes, kNoParent);
    tree.root = static_cast<unsigned>(found - parents);
  }
  CUDA_CHECK(cudaMemcpy(parents + tree.root, &tree.root, sizeof(unsigned), cudaMemcpyHostToDevice));
  unsigned* depths = raw(ws.depths);
  PORT_LAUNCH(compute_depths_kernel, node_blocks, kThreads)(nodes, parents, depths);
  CUDA_CHECK(cudaDeviceSynchronize());

  unsigned* order = raw(ws.level_order);
  thrust::sequence(thrust::device, order, order + nodes);
  thrust::stable_sort_by_key(thrust::device, depths, depths + nodes, order);
  // Counts of equal consecutive depths land at level_offsets[1 ..]; their
  // inclusive prefix sum turns them into level ends.
  tree.level_offsets.resize(kMaxLevels + 1);
  unsigned* offsets = raw(tree.level_offsets);
  const auto ends = thrust::reduce_by_key(thrust::device, depths, depths + nodes,
                                          thrust::constant_iterator<unsigned>(1u),
                                          thrust::make_discard_iterator(), offsets + 1);
  const unsigned levels = static_cast<unsigned>(ends.second - (offsets + 1));
  thrust::inclusive_scan(thrust::device, offsets + 1, offsets + 1 + levels, offsets + 1);
  const unsigned zero = 0;
  CUDA_CHECK(cudaMemcpy(offsets, &zero, sizeof(unsigned), cudaMemcpyHostToDevice));
  tree.level_offsets.resize(levels + 1);
}

void build_face_tree(const thrust::device_vector<float3>& vertices, const thrust::device_vector<int3>& faces,
                     Tree& tree) {
  const unsigned n = static_cast<unsigned>(faces.size());
  if (n == 0) return;
  ensure_reserved(n);
  Workspace& ws = workspace();
  const unsigned blocks = port::blocks_for(n, kThreads);
  ws.centroids.resize(n);
  PORT_LAUNCH(compute_face_centroids_kernel, blocks, kThreads)(raw(vertices), raw(faces), n, raw(ws.centroids));
  build_hierarchy(tree, n);

  const unsigned nodes = 2 * n - 1;
  tree.boxes.resize(nodes);
  PORT_LAUNCH(compute_leaf_aabbs_face_kernel, blocks, kThreads)(raw(vertices), raw(faces), n, raw(tree.nodes),
                                                                raw(tree.boxes));
  std::vector<unsigned> offsets(tree.level_offsets.size());
  CUDA_CHECK(cudaMemcpy(offsets.data(), raw(tree.level_offsets), offsets.size() * sizeof(unsigned),
                        cudaMemcpyDeviceToHost));
  const unsigned levels = static_cast<unsigned>(offsets.size()) - 1;
  // The deepest level holds only leaves.
  for (unsigned d = levels >= 2 ? levels - 1 : 0; d-- > 0;) {
    const unsigned count = offsets[d + 1] - offsets[d];
    if (count == 0) continue;
    PORT_LAUNCH(merge_aabbs_kernel, port::blocks_for(count, kThreads), kThreads)(
        raw(ws.level_order) + offsets[d], count, raw(tree.nodes), raw(tree.boxes));
  }
}

}  // namespace lbvh3d
