// A fixed pool of device ints used as counters by kernels that append with
// atomics. A PooledCounter hands out one slot and returns it when it goes out
// of scope. The pool is not locked: only the thread running the solver uses it.
#pragma once

#include <bitset>
#include <cstddef>

#include <thrust/device_vector.h>

class CounterPool;

// Handle of one pool slot; move-only. The int keeps whatever value it had
// when the slot was handed out, so callers reset it before use.
class PooledCounter {
 public:
  PooledCounter(CounterPool* pool, int* counter) : pool_(pool), counter_(counter) {}
  ~PooledCounter();
  PooledCounter(const PooledCounter&) = delete;
  PooledCounter& operator=(const PooledCounter&) = delete;
  PooledCounter(PooledCounter&& other) noexcept;
  PooledCounter& operator=(PooledCounter&& other) noexcept;

  // Device pointer to the slot's int.
  int* get() const { return counter_; }

 private:
  void release() noexcept;

  CounterPool* pool_;
  int* counter_;
};

class CounterPool {
 public:
  static constexpr std::size_t capacity = 1024;

  // Sizes the pool to `capacity` ints (contents kept) and marks every slot free.
  void reset();

  // The lowest free slot, marked used; throws std::runtime_error("No pool
  // available") when every slot is in use or the pool has not been sized.
  PooledCounter acquire();

  // Frees the slot `counter` points to; pointers outside the pool are ignored.
  void release(const int* counter) noexcept;

  std::size_t size() const { return slots_.size(); }
  bool in_use(std::size_t slot) const { return slot < capacity && used_[slot]; }

 private:
  thrust::device_vector<int> slots_;
  std::bitset<capacity> used_;
};
