// Device records of triangle picking and free pickers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/device.cuh"

// Pick::triangle of a removed pick, and of a picker not yet attached.
inline constexpr std::int32_t PICK_REMOVED = -1;
inline constexpr std::int32_t PICK_PENDING = -2;

// One pick by id: the dragged triangle (global index into sim_triangles, or
// one of the two marks above) and the world position its grab point follows.
struct Pick {
  std::int32_t triangle;
  float3 target;
};

// Cells of the fixed-size picker hash.
inline constexpr int PICKER_HASH_SIZE = 1007;
inline constexpr int PICKER_HASH_CELL_PICKS = 15;

// One cell: how many pending picks were inserted in the current pass (may
// exceed 15) and the ids of the first 15.
struct PickerHashCell {
  std::int32_t count;
  std::int32_t picks[PICKER_HASH_CELL_PICKS];
};

// Attach result of one pick: nearest cloth triangle (-1 none) and its squared
// distance (1e30 before any candidate).
struct CollisionResult_TP_Picker {
  std::int32_t triangle;
  std::int32_t unused;
  float distance2;
};

static_assert(sizeof(Pick) == 16);
static_assert(offsetof(Pick, target) == 4);
static_assert(sizeof(PickerHashCell) == 64);
static_assert(sizeof(CollisionResult_TP_Picker) == 12);
static_assert(offsetof(CollisionResult_TP_Picker, distance2) == 8);
