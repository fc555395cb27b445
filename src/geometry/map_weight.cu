#include "port/device.cuh"

#include <cfloat>
#include <stdexcept>
#include <string>

#include "cuda_check.h"
#include "device_buffer.cuh"
#include "geometry/lbvh_2d.cuh"
#include "geometry/map_weight.h"

namespace lbvh2d {

// Squared distance from q to the segment from p to p + e.
__device__ inline float edge_distance2(float2 q, float2 p, float2 e) {
  const float len2 = e.x * e.x + e.y * e.y;
  if (len2 < 1e-12f) {
    const float dx = q.x - p.x, dy = q.y - p.y;
    return dx * dx + dy * dy;
  }
  float s;
  return segment_distance2(q, p, e, len2, s);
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
    const float2 a = vertices[tri.x], b = vertices[tri.y], cc = vertices[tri.z];
    const float2 e0 = make_float2(b.x - a.x, b.y - a.y);
    const float2 e1 = make_float2(cc.x - a.x, cc.y - a.y);
    const float2 r = make_float2(q.x - a.x, q.y - a.y);
    const float d00 = e0.x * e0.x + e0.y * e0.y;
    const float d01 = e0.x * e1.x + e0.y * e1.y;
    const float d11 = e1.x * e1.x + e1.y * e1.y;
    const float d20 = r.x * e0.x + r.y * e0.y;
    const float d21 = r.x * e1.x + r.y * e1.y;
    const float denom = d00 * d11 - d01 * d01;
    if (fabsf(denom) <= 1e-6f * fmaxf(d00 * d11, d01 * d01)) return false;  // degenerate: never recorded
    const float inv = 1.0f / denom;
    const float v = (d11 * d20 - d01 * d21) * inv;
    const float w = (d00 * d21 - d01 * d20) * inv;
    const float u = 1.0f - v - w;

    float dist;
    int inside = 0;
    if (u >= -1e-6f && v >= -1e-6f && w >= -1e-6f) {
      dist = 0.0f;
      inside = (u > 1e-6f && v > 1e-6f && w > 1e-6f) ? 1 : 0;
    } else {
      dist = fminf(fminf(edge_distance2(q, a, e0), edge_distance2(q, b, make_float2(cc.x - b.x, cc.y - b.y))),
                   edge_distance2(q, cc, make_float2(a.x - cc.x, a.y - cc.y)));
    }
    if (dist < best) {
      best = dist;
      result = LocationResult{f, u, v, w, dist, inside};
      if (inside) return true;
    }
    return false;
  });
  results[k] = result;
}

}  // namespace lbvh2d

void find_map_weight_impl(const std::vector<float>& vertices, const std::vector<int>& triangles,
                          const std::vector<float>& queries, std::vector<int>& faces, std::vector<float>& weights) {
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
