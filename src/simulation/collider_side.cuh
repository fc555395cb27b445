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
