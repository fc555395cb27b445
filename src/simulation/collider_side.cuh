// Which side of a collider a cloth contact is on, the one rule that contact
// response and every step bound follow.
//
// Only a closed collider mesh (every edge shared by exactly two of its faces)
// has an inside. Against a closed collider, cloth whose signed height over a
// face (along the collider's outward normal) is positive is in front; cloth
// behind the face by less than the collider can be thick there is inside,
// and a bounded penalty brings it out. Everywhere else (open meshes, cloth
// farther behind a face than the collider is thick, which is then outside on
// the collider's other side) contact is unsided: the ordinary barrier from
// the side the cloth is on, and step bounds treat that side as the front.
#pragma once

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/normal_constraint.h"

enum class ColliderSide : int { kUnsided = 0, kFront = 1, kBehind = 2 };

// Cloth behind a closed collider is inside while it is nearer than this many
// barrier distances (and than the collider's thickness there).
inline constexpr float kBehindReach = 1.0f;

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

// The behind response: the barrier taken at kBehindDistance d_hat
// (1 - |y| / (kBehindReach d_hat)), pushing the gap out along the record.
inline constexpr float kBehindDistance = 0.05f;

// The normal a contact record with a closed collider carries: `outward`, the
// unit direction its gap y points along when the cloth is outside; zero on
// an open collider. Where the collider is thinner than the reach, cloth
// farther behind a face than the collider is thick is outside on its other
// side: the record is unsided too (zero), decided here once per detection,
// since no cloth crosses the other face in between. Elsewhere every consumer
// reads the side from the record as the cloth moves (record_side).
__host__ __device__ inline float3 record_normal(bool closed, float3 outward, float3 y, float thickness, float d_hat) {
  const float3 none = make_float3(0.0f, 0.0f, 0.0f);
  if (!closed) return none;
  if (!(thickness < kBehindReach * d_hat)) return outward;
  return collider_side(true, dot(y, outward), length(y), thickness, d_hat) == ColliderSide::kUnsided ? none : outward;
}

// The side of a detected record whose gap is y now.
__host__ __device__ inline ColliderSide record_side(float3 normal, float3 y, float d_hat) {
  return collider_side(squared_length(normal) > 0.5f, dot(y, normal), length(y), INFINITY, d_hat);
}

// A record's gap y says the cloth is inside only while it runs against the
// record's normal closely enough. A record of a cloth vertex against a
// collider face (weight 1 on the vertex) is inside only while the vertex
// lies behind the face itself, its gap along the face's normal: where the
// closest point is on the face's boundary, the vertex is past that edge, in
// front of the neighbouring face (a vertex resting on a rim is above the
// top, however far it is behind the plane of the side).
inline constexpr float kFaceInsideAlignment = 0.99f;
// Records at a collider edge or vertex carry the mean of the faces' normals
// there. Behind a right-angled edge (a table's rim, a box's corner) the
// cloth is behind both faces only where its gap makes at most 45 degrees
// with that mean; cloth just inside the rim on the top lies behind the
// mean's plane but in front of the top.
inline constexpr float kEdgeInsideAlignment = 0.7071f;

// The side of a detected record whose gap is y now (the rules above).
__host__ __device__ inline ColliderSide record_side(const UnifiedNormalConstraint& rec, float3 y, float d_hat) {
  const ColliderSide side = record_side(rec.normal, y, d_hat);
  if (side != ColliderSide::kBehind) return side;
  const float alignment = rec.weights[0] == 1.0f ? kFaceInsideAlignment : kEdgeInsideAlignment;
  return -dot(y, rec.normal) < alignment * length(y) ? ColliderSide::kUnsided : side;
}
