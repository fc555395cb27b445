// Continuous-collision step bounds shared by the solvers that move cloth
// toward colliders. Each bound answers: of a displacement (every vertex of a
// pair moving linearly by its own delta), which fraction t in [0, 1] can be
// taken so that the pair's distance never falls below `keep` times the
// distance it starts at. Conservative advancement: with L the largest
// relative speed the pair can have, the distance cannot drop faster than L
// per unit of t, so advancing by (d - keep d0) / L (here nine tenths of it)
// at a time never crosses.
// A pair that starts touching (d0 == 0) gets t = 0; a pair that does not
// approach gets t = 1. Device functions only: callers run them per record.
#pragma once

#include "port/device.cuh"
#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"

namespace continuous_collision {

// Advancement rounds per bound; the answer after the last round is still
// conservative, only smaller than necessary.
constexpr int kMaxRounds = 32;
// Share of the largest safe advancement taken per round.
constexpr float kStepShare = 0.9f;

__host__ __device__ inline float point_triangle_distance(float3 p, float3 a, float3 b, float3 c) {
  return length(p - closest_point_on_triangle(p, a, b, c));
}

// Parameters s on segment p0p1 and t on segment q0q1 of the segments'
// closest points, each clamped to [0, 1]. A segment shorter than 1e-4 counts
// as its first end; parallel segments take s = 0 (any s is as close).
__host__ __device__ inline void closest_segment_parameters(float3 p0, float3 p1, float3 q0, float3 q1, float& s,
                                                           float& t) {
  const auto clamp01 = [](float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); };
  const float3 d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
  const float a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  s = 0.0f;
  t = 0.0f;
  if (a <= 1e-8f && e <= 1e-8f) return;
  if (a <= 1e-8f) {
    t = clamp01(f / e);
    return;
  }
  const float c = dot(d1, r);
  if (e <= 1e-8f) {
    s = clamp01(-c / a);
    return;
  }
  const float b = dot(d1, d2);
  const float denom = a * e - b * b;
  s = denom != 0.0f ? clamp01((b * f - c * e) / denom) : 0.0f;
  t = (b * s + f) / e;
  if (t < 0.0f) {
    t = 0.0f;
    s = clamp01(-c / a);
  } else if (t > 1.0f) {
    t = 1.0f;
    s = clamp01((b - c) / a);
  }
}

// Distance between segments p0p1 and q0q1 (degenerate segments are points).
__host__ __device__ inline float segment_segment_distance(float3 p0, float3 p1, float3 q0, float3 q1) {
  float s = 0.0f;
  float t = 0.0f;
  closest_segment_parameters(p0, p1, q0, q1, s, t);
  return length((p0 + (p1 - p0) * s) - (q0 + (q1 - q0) * t));
}

// Largest speed of the pair's relative motion: the mean delta is taken out
// (moving both sides together changes no distance), then the fastest vertex
// of each side adds up.
__host__ __device__ inline float pair_speed_bound(float3 dp0, float3 dp1, float3 dp2, float3 dp3, int first_side) {
  const float3 mean = (dp0 + dp1 + dp2 + dp3) * 0.25f;
  const float l0 = length(dp0 - mean);
  const float l1 = length(dp1 - mean);
  const float l2 = length(dp2 - mean);
  const float l3 = length(dp3 - mean);
  // first_side vertices (1 for point-triangle, 2 for edge-edge) form one side.
  if (first_side == 1) return l0 + fmaxf(l1, fmaxf(l2, l3));
  return fmaxf(l0, l1) + fmaxf(l2, l3);
}

// Shared advancement loop; `Distance` evaluates the pair at fraction t.
template <class Distance>
__host__ __device__ inline float advance(const Distance& distance_at, float speed, float keep) {
  const float d0 = distance_at(0.0f);
  if (!(d0 > 0.0f)) return 0.0f;
  if (!(speed > 0.0f)) return 1.0f;
  const float floor_distance = keep * d0;
  float t = 0.0f;
  float d = d0;
  for (int round = 0; round < kMaxRounds; ++round) {
    // A full step (d - floor) / speed would land a head-on approach exactly
    // on the floor, which the test below rejects; nine tenths of it close
    // the remaining gap tenfold per round instead.
    const float step = kStepShare * (d - floor_distance) / speed;
    if (!(step > 0.0f)) return t;
    const float next = t + step;
    if (next >= 1.0f) return 1.0f;
    const float d_next = distance_at(next);
    if (!(d_next > floor_distance)) return t;
    t = next;
    d = d_next;
  }
  return t;
}

// Vertex p moving by dp against triangle (a, b, c) moving by (da, db, dc).
__host__ __device__ inline float point_triangle_step_bound(float3 p, float3 a, float3 b, float3 c, float3 dp, float3 da,
                                                          float3 db, float3 dc, float keep) {
  const float speed = pair_speed_bound(dp, da, db, dc, 1);
  const auto distance_at = [&](float t) {
    return point_triangle_distance(p + dp * t, a + da * t, b + db * t, c + dc * t);
  };
  return advance(distance_at, speed, keep);
}

// Vertex p moving by dp against a resting face (a, b, c) whose side is
// `side` (+1 or -1 along (b - a) x (c - a)): the bound of
// point_triangle_step_bound, with every sub-step whose signed height on the
// face's plane is no longer on `side` while it lies over the face refused
// too. Below the coordinates' float resolution the unsigned distance cannot
// tell a vertex that crossed the face from one that stayed in front: its
// growth behind the face would read as safe.
__host__ __device__ inline float point_face_step_bound(float3 p, float3 a, float3 b, float3 c, float3 dp, float side,
                                                      float keep) {
  const float3 normal = cross(b - a, c - a);
  const float area = length(normal);
  const float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  if (!(area > 0.0f)) return point_triangle_step_bound(p, a, b, c, dp, zero, zero, zero, keep);
  const float3 n = normal / area;
  const float speed = pair_speed_bound(dp, zero, zero, zero, 1);
  const auto distance_at = [&](float t) {
    const float3 q = p + dp * t;
    const float3 closest = closest_point_on_triangle(q, a, b, c);
    const float d = length(q - closest);
    const float height = side * dot(q - a, n);
    // Over the face (its closest point nearer than the offset along the
    // normal says): a height on the other side is a crossing.
    const bool over = d <= fabsf(dot(q - a, n)) * 1.0001f + 1e-12f;
    return over && !(height > 0.0f) ? 0.0f : d;
  };
  return advance(distance_at, speed, keep);
}

// Edge p0p1 moving by (dp0, dp1) against edge q0q1 moving by (dq0, dq1).
__host__ __device__ inline float edge_edge_step_bound(float3 p0, float3 p1, float3 q0, float3 q1, float3 dp0, float3 dp1,
                                                     float3 dq0, float3 dq1, float keep) {
  const float speed = pair_speed_bound(dp0, dp1, dq0, dq1, 2);
  const auto distance_at = [&](float t) {
    return segment_segment_distance(p0 + dp0 * t, p1 + dp1 * t, q0 + dq0 * t, q1 + dq1 * t);
  };
  return advance(distance_at, speed, keep);
}

}  // namespace continuous_collision
