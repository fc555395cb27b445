// The pool's best fit and temporary lends, the counter ring's wrap, the
// scratch allocator's reuse and the Morton keys at their clamps.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "delaunay/GPU/MemoryManager.h"
#include "delaunay/GPU/SmallCounters.h"
#include "delaunay/GPU/ThrustWrapper.h"

namespace {

TEST(MemoryPool, BestFitEarliestAmongEqualsAndTemporaryLends) {
  const std::size_t live = port::host::live_allocations();
  {
    MemoryPool pool;
    pool.addBlock<int>(100);  // 400 bytes
    pool.addBlock<int>(50);   // 200 bytes
    pool.addBlock<int>(50);   // 200 bytes
    DevVector<int> a = pool.lend<int>(40);
    EXPECT_EQ(a.data(), pool.blocks()[1].ptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 50u);
    DevVector<char> b = pool.lend<char>(150, true);  // temporary: block 2 stays available
    EXPECT_EQ(b.data(), pool.blocks()[2].ptr);
    EXPECT_TRUE(pool.blocks()[2].available);
    DevVector<int> c = pool.lend<int>(50);
    EXPECT_EQ(c.data(), pool.blocks()[2].ptr);
    a.resize(50);  // within the block: no allocation
    EXPECT_EQ(a.data(), pool.blocks()[1].ptr);
    testing::internal::CaptureStdout();
    DevVector<int> d = pool.lend<int>(1000);  // nothing fits: a new block
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MemoryPool: Allocating 4000\n");
    EXPECT_EQ(pool.blocks().size(), 4u);
    pool.release(a);
    pool.release(c);
    pool.release(d);
    EXPECT_EQ(a.data(), nullptr);
    testing::internal::CaptureStderr();
    pool.free();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(pool.blocks().empty());
  }
  EXPECT_EQ(port::host::live_allocations(), live);
}

TEST(MemoryPool, DestructorFreesBlocksStillLent) {
  const std::size_t live = port::host::live_allocations();
  {
    MemoryPool pool;
    pool.addBlock<double>(10);
    DevVector<double> v = pool.lend<double>(10);
    v.resize(10);
  }
  EXPECT_EQ(port::host::live_allocations(), live);
}

TEST(DevVector, ResizeGrowAndAssign) {
  DevVector<int> v;
  v.resize(0);
  EXPECT_EQ(v.data(), nullptr);
  v.assign(4, 7);
  v.grow(8);
  std::vector<int> h;
  v.copyToHost(h);
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(std::vector<int>(h.begin(), h.begin() + 4), std::vector<int>(4, 7));
  int* p = v.data();
  v.resize(3);
  EXPECT_EQ(v.data(), p);
  EXPECT_EQ(v.capacity(), 8u);
}

TEST(SmallCounters, RingWrapsAndZeroes) {
  SmallCounters counters;
  counters.init(2, 8192);
  for (int i = 0; i < 4095; ++i) counters.advance();
  EXPECT_EQ(counters.offset(), 8190);
  counters.ptr()[0] = 5;
  EXPECT_EQ(counters[0], 5);
  counters.advance();
  EXPECT_EQ(counters.offset(), 0);
  counters.advance();
  EXPECT_EQ(counters.offset(), 2);
  EXPECT_EQ(counters[0], 0);
}

TEST(ScratchAllocator, ReusesOnlyTheSameRoundedSize) {
  ScratchAllocator alloc;
  char* a = alloc.allocate(10);
  alloc.deallocate(a);
  char* b = alloc.allocate(4000);
  EXPECT_EQ(a, b);
  alloc.deallocate(b);
  char* big = alloc.allocate(4097);  // rounds to 8192: a new block
  EXPECT_NE(big, a);
  alloc.deallocate(big);
  char* c = alloc.allocate(4096);
  EXPECT_EQ(c, a);
  char* z = alloc.allocate(0);
  EXPECT_NE(z, nullptr);
  alloc.releaseAll();
  EXPECT_EQ(alloc.freeCount(), 0u);
  EXPECT_EQ(alloc.allocatedCount(), 0u);
}

TEST(ThrustWrapper, MortonKeysAtTheClampsAndRemoveNegative) {
  DevVector<Point2> pts;
  const std::vector<Point2> host = {{0, 0}, {1, 1}, {1, 0}, {0, 1}, {0.5, 0.25}};
  pts.copyFromHost(host.data(), host.size());
  DevVector<int> keys;
  keys.resize(host.size());
  computeMortonKeys(pts.data(), 5, keys.data(), 0.0, 1.0);
  std::vector<int> k;
  keys.copyToHost(k);
  EXPECT_EQ(k[0], 0);
  EXPECT_EQ(k[1], (1 << 30) - 1);  // 32768 clamped to 32767 on both axes
  EXPECT_EQ(k[2], 0x15555555);     // x bits on even positions
  EXPECT_EQ(k[3], 0x2AAAAAAA);
  // Range 0: every key 0.
  computeMortonKeys(pts.data(), 5, keys.data(), 1.0, 1.0);
  keys.copyToHost(k);
  EXPECT_EQ(k, std::vector<int>(5, 0));

  DevVector<int> v, w;
  const std::vector<int> vals = {3, -1, 4, -5, 0};
  v.copyFromHost(vals.data(), vals.size());
  EXPECT_EQ(removeNegative(v, w), 3);
  v.copyToHost(k);
  EXPECT_EQ(k, (std::vector<int>{3, 4, 0}));
  EXPECT_EQ(removeNegative(v, w), 3);
  const std::vector<int> neg = {-1, -2};
  v.copyFromHost(neg.data(), neg.size());
  EXPECT_EQ(removeNegative(v, w), 0);
  EXPECT_EQ(v.size(), 0u);
  releaseScratch();
}

}  // namespace

// Compactions and prefix sums against serial references, at lengths below,
// at and across the host's chunk of 16384 items; copies and fills by kernel.
class ThrustWrapperLengths : public ::testing::TestWithParam<int> {};

TEST_P(ThrustWrapperLengths, CompactionsAndScansMatchSerialReferences) {
  const int n = GetParam();
  std::vector<char> state(n);
  std::vector<int> winner(n), values(n);
  unsigned r = 12345;
  for (int i = 0; i < n; ++i) {
    r = r * 1664525u + 1013904223u;
    state[i] = static_cast<char>((r >> 8) & 3);
    winner[i] = (r >> 12) & 1 ? static_cast<int>(r >> 16) : INT_MAX;
    values[i] = (r >> 20) & 1 ? static_cast<int>(r >> 21) : -1 - static_cast<int>(r >> 24);
  }
  std::vector<int> active, withPoint, kept, alive(n), shift(n);
  int aliveSum = 0, shiftSum = 0;
  for (int i = 0; i < n; ++i) {
    if ((state[i] & 3) == 3) active.push_back(i);
    if (winner[i] < INT_MAX - 1) withPoint.push_back(i);
    if (values[i] >= 0) kept.push_back(values[i]);
    aliveSum += state[i] & 1;
    alive[i] = aliveSum;
    shift[i] = shiftSum;
    shiftSum += winner[i] < INT_MAX - 1 ? 2 : 0;
  }

  DevVector<char> dState;
  DevVector<int> dWinner, dValues, out, scratch;
  dState.copyFromHost(state.data(), n);
  dWinner.copyFromHost(winner.data(), n);
  dValues.copyFromHost(values.data(), n);
  std::vector<int> got;
  EXPECT_EQ(collectActiveTris(dState, out), static_cast<int>(active.size()));
  out.copyToHost(got);
  EXPECT_EQ(got, active);
  out.resize(n);
  EXPECT_EQ(collectTrisWithPoint(dWinner, out), static_cast<int>(withPoint.size()));
  out.copyToHost(got);
  EXPECT_EQ(got, withPoint);
  EXPECT_EQ(removeNegative(dValues, scratch), static_cast<int>(kept.size()));
  dValues.copyToHost(got);
  EXPECT_EQ(got, kept);
  scanAliveTris(dState, out);
  out.copyToHost(got);
  EXPECT_EQ(got, alive);
  scanTrisWithPoint(dWinner, out);
  out.copyToHost(got);
  EXPECT_EQ(got, shift);

  DevVector<int> copy;
  copy.copyFromDevice(dWinner.data(), n);
  copy.copyToHost(got);
  EXPECT_EQ(got, winner);
  copy.assign(n, -7);
  copy.copyToHost(got);
  EXPECT_EQ(got, std::vector<int>(n, -7));
  releaseScratch();
}

INSTANTIATE_TEST_SUITE_P(Lengths, ThrustWrapperLengths, ::testing::Values(1, 1000, 16384, 16385, 100003));

// The Morton sort is stable: equal keys keep their input order, and index and
// point move with their key.
TEST_P(ThrustWrapperLengths, MortonSortIsAStableSortByKey) {
  const int n = GetParam();
  std::vector<int> keys(n), index(n);
  std::vector<Point2> pts(n);
  unsigned r = 777;
  for (int i = 0; i < n; ++i) {
    r = r * 1664525u + 1013904223u;
    keys[i] = static_cast<int>(r >> 2) & ((1 << 30) - 1);
    if (i % 3 == 0) keys[i] &= 0xFF0000;  // many equal keys, digits that skip passes
    index[i] = i;
    pts[i] = Point2{static_cast<double>(i), -static_cast<double>(i)};
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });

  DevVector<int> dKeys, dIndex;
  DevVector<Point2> dPts;
  dKeys.copyFromHost(keys.data(), n);
  dIndex.copyFromHost(index.data(), n);
  dPts.copyFromHost(pts.data(), n);
  sortByMortonKey(dKeys.data(), n, dIndex.data(), dPts.data());
  std::vector<int> gotKeys, gotIndex;
  std::vector<Point2> gotPts;
  dKeys.copyToHost(gotKeys);
  dIndex.copyToHost(gotIndex);
  dPts.copyToHost(gotPts);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(gotIndex[i], order[i]) << i;
    ASSERT_EQ(gotKeys[i], keys[order[i]]) << i;
    ASSERT_EQ(gotPts[i].x, static_cast<double>(order[i])) << i;
  }
}
