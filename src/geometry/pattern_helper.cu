#include "port/device.cuh"

#include <cfloat>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda_check.h"
#include "geometry/lbvh_2d.cuh"
#include "geometry/pattern_helper.h"
#include "gpu_startup.h"

namespace {

constexpr unsigned kThreads = 256;

// One thread per point i < count, 256 per block. Loop k of point i is the
// last k with offsets[k] <= i (binary search over the L + 1 offsets); its
// row-major transform M maps (x, y, 0, 1) to (x M0 + y M1 + M3, x M4 + y M5 + M7).
// A point past the last loop (k = L) keeps its coordinates.
__global__ void transform_points_kernel(const float2* in, unsigned count, const int* offsets, int num_loops,
                                        const float* transforms, float2* out) {
  const unsigned i = port::global_thread_index();
  if (i >= count) return;
  int lo = 0, hi = num_loops;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (offsets[mid] <= static_cast<int>(i))
      lo = mid;
    else
      hi = mid - 1;
  }
  const float2 p = in[i];
  if (lo >= num_loops) {
    out[i] = p;
    return;
  }
  const float* m = transforms + 16 * lo;
  out[i] = make_float2(p.x * m[0] + p.y * m[1] + m[3], p.x * m[4] + p.y * m[5] + m[7]);
}

}  // namespace

namespace lbvh2d {

// A single thread (thread 0 of block 0) walks the whole tree: best-first
// descent with pruning against the nearest edge so far; ties keep the edge
// met first.
__global__ void query_nearest_edge_kernel(float2 q, const int2* nodes, const AABB2D* boxes, unsigned root,
                                          const float2* points, const int2* edges, NearestEdgeResult* result) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  float best = FLT_MAX, t = 0.0f;
  int edge = -1;
  nearest_first_search(q, nodes, boxes, root, best, [&](int e) {
    const float2 a = points[edges[e].x], b = points[edges[e].y];
    const float2 d = make_float2(b.x - a.x, b.y - a.y);
    const float len2 = d.x * d.x + d.y * d.y;
    float s = 0.0f, dist;
    if (len2 <= 1e-12f) {
      const float dx = q.x - a.x, dy = q.y - a.y;
      dist = dx * dx + dy * dy;
    } else {
      dist = segment_distance2(q, a, d, len2, s);
    }
    if (dist < best) {
      best = dist;
      edge = e;
      t = s;
    }
    return false;
  });
  *result = NearestEdgeResult{edge, best, t};
}

// One thread per edge k < count of the loop without its zero-length edges,
// 256 per block; edge k runs from point edges[k].x to point edges[k].y and
// is polygon edge loop_index[k], the index the result gives. Each thread
// walks the tree for edges whose box overlaps its own and tests the ones
// that are not its neighbours along that loop for a crossing (an edge
// either side of a repeated point is a neighbour). The found flag is claimed
// by compare-and-swap so exactly one thread writes the result; the others
// stop at their first crossing or when they see the flag before starting.
__global__ void self_intersect_kernel(const float2* points, const int2* edges, const int* loop_index, unsigned count,
                                      const int2* nodes, const AABB2D* boxes, unsigned root,
                                      IntersectionResult* result) {
  const unsigned k = port::global_thread_index();
  if (k >= count) return;
  if (port::relaxed_load(&result->found) != 0) return;
  const int i = static_cast<int>(k);
  const int c_count = static_cast<int>(count);
  const float2 p = points[edges[k].x], q = points[edges[k].y];
  const AABB2D box{make_float2(fminf(p.x, q.x), fminf(p.y, q.y)), make_float2(fmaxf(p.x, q.x), fmaxf(p.y, q.y))};
  const float2 r = make_float2(q.x - p.x, q.y - p.y);

  NodeStack stack;
  stack.push(root);
  while (!stack.empty()) {
    const unsigned c = stack.pop();
    const AABB2D b = boxes[c];
    if (!(box.min.x <= b.max.x && box.max.x >= b.min.x && box.min.y <= b.max.y && box.max.y >= b.min.y)) continue;
    const int2 node = nodes[c];
    if (!is_leaf(node)) {
      stack.push(static_cast<unsigned>(node.y - 1));
      stack.push(static_cast<unsigned>(node.x - 1));
      continue;
    }
    const int j = node.x - 1;
    const int gap = i > j ? i - j : j - i;
    if (gap < 2 || gap == c_count - 1) continue;  // itself or a neighbour along the loop
    const float2 a = points[edges[j].x], bb = points[edges[j].y];
    const float2 s = make_float2(bb.x - a.x, bb.y - a.y);
    const float2 w = make_float2(p.x - a.x, p.y - a.y);
    const float denom = r.x * s.y - r.y * s.x;
    if (fabsf(denom) < 1e-8f) continue;  // parallel or nearly so
    const float t = -(w.x * s.y - w.y * s.x) / denom;
    const float u = -(r.y * w.x - r.x * w.y) / denom;
    if (t >= 0.0f && t <= 1.0f && u >= 0.0f && u <= 1.0f) {
      if (atomicCAS(&result->found, 0, 1) == 0) {
        result->edge = loop_index[i];
        result->t = t;
      }
      return;
    }
  }
}

}  // namespace lbvh2d

PatternHelper& PatternHelper::instance() {
  static PatternHelper helper;
  init_gpu_once();
  return helper;
}

void PatternHelper::update_edges(const std::vector<float>& in_points, const std::vector<int>& loop_sizes,
                                 const std::vector<float>& transforms) {
  const port::SerialAlgorithmScope algorithms;  // tree builds on the caller; kernels stay parallel
  const std::size_t num_points = in_points.size() / 2;
  if (num_points == 0) return;
  const std::size_t num_loops = loop_sizes.size();

  std::vector<int> offsets(num_loops + 1, 0);
  std::int64_t total = 0;
  for (std::size_t k = 0; k < num_loops; ++k) {
    if (loop_sizes[k] < 0)
      throw std::runtime_error("update_edges: loop_sizes[" + std::to_string(k) + "] is negative (" +
                               std::to_string(loop_sizes[k]) + ")");
    total += loop_sizes[k];
    if (total > static_cast<std::int64_t>(num_points))
      throw std::runtime_error("update_edges: loop_sizes sum to more than the " + std::to_string(num_points) +
                               " points of edge_points");
    offsets[k + 1] = static_cast<int>(total);
  }
  if (transforms.size() < 16 * num_loops)
    throw std::runtime_error("update_edges: transforms holds " + std::to_string(transforms.size()) +
                             " floats, fewer than 16 for each of the " + std::to_string(num_loops) + " loops");

  std::vector<int2> host_edges;
  host_edges.reserve(static_cast<std::size_t>(total));
  for (std::size_t k = 0; k < num_loops; ++k) {
    const int o = offsets[k], s = loop_sizes[k];
    for (int j = 0; j < s; ++j) host_edges.push_back(make_int2(o + j, o + (j + 1) % s));
  }

  // Everything is built aside and moved in at the end, so a failure (a device
  // allocation the input is too large for) leaves the stored pattern intact.
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceBuffer<float2> raw_points;
  raw_points.upload(reinterpret_cast<const float2*>(in_points.data()), num_points);
  DeviceBuffer<int> new_offsets;
  new_offsets.upload(offsets);
  DeviceBuffer<float> d_transforms;
  d_transforms.upload(transforms);
  DeviceBuffer<float2> new_points(num_points);
  const unsigned count = static_cast<unsigned>(num_points);
  PORT_LAUNCH(transform_points_kernel, port::blocks_for(count, kThreads), kThreads)
  (raw_points.data(), count, new_offsets.data(), static_cast<int>(num_loops), d_transforms.data(), new_points.data());

  DeviceBuffer<int2> new_edges;
  new_edges.upload(host_edges);
  lbvh2d::Tree new_tree;
  if (!host_edges.empty()) {
    lbvh2d::reserve_workspace(host_edges.size());
    lbvh2d::build_edge_tree(new_points.data(), new_edges.data(), host_edges.size(), new_tree);
    tree = std::move(new_tree);
  }
  points = std::move(new_points);
  edges = std::move(new_edges);
  loop_offsets = std::move(new_offsets);
  built = true;
}

void PatternHelper::find_nearest_edge(float2 q, int& edge_index, float& weight) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (edges.empty()) {
    edge_index = -1;
    weight = 0.0f;
    return;
  }
  DeviceBuffer<lbvh2d::NearestEdgeResult> d_result(1);
  PORT_LAUNCH(lbvh2d::query_nearest_edge_kernel, 1, 1)
  (q, tree.nodes.data(), tree.boxes.data(), tree.root, points.data(), edges.data(), d_result.data());
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  lbvh2d::NearestEdgeResult result;
  d_result.download(&result, 1);
  edge_index = result.edge;
  weight = result.t;
}

bool PatternHelper::check_edge_intersection(const std::vector<float>& in_points, int& edge_index, float& weight) {
  const port::SerialAlgorithmScope algorithms;  // tree builds on the caller; kernels stay parallel
  // Decided by the point count alone, so a stray trailing float never
  // changes the answer.
  const std::size_t count = in_points.size() / 2;
  if (count == 0) return false;
  if (count < 3) return true;

  // An edge between two equal points has no direction: it crosses nothing
  // and nothing crosses it, and the edges either side of it meet at their
  // shared point as neighbours do. Left out, a loop of many repeated points
  // costs what its other edges cost (in the tree, every one of them would
  // overlap every other and the walk would be quadratic).
  const float2* xy = reinterpret_cast<const float2*>(in_points.data());
  std::vector<int2> host_edges;
  std::vector<int> loop_index;
  host_edges.reserve(count);
  loop_index.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t next = (i + 1) % count;
    if (xy[i].x == xy[next].x && xy[i].y == xy[next].y) continue;
    host_edges.push_back(make_int2(static_cast<int>(i), static_cast<int>(next)));
    loop_index.push_back(static_cast<int>(i));
  }
  lbvh2d::IntersectionResult result{-1, 0.0f, 0};
  if (!host_edges.empty()) {
    DeviceBuffer<float2> d_points;
    d_points.upload(xy, count);
    DeviceBuffer<int2> d_edges;
    d_edges.upload(host_edges);
    DeviceBuffer<int> d_loop_index;
    d_loop_index.upload(loop_index);
    const std::size_t tested = host_edges.size();
    lbvh2d::reserve_workspace(tested);
    lbvh2d::Tree local;
    lbvh2d::build_edge_tree(d_points.data(), d_edges.data(), tested, local);
    DeviceBuffer<lbvh2d::IntersectionResult> d_result;
    d_result.upload(&result, 1);
    const unsigned n = static_cast<unsigned>(tested);
    PORT_LAUNCH(lbvh2d::self_intersect_kernel, port::blocks_for(n, kThreads), kThreads)
    (d_points.data(), d_edges.data(), d_loop_index.data(), n, local.nodes.data(), local.boxes.data(), local.root,
     d_result.data());
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaDeviceSynchronize());
    d_result.download(&result, 1);
  }
  edge_index = result.edge;
  weight = result.t;
  return result.found != 0;
}
