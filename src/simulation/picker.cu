// Triangle picking and free pickers.
#include "port/device.cuh"

#include <mutex>

#include "simulation/solver_base.h"

int SolverBase::pick_triangle(int /*object*/, int /*triangle*/, float3 /*position*/) {
  std::lock_guard<std::mutex> lock(pick_mutex);
  return -1;
}

void SolverBase::pick_triangle_update(int /*id*/, float3 /*position*/) {
  std::lock_guard<std::mutex> lock(pick_mutex);
}

void SolverBase::remove_pick_triangle(int /*id*/) { std::lock_guard<std::mutex> lock(pick_mutex); }

int SolverBase::add_picker(float3 /*position*/) {
  std::lock_guard<std::mutex> picker_lock(picker_mutex);
  std::lock_guard<std::mutex> pick_lock(pick_mutex);
  return -1;
}

void SolverBase::picker_update(int /*picker*/, float3 /*position*/) {
  std::lock_guard<std::mutex> lock(picker_mutex);
}

void SolverBase::remove_picker(int /*picker*/) { std::lock_guard<std::mutex> lock(picker_mutex); }

void SolverBase::apply_picks() {}

void SolverBase::attach_pending_pickers() {}

void SolverBase::clear_pick_flags() {}

void SolverBase::init_picker() {
  picker_hash_cells.resize(PICKER_HASH_SIZE);
  picker_results.resize(PICKER_HASH_SIZE);
  reset_picks();
}

void SolverBase::reset_picks() {
  std::lock_guard<std::mutex> lock(pick_mutex);
  (void)cudaDeviceSynchronize();
  picker_count = 0;
  pick_count = 0;
  const auto capacity = static_cast<std::size_t>(pick_capacity);
  picker_slots.resize(capacity, 0);
  picks.resize(capacity, Pick{0, make_float3(0.0f, 0.0f, 0.0f)});
  pick_frames.resize(capacity, Mat3{});
  (void)cudaDeviceSynchronize();
}
