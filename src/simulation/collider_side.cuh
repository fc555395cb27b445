// Which side of a collider a cloth contact is on, the one rule that contact
// response and every step bound follow.
//
// Only a closed collider mesh (every edge shared by exactly two of its faces)
// has an inside. Against a closed collider, cloth whose signed height over
// its nearest feature (along that feature's pseudonormal) is positive is in
// front; cloth behind it by less than the barrier's reach and than the
// collider can be thick there is inside, and the step's response brings it
// out. Everywhere else (open meshes, cloth farther behind a face than the
// collider is thick, which is then outside on the collider's other side)
// contact is unsided: the ordinary barrier from the side the cloth is on,
// and step bounds treat that side as the front.
#pragma once

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/physics_constants.h"

#include <cstdint>

// kShadowed: a record of a cloth vertex whose nearest collider feature
// (another record) finds it inside; only that record responds.
enum class ColliderSide : int { kUnsided = 0, kFront = 1, kBehind = 2, kShadowed = 3 };

// `closed`: the collider mesh is closed; `height`: the cloth's signed height
// over the collider (along its outward normal there); `distance`: how far
// the cloth is from the collider feature in question (the gap's length, at
// least |height|); `thickness`: how thick the collider is there; `d_hat`:
// the barrier distance.
__host__ __device__ inline ColliderSide collider_side(bool closed, float height, float distance, float thickness,
                                                      float d_hat) {
  if (!closed) return ColliderSide::kUnsided;
  if (height > 0.0f) return ColliderSide::kFront;
  const float reach = fminf(kBehindReach * d_hat, thickness);
  return distance < reach ? ColliderSide::kBehind : ColliderSide::kUnsided;
}

// The normal a contact record with a closed collider carries: `outward`, the
// unit direction its gap y points along when the cloth is outside; zero on
// an open collider. Where the collider is thinner than the reach, cloth
// farther behind a face than the collider is thick is outside on its other
// side: the record is unsided too (zero), decided here once per detection,
// since no cloth crosses the other face in between. The side each consumer
// uses is the classification's (classify_collider_contacts).
__host__ __device__ inline float3 record_normal(bool closed, float3 outward, float3 y, float thickness, float d_hat) {
  const float3 none = make_float3(0.0f, 0.0f, 0.0f);
  if (!closed) return none;
  if (!(thickness < kBehindReach * d_hat)) return outward;
  return collider_side(true, dot(y, outward), length(y), thickness, d_hat) == ColliderSide::kUnsided ? none : outward;
}

// ---- one side per cloth point ------------------------------------------------------
// The sign of the gap along the pseudonormal of the nearest feature of a
// closed mesh is exact: face normal for a face, the normalised sum of its two
// faces' normals for an edge, the angle-weighted sum of its faces' normals
// for a vertex. A cloth vertex takes its side from its nearest collider
// feature only. Records between a cloth edge and a collider edge, or a
// collider vertex and a cloth face, are sided only where both closest points
// are interior to their features and the gap runs mostly along the normal;
// elsewhere their gap says nothing about inside.

// A gap is mostly normal when its component along the normal is at least
// this share of its length (45 degrees).
inline constexpr float kMostlyNormal = 0.7071f;
// Closest-point parameters within this of a feature's end count as the end.
inline constexpr float kInteriorMargin = 1e-4f;

// What the side rule reads of the colliders: positions, connectivity, the
// closed flag and the thickness, each through one small function so that
// how they are worked out can change underneath.
struct ColliderFeatures {
  const float3* x;
  const int3* sim_triangles;
  const int2* edge_triangles;
  const int2* vertex_edge_ranges;
  const int2* directed_edges;
  const std::uint8_t* closed;  // per object, null: every collider open
  const float* thickness;      // per vertex, null: thick everywhere
  const int* vertex_object;

  __device__ bool is_closed(int v) const { return closed != nullptr && closed[vertex_object[v]] != 0; }
  __device__ float thickness_at(int v) const { return thickness != nullptr ? thickness[v] : INFINITY; }

  // Unit normal of the triangle (a, b, c) by its winding (outward).
  __device__ float3 face_normal(int a, int b, int c) const { return normalized(cross(x[b] - x[a], x[c] - x[a]), 0.0f); }
  __device__ float3 triangle_normal(int t) const {
    const int3 f = sim_triangles[t];
    return face_normal(f.x, f.y, f.z);
  }

  // Index of the edge (a, b), -1 when neither ring holds it.
  __device__ int edge_index(int a, int b) const {
    for (int pass = 0; pass < 2; ++pass) {
      const int from = pass == 0 ? a : b, to = pass == 0 ? b : a;
      const int2 range = vertex_edge_ranges[from];
      for (int k = range.x; k < range.x + range.y; ++k)
        if (directed_edges[k].x == to) return directed_edges[k].y;
    }
    return -1;
  }

  // Pseudonormal of edge (a, b): zero for an edge without faces.
  __device__ float3 edge_pseudonormal(int a, int b) const {
    const int e = edge_index(a, b);
    if (e < 0) return make_float3(0.0f, 0.0f, 0.0f);
    const int2 faces = edge_triangles[e];
    float3 n = make_float3(0.0f, 0.0f, 0.0f);
    if (faces.x >= 0) n += triangle_normal(faces.x);
    if (faces.y >= 0) n += triangle_normal(faces.y);
    return normalized(n, 1e-6f);
  }

  // Pseudonormal of vertex q: each face around q weighted by its angle at
  // q (every face is met through both of its edges at q, which doubles all
  // weights alike). Zero for a vertex without faces.
  __device__ float3 vertex_pseudonormal(int q) const {
    float3 n = make_float3(0.0f, 0.0f, 0.0f);
    const int2 range = vertex_edge_ranges[q];
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int2 faces = edge_triangles[directed_edges[k].y];
      for (int side = 0; side < 2; ++side) {
        const int t = side == 0 ? faces.x : faces.y;
        if (t < 0) continue;
        const int3 f = sim_triangles[t];
        const int u = f.x == q ? f.y : f.x;
        const int v = f.z == q ? f.y : f.z;
        const float3 du = normalized(x[u] - x[q], 0.0f), dv = normalized(x[v] - x[q], 0.0f);
        const float c = fminf(1.0f, fmaxf(-1.0f, dot(du, dv)));
        n += acosf(c) * triangle_normal(t);
      }
    }
    return normalized(n, 1e-12f);
  }
};

// The side of cloth whose gap to a closed collider's nearest feature is y,
// the feature's pseudonormal `normal` (y points along it when the cloth is
// outside): front when outside, behind while nearer than the barrier's reach
// and the collider's thickness there, unsided farther behind (the cloth is
// then outside the collider's other side).
__host__ __device__ inline ColliderSide feature_side(float3 y, float3 normal, float thickness, float d_hat) {
  if (!(squared_length(normal) > 0.5f)) return ColliderSide::kUnsided;
  return collider_side(true, dot(y, normal), length(y), thickness, d_hat);
}

// The side of an edge-edge or collider-vertex record with gap y and the
// collider feature's (signed) normal: unsided unless both closest points are
// interior and y is mostly normal.
__host__ __device__ inline ColliderSide interior_pair_side(float3 y, float3 normal, bool interior, float thickness,
                                                           float d_hat) {
  if (!interior) return ColliderSide::kUnsided;
  if (!(fabsf(dot(y, normal)) >= kMostlyNormal * length(y))) return ColliderSide::kUnsided;
  return feature_side(y, normal, thickness, d_hat);
}
