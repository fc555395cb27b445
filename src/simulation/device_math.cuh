// Small vector and matrix arithmetic shared by the cloth kernels and their
// host-side callers: float3 operators, normalisation with a threshold, Mat2,
// Mat3 and Mat4 operations, the 3x3 cofactor inverse, the inverse of a Mat4's
// affine map and the projection of a point onto a triangle's plane.
// Everything is __host__ __device__ and allocation-free, except the atomic
// accumulators, which are device-only.
#pragma once

#include <cmath>
#include <math.h>  // isfinite in the global namespace, as device code has it

#include "port/device.cuh"
#include "simulation/matrix.h"

// ---- float3 -------------------------------------------------------------------

__host__ __device__ inline float3 operator+(float3 a, float3 b) { return make_float3(a.x + b.x, a.y + b.y, a.z + b.z); }
__host__ __device__ inline float3 operator-(float3 a, float3 b) { return make_float3(a.x - b.x, a.y - b.y, a.z - b.z); }
__host__ __device__ inline float3 operator-(float3 a) { return make_float3(-a.x, -a.y, -a.z); }
__host__ __device__ inline float3 operator*(float3 a, float s) { return make_float3(a.x * s, a.y * s, a.z * s); }
__host__ __device__ inline float3 operator*(float s, float3 a) { return make_float3(a.x * s, a.y * s, a.z * s); }
__host__ __device__ inline float3 operator/(float3 a, float s) { return make_float3(a.x / s, a.y / s, a.z / s); }
__host__ __device__ inline float3& operator+=(float3& a, float3 b) { return a = a + b; }
__host__ __device__ inline float3& operator-=(float3& a, float3 b) { return a = a - b; }
__host__ __device__ inline float3& operator*=(float3& a, float s) { return a = a * s; }

__host__ __device__ inline float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
__host__ __device__ inline float3 cross(float3 a, float3 b) {
  return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
// All three components finite (neither inf nor NaN).
__host__ __device__ inline bool is_finite(float3 p) { return isfinite(p.x) && isfinite(p.y) && isfinite(p.z); }
__host__ __device__ inline float squared_length(float3 a) { return dot(a, a); }
__host__ __device__ inline float length(float3 a) { return sqrtf(dot(a, a)); }

// v / |v|, or the zero vector when |v| is at or below `threshold` (a NaN
// length also gives the zero vector).
__host__ __device__ inline float3 normalized(float3 v, float threshold) {
  const float l = length(v);
  if (!(l > threshold)) return make_float3(0.0f, 0.0f, 0.0f);
  return v / l;
}

__host__ __device__ inline float3 component_min(float3 a, float3 b) {
  return make_float3(fminf(a.x, b.x), fminf(a.y, b.y), fminf(a.z, b.z));
}
__host__ __device__ inline float3 component_max(float3 a, float3 b) {
  return make_float3(fmaxf(a.x, b.x), fmaxf(a.y, b.y), fmaxf(a.z, b.z));
}

// ---- Mat2 (rest shapes) -----------------------------------------------------------

__host__ __device__ inline float determinant(const Mat2& m) { return m.m[0][0] * m.m[1][1] - m.m[0][1] * m.m[1][0]; }

// The inverse, or the zero matrix when |det| is below `threshold`.
__host__ __device__ inline Mat2 inverse_or_zero(const Mat2& m, float threshold = 1e-6f) {
  const float det = determinant(m);
  Mat2 r{};
  if (!(fabsf(det) >= threshold)) return r;
  const float s = 1.0f / det;
  r.m[0][0] = m.m[1][1] * s;
  r.m[0][1] = -m.m[0][1] * s;
  r.m[1][0] = -m.m[1][0] * s;
  r.m[1][1] = m.m[0][0] * s;
  return r;
}

__host__ __device__ inline float2 operator*(const Mat2& m, float2 v) {
  return make_float2(m.m[0][0] * v.x + m.m[0][1] * v.y, m.m[1][0] * v.x + m.m[1][1] * v.y);
}

__host__ __device__ inline Mat2 operator*(const Mat2& a, const Mat2& b) {
  Mat2 r;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j];
  return r;
}

__host__ __device__ inline Mat2 transpose(const Mat2& m) {
  Mat2 r;
  r.m[0][0] = m.m[0][0];
  r.m[0][1] = m.m[1][0];
  r.m[1][0] = m.m[0][1];
  r.m[1][1] = m.m[1][1];
  return r;
}

// ---- Mat3 (Jacobian blocks) -------------------------------------------------------

__host__ __device__ inline Mat3 mat3_zero() { return Mat3{}; }

__host__ __device__ inline Mat3 mat3_identity(float s = 1.0f) {
  Mat3 r{};
  r.m[0][0] = r.m[1][1] = r.m[2][2] = s;
  return r;
}

// a b^T.
__host__ __device__ inline Mat3 outer(float3 a, float3 b) {
  const float av[3] = {a.x, a.y, a.z};
  const float bv[3] = {b.x, b.y, b.z};
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = av[i] * bv[j];
  return r;
}

// The matrix whose rows are a, b, c.
__host__ __device__ inline Mat3 mat3_from_rows(float3 a, float3 b, float3 c) {
  Mat3 r;
  r.m[0][0] = a.x, r.m[0][1] = a.y, r.m[0][2] = a.z;
  r.m[1][0] = b.x, r.m[1][1] = b.y, r.m[1][2] = b.z;
  r.m[2][0] = c.x, r.m[2][1] = c.y, r.m[2][2] = c.z;
  return r;
}

__host__ __device__ inline float3 row(const Mat3& m, int i) { return make_float3(m.m[i][0], m.m[i][1], m.m[i][2]); }

__host__ __device__ inline Mat3 operator+(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][j] + b.m[i][j];
  return r;
}
__host__ __device__ inline Mat3 operator-(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][j] - b.m[i][j];
  return r;
}
__host__ __device__ inline Mat3 operator-(const Mat3& a) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = -a.m[i][j];
  return r;
}
__host__ __device__ inline Mat3 operator*(const Mat3& a, float s) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][j] * s;
  return r;
}
__host__ __device__ inline Mat3 operator*(float s, const Mat3& a) { return a * s; }
__host__ __device__ inline Mat3& operator+=(Mat3& a, const Mat3& b) { return a = a + b; }
__host__ __device__ inline Mat3& operator-=(Mat3& a, const Mat3& b) { return a = a - b; }

__host__ __device__ inline float3 operator*(const Mat3& m, float3 v) {
  return make_float3(m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z,
                     m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z,
                     m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z);
}

__host__ __device__ inline Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
  return r;
}

__host__ __device__ inline Mat3 transpose(const Mat3& m) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = m.m[j][i];
  return r;
}

// Expanded along the first row.
__host__ __device__ inline float determinant(const Mat3& m) {
  return m.m[0][0] * (m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1]) -
         m.m[0][1] * (m.m[1][0] * m.m[2][2] - m.m[1][2] * m.m[2][0]) +
         m.m[0][2] * (m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0]);
}

// Transposed cofactor matrix: adjugate(m) m = det(m) I.
__host__ __device__ inline Mat3 adjugate(const Mat3& m) {
  Mat3 r;
  r.m[0][0] = m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1];
  r.m[0][1] = m.m[0][2] * m.m[2][1] - m.m[0][1] * m.m[2][2];
  r.m[0][2] = m.m[0][1] * m.m[1][2] - m.m[0][2] * m.m[1][1];
  r.m[1][0] = m.m[1][2] * m.m[2][0] - m.m[1][0] * m.m[2][2];
  r.m[1][1] = m.m[0][0] * m.m[2][2] - m.m[0][2] * m.m[2][0];
  r.m[1][2] = m.m[0][2] * m.m[1][0] - m.m[0][0] * m.m[1][2];
  r.m[2][0] = m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0];
  r.m[2][1] = m.m[0][1] * m.m[2][0] - m.m[0][0] * m.m[2][1];
  r.m[2][2] = m.m[0][0] * m.m[1][1] - m.m[0][1] * m.m[1][0];
  return r;
}

// The cofactor inverse adjugate / det, or the zero matrix when |det| is below
// `threshold` (a NaN determinant also gives zero).
__host__ __device__ inline Mat3 inverse_or_zero(const Mat3& m, float threshold = 1e-6f) {
  const float det = determinant(m);
  if (!(fabsf(det) >= threshold)) return Mat3{};
  return adjugate(m) * (1.0f / det);
}

// ---- device accumulators ------------------------------------------------------------

#if defined(__CUDACC__) || defined(SORVEL_BACKEND_HOST)
// One float atomic addition per component; several threads may add to one
// target. A zero term changes nothing and takes no atomic.
__device__ inline void atomic_add(float3* target, float3 v) {
  if (v.x != 0.0f) atomicAdd(&target->x, v.x);
  if (v.y != 0.0f) atomicAdd(&target->y, v.y);
  if (v.z != 0.0f) atomicAdd(&target->z, v.z);
}

// Minimum of non-negative floats through their bit patterns, which order
// like the values; several threads may lower one target. The target only
// falls, so a value it already holds or undercuts (read first, possibly
// stale) cannot lower it: most calls then take no atomic.
__device__ inline void atomic_min_nonnegative(float* target, float v) {
  const int bits = __float_as_int(fmaxf(v, 0.0f));
  if (*reinterpret_cast<volatile int*>(target) <= bits) return;
  atomicMin(reinterpret_cast<int*>(target), bits);
}
// One float atomic addition per entry (zero entries skipped).
__device__ inline void atomic_add(Mat3* target, const Mat3& v) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (v.m[i][j] != 0.0f) atomicAdd(&target->m[i][j], v.m[i][j]);
}
#endif

// ---- Mat4 (object-to-world transforms) ------------------------------------------------

__host__ __device__ inline Mat4 mat4_identity() {
  Mat4 r{};
  r.m[0][0] = r.m[1][1] = r.m[2][2] = r.m[3][3] = 1.0f;
  return r;
}

__host__ __device__ inline Mat4 operator*(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + a.m[i][3] * b.m[3][j];
  return r;
}

// Rows 0 to 2 of the linear part applied to a direction (no translation).
__host__ __device__ inline float3 transform_vector(const Mat4& M, float3 v) {
  return make_float3(M.m[0][0] * v.x + M.m[0][1] * v.y + M.m[0][2] * v.z,
                     M.m[1][0] * v.x + M.m[1][1] * v.y + M.m[1][2] * v.z,
                     M.m[2][0] * v.x + M.m[2][1] * v.y + M.m[2][2] * v.z);
}

// Smallest |det A| / (|a0| |a1| |a2|) (rows a_i of the linear part) that
// counts as invertible. The ratio is 1 for orthogonal rows whatever their
// scale and drops towards 0 as the rows become dependent; below float
// precision the matrix carries no usable inverse.
inline constexpr double kAffineSingularityRatio = 1e-7;

// The inverse of the affine map p -> A p + t given by rows 0 to 2 of `M`,
// computed in double: rows 0 to 2 of `inverse` are [A^-1 | -A^-1 t], row 3 is
// (0, 0, 0, 1). The last row of `M` is not read. Returns false, leaving
// `inverse` untouched, when an entry read is not finite or A is singular by
// the scale-relative test above (a uniform scale of 0.005 is invertible).
__host__ __device__ inline bool invert_affine(const Mat4& M, Mat4& inverse) {
  double a[3][3], t[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      a[i][j] = M.m[i][j];
      if (!std::isfinite(a[i][j])) return false;
    }
    t[i] = M.m[i][3];
    if (!std::isfinite(t[i])) return false;
  }
  double c[3][3];  // adjugate
  c[0][0] = a[1][1] * a[2][2] - a[1][2] * a[2][1];
  c[0][1] = a[0][2] * a[2][1] - a[0][1] * a[2][2];
  c[0][2] = a[0][1] * a[1][2] - a[0][2] * a[1][1];
  c[1][0] = a[1][2] * a[2][0] - a[1][0] * a[2][2];
  c[1][1] = a[0][0] * a[2][2] - a[0][2] * a[2][0];
  c[1][2] = a[0][2] * a[1][0] - a[0][0] * a[1][2];
  c[2][0] = a[1][0] * a[2][1] - a[1][1] * a[2][0];
  c[2][1] = a[0][1] * a[2][0] - a[0][0] * a[2][1];
  c[2][2] = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  const double det = a[0][0] * c[0][0] + a[0][1] * c[1][0] + a[0][2] * c[2][0];
  double scale = 1.0;
  for (int i = 0; i < 3; ++i) scale *= sqrt(a[i][0] * a[i][0] + a[i][1] * a[i][1] + a[i][2] * a[i][2]);
  if (!(scale > 0.0) || !std::isfinite(scale) || !(fabs(det) > kAffineSingularityRatio * scale)) return false;
  const double s = 1.0 / det;
  Mat4 r{};
  for (int i = 0; i < 3; ++i) {
    double shift = 0.0;
    for (int j = 0; j < 3; ++j) {
      const double v = c[i][j] * s;
      r.m[i][j] = static_cast<float>(v);
      shift -= v * t[j];
    }
    r.m[i][3] = static_cast<float>(shift);
  }
  r.m[3][3] = 1.0f;
  inverse = r;
  return true;
}

// ---- projection onto a triangle's plane ----------------------------------------------

// A triangle (a, a + e1, a + e2) with a unit normal chosen by the caller, set
// up once for many points.
struct TrianglePlane {
  float3 e1, e2, normal;
  float3 area_normal;  // e1 x e2
  float det;           // |e1 x e2|^2; callers reject small values
};

__host__ __device__ inline TrianglePlane make_triangle_plane(float3 e1, float3 e2, float3 unit_normal) {
  TrianglePlane p;
  p.e1 = e1;
  p.e2 = e2;
  p.normal = unit_normal;
  p.area_normal = cross(e1, e2);
  p.det = squared_length(p.area_normal);
  return p;
}

// Where a point lies relative to a TrianglePlane: foot point a + u e1 + v e2
// on the plane, at signed height h along the normal.
struct PlaneCoordinates {
  float u, v, h;
};

// Projects the point a + w (w: the point minus corner a) onto the plane: h =
// w . normal, foot w_p = w - h normal, and (u, v) from the cross products
// w_p x e2 = u (e1 x e2) and e1 x w_p = v (e1 x e2). Unlike the Gram
// determinant (e1.e1)(e2.e2) - (e1.e2)^2, which cancels to zero or below in
// float for a sliver, these stay accurate. Divides by plane.det unchecked.
__host__ __device__ inline PlaneCoordinates project_onto_plane(const TrianglePlane& plane, float3 w) {
  PlaneCoordinates c;
  c.h = dot(w, plane.normal);
  const float3 foot = w - plane.normal * c.h;
  c.u = dot(cross(foot, plane.e2), plane.area_normal) / plane.det;
  c.v = dot(cross(plane.e1, foot), plane.area_normal) / plane.det;
  return c;
}
