// The continuous-collision step bounds against a brute-force oracle: the
// pair's distance, computed in double by an independent routine, sampled
// densely along the motion.
#include "port/device.cuh"
#include "simulation/continuous_collision.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

struct V {
  double x, y, z;
};
V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V operator*(V a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V cross(V a, V b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(V a) { return std::sqrt(dot(a, a)); }
V of(float3 p) { return {p.x, p.y, p.z}; }

double point_segment(V p, V a, V b) {
  const V ab = b - a;
  const double l = dot(ab, ab);
  const double s = l > 0 ? std::clamp(dot(p - a, ab) / l, 0.0, 1.0) : 0.0;
  return norm(p - (a + ab * s));
}

// Inside the triangle's prism: the height; else the nearest side.
double point_triangle(V p, V a, V b, V c) {
  const V n = cross(b - a, c - a);
  const double nn = dot(n, n);
  if (nn > 0) {
    const V q = p - n * (dot(p - a, n) / nn);
    const double u = dot(cross(q - a, c - a), n) / nn, v = dot(cross(b - a, q - a), n) / nn;
    if (u >= 0 && v >= 0 && u + v <= 1) return std::fabs(dot(p - a, n)) / std::sqrt(nn);
  }
  return std::min({point_segment(p, a, b), point_segment(p, b, c), point_segment(p, c, a)});
}

// The squared distance is convex in the two segment parameters: its minimum
// over the unit square is the interior stationary point, when there is one
// inside, or the best of the four sides (each a point against a segment).
double segment_segment(V p0, V p1, V q0, V q1) {
  const V d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
  const double a = dot(d1, d1), b = dot(d1, d2), e = dot(d2, d2), c = dot(d1, r), f = dot(d2, r);
  const double det = a * e - b * b;
  double best = std::min({point_segment(p0, q0, q1), point_segment(p1, q0, q1), point_segment(q0, p0, p1),
                          point_segment(q1, p0, p1)});
  if (det > 1e-12 * a * e) {
    const double s = (b * f - c * e) / det, t = (a * f - b * c) / det;
    if (s >= 0 && s <= 1 && t >= 0 && t <= 1) best = std::min(best, norm((p0 + d1 * s) - (q0 + d2 * t)));
  }
  return best;
}

struct Pair {
  float3 p[4], dp[4];
};

float3 random_point(std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  return make_float3(u(rng), u(rng), u(rng));
}

double distance_at(const Pair& c, bool edges, double t) {
  V x[4];
  for (int k = 0; k < 4; ++k) x[k] = of(c.p[k]) + of(c.dp[k]) * t;
  return edges ? segment_segment(x[0], x[1], x[2], x[3]) : point_triangle(x[0], x[1], x[2], x[3]);
}

float bound(const Pair& c, bool edges, float keep) {
  return edges ? continuous_collision::edge_edge_step_bound(c.p[0], c.p[1], c.p[2], c.p[3], c.dp[0], c.dp[1], c.dp[2],
                                                            c.dp[3], keep)
               : continuous_collision::point_triangle_step_bound(c.p[0], c.p[1], c.p[2], c.p[3], c.dp[0], c.dp[1],
                                                                 c.dp[2], c.dp[3], keep);
}

class StepBound : public testing::TestWithParam<bool> {};

TEST_P(StepBound, NeverCrossesTheFloorAndStopsNearTheFirstCrossing) {
  const bool edges = GetParam();
  std::mt19937 rng(edges ? 11u : 7u);
  const int samples = 1000;
  std::vector<double> reach;  // the bound over the first sampled crossing, for pairs that cross
  for (int n = 0; n < 60; ++n) {
    Pair c;
    for (int k = 0; k < 4; ++k) {
      c.p[k] = random_point(rng, 1.0f);
      c.dp[k] = random_point(rng, (k == 0 || (edges && k == 1)) ? 2.0f : 0.5f);
    }
    for (float keep : {0.1f, 0.5f, 0.9f}) {
      const double d0 = distance_at(c, edges, 0.0);
      const double floor_distance = keep * d0;
      const float t = bound(c, edges, keep);
      ASSERT_GE(t, 0.0f);
      ASSERT_LE(t, 1.0f);
      double first_crossing = 1.0;
      for (int i = 1; i <= samples; ++i) {
        const double s = static_cast<double>(i) / samples;
        if (distance_at(c, edges, s) <= floor_distance) {
          first_crossing = s;
          break;
        }
      }
      for (int i = 0; i <= samples; ++i) {
        const double s = t * static_cast<double>(i) / samples;
        EXPECT_GE(distance_at(c, edges, s), floor_distance * (1 - 1e-4) - 1e-6)
            << "case " << n << " keep " << keep << " at " << s << " of the bound " << t;
      }
      if (first_crossing < 1.0) reach.push_back(t / first_crossing);
    }
  }
  // Conservative, but not needlessly: for most pairs the bound reaches most
  // of the way to where the pair first comes that close (a grazing pass can
  // stall it earlier).
  ASSERT_GT(reach.size(), 20u);
  std::sort(reach.begin(), reach.end());
  EXPECT_GE(reach[reach.size() / 2], 0.8) << "median share of the way to the first crossing";
}

INSTANTIATE_TEST_SUITE_P(Pairs, StepBound, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "edge_edge" : "point_triangle"; });

TEST(StepBound, HeadOnApproachStopsJustShortOfTheFloor) {
  const float3 zero = make_float3(0, 0, 0);
  // A point 1 above a face's centroid moving 2 straight down: half the
  // distance is left at t = 0.25.
  const float t = continuous_collision::point_triangle_step_bound(
      make_float3(0.25f, 0.25f, 1.0f), make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0),
      make_float3(0, 0, -2.0f), zero, zero, zero, 0.5f);
  EXPECT_LE(t, 0.25f);
  EXPECT_GE(t, 0.2499f);
  // Two crossing edges 1 apart closing at speed 4 (both sides move).
  const float s = continuous_collision::edge_edge_step_bound(
      make_float3(-1, 0, 0.5f), make_float3(1, 0, 0.5f), make_float3(0, -1, -0.5f), make_float3(0, 1, -0.5f),
      make_float3(0, 0, -2), make_float3(0, 0, -2), make_float3(0, 0, 2), make_float3(0, 0, 2), 0.2f);
  EXPECT_LE(s, 0.2f);
  EXPECT_GE(s, 0.1999f);
}

TEST(StepBound, SeparatingTouchingAndStillPairs) {
  const float3 zero = make_float3(0, 0, 0);
  const float3 a = make_float3(0, 0, 0), b = make_float3(1, 0, 0), c = make_float3(0, 1, 0);
  // Moving away, or sideways along the plane at constant height: the whole step.
  EXPECT_EQ(continuous_collision::point_triangle_step_bound(make_float3(0.2f, 0.2f, 0.5f), a, b, c,
                                                            make_float3(0, 0, 3), zero, zero, zero, 0.5f),
            1.0f);
  // Sideways along the face at constant height (the distance stays 0.5),
  // by the vertex or by the triangle under it.
  EXPECT_EQ(continuous_collision::point_triangle_step_bound(make_float3(0.2f, 0.2f, 0.5f), a, b, c,
                                                            make_float3(0.3f, 0.2f, 0), zero, zero, zero, 0.5f),
            1.0f);
  const float3 slide = make_float3(-0.1f, 0.15f, 0);
  EXPECT_EQ(continuous_collision::point_triangle_step_bound(make_float3(0.2f, 0.2f, 0.5f), a, b, c, zero, slide,
                                                            slide, slide, 0.5f),
            1.0f);
  // Standing still: the whole step.
  EXPECT_EQ(continuous_collision::point_triangle_step_bound(make_float3(0.2f, 0.2f, 0.5f), a, b, c, zero, zero,
                                                            zero, zero, 0.5f),
            1.0f);
  // Touching at the start (on a corner): no motion at all.
  EXPECT_EQ(continuous_collision::point_triangle_step_bound(make_float3(0.0f, 0.0f, 0.0f), a, b, c,
                                                            make_float3(0, 0, -1), zero, zero, zero, 0.5f),
            0.0f);
  // Both sides moving together: no relative motion.
  const float3 shift = make_float3(5, -3, 7);
  EXPECT_EQ(continuous_collision::edge_edge_step_bound(make_float3(-1, 0, 0.5f), make_float3(1, 0, 0.5f),
                                                       make_float3(0, -1, -0.5f), make_float3(0, 1, -0.5f), shift,
                                                       shift, shift, shift, 0.5f),
            1.0f);
}

}  // namespace
