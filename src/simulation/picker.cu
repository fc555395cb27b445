// Triangle picks and free pickers. A pick drags one triangle rigidly behind
// a target position; a picker is a pick that first attaches to the nearest
// cloth triangle within reach of its position, found through a fixed-size
// spatial hash. Picking calls may come from other host threads while a frame
// step runs: pick_mutex guards the pick records and pick_count, picker_mutex
// the picker slots and picker_count, and whoever needs both takes
// picker_mutex first. The one-thread kernels return before their effect has
// reached the device; it is ordered before all later work on the stream.
#include "port/device.cuh"

#include <cmath>
#include <mutex>

#include <thrust/execution_policy.h>
#include <thrust/find.h>

#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

namespace {

// A picker attaches to a cloth triangle closer than this (squared distance;
// the reach is its root, 0.005).
constexpr float kPickerReach2 = 2.5e-5f;
constexpr float kPickerReach = 0.005f;
// picker_results distance before any candidate.
constexpr float kNoDistance2 = 1e30f;
// Blocks of clear_hash_table: 4 x 256 threads cover the 1007 cells.
constexpr unsigned kHashClearBlocks = 4;

// ---- picker hash -----------------------------------------------------------

// Cell coordinate of one axis: floor(value / h), saturated to the int range.
__device__ inline int cell_coordinate(float value, float h) { return port::saturating_cast<int>(floorf(value / h)); }

// Key of cell (ix, iy, iz): |(ix 73856093) ^ (iy 19349663) ^ (iz 83492791)|
// mod PICKER_HASH_SIZE, the products and the XOR wrapping in 32 bits and the
// absolute value read as unsigned.
__host__ __device__ inline unsigned picker_hash_key(int ix, int iy, int iz) {
  const unsigned h = (static_cast<unsigned>(ix) * 73856093u) ^ (static_cast<unsigned>(iy) * 19349663u) ^
                     (static_cast<unsigned>(iz) * 83492791u);
  const unsigned magnitude = (h & 0x80000000u) ? 0u - h : h;
  return magnitude % static_cast<unsigned>(PICKER_HASH_SIZE);
}

// Rows: the corners of triangle t in x minus the grab point p.
__device__ inline Mat3 corner_offsets(const int3* sim_triangles, const float3* x, int t, float3 p) {
  const int3 c = sim_triangles[t];
  return mat3_from_rows(x[c.x] - p, x[c.y] - p, x[c.z] - p);
}

// ---- one-thread kernels ------------------------------------------------------

// Pick `id` of triangle `triangle` of object `object`, grabbed at `position`:
// the record and the corners' offsets from the grab point.
__global__ void record_pick_triangle(Pick* picks, Mat3* pick_frames, float3* pick_holds, int id,
                                     const int* triangle_offsets, int object, int triangle,
                                     const int3* sim_triangles, const float3* x, float3 position) {
  const int t = triangle_offsets[object] + triangle;
  picks[id] = Pick{t, position};
  pick_holds[id] = position;
  pick_frames[id] = corner_offsets(sim_triangles, x, t, position);
}

// Pick `id` of a picker that has not attached yet; its frame is written when
// it attaches.
__global__ void record_pending_pick(Pick* picks, int id, float3 position) {
  picks[id] = Pick{PICK_PENDING, position};
}

__global__ void update_pick_position_kernel(Pick* picks, int id, float3 position) { picks[id].target = position; }

__global__ void invalidate_pick_triangle_kernel(Pick* picks, int id) { picks[id].triangle = PICK_REMOVED; }

// ---- attach pass -------------------------------------------------------------

// One thread per hash cell; threads past the last cell do nothing.
__global__ void clear_hash_table(PickerHashCell* cells, int num_cells) {
  const unsigned i = port::global_thread_index();
  if (i < static_cast<unsigned>(num_cells)) cells[i].count = 0;
}

// One thread per pick id: a pending pick resets its result and enters the
// cell of its target. The count is taken atomically because several picks
// may share a cell; only the first PICKER_HASH_CELL_PICKS are stored.
__global__ void insert_points_to_grid(const Pick* picks, int pick_count, float h, PickerHashCell* cells,
                                      CollisionResult_TP_Picker* results) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(pick_count)) return;
  const Pick pick = picks[i];
  if (pick.triangle != PICK_PENDING) return;
  results[i].triangle = -1;
  results[i].distance2 = kNoDistance2;
  const float3 p = pick.target;
  if (!is_finite(p)) return;
  const unsigned key = picker_hash_key(cell_coordinate(p.x, h), cell_coordinate(p.y, h), cell_coordinate(p.z, h));
  const int slot = atomicAdd(&cells[key].count, 1);
  if (slot < PICKER_HASH_CELL_PICKS) cells[key].picks[slot] = static_cast<int>(i);
}

// The two passes of triangles_query_points. The winner of a pick is the
// triangle with the smallest squared distance, ties to the smallest index:
// the first pass lowers the distance, the second lowers the triangle among
// the triangles at that distance. Both passes compute the distance with the
// same code, so equal inputs give equal bits.
enum AttachPass : int { kLowerDistance = 0, kLowerTriangle = 1 };

// Candidate pick k of triangle t at squared distance d2 in pass `pass`.
__device__ inline void offer_candidate(CollisionResult_TP_Picker& result, int t, float d2, int pass) {
  if (!(d2 < kPickerReach2)) return;
  if (pass == kLowerDistance) {
    // Distances are never negative, so their bit patterns order as ints.
    atomicMin(reinterpret_cast<int*>(&result.distance2), __float_as_int(d2));
  } else if (__float_as_int(d2) == __float_as_int(result.distance2)) {
    // -1 (none) reads as the largest unsigned value, so any triangle beats it.
    atomicMin(reinterpret_cast<unsigned*>(&result.triangle), static_cast<unsigned>(t));
  }
}

// The pending picks stored under one hash key, offered to triangle t.
__device__ inline void visit_cell(const PickerHashCell* cells, unsigned key, const Pick* picks, float3 a, float3 b,
                                  float3 c, int t, CollisionResult_TP_Picker* results, int pass) {
  const int count = cells[key].count;
  const int stored = count < PICKER_HASH_CELL_PICKS ? count : PICKER_HASH_CELL_PICKS;
  for (int s = 0; s < stored; ++s) {
    const int k = cells[key].picks[s];
    const float3 p = picks[k].target;
    const float d2 = squared_length(p - closest_point_on_triangle(p, a, b, c));
    offer_candidate(results[k], t, d2, pass);
  }
}

// One thread per cloth triangle: every cell its box grown by the reach
// touches, x outermost. When the box spans more cells than the hash has
// keys, every key is visited once instead (the same candidates, since each
// is checked by its true distance). Triangles with a non-finite corner find
// nothing.
__global__ void triangles_query_points(const int3* sim_triangles, const float3* x, int num_cloth_triangles, float h,
                                       const PickerHashCell* cells, const Pick* picks,
                                       CollisionResult_TP_Picker* results, int pass) {
  const unsigned ut = port::global_thread_index();
  if (ut >= static_cast<unsigned>(num_cloth_triangles)) return;
  const int t = static_cast<int>(ut);
  const int3 tri = sim_triangles[t];
  const float3 a = x[tri.x], b = x[tri.y], c = x[tri.z];
  if (!is_finite(a) || !is_finite(b) || !is_finite(c)) return;
  const float3 grow = make_float3(kPickerReach, kPickerReach, kPickerReach);
  const float3 lo = component_min(component_min(a, b), c) - grow;
  const float3 hi = component_max(component_max(a, b), c) + grow;
  const int lx = cell_coordinate(lo.x, h), ly = cell_coordinate(lo.y, h), lz = cell_coordinate(lo.z, h);
  const int hx = cell_coordinate(hi.x, h), hy = cell_coordinate(hi.y, h), hz = cell_coordinate(hi.z, h);
  const double cells_spanned = (static_cast<double>(hx) - lx + 1) * (static_cast<double>(hy) - ly + 1) *
                               (static_cast<double>(hz) - lz + 1);
  if (cells_spanned > PICKER_HASH_SIZE) {
    for (unsigned key = 0; key < static_cast<unsigned>(PICKER_HASH_SIZE); ++key)
      visit_cell(cells, key, picks, a, b, c, t, results, pass);
    return;
  }
  // 64-bit counters: a range may end at the largest int.
  for (long long ix = lx; ix <= hx; ++ix)
    for (long long iy = ly; iy <= hy; ++iy)
      for (long long iz = lz; iz <= hz; ++iz) {
        const unsigned key = picker_hash_key(static_cast<int>(ix), static_cast<int>(iy), static_cast<int>(iz));
        if (cells[key].count >= 1) visit_cell(cells, key, picks, a, b, c, t, results, pass);
      }
}

// One thread per pick id: a pending pick that found a triangle takes it and
// the frame of its corners around the target, written once from the winner.
__global__ void attach_pickers_kernel(Pick* picks, Mat3* pick_frames, float3* pick_holds,
                                      const CollisionResult_TP_Picker* results, const int3* sim_triangles,
                                      const float3* x, int pick_count) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(pick_count)) return;
  if (picks[i].triangle != PICK_PENDING) return;
  const int t = results[i].triangle;
  if (t < 0) return;
  picks[i].triangle = t;
  pick_frames[i] = corner_offsets(sim_triangles, x, t, picks[i].target);
  pick_holds[i] = picks[i].target;
}

// ---- applying picks ------------------------------------------------------------

// Grid-stride over the first n picks: the hold point of each pick moves
// `share` of the way to its target (all of it at share 1), the corners of its
// triangle go to hold + frame row and get VERTEX_PICKED. Picks sharing a
// vertex write it in any order; every flag writer sets the same bit.
__global__ void update_pick_triangles(const Pick* picks, const Mat3* pick_frames, float3* pick_holds,
                                      const int3* sim_triangles, float3* x, std::uint8_t* vertex_flags, float share,
                                      int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const Pick pick = picks[i];
    if (pick.triangle < 0) continue;
    const float3 held = pick_holds[i];
    const float3 hold = share >= 1.0f ? pick.target : held + share * (pick.target - held);
    pick_holds[i] = hold;
    const int3 c = sim_triangles[pick.triangle];
    const Mat3& frame = pick_frames[i];
    x[c.x] = hold + row(frame, 0);
    x[c.y] = hold + row(frame, 1);
    x[c.z] = hold + row(frame, 2);
    port::relaxed_or(&vertex_flags[c.x], static_cast<std::uint8_t>(VERTEX_PICKED));
    port::relaxed_or(&vertex_flags[c.y], static_cast<std::uint8_t>(VERTEX_PICKED));
    port::relaxed_or(&vertex_flags[c.z], static_cast<std::uint8_t>(VERTEX_PICKED));
  }
}

__global__ void reset_pick_mask_kernel(std::uint8_t* vertex_flags, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    vertex_flags[i] &= static_cast<std::uint8_t>(255 - VERTEX_PICKED);
}

// ---- host helpers: the caller holds the mutexes named ------------------------------

// Both mutexes: forgets all picks and pickers.
void reset_pick_state(SolverBase& s) {
  (void)cudaDeviceSynchronize();
  s.picker_count = 0;
  s.pick_count = 0;
  const auto capacity = static_cast<std::size_t>(s.pick_capacity);
  s.picker_slots.resize(capacity, 0);
  s.picks.resize(capacity, Pick{0, make_float3(0.0f, 0.0f, 0.0f)});
  s.pick_frames.resize(capacity, Mat3{});
  s.pick_holds.resize(capacity, make_float3(0.0f, 0.0f, 0.0f));
  (void)cudaDeviceSynchronize();
}

struct is_live_pick {
  __host__ __device__ bool operator()(const Pick& p) const { return p.triangle != PICK_REMOVED; }
};
struct is_filled_slot {
  __host__ __device__ bool operator()(int id) const { return id != -1; }
};

// Both mutexes: removes pick `id` and, when no issued pick is left live
// (pending pickers count as live), resets all picks in the same hold, so a
// pick issued meanwhile cannot be lost.
void remove_pick_locked(SolverBase& s, int id) {
  if (id < 0 || id >= s.pick_count) return;
  PORT_LAUNCH(invalidate_pick_triangle_kernel, 1, 1)(raw(s.picks), id);
  const auto live = thrust::find_if(thrust::device, s.picks.begin(), s.picks.begin() + s.pick_count, is_live_pick{});
  if (live == s.picks.begin() + s.pick_count) reset_pick_state(s);
}

}  // namespace

int SolverBase::pick_triangle(int object, int triangle, float3 position) {
  std::lock_guard<std::mutex> lock(pick_mutex);
  if (pick_count + 1 > pick_capacity) return -1;
  const int id = pick_count++;
  PORT_LAUNCH(record_pick_triangle, 1, 1)(raw(picks), raw(pick_frames), raw(pick_holds), id, raw(triangle_offsets),
                                          object, triangle, raw(sim_triangles), raw(world_positions), position);
  return id;
}

void SolverBase::pick_triangle_update(int id, float3 position) {
  std::lock_guard<std::mutex> lock(pick_mutex);
  // Ids not issued since the last reset name no pick.
  if (id < 0 || id >= pick_count) return;
  PORT_LAUNCH(update_pick_position_kernel, 1, 1)(raw(picks), id, position);
}

void SolverBase::remove_pick_triangle(int id) {
  // The reset also returns the picker slots, so it needs picker_mutex too.
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  std::lock_guard<std::mutex> pick_lock(pick_mutex);
  remove_pick_locked(*this, id);
}

int SolverBase::add_picker(float3 position) {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  if (picker_count >= pick_capacity) return -1;
  int id = -1;
  {
    std::lock_guard<std::mutex> pick_lock(pick_mutex);
    if (pick_count + 1 <= pick_capacity) {
      id = pick_count++;
      PORT_LAUNCH(record_pending_pick, 1, 1)(raw(picks), id, position);
    }
  }
  // Blocking copy; a failure throws with both mutexes released.
  picker_slots[picker_count] = id;
  return picker_count++;
}

void SolverBase::picker_update(int picker, float3 position) {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  // Slots not handed out since the last reset may hold an old id that now
  // names another pick.
  if (picker < 0 || picker >= picker_count) return;
  const int id = picker_slots[picker];
  if (id == -1) return;
  std::lock_guard<std::mutex> pick_lock(pick_mutex);
  if (id < 0 || id >= pick_count) return;
  PORT_LAUNCH(update_pick_position_kernel, 1, 1)(raw(picks), id, position);
}

void SolverBase::remove_picker(int picker) {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  (void)cudaDeviceSynchronize();
  if (picker < 0 || picker >= picker_count) return;
  const int id = picker_slots[picker];
  {
    std::lock_guard<std::mutex> pick_lock(pick_mutex);
    remove_pick_locked(*this, id);
  }
  picker_slots[picker] = -1;
  (void)cudaDeviceSynchronize();
  // The check and the reset of picker_count share one hold of picker_mutex,
  // so a picker added meanwhile cannot be lost.
  const auto filled = thrust::find_if(thrust::device, picker_slots.begin(), picker_slots.begin() + picker_count,
                                      is_filled_slot{});
  if (filled == picker_slots.begin() + picker_count) picker_count = 0;
}

void SolverBase::apply_picks(float share) {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  std::lock_guard<std::mutex> pick_lock(pick_mutex);
  const int n = pick_count;
  if (picker_count > 0) attach_pending_pickers();
  if (n <= 0) return;
  PORT_LAUNCH(update_pick_triangles, port::blocks_for(n, kThreadsPerBlock), kThreadsPerBlock)(
      raw(picks), raw(pick_frames), raw(pick_holds), raw(sim_triangles), raw(world_positions), raw(vertex_flags), share,
      n);
}

// Runs inside apply_picks, which holds both mutexes.
void SolverBase::attach_pending_pickers() {
  const int n = pick_count;
  const int n_ct = sizes.num_cloth_triangles;
  const float h = 2.0f * average_edge_length;
  // Without a positive finite cell size (no cloth edges) nothing is found.
  if (n <= 0 || n_ct <= 0 || !(h > 0.0f) || !std::isfinite(h)) return;
  if (picker_results.size() < picks.size()) picker_results.resize(picks.size());
  PORT_LAUNCH(clear_hash_table, kHashClearBlocks, kThreadsPerBlock)(raw(picker_hash_cells), PICKER_HASH_SIZE);
  PORT_LAUNCH(insert_points_to_grid, port::blocks_for(n, kThreadsPerBlock), kThreadsPerBlock)(
      raw(picks), n, h, raw(picker_hash_cells), raw(picker_results));
  for (const int pass : {kLowerDistance, kLowerTriangle})
    PORT_LAUNCH(triangles_query_points, port::blocks_for(n_ct, kThreadsPerBlock), kThreadsPerBlock)(
        raw(sim_triangles), raw(world_positions), n_ct, h, raw(picker_hash_cells), raw(picks), raw(picker_results),
        pass);
  PORT_LAUNCH(attach_pickers_kernel, port::blocks_for(n, kThreadsPerBlock), kThreadsPerBlock)(
      raw(picks), raw(pick_frames), raw(pick_holds), raw(picker_results), raw(sim_triangles), raw(world_positions), n);
}

void SolverBase::clear_pick_flags() {
  const int n_cv = sizes.num_cloth_vertices;
  if (n_cv <= 0) return;
  PORT_LAUNCH(reset_pick_mask_kernel, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
      raw(vertex_flags), n_cv);
}

void SolverBase::init_picker() {
  picker_hash_cells.resize(PICKER_HASH_SIZE);
  picker_results.resize(PICKER_HASH_SIZE);
  reset_picks();
}

void SolverBase::reset_picks() {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  std::lock_guard<std::mutex> pick_lock(pick_mutex);
  reset_pick_state(*this);
}
