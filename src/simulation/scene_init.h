// Kernels of scene initialisation that tests and later set-up steps launch
// directly. One thread per element, 256 threads per block.
#pragma once

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"

// Coefficients of the quadratic bending model per cloth edge e < n: the
// weights (x, y, z, w) of the edge's ends edges[e].x, edges[e].y and of its
// opposite vertices in slots x and y, scaled by sqrt(3 / hinge rest area).
// Edges with an opposite vertex of -1 are skipped (their entry is not written).
__global__ void precompute_IBM_Q(float4* ibm_q, const int2* edges, const int2* edge_triangles,
                                 const float3* rest_positions, const int2* edge_opposite_vertices,
                                 const Mat2* triangle_rest, int n);

// Rest shape of triangle (a, b, c) in its own 2D frame: columns are b - a and
// c - a in the frame (u^, w^), u^ along b - a, w^ = n^ x u^.
__host__ __device__ inline Mat2 triangle_rest_shape(float3 a, float3 b, float3 c) {
  const float3 u = b - a;
  const float3 v = c - a;
  const float3 u_hat = normalized(u, 1e-8f);
  const float3 n_hat = normalized(cross(u, v), 1e-8f);
  const float3 w_hat = cross(n_hat, u_hat);
  Mat2 m;
  m.m[0][0] = length(u);
  m.m[0][1] = dot(v, u_hat);
  m.m[1][0] = 0.0f;
  m.m[1][1] = dot(v, w_hat);
  return m;
}

// Whether the affine map of `m` (rows 0 to 2) mirrors space: the
// determinant of its linear part, in double, is negative. A collider under
// such a map has its faces' winding reversed in the world.
__host__ __device__ inline bool mirrors_space(const Mat4& m) {
  const double a = m.m[0][0], b = m.m[0][1], c = m.m[0][2];
  const double d = m.m[1][0], e = m.m[1][1], f = m.m[1][2];
  const double g = m.m[2][0], h = m.m[2][1], i = m.m[2][2];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g) < 0.0;
}
