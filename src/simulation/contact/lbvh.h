// Linear bounding-volume hierarchy over 3D triangles: a binary radix tree
// over 30-bit Morton codes of the triangle centroids, exact boxes merged
// bottom-up one depth level at a time, and a nearest-triangle query for a
// batch of points. Builds and queries run on the calling host thread and the
// default stream; the scratch workspace is process-wide, has no lock and must
// not be used by two host threads at once.
#pragma once

#include <cfloat>

#include <thrust/device_vector.h>

#include "port/device.cuh"
#include "spatial/radix_tree.cuh"

namespace lbvh3d {

// Box of one node: lower corner, then upper corner.
struct AABB3D {
  float3 min;
  float3 max;
};

// Marks a node without parent in Workspace::parents.
inline constexpr unsigned kNoParent = radix_tree::kNoParent;

// Depth walks stop after this many steps. Below the root every internal node
// has a longer common prefix than its parent, and prefixes lie in 2 .. 63,
// so leaves are at most 62 levels deep.
inline constexpr unsigned kMaxDepthSteps = radix_tree::kMaxDepth;

// Entries of the per-thread traversal stack of the nearest-face query. A
// traversal that pops one node and pushes at most its two children holds at
// most depth + 1 <= 63 entries in a tree built here.
inline constexpr int kQueryStackSize = 64;

// A query stops as soon as it finds a face this close (squared distance).
inline constexpr float kOnFaceDistance2 = 1e-8f;

// One hierarchy over n primitives. nodes[i] for i < n is leaf i: (primitive
// + 1, 0); nodes[n + k] for k < n - 1 is internal node k: (left node + 1,
// right node + 1); y == 0 marks a leaf. Leaves are in ascending Morton order.
// level_offsets (L + 1 entries, 0 first) delimit the depth levels of
// Workspace::level_order as the last build left it.
class Tree {
 public:
  thrust::device_vector<int2> nodes;
  thrust::device_vector<AABB3D> boxes;
  thrust::device_vector<unsigned> level_offsets;
  unsigned root = 0;
  unsigned num_leaves = 0;
};

template <class T>
using DeviceVector = thrust::device_vector<T>;

// Scratch of every build, sized by reserve_workspace; storage only grows:
// morton_codes, sorted_indices, centroids (n each), parents, depths,
// level_order (2n - 1 each) and bounds (min.xyz, max.xyz of the centroids).
using Workspace = radix_tree::Workspace<3, DeviceVector>;

// The process-wide workspace, created empty on the first call, never freed.
Workspace& workspace();

// Sizes the workspace for a build of n primitives: n codes, indices and
// centroids; 2n - 1 parents, depths and level-order entries (0 for n = 0);
// 6 bounds. Shrinking keeps the storage.
void reserve_workspace(unsigned n);

// Builds `tree` over the triangles `faces` (vertex indices into `vertices`,
// every index inside it). With no faces the tree is left untouched.
void build_face_tree(const thrust::device_vector<float3>& vertices, const thrust::device_vector<int3>& faces,
                     Tree& tree);
// The same over the first n faces, vertices given as a device pointer (a
// contact pass's positions).
void build_face_tree(const float3* vertices, const int3* faces, unsigned n, Tree& tree);

// Nodes, parents, root, depths and level offsets of `tree` for the n
// centroids already in Workspace::centroids. n = 0 does nothing.
void build_hierarchy(Tree& tree, unsigned n);

// Component-wise minimum and maximum, the reductions of the scene bounds
// (initial values FLT_MAX and -FLT_MAX).
using float3_min = radix_tree::lower_corner<3>;
using float3_max = radix_tree::upper_corner<3>;

// ---- kernels: one-dimensional, 256 threads per block, one thread per element

__global__ void compute_face_centroids_kernel(const float3* vertices, const int3* faces, unsigned n,
                                              float3* centroids);
__global__ void compute_leaf_aabbs_face_kernel(const float3* vertices, const int3* faces, unsigned n,
                                               const int2* nodes, AABB3D* boxes);

// The build's other kernels are the radix-tree core's for three dimensions:
// compute_morton_codes_kernel (centroids, n, bounds, morton_codes,
// sorted_indices; an axis with extent at most 1e-10 quantises to 0),
// build_tree_kernel (morton_codes, sorted_indices, n, nodes),
// init_parent_kernel (parents, count), set_parent_kernel (nodes, parents,
// count), compute_depths_kernel (count, parents, depths) and
// merge_aabbs_kernel (level_nodes, count, nodes, boxes; leaves skipped).
inline constexpr auto& compute_morton_codes_kernel = radix_tree::compute_morton_codes_kernel<3>;
inline constexpr auto& build_tree_kernel = radix_tree::build_tree_kernel<3>;
inline constexpr auto& init_parent_kernel = radix_tree::init_parent_kernel<3>;
inline constexpr auto& set_parent_kernel = radix_tree::set_parent_kernel<3>;
inline constexpr auto& compute_depths_kernel = radix_tree::compute_depths_kernel<3>;
inline constexpr auto& merge_aabbs_kernel = radix_tree::merge_aabbs_kernel<3, AABB3D>;

// One thread per point: out[i] = index into `faces` of the face nearest to
// points[i], -1 when none was found (no faces reachable, non-finite point).
// Of two faces at the same distance the one tested first stays.
__global__ void query_nearest_face_kernel(const float3* points, unsigned num_points, const int2* nodes,
                                          const AABB3D* boxes, unsigned root, const float3* vertices,
                                          const int3* faces, int* out);

}  // namespace lbvh3d
