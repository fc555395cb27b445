// The contact record written by contact detection and read by the barrier
// kernels: a gap vector y = sum_k weights[k] x[vertices[k]] over four
// vertices, filled point-point, then triangle-point, then edge-edge from
// index 0 of the solver's contact list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/device.cuh"
#include "simulation/matrix.h"

struct UnifiedNormalConstraint {
  std::int32_t vertices[4];  // global vertex indices; vertices[0] is a cloth vertex
  float weights[4];          // coefficients of the gap vector
  float3 normal;             // unit outward direction of a sided collider record (collider_side.cuh), else 0
  float inv_mass_sum;        // reserved, written 0
  float distance;            // |y| as last computed by a barrier kernel
  std::int32_t color;        // ColliderSide of the last classification (0, unsided, from detection)
  Mat3 hessian;              // barrier Hessian block of the last implicit_contact_terms evaluation
};

static_assert(sizeof(UnifiedNormalConstraint) == 92);
static_assert(alignof(UnifiedNormalConstraint) == 4);
static_assert(offsetof(UnifiedNormalConstraint, weights) == 16);
static_assert(offsetof(UnifiedNormalConstraint, normal) == 32);
static_assert(offsetof(UnifiedNormalConstraint, inv_mass_sum) == 44);
static_assert(offsetof(UnifiedNormalConstraint, distance) == 48);
static_assert(offsetof(UnifiedNormalConstraint, color) == 52);
static_assert(offsetof(UnifiedNormalConstraint, hessian) == 56);
