// Fixed and attached cloth vertices: flags from the input weights, the
// attachment of each attached vertex to its nearest collider triangle, and
// the per-frame update that carries attached vertices with their triangles.
#include "port/device.cuh"
#include "simulation/pin.h"

#include <cstdio>

#include <thrust/copy.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform.h>

#include "simulation/contact/lbvh.h"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

namespace {

// A weight counts only above this value.
constexpr float kWeightThreshold = 0.01f;

// Triangles whose |e1 x e2|^2 is at or below this are degenerate.
constexpr float kDegenerateNormal2 = 1e-20f;

// Record of an attached vertex that has no target triangle; the update
// leaves such a vertex where it is.
constexpr AttachInfo kNoAttachment{-1, 0.0f, 0.0f, 0.0f};

// Corners of triangle t in positions x, its edges from a and their cross
// product, the unnormalised normal.
struct TriangleEdges {
  float3 a, b, c, e1, e2, normal;
  float normal2;  // |e1 x e2|^2
};

__device__ inline TriangleEdges triangle_edges(const int3* sim_triangles, const float3* x, int t) {
  const int3 tri = sim_triangles[t];
  TriangleEdges r;
  r.a = x[tri.x];
  r.b = x[tri.y];
  r.c = x[tri.z];
  r.e1 = r.b - r.a;
  r.e2 = r.c - r.a;
  r.normal = cross(r.e1, r.e2);
  r.normal2 = squared_length(r.normal);
  return r;
}

// One thread per cloth vertex: the whole flag byte from the two weights
// (attached beats fixed). Weights past the end of a shorter array count as 0.
__global__ void set_pin_flags_kernel(std::uint8_t* vertex_flags, const float* fixed_weights, int num_fixed,
                                     const float* attached_weights, int num_attached, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const float attached = static_cast<int>(i) < num_attached ? attached_weights[i] : 0.0f;
  const float fixed = static_cast<int>(i) < num_fixed ? fixed_weights[i] : 0.0f;
  std::uint8_t flag = 0;
  if (attached > kWeightThreshold)
    flag = VERTEX_ATTACHED;
  else if (fixed > kWeightThreshold)
    flag = VERTEX_FIXED;
  vertex_flags[i] = flag;
}

struct has_attached_flag {
  __host__ __device__ bool operator()(std::uint8_t flag) const { return (flag & VERTEX_ATTACHED) != 0; }
};

// Face index into the collider list -> global triangle index; -1 stays.
struct to_global_triangle {
  int num_cloth_triangles;
  __host__ __device__ int operator()(int face) const { return face < 0 ? -1 : face + num_cloth_triangles; }
};

// One thread per attached vertex j = list[k] with target triangle
// target[k]: its foot point's (u, v) along the triangle's edges and its
// signed distance d along the unit normal. An entry without a target keeps
// the record it has.
__global__ void compute_attach_info_kernel(AttachInfo* attach_infos, const int* list, const int* target,
                                           const float3* world_positions, const int3* sim_triangles, int n) {
  const unsigned k = port::global_thread_index();
  if (k >= static_cast<unsigned>(n)) return;
  const int j = list[k];
  const int t = target[k];
  if (t < 0) return;
  const TriangleEdges tri = triangle_edges(sim_triangles, world_positions, t);
  float u = 0.0f, v = 0.0f, d = 0.0f;
  if (tri.normal2 > kDegenerateNormal2) {
    const TrianglePlane plane = make_triangle_plane(tri.e1, tri.e2, tri.normal / sqrtf(tri.normal2));
    const PlaneCoordinates p = project_onto_plane(plane, world_positions[j] - tri.a);
    u = p.u;
    v = p.v;
    d = p.h;
  } else {
    const float3 a = tri.a, b = tri.b, c = tri.c;
    printf("ERROR: tri:%d,  [(%f,%f,%f),(%f,%f,%f),(%f,%f,%f)]\n", t, a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z);
  }
  printf("vert_idx:%d,tri_id:%d,u:%f,v:%f,d:%f\n", j, t, u, v, d);
  attach_infos[j] = AttachInfo{t, u, v, d};
}

// Grid-stride over the cloth vertices: each attached vertex with a target
// goes to a + u e1 + v e2 + d n_hat of its triangle in `source`. Only
// attached cloth vertices are written and targets are collider vertices, so
// x may be source.
__global__ void update_attached_vertices_kernel(float3* x, const AttachInfo* attach_infos,
                                                const std::uint8_t* vertex_flags, const int3* sim_triangles,
                                                const float3* source, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    if ((vertex_flags[i] & VERTEX_ATTACHED) == 0) continue;
    const AttachInfo info = attach_infos[i];
    if (info.tri_id < 0) continue;
    const TriangleEdges tri = triangle_edges(sim_triangles, source, info.tri_id);
    if (tri.normal2 > kDegenerateNormal2) {
      x[i] = tri.a + tri.e1 * info.u + tri.e2 * info.v + tri.normal * (info.d / sqrtf(tri.normal2));
    } else {
      printf("Error in update_attached_vertices_kernel\n");
    }
  }
}

// Replaces both weight arrays by empty ones when it goes out of scope.
struct WeightRelease {
  SolverBase& solver;
  ~WeightRelease() {
    thrust::device_vector<float>().swap(solver.fixed_weights);
    thrust::device_vector<float>().swap(solver.attached_weights);
  }
};

}  // namespace

// Grid-stride over vertices: world position = the vertex's object matrix
// applied to its object-space position.
__global__ void transform_to_world(float3* world_positions, const float3* local_positions,
                                   const int* vertex_object, const Mat4* world_matrices, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    world_positions[i] = transform_point(world_matrices[vertex_object[i]], local_positions[i]);
}

void SolverBase::init_pin() {
  WeightRelease release{*this};
  const int n_v = sizes.num_vertices;
  if (n_v == 0) return;
  PORT_LAUNCH(transform_to_world, port::blocks_for(n_v, kThreadsPerBlock), kThreadsPerBlock)(
      raw(world_positions), raw(local_positions), raw(vertex_object), raw(world_matrices), n_v);

  const int n_cv = sizes.num_cloth_vertices;
  attach_infos.resize(static_cast<std::size_t>(n_cv));
  if (n_cv <= 0) return;
  thrust::fill(attach_infos.begin(), attach_infos.end(), kNoAttachment);
  PORT_LAUNCH(set_pin_flags_kernel, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
      raw(vertex_flags), raw(fixed_weights), static_cast<int>(fixed_weights.size()), raw(attached_weights),
      static_cast<int>(attached_weights.size()), n_cv);

  thrust::device_vector<int> attached(static_cast<std::size_t>(n_cv));
  const auto list_end = thrust::copy_if(thrust::device, thrust::counting_iterator<int>(0),
                                        thrust::counting_iterator<int>(n_cv), vertex_flags.begin(),
                                        attached.begin(), has_attached_flag{});
  const int g = static_cast<int>(list_end - attached.begin());
  const int n_ct = sizes.num_cloth_triangles;
  const int m = sizes.num_triangles - n_ct;
  if (g == 0 || m <= 0) return;

  lbvh3d::Tree tree;
  {
    const thrust::device_vector<int3> faces(sim_triangles.begin() + n_ct, sim_triangles.begin() + n_ct + m);
    lbvh3d::reserve_workspace(static_cast<unsigned>(m));
    lbvh3d::build_face_tree(world_positions, faces, tree);

    thrust::device_vector<float3> points(static_cast<std::size_t>(g));
    thrust::gather(thrust::device, attached.begin(), attached.begin() + g, world_positions.begin(), points.begin());
    thrust::device_vector<int> targets(static_cast<std::size_t>(g));
    PORT_LAUNCH(lbvh3d::query_nearest_face_kernel, port::blocks_for(g, kThreadsPerBlock), kThreadsPerBlock)(
        raw(points), static_cast<unsigned>(g), raw(tree.nodes), raw(tree.boxes), tree.root, raw(world_positions),
        raw(faces), raw(targets));
    thrust::transform(thrust::device, targets.begin(), targets.end(), targets.begin(), to_global_triangle{n_ct});
    PORT_LAUNCH(compute_attach_info_kernel, port::blocks_for(g, kThreadsPerBlock), kThreadsPerBlock)(
        raw(attach_infos), raw(attached), raw(targets), raw(world_positions), raw(sim_triangles), g);
  }
}

void SolverBase::update_attached_vertices(float3* x) {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0 || attach_infos.size() < static_cast<std::size_t>(n_cv)) return;
  PORT_LAUNCH(update_attached_vertices_kernel, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
      x, raw(attach_infos), raw(vertex_flags), raw(sim_triangles), raw(world_positions), n_cv);
}
