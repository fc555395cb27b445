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

// Cloth behind a closed collider's face is inside while it is less than this
// many barrier distances deep (and less than the collider's thickness).
inline constexpr float kBehindReach = 1.0f;

// `closed`: the collider mesh is closed; `height`: the cloth's signed height
// over the face along its outward normal; `thickness`: how thick the
// collider is behind the face there; `d_hat`: the barrier distance.
__host__ __device__ inline ColliderSide collider_side(bool closed, float height, float thickness, float d_hat) {
  if (!closed) return ColliderSide::kUnsided;
  if (height > 0.0f) return ColliderSide::kFront;
  const float reach = fminf(kBehindReach * d_hat, thickness);
  return -height < reach ? ColliderSide::kBehind : ColliderSide::kUnsided;
}

// The behind response: the gap's outward acceleration at depth s behind the
// face is kBehindRate^2 (s + kBehindOffset d_hat), a spring on the gap's
// effective mass. Soft enough that cloth coming out of 2 mm moves at about
// half a metre per second; its stiffness, kBehindRate^2 per unit mass, is part
// of the explicit stable substep.
inline constexpr float kBehindRate = 200.0f;  // 1/s
inline constexpr float kBehindOffset = 0.5f;

// The normal a contact record with a collider carries: `outward`, the unit
// direction its gap y points along when the cloth is outside, where the
// collider has a side for the cloth (in front, or inside by less than the
// collider's `thickness` there), and zero where contact is unsided. Contact
// detection decides it; every consumer then reads the side from the record
// (collider_side with the record's normal and an unlimited thickness).
__host__ __device__ inline float3 record_normal(bool closed, float3 outward, float3 y, float thickness, float d_hat) {
  return collider_side(closed, dot(y, outward), thickness, d_hat) == ColliderSide::kUnsided
             ? make_float3(0.0f, 0.0f, 0.0f)
             : outward;
}

// The side of a detected record whose gap is y now.
__host__ __device__ inline ColliderSide record_side(float3 normal, float3 y, float d_hat) {
  return collider_side(squared_length(normal) > 0.5f, dot(y, normal), INFINITY, d_hat);
}
