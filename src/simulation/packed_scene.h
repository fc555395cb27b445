// The flat host arrays of one scene, in the order Simulator::input_data
// consumes them. All indices are global (shifted by each mesh's first
// vertex); counts are element counts of the vectors.
#pragma once

#include <vector>

#include "port/device.cuh"
#include "simulation/matrix.h"
#include "simulation/scene_records.h"

struct PackedScene {
  std::vector<float> vertices;          // 3 per vertex: rest shape
  std::vector<float> vertices_sim;      // 3 per vertex: simulation positions (object space)
  std::vector<int> edges;               // 2 per edge
  std::vector<int> triangles;           // 3 per triangle (vertex indices)
  std::vector<float> face_normals;      // 3 per triangle; (0, 0, 1) for cloth
  std::vector<int> object_types;        // per mesh: 0 cloth, > 0 collider
  std::vector<ObjectDataInput> objects; // per mesh
  std::vector<Mat4> world_matrices;     // per mesh
  std::vector<int> vertex_offsets;      // per mesh: first global vertex
  std::vector<int> triangle_offsets;    // per mesh: first global triangle
  std::vector<float> fixed_weights;     // 3 x vertices; entry v for global vertex v, rest 0
  std::vector<float> attached_weights;  // as fixed_weights
  std::vector<SewingData> sewings;      // per sewing
  std::vector<int2> stitches;           // global vertex pairs
  int cloth_vertex_values = 0;          // 3 x cloth vertices
  int cloth_edge_values = 0;            // 2 x cloth edges
  int cloth_triangle_values = 0;        // 3 x cloth triangles
};
