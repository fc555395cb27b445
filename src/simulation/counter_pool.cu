#include "port/device.cuh"
#include "simulation/counter_pool.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

PooledCounter::~PooledCounter() { release(); }

PooledCounter::PooledCounter(PooledCounter&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), counter_(std::exchange(other.counter_, nullptr)) {}

PooledCounter& PooledCounter::operator=(PooledCounter&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    counter_ = std::exchange(other.counter_, nullptr);
  }
  return *this;
}

void PooledCounter::release() noexcept {
  if (pool_ && counter_) pool_->release(counter_);
  pool_ = nullptr;
  counter_ = nullptr;
}

void CounterPool::reset() {
  slots_.resize(capacity);
  used_.reset();
}

PooledCounter CounterPool::acquire() {
  const std::size_t n = slots_.size() < capacity ? slots_.size() : capacity;
  for (std::size_t slot = 0; slot < n; ++slot) {
    if (used_[slot]) continue;
    used_[slot] = true;
    return PooledCounter(this, thrust::raw_pointer_cast(slots_.data()) + slot);
  }
  throw std::runtime_error("No pool available");
}

void CounterPool::release(const int* counter) noexcept {
  if (slots_.empty()) return;
  const auto start = reinterpret_cast<std::uintptr_t>(thrust::raw_pointer_cast(slots_.data()));
  const auto address = reinterpret_cast<std::uintptr_t>(counter);
  if (address < start) return;
  const std::size_t slot = (address - start) / sizeof(int);
  if (slot < slots_.size() && slot < capacity) used_[slot] = false;
}
