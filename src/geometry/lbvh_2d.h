// Linear bounding-volume hierarchy over 2D primitives (triangles or edges):
// a binary radix tree over the Morton codes of the primitives' centroids,
// with one exact axis-aligned box per node merged bottom-up level by level.
// The host-facing records and entry points; the device side (workspace
// arrays, traversal helpers) is in lbvh_2d.cuh.
#pragma once

#include <cstddef>
#include <mutex>

#include "device_buffer.cuh"

// Axis-aligned box: lower corner, then upper corner.
struct AABB2D {
  float2 min;
  float2 max;
};

namespace lbvh2d {

// Deepest node a tree built here can have: below the root every internal
// level lengthens the common prefix of the 64-bit (code, position) keys, so
// internal nodes sit at depths 0..63 and leaves at most at 64.
inline constexpr unsigned kMaxTreeDepth = 64;

// A traversal that pops one node and pushes both children of each internal
// node it visits holds at most one pending sibling per level plus the two
// children just pushed: kMaxTreeDepth + 1 entries. Every query stack has this
// many entries or more.
inline constexpr int kTraversalStackSize = 128;
static_assert(kTraversalStackSize >= static_cast<int>(kMaxTreeDepth) + 1);

// One hierarchy. nodes[i] for i < n is leaf i, holding (primitive + 1, 0);
// nodes[n + k] is internal node k, holding (left node + 1, right node + 1).
// Leaves are in ascending Morton order of their primitives' centroids.
// level_offsets (L + 1 entries) delimit the depth levels of the node order
// that the last build left in the workspace; only the build itself reads it.
class Tree {
 public:
  DeviceBuffer<int2> nodes;
  DeviceBuffer<AABB2D> boxes;
  DeviceBuffer<unsigned> level_offsets;
  unsigned num_leaves = 0;
  unsigned root = 0;
};

// Per-query result of the location query on a face tree.
struct LocationResult {
  int face;      // containing or nearest triangle, -1 none
  float w0;      // barycentric weight of the triangle's first vertex
  float w1;      // ... second vertex
  float w2;      // ... third vertex
  float dist2;   // squared distance to the triangle, 0 on or inside it
  int inside;    // 1 when strictly inside
};

// Result of the nearest-edge query on an edge tree.
struct NearestEdgeResult {
  int edge;      // nearest edge, -1 none
  float dist2;   // squared distance to it
  float t;       // parameter of the closest point along the edge, in [0, 1]
};

// Result of the self-intersection test of a closed polygon.
struct IntersectionResult {
  int edge;      // the edge whose test found a crossing, -1 none
  float t;       // crossing parameter along that edge
  int found;     // 0, set to 1 once by compare-and-swap
};

struct Workspace;

// The process-wide scratch of every build, created empty on first use and
// never released.
Workspace& workspace();

// Serialises every use of the shared workspace. The builders below take it
// for their whole run; reserve_workspace takes it too (it is recursive).
std::recursive_mutex& workspace_mutex();

// Sizes the workspace arrays for a build of n primitives (n codes, indices
// and centroids; 2n - 1 parents, depths and level-order entries). Shrinking
// keeps the capacity, so memory is only ever added.
void reserve_workspace(std::size_t n);

// Builds `tree` over the triangles `faces` (vertex indices into `vertices`).
// Every index must lie inside `vertices`. With no faces the tree keeps its
// earlier content. All pointers are device pointers.
void build_face_tree(const float2* vertices, const int3* faces, std::size_t num_faces, Tree& tree);

// Builds `tree` over the segments `edges` (point indices into `points`).
// With no edges the tree keeps its earlier content.
void build_edge_tree(const float2* points, const int2* edges, std::size_t num_edges, Tree& tree);

// The core of both builders: nodes, root and level offsets of `tree` from the
// n centroids in Workspace::centroids. The caller holds workspace_mutex().
void build_hierarchy(Tree& tree, std::size_t n);

}  // namespace lbvh2d
