#include "port/device.cuh"
#include "simulation/contact/lbvh.h"

#include "cuda_check.h"
#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"

namespace lbvh3d {

namespace {

constexpr unsigned kThreads = radix_tree::kThreads;

using radix_tree::is_leaf;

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
  if (!workspace().reserved_for(n)) reserve_workspace(n);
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

__global__ void compute_leaf_aabbs_face_kernel(const float3* vertices, const int3* faces, unsigned n,
                                               const int2* nodes, AABB3D* boxes) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  boxes[i] = face_box(vertices, faces[nodes[i].x - 1]);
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

void reserve_workspace(unsigned n) { workspace().reserve(n); }

void build_hierarchy(Tree& tree, unsigned n) {
  if (n == 0) return;
  ensure_reserved(n);
  Workspace& ws = workspace();
  radix_tree::build_hierarchy<3>(tree, ws, n, ws.centroids.size(), [] { CUDA_CHECK(cudaDeviceSynchronize()); });
}

void build_face_tree(const float3* vertices, const int3* faces, unsigned n, Tree& tree) {
  if (n == 0) return;
  ensure_reserved(n);
  Workspace& ws = workspace();
  const unsigned blocks = port::blocks_for(n, kThreads);
  ws.centroids.resize(n);
  PORT_LAUNCH(compute_face_centroids_kernel, blocks, kThreads)(vertices, faces, n, raw(ws.centroids));
  build_hierarchy(tree, n);
  tree.boxes.resize(2 * n - 1);
  PORT_LAUNCH(compute_leaf_aabbs_face_kernel, blocks, kThreads)(vertices, faces, n, raw(tree.nodes), raw(tree.boxes));
  radix_tree::merge_levels<3>(tree, ws);
}

void build_face_tree(const thrust::device_vector<float3>& vertices, const thrust::device_vector<int3>& faces,
                     Tree& tree) {
  build_face_tree(raw(vertices), raw(faces), static_cast<unsigned>(faces.size()), tree);
}

}  // namespace lbvh3d
