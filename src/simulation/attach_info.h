// Where an attached cloth vertex sits relative to its collider triangle
// (a, b, c in sim_triangles order): foot point a + u (b - a) + v (c - a),
// displaced by d along the unit normal of (b - a) x (c - a).
#pragma once

#include <cstdint>

struct AttachInfo {
  std::int32_t tri_id;  // global triangle index, at least num_cloth_triangles
  float u;
  float v;
  float d;
};

static_assert(sizeof(AttachInfo) == 16);
