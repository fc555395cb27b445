// The point of a triangle nearest to a query point, shared by the nearest-face
// query of the 3D hierarchy and the picker's attach pass.
#pragma once

#include "port/device.cuh"
#include "simulation/device_math.cuh"

// Closest point of triangle (a, b, c) to p and its barycentric weights
// (of a, b, c) by its feature regions, tested in the order vertex a, vertex
// b, edge ab, vertex c, edge ac, edge bc, face; the first region that holds p
// decides. Degenerate triangles fall into one of the vertex or edge regions.
struct TrianglePoint {
  float3 point;
  float3 weights;
};

__host__ __device__ inline TrianglePoint closest_triangle_point(float3 p, float3 a, float3 b, float3 c) {
  const float3 ab = b - a;
  const float3 ac = c - a;
  const float3 ap = p - a;
  const float d1 = dot(ab, ap);
  const float d2 = dot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) return {a, make_float3(1.0f, 0.0f, 0.0f)};

  const float3 bp = p - b;
  const float d3 = dot(ab, bp);
  const float d4 = dot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) return {b, make_float3(0.0f, 1.0f, 0.0f)};

  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
    const float t = d1 / (d1 - d3);
    return {a + ab * t, make_float3(1.0f - t, t, 0.0f)};
  }

  const float3 cp = p - c;
  const float d5 = dot(ab, cp);
  const float d6 = dot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) return {c, make_float3(0.0f, 0.0f, 1.0f)};

  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
    const float t = d2 / (d2 - d6);
    return {a + ac * t, make_float3(1.0f - t, 0.0f, t)};
  }

  const float va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
    const float t = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return {b + (c - b) * t, make_float3(0.0f, 1.0f - t, t)};
  }

  const float s = 1.0f / (va + vb + vc);
  return {a + ab * (vb * s) + ac * (vc * s), make_float3(1.0f - vb * s - vc * s, vb * s, vc * s)};
}

// Closest point of triangle (a, b, c) to p.
__host__ __device__ inline float3 closest_point_on_triangle(float3 p, float3 a, float3 b, float3 c) {
  return closest_triangle_point(p, a, b, c).point;
}
