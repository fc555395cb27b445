// Scene counts kept by a solver, and the per-vertex flag bits.
#pragma once

#include <cstdint>

// Cloth meshes come first in every list, so the cloth counts are prefix
// lengths of the vertex, edge and triangle lists.
struct SimulationSizes {
  std::int32_t num_objects = 0;
  std::int32_t num_vertices = 0;
  std::int32_t num_edges = 0;
  std::int32_t num_triangles = 0;
  std::int32_t num_stitches = 0;
  std::int32_t num_cloth_vertices = 0;
  std::int32_t num_cloth_edges = 0;
  std::int32_t num_cloth_triangles = 0;
};

static_assert(sizeof(SimulationSizes) == 32);

// Bits of the one flag byte per vertex; a vertex with any bit set is left out
// of the integration.
enum VertexFlag : std::uint8_t {
  VERTEX_FIXED = 1,
  VERTEX_PICKED = 2,
  VERTEX_ATTACHED = 4,
  VERTEX_WELDED = 8,
};
