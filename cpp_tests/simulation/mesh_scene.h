// Hand-built scenes for the picking and pinning tests: meshes given by their
// vertices and triangles, packed the way the input packer does (cloth meshes
// first, global indices, edges derived from the triangles).
#pragma once

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

#include "simulation/packed_scene.h"

namespace test_scene {

struct Mesh {
  std::vector<float3> vertices;
  std::vector<int3> triangles;  // local indices
  bool cloth = true;
  std::vector<float> fixed;     // per vertex, empty = 0
  std::vector<float> attached;  // per vertex, empty = 0
};

inline Mat4 identity() {
  Mat4 m{};
  for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
  return m;
}

// An nx x ny grid of square cells of side `spacing` in the plane at height
// z, two triangles per cell, normals along +z.
inline Mesh grid(int nx, int ny, float spacing, float z, bool cloth = true) {
  Mesh m;
  m.cloth = cloth;
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) m.vertices.push_back(make_float3(i * spacing, j * spacing, z));
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const int a = j * (nx + 1) + i;
      m.triangles.push_back(make_int3(a, a + 1, a + nx + 1));
      m.triangles.push_back(make_int3(a + 1, a + nx + 2, a + nx + 1));
    }
  return m;
}

// Cloth meshes must come before colliders in `meshes`.
inline PackedScene pack(const std::vector<Mesh>& meshes) {
  PackedScene s;
  int vertex_base = 0, triangle_base = 0;
  for (const Mesh& m : meshes) {
    std::set<std::pair<int, int>> edges;
    for (const int3 t : m.triangles)
      for (const auto& e : {std::pair{t.x, t.y}, std::pair{t.y, t.z}, std::pair{t.z, t.x}})
        edges.insert({std::min(e.first, e.second), std::max(e.first, e.second)});
    for (const float3 v : m.vertices) s.vertices.insert(s.vertices.end(), {v.x, v.y, v.z});
    for (const auto& e : edges) s.edges.insert(s.edges.end(), {e.first + vertex_base, e.second + vertex_base});
    for (const int3 t : m.triangles) {
      s.triangles.insert(s.triangles.end(), {t.x + vertex_base, t.y + vertex_base, t.z + vertex_base});
      s.face_normals.insert(s.face_normals.end(), {0.0f, 0.0f, 1.0f});
    }
    s.object_types.push_back(m.cloth ? 0 : 1);
    ObjectDataInput object{};
    object.mass = m.cloth ? 0.5f : 1.0f;
    object.granularity = 0.01f;
    s.objects.push_back(object);
    s.world_matrices.push_back(identity());
    s.vertex_offsets.push_back(vertex_base);
    s.triangle_offsets.push_back(triangle_base);
    if (m.cloth) {
      s.cloth_vertex_values += 3 * static_cast<int>(m.vertices.size());
      s.cloth_edge_values += 2 * static_cast<int>(edges.size());
      s.cloth_triangle_values += 3 * static_cast<int>(m.triangles.size());
    }
    vertex_base += static_cast<int>(m.vertices.size());
    triangle_base += static_cast<int>(m.triangles.size());
  }
  s.vertices_sim = s.vertices;
  s.fixed_weights.assign(s.vertices.size(), 0.0f);
  s.attached_weights.assign(s.vertices.size(), 0.0f);
  int base = 0;
  for (const Mesh& m : meshes) {
    for (std::size_t i = 0; i < m.fixed.size(); ++i) s.fixed_weights[base + i] = m.fixed[i];
    for (std::size_t i = 0; i < m.attached.size(); ++i) s.attached_weights[base + i] = m.attached[i];
    base += static_cast<int>(m.vertices.size());
  }
  return s;
}

template <class T>
std::vector<T> host(const thrust::device_vector<T>& v) {
  const thrust::host_vector<T> h = v;
  return std::vector<T>(h.begin(), h.end());
}

}  // namespace test_scene
