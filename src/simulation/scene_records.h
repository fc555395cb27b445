// Per-mesh and per-sewing records, filled on the host by the input packer and
// copied to the device as they are (kernels read them in place), so their
// layouts are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/device.cuh"
#include "simulation/matrix.h"

// One record per mesh. Colliders carry mass 1 and zeros elsewhere.
struct ObjectDataInput {
  float granularity;   // contact distance and stitch stiffness scale
  float thickness;
  float friction;
  float3 stretch;
  float3 shear;
  float3 bending;
  float mass;          // mass per unit rest area
  std::uint8_t local_vertices_dirty;  // pending_local_positions hold new object-space positions
  std::uint8_t world_matrix_dirty;    // pending_world_matrix holds a new transform
  Mat4 pending_world_matrix;
};

static_assert(sizeof(ObjectDataInput) == 128);
static_assert(alignof(ObjectDataInput) == 16);
static_assert(offsetof(ObjectDataInput, stretch) == 12);
static_assert(offsetof(ObjectDataInput, shear) == 24);
static_assert(offsetof(ObjectDataInput, bending) == 36);
static_assert(offsetof(ObjectDataInput, mass) == 48);
static_assert(offsetof(ObjectDataInput, local_vertices_dirty) == 52);
static_assert(offsetof(ObjectDataInput, world_matrix_dirty) == 53);
static_assert(offsetof(ObjectDataInput, pending_world_matrix) == 64);

// One record per sewing; the sewings' ranges tile the global stitch list in
// list order.
struct SewingData {
  std::int32_t first_stitch;
  std::int32_t stitch_count;
  float angle;
  float compress;
};

static_assert(sizeof(SewingData) == 16);
static_assert(offsetof(SewingData, stitch_count) == 4);
static_assert(offsetof(SewingData, angle) == 8);
static_assert(offsetof(SewingData, compress) == 12);
