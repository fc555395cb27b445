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

namespace lbvh3d {

// Box of one node: lower corner, then upper corner.
struct AABB3D {
  float3 min;
  float3 max;
};

// Marks a node without parent in Workspace::parents.
inline constexpr unsigned kNoParent = 0xFFFFFFFFu;

// Depth walks stop after this many steps. Below the root every internal node
// has a longer common prefix than its parent, and prefixes lie in 2 .. 63,
// so leaves are at most 62 levels deep.
inline constexpr unsigned kMaxDepthSteps = 64;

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

// Scratch of every build, sized by reserve_workspace; storage only grows.
struct Workspace {
  thrust::device_vector<unsigned> morton_codes;    // n: code per primitive, sorted in place
  thrust::device_vector<unsigned> sorted_indices;  // n: primitive index, permuted with the codes
  thrust::device_vector<float3> centroids;         // n: centroid per primitive
  thrust::device_vector<unsigned> parents;         // 2n - 1: parent node, kNoParent none, root its own
  thrust::device_vector<unsigned> depths;          // 2n - 1: depth per node, then sorted
  thrust::device_vector<unsigned> level_order;     // 2n - 1: node indices by depth, root level first
  thrust::device_vector<float> bounds;             // 6: min.xyz, max.xyz of the centroids
};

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

// Nodes, parents, root, depths and level offsets of `tree` for the n
// centroids already in Workspace::centroids. n = 0 does nothing.
void build_hierarchy(Tree& tree, unsigned n);

// Component-wise minimum and maximum, the reductions of the scene bounds
// (initial values FLT_MAX and -FLT_MAX).
struct float3_min {
  __host__ __device__ float3 operator()(const float3& a, const float3& b) const {
    return make_float3(fminf(a.x, b.x), fminf(a.y, b.y), fminf(a.z, b.z));
  }
};
struct float3_max {
  __host__ __device__ float3 operator()(const float3& a, const float3& b) const {
    return make_float3(fmaxf(a.x, b.x), fmaxf(a.y, b.y), fmaxf(a.z, b.z));
  }
};

// ---- kernels: one-dimensional, 256 threads per block, one thread per element

__global__ void compute_face_centroids_kernel(const float3* vertices, const int3* faces, unsigned n,
                                              float3* centroids);
// bounds: min.xyz, max.xyz. An axis with extent at most 1e-10 quantises to 0.
__global__ void compute_morton_codes_kernel(const float3* centroids, unsigned n, const float* bounds,
                                            unsigned* morton_codes, unsigned* sorted_indices);
__global__ void build_tree_kernel(const unsigned* morton_codes, const unsigned* sorted_indices, unsigned n,
                                  int2* nodes);
__global__ void init_parent_kernel(unsigned* parents, unsigned count);
__global__ void set_parent_kernel(const int2* nodes, unsigned* parents, unsigned count);
__global__ void compute_depths_kernel(unsigned count, const unsigned* parents, unsigned* depths);
__global__ void compute_leaf_aabbs_face_kernel(const float3* vertices, const int3* faces, unsigned n,
                                               const int2* nodes, AABB3D* boxes);
// One thread per node of one depth level; leaves are skipped.
__global__ void merge_aabbs_kernel(const unsigned* level_nodes, unsigned count, const int2* nodes, AABB3D* boxes);

// One thread per point: out[i] = index into `faces` of the face nearest to
// points[i], -1 when none was found (no faces reachable, non-finite point).
// Of two faces at the same distance the one tested first stays.
__global__ void query_nearest_face_kernel(const float3* points, unsigned num_points, const int2* nodes,
                                          const AABB3D* boxes, unsigned root, const float3* vertices,
                                          const int3* faces, int* out);

}  // namespace lbvh3d
