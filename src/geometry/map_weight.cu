#include "port/device.cuh"

#include <cfloat>
#include <stdexcept>
#include <string>

#include "cuda_check.h"
#include "device_buffer.cuh"
#include "geometry/lbvh_2d.cuh"
#include "geometry/map_weight.h"

namespace lbvh2d {

// The location quantities are evaluated in double on coordinates relative to
// the triangle's first vertex: weights from signed sub-areas (cross products)
// keep the triangle's own conditioning instead of squaring it as the Gram form
// does, and double products neither overflow nor underflow for any float
// mesh scale.
struct Local {
  double x, y;
};

__device__ inline Local relative(float2 p, float2 origin) {
  return Local{static_cast<double>(p.x) - origin.x, static_cast<double>(p.y) - origin.y};
}
__device__ inline double cross(Local u, Local v) { return u.x * v.y - u.y * v.x; }
__device__ inline double dot(Local u, Local v) { return u.x * v.x + u.y * v.y; }

// Squared distance from r to the segment from p to p + e. Only triangles
// that passed the degenerate test get here, so every edge has a length; a
// fixed length threshold would turn whole small-scale meshes into points.
__device__ inline double edge_distance2(Local r, Local p, Local e) {
  const double len2 = dot(e, e);
  const Local d{r.x - p.x, r.y - p.y};
  if (!(len2 > 0.0)) return dot(d, d);
  const double s = fmin(fmax(dot(d, e) / len2, 0.0), 1.0);
  const Local off{d.x - s * e.x, d.y - s * e.y};
  return dot(off, off);
}

// One thread per query k < count, 256 per block. Best-first descent of the
// face tree: boxes farther than the best triangle so far are pruned, the
// nearer child is visited first, and a strictly inside hit ends the search.
__global__ void query_location_kernel(const float2* queries, unsigned count, const int2* nodes, const AABB2D* boxes,
                                      unsigned root, const float2* vertices, const int3* triangles,
                                      LocationResult* results) {
  const unsigned k = port::global_thread_index();
  if (k >= count) return;
  const float2 q = queries[k];
  LocationResult result{-1, 0.0f, 0.0f, 0.0f, FLT_MAX, 0};
  float best = FLT_MAX;

  nearest_first_search(q, nodes, boxes, root, best, [&](int f) {
    const int3 tri = triangles[f];
    const float2 a = vertices[tri.x];
    const Local e0 = relative(vertices[tri.y], a);
    const Local e1 = relative(vertices[tri.z], a);
    const Local r = relative(q, a);
    // d00 d11 - d01^2 equals area2^2 exactly; the degenerate test compares it
    // with max(d00 d11, d01^2), which is d00 d11.
    const double area2 = cross(e0, e1);
    const double d00 = dot(e0, e0), d11 = dot(e1, e1), d01 = dot(e0, e1);
    if (area2 * area2 <= 1e-6 * fmax(d00 * d11, d01 * d01)) return false;  // degenerate: never recorded
    const double v = cross(r, e1) / area2;
    const double w = cross(e0, r) / area2;
    const double u = 1.0 - v - w;

    float dist;
    int inside = 0;
    if (u >= -1e-6 && v >= -1e-6 && w >= -1e-6) {
      dist = 0.0f;
      inside = (u > 1e-6 && v > 1e-6 && w > 1e-6) ? 1 : 0;
    } else {
      const Local origin{0.0, 0.0};
      const Local e2{e1.x - e0.x, e1.y - e0.y};
      const double d2 = fmin(fmin(edge_distance2(r, origin, e0), edge_distance2(r, e0, e2)),
                             edge_distance2(r, e1, Local{-e1.x, -e1.y}));
      dist = static_cast<float>(d2);
    }
    if (dist < best) {
      best = dist;
      result = LocationResult{f, static_cast<float>(u), static_cast<float>(v), static_cast<float>(w), dist, inside};
      if (inside) return true;
    }
    return false;
  });
  results[k] = result;
}

}  // namespace lbvh2d

void find_map_weight_impl(const std::vector<float>& vertices, const std::vector<int>& triangles,
                          const std::vector<float>& queries, std::vector<int>& faces, std::vector<float>& weights) {
  const port::SerialAlgorithmScope algorithms;  // tree builds on the caller; kernels stay parallel
  const std::size_t num_vertices = vertices.size() / 2;
  const std::size_t num_triangles = triangles.size() / 3;
  const std::size_t num_queries = queries.size() / 2;
  for (std::size_t i = 0; i < 3 * num_triangles; ++i)
    if (triangles[i] < 0 || static_cast<std::size_t>(triangles[i]) >= num_vertices)
      throw std::runtime_error("find_map_weight: triangles holds vertex index " + std::to_string(triangles[i]) +
                               " outside the " + std::to_string(num_vertices) + " vertices");
  faces.clear();
  weights.clear();
  if (num_triangles == 0 || num_queries == 0) return;

  DeviceBuffer<float2> d_queries, d_vertices;
  DeviceBuffer<int3> d_triangles;
  d_queries.upload(reinterpret_cast<const float2*>(queries.data()), num_queries);
  d_vertices.upload(reinterpret_cast<const float2*>(vertices.data()), num_vertices);
  d_triangles.upload(reinterpret_cast<const int3*>(triangles.data()), num_triangles);

  std::vector<lbvh2d::LocationResult> results(num_queries);
  {
    lbvh2d::reserve_workspace(num_triangles);
    lbvh2d::Tree tree;
    lbvh2d::build_face_tree(d_vertices.data(), d_triangles.data(), num_triangles, tree);
    DeviceBuffer<lbvh2d::LocationResult> d_results(num_queries);
    const unsigned count = static_cast<unsigned>(num_queries);
    PORT_LAUNCH(lbvh2d::query_location_kernel, port::blocks_for(count, 256), 256)
    (d_queries.data(), count, tree.nodes.data(), tree.boxes.data(), tree.root, d_vertices.data(), d_triangles.data(),
     d_results.data());
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaDeviceSynchronize());
    d_results.download(results.data(), num_queries);
  }

  faces.resize(num_queries);
  weights.resize(3 * num_queries);
  for (std::size_t k = 0; k < num_queries; ++k) {
    faces[k] = results[k].face;
    weights[3 * k] = results[k].w0;
    weights[3 * k + 1] = results[k].w1;
    weights[3 * k + 2] = results[k].w2;
  }
}
