// Plain row-major float matrices shared by host and device code. A Mat4 is an
// object-to-world transform: a point p maps to its first three rows applied
// to (p, 1). Mat2 holds a cloth triangle's rest shape, Mat3 a 3x3 force
// Jacobian block.
#pragma once

#include "port/device.cuh"

struct Mat2 {
  float m[2][2];
};

struct Mat3 {
  float m[3][3];
};

// 16-byte aligned so that records embedding it keep it on a vector boundary.
struct alignas(16) Mat4 {
  float m[4][4];
};

static_assert(sizeof(Mat2) == 16);
static_assert(sizeof(Mat3) == 36);
static_assert(sizeof(Mat4) == 64 && alignof(Mat4) == 16);

// Rows 0 to 2 of `M` applied to (p, 1).
__host__ __device__ inline float3 transform_point(const Mat4& M, float3 p) {
  return make_float3(M.m[0][0] * p.x + M.m[0][1] * p.y + M.m[0][2] * p.z + M.m[0][3],
                     M.m[1][0] * p.x + M.m[1][1] * p.y + M.m[1][2] * p.z + M.m[1][3],
                     M.m[2][0] * p.x + M.m[2][1] * p.y + M.m[2][2] * p.z + M.m[2][3]);
}
