// The shared device helpers against double references: affine inverses of
// world matrices, the 3x3 and 2x2 cofactor inverses with their zero rule,
// normalisation with a threshold and the projection onto a triangle's plane.
#include "port/device.cuh"
#include "simulation/device_math.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

Mat4 affine(const double a[3][3], const double t[3]) {
  Mat4 m = mat4_identity();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m.m[i][j] = static_cast<float>(a[i][j]);
    m.m[i][3] = static_cast<float>(t[i]);
  }
  return m;
}

// Rotation by angle about a unit axis, times a scale.
Mat4 scaled_rotation(double angle, double ax, double ay, double az, double scale, const double t[3]) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  ax /= n, ay /= n, az /= n;
  const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  const double r[3][3] = {{scale * (c + ax * ax * k), scale * (ax * ay * k - az * s), scale * (ax * az * k + ay * s)},
                          {scale * (ay * ax * k + az * s), scale * (c + ay * ay * k), scale * (ay * az * k - ax * s)},
                          {scale * (az * ax * k - ay * s), scale * (az * ay * k + ax * s), scale * (c + az * az * k)}};
  return affine(r, t);
}

// a b, multiplied in double so that only the stored entries' rounding shows.
void expect_identity_product(const Mat4& a, const Mat4& b, double tolerance, const char* what) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double p = 0.0;
      for (int k = 0; k < 4; ++k) p += static_cast<double>(a.m[i][k]) * b.m[k][j];
      EXPECT_NEAR(p, i == j ? 1.0 : 0.0, tolerance) << what << " (" << i << ", " << j << ")";
    }
}

TEST(InvertAffine, ProductIsTheIdentity) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double zero[3] = {0, 0, 0};
  for (const double scale : {1.0, 100.0, 0.005}) {
    for (int k = 0; k < 50; ++k) {
      const double t[3] = {10 * u(rng), 10 * u(rng), 10 * u(rng)};
      const Mat4 m = scaled_rotation(3.2 * u(rng), u(rng), u(rng), u(rng) + 1.5, scale, k % 2 ? t : zero);
      Mat4 inverse;
      ASSERT_TRUE(invert_affine(m, inverse)) << "scale " << scale;
      expect_identity_product(m, inverse, 1e-5, "M M^-1");
      // The inverse's translation is stored in float: relative to its size.
      const double shift = std::fabs(inverse.m[0][3]) + std::fabs(inverse.m[1][3]) + std::fabs(inverse.m[2][3]);
      expect_identity_product(inverse, m, 1e-5 * (1.0 + shift), "M^-1 M");
      EXPECT_EQ(inverse.m[3][0], 0.0f);
      EXPECT_EQ(inverse.m[3][3], 1.0f);
    }
  }
  // A pure translation, and unequal scales of 1000 and 0.001 (rows still orthogonal).
  const double t[3] = {-3, 5, 1e3};
  const double diag[3][3] = {{1000, 0, 0}, {0, 0.001, 0}, {0, 0, 1}};
  for (const Mat4& m : {scaled_rotation(0, 0, 0, 1, 1, t), affine(diag, t)}) {
    Mat4 inverse;
    ASSERT_TRUE(invert_affine(m, inverse));
    const float3 p = make_float3(0.25f, -2.0f, 7.0f);
    const float3 back = transform_point(inverse, transform_point(m, p));
    EXPECT_NEAR(back.x, p.x, 1e-3);
    EXPECT_NEAR(back.y, p.y, 1e-3);
    EXPECT_NEAR(back.z, p.z, 1e-3);
  }
}

TEST(InvertAffine, SingularOrNonFiniteMapsAreRefused) {
  const double t[3] = {1, 2, 3};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double flat[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
  const double dependent[3][3] = {{1, 2, 3}, {2, 4, 6.0000001}, {0, 1, 1}};
  const double zero[3][3] = {};
  const double with_nan[3][3] = {{1, 0, 0}, {0, nan, 0}, {0, 0, 1}};
  const double inf_t[3] = {0, std::numeric_limits<double>::infinity(), 0};
  const double eye[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const Mat4& m : {affine(flat, t), affine(dependent, t), affine(zero, t), affine(with_nan, t), affine(eye, inf_t)}) {
    Mat4 inverse = mat4_identity();
    inverse.m[0][1] = 42.0f;
    EXPECT_FALSE(invert_affine(m, inverse));
    EXPECT_EQ(inverse.m[0][1], 42.0f);  // untouched
  }
  // The last row is not part of the affine map.
  Mat4 m = affine(eye, t);
  m.m[3][0] = std::nanf("");
  Mat4 inverse;
  EXPECT_TRUE(invert_affine(m, inverse));
  EXPECT_EQ(inverse.m[2][3], -3.0f);
}

TEST(CofactorInverse, Mat3AgainstTheIdentityAndTheZeroRule) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int k = 0; k < 100; ++k) {
    Mat3 m = mat3_identity(2.0f);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.m[i][j] += u(rng);
    if (std::fabs(determinant(m)) < 0.1f) continue;
    const Mat3 p = m * inverse_or_zero(m);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(p.m[i][j], i == j ? 1.0f : 0.0f, 1e-4f);
  }
  Mat3 small = mat3_identity(0.009f);  // det 7.29e-7 < 1e-6
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(inverse_or_zero(small).m[i][j], 0.0f);
  const Mat3 just_above = mat3_identity(0.0101f);  // det 1.03e-6
  EXPECT_NEAR(inverse_or_zero(just_above).m[1][1], 1.0f / 0.0101f, 1e-2f);
  EXPECT_EQ(inverse_or_zero(outer(make_float3(1, 2, 3), make_float3(4, 5, 6))).m[0][0], 0.0f);
}

TEST(CofactorInverse, Mat2) {
  Mat2 m{{{2.0f, 1.0f}, {-1.0f, 3.0f}}};
  const Mat2 p = m * inverse_or_zero(m);
  EXPECT_NEAR(p.m[0][0], 1.0f, 1e-6f);
  EXPECT_NEAR(p.m[0][1], 0.0f, 1e-6f);
  EXPECT_NEAR(p.m[1][0], 0.0f, 1e-6f);
  EXPECT_NEAR(p.m[1][1], 1.0f, 1e-6f);
  const Mat2 tiny{{{1e-3f, 0.0f}, {0.0f, 9e-4f}}};
  EXPECT_EQ(inverse_or_zero(tiny).m[0][0], 0.0f);
  EXPECT_EQ(inverse_or_zero(tiny).m[1][1], 0.0f);
}

TEST(Normalized, ZeroAtOrBelowTheThreshold) {
  const float3 v = normalized(make_float3(3, 0, 4), 1e-6f);
  EXPECT_FLOAT_EQ(v.x, 0.6f);
  EXPECT_FLOAT_EQ(v.z, 0.8f);
  const float3 at = normalized(make_float3(1e-6f, 0, 0), 1e-6f);
  EXPECT_EQ(at.x, 0.0f);
  const float3 above = normalized(make_float3(2e-6f, 0, 0), 1e-6f);
  EXPECT_FLOAT_EQ(above.x, 1.0f);
  const float3 nan = normalized(make_float3(std::nanf(""), 1, 0), 1e-6f);
  EXPECT_EQ(nan.y, 0.0f);
}

TEST(PlaneProjection, RebuildsThePoint) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int k = 0; k < 200; ++k) {
    const float3 a = make_float3(u(rng), u(rng), u(rng));
    const float3 e1 = make_float3(u(rng), u(rng), u(rng));
    const float3 e2 = make_float3(u(rng), u(rng), u(rng));
    const float3 n = cross(e1, e2);
    if (length(n) < 0.5f) continue;
    const TrianglePlane plane = make_triangle_plane(e1, e2, n / length(n));
    EXPECT_NEAR(plane.det, squared_length(n), 1e-4f * squared_length(n));
    const float su = u(rng), sv = u(rng), sh = u(rng);
    const float3 x = a + su * e1 + sv * e2 + sh * plane.normal;
    const PlaneCoordinates c = project_onto_plane(plane, x - a);
    EXPECT_NEAR(c.u, su, 1e-4f);
    EXPECT_NEAR(c.v, sv, 1e-4f);
    EXPECT_NEAR(c.h, sh, 1e-4f);
  }
  // Straight over corner a and over the centroid of a right triangle.
  const TrianglePlane p = make_triangle_plane(make_float3(1, 0, 0), make_float3(0, 1, 0), make_float3(0, 0, 1));
  const PlaneCoordinates corner = project_onto_plane(p, make_float3(0, 0, 0.1f));
  EXPECT_EQ(corner.u, 0.0f);
  EXPECT_EQ(corner.v, 0.0f);
  EXPECT_FLOAT_EQ(corner.h, 0.1f);
  const PlaneCoordinates centroid = project_onto_plane(p, make_float3(1.0f / 3, 1.0f / 3, -0.2f));
  EXPECT_FLOAT_EQ(centroid.u, 1.0f / 3);
  EXPECT_FLOAT_EQ(centroid.v, 1.0f / 3);
  EXPECT_FLOAT_EQ(centroid.h, -0.2f);
}

TEST(Mat3Ops, ProductsTransposeAndAdjugate) {
  const Mat3 a = mat3_from_rows(make_float3(1, 2, 3), make_float3(0, -1, 4), make_float3(5, 6, 0));
  const float3 v = make_float3(1, -2, 0.5f);
  const float3 av = a * v;
  EXPECT_FLOAT_EQ(av.x, 1 - 4 + 1.5f);
  EXPECT_FLOAT_EQ(av.y, 2 + 2);
  EXPECT_FLOAT_EQ(av.z, 5 - 12);
  const Mat3 adj_a = adjugate(a) * a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(adj_a.m[i][j], i == j ? determinant(a) : 0.0f);
  EXPECT_FLOAT_EQ(determinant(a), 1.0f * (0 - 24) - 2.0f * (0 - 20) + 3.0f * (0 + 5));
  EXPECT_EQ(transpose(a).m[0][2], 5.0f);
  EXPECT_EQ(row(a, 1).z, 4.0f);
  const Mat3 o = outer(make_float3(1, 2, 3), make_float3(4, 5, 6));
  EXPECT_EQ(o.m[2][1], 15.0f);
  EXPECT_EQ((o - o * 1.0f).m[1][1], 0.0f);
}

}  // namespace
