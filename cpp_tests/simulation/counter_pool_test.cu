// The pooled device counters: 1024 slots, the exhaustion error, reuse of a
// returned slot, foreign pointers ignored, reset frees everything.
#include "port/device.cuh"
#include "simulation/counter_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

TEST(CounterPool, UnsizedPoolHasNoSlot) {
  CounterPool pool;
  EXPECT_THROW(pool.acquire(), std::runtime_error);
}

TEST(CounterPool, ExhaustionThenReuseOfTheReleasedSlot) {
  CounterPool pool;
  pool.reset();
  ASSERT_EQ(pool.size(), 1024u);
  std::vector<PooledCounter> held;
  for (int k = 0; k < 1024; ++k) held.push_back(pool.acquire());
  for (int k = 1; k < 1024; ++k) EXPECT_EQ(held[k].get() - held[0].get(), k);
  try {
    pool.acquire();
    FAIL() << "expected the pool to be exhausted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No pool available");
  }
  int* const released = held[517].get();
  held[517] = PooledCounter(nullptr, nullptr);  // slot 517 goes back
  EXPECT_FALSE(pool.in_use(517));
  PooledCounter again = pool.acquire();
  EXPECT_EQ(again.get(), released);
  EXPECT_THROW(pool.acquire(), std::runtime_error);
}

TEST(CounterPool, MovedHandlesReleaseOnceAndForeignPointersAreIgnored) {
  CounterPool pool;
  pool.reset();
  int outside = 0;
  {
    PooledCounter a = pool.acquire();
    PooledCounter b = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(pool.in_use(0));
    pool.release(&outside);
    pool.release(b.get() + 5000);
    EXPECT_TRUE(pool.in_use(0));
  }
  EXPECT_FALSE(pool.in_use(0));
}

TEST(CounterPool, ResetFreesEverySlotAndKeepsValues) {
  CounterPool pool;
  pool.reset();
  PooledCounter first = pool.acquire();
  const int value = 42;
  ASSERT_EQ(cudaMemcpy(first.get(), &value, sizeof value, cudaMemcpyHostToDevice), cudaSuccess);
  PooledCounter second = pool.acquire();
  pool.reset();
  EXPECT_FALSE(pool.in_use(0));
  EXPECT_FALSE(pool.in_use(1));
  PooledCounter fresh = pool.acquire();
  int read = 0;
  ASSERT_EQ(cudaMemcpy(&read, fresh.get(), sizeof read, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(read, 42);
}
