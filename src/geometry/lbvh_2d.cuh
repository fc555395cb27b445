// Device side of the 2D hierarchy: the workspace arrays and the helpers that
// every query kernel uses to walk a tree (box distance, the bounded node
// stack, closest point on a segment).
#pragma once

#include "port/device.cuh"

#include <cfloat>
#include <cstddef>

#include "device_buffer.cuh"
#include "geometry/lbvh_2d.h"
#include "spatial/radix_tree.cuh"

namespace lbvh2d {

// A device array whose storage only grows: resizing to fewer elements keeps
// the allocation (and the leading contents).
template <class T>
class WorkArray {
 public:
  void resize(std::size_t n) {
    if (n > storage_.size()) storage_.resize(n);
    size_ = n;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_.size(); }
  T* data() { return storage_.data(); }
  const T* data() const { return storage_.data(); }

 private:
  DeviceBuffer<T> storage_;
  std::size_t size_ = 0;
};

// The radix-tree core's scratch arrays for two dimensions: morton_codes,
// sorted_indices, centroids (n each), parents, depths, level_order (2n - 1
// each) and bounds (min.x, min.y, max.x, max.y of the centroids). A struct,
// not an alias, so that lbvh_2d.h can declare it without the device headers.
struct Workspace : radix_tree::Workspace<2, WorkArray> {};

// Component-wise floating-point minimum / maximum (a NaN operand yields the
// other operand).
using float2_min = radix_tree::lower_corner<2>;
using float2_max = radix_tree::upper_corner<2>;

using radix_tree::is_leaf;
using radix_tree::kNoParent;  // marks a node without parent in Workspace::parents
static_assert(kMaxTreeDepth == radix_tree::kMaxDepth);

// Squared distance from q to the box (0 inside or on it).
__device__ inline float box_distance2(float2 q, const AABB2D& box) {
  const float dx = fmaxf(box.min.x - q.x, 0.0f) + fmaxf(q.x - box.max.x, 0.0f);
  const float dy = fmaxf(box.min.y - q.y, 0.0f) + fmaxf(q.y - box.max.y, 0.0f);
  return dx * dx + dy * dy;
}

// Squared distance from q to the segment p + s e, s in [0, 1], for a segment
// with |e|^2 > 0; `s` receives the parameter of the closest point.
__device__ inline float segment_distance2(float2 q, float2 p, float2 e, float len2, float& s) {
  const float rx = q.x - p.x, ry = q.y - p.y;
  s = fminf(fmaxf((rx * e.x + ry * e.y) / len2, 0.0f), 1.0f);
  const float dx = q.x - (p.x + s * e.x), dy = q.y - (p.y + s * e.y);
  return dx * dx + dy * dy;
}

// Per-thread stack of node indices. Trees built here never need more than
// kMaxTreeDepth + 1 entries; a push beyond the capacity is refused and
// reported, so a corrupt tree cannot write past the stack.
struct NodeStack {
  unsigned items[kTraversalStackSize];
  int size = 0;

  __device__ bool empty() const { return size == 0; }
  __device__ unsigned pop() { return items[--size]; }
  __device__ void push(unsigned node) {
    if (size < kTraversalStackSize) {
      items[size++] = node;
    } else {
      printf("lbvh2d: traversal stack full, node %u skipped\n", node);
    }
  }
};

// Best-first descent step shared by the distance queries: pushes the
// children of internal node `node` that are not farther than `best`, the
// nearer one last so it is popped first (the left one on equal distances).
__device__ inline void push_children_nearest_first(NodeStack& stack, int2 node, const AABB2D* boxes, float2 q,
                                                   float best) {
  const unsigned left = static_cast<unsigned>(node.x - 1);
  const unsigned right = static_cast<unsigned>(node.y - 1);
  const float dl = box_distance2(q, boxes[left]);
  const float dr = box_distance2(q, boxes[right]);
  if (dl > dr) {
    if (dl <= best) stack.push(left);
    if (dr <= best) stack.push(right);
  } else {
    if (dr <= best) stack.push(right);
    if (dl <= best) stack.push(left);
  }
}

// Best-first descent from `root` towards q: subtrees whose box is farther
// than `best` (a squared distance) are pruned and the nearer child is taken
// first. visit(primitive) is called for each leaf reached; it lowers `best`
// when it finds a nearer primitive and returns true to end the search.
template <class Visit>
__device__ inline void nearest_first_search(float2 q, const int2* nodes, const AABB2D* boxes, unsigned root,
                                            float& best, Visit&& visit) {
  NodeStack stack;
  stack.push(root);
  while (!stack.empty()) {
    const unsigned c = stack.pop();
    if (box_distance2(q, boxes[c]) > best) continue;
    const int2 node = nodes[c];
    if (!is_leaf(node)) {
      push_children_nearest_first(stack, node, boxes, q, best);
      continue;
    }
    if (visit(node.x - 1)) return;
  }
}

}  // namespace lbvh2d
