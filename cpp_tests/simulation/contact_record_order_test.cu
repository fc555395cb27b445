// The contact list's order against its records alone: lists that hold the
// same records in any order come out the same, each kind sorted and kept
// in its own range.
#include "port/device.cuh"
#include "simulation/contact_record_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <tuple>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

namespace {

using Key = std::tuple<int, int, int, int, float, float, float, float, float>;

Key key_of(const UnifiedNormalConstraint& r) {
  return {r.vertices[0], r.vertices[1], r.vertices[2], r.vertices[3], r.weights[0],
          r.weights[1],  r.weights[2],  r.weights[3],  r.distance};
}

// Records with few distinct vertex tuples (so that some differ only by
// their weights) and a distance that tells each apart.
std::vector<UnifiedNormalConstraint> some_records(int count, int first_id, std::mt19937& rng) {
  std::uniform_int_distribution<int> vertex(0, 5);
  std::uniform_int_distribution<int> weight(0, 3);
  std::vector<UnifiedNormalConstraint> out;
  for (int i = 0; i < count; ++i) {
    UnifiedNormalConstraint r{};
    for (int k = 0; k < 4; ++k) {
      r.vertices[k] = vertex(rng);
      r.weights[k] = 0.25f * static_cast<float>(weight(rng));
    }
    r.distance = static_cast<float>(first_id + i);
    out.push_back(r);
  }
  return out;
}

std::vector<UnifiedNormalConstraint> ordered(std::vector<UnifiedNormalConstraint> list, int capacity, int pp, int tp,
                                             int ee) {
  thrust::device_vector<UnifiedNormalConstraint> d(list.begin(), list.end());
  order_contact_records(d, capacity, pp, tp, ee);
  thrust::host_vector<UnifiedNormalConstraint> h = d;
  return {h.begin(), h.end()};
}

struct Counts {
  int pp, tp, ee, capacity;
};

class ContactRecordOrder : public ::testing::TestWithParam<Counts> {};

TEST_P(ContactRecordOrder, AnyArrivalOrderGivesTheSameListEachKindSortedInItsRange) {
  const Counts c = GetParam();
  std::mt19937 rng(7);
  // Unique by vertices and weights within a kind, as a detection lists them.
  std::array<std::vector<UnifiedNormalConstraint>, 3> kinds;
  const std::array<int, 3> counts{c.pp, c.tp, c.ee};
  int id = 0;
  for (int k = 0; k < 3; ++k) {
    std::vector<UnifiedNormalConstraint> all = some_records(4 * counts[k] + 8, id, rng);
    id += static_cast<int>(all.size());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(a.vertices[0], a.vertices[1], a.vertices[2], a.vertices[3], a.weights[0], a.weights[1],
                             a.weights[2], a.weights[3]) < std::make_tuple(b.vertices[0], b.vertices[1], b.vertices[2],
                                                                          b.vertices[3], b.weights[0], b.weights[1],
                                                                          b.weights[2], b.weights[3]);
    });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const auto& a, const auto& b) {
                            return std::equal(a.vertices, a.vertices + 4, b.vertices) &&
                                   std::equal(a.weights, a.weights + 4, b.weights);
                          }),
              all.end());
    ASSERT_GE(static_cast<int>(all.size()), counts[k]);
    all.resize(counts[k]);
    kinds[k] = all;
  }
  const auto arrival = [&](unsigned seed) {
    std::mt19937 shuffle(seed);
    std::vector<UnifiedNormalConstraint> list;
    for (auto kind : kinds) {
      std::shuffle(kind.begin(), kind.end(), shuffle);
      list.insert(list.end(), kind.begin(), kind.end());
    }
    list.resize(std::max(c.capacity, static_cast<int>(list.size())));
    return list;
  };
  const std::vector<UnifiedNormalConstraint> a_in = arrival(1), b_in = arrival(2);
  const std::vector<UnifiedNormalConstraint> a = ordered(a_in, c.capacity, c.pp, c.tp, c.ee);
  const std::vector<UnifiedNormalConstraint> b = ordered(b_in, c.capacity, c.pp, c.tp, c.ee);
  const int stored = std::min(c.capacity, c.pp + c.tp + c.ee);
  // The kinds stored whole are the same lists (of an overflowing kind, the
  // records kept are whichever arrived first).
  int whole = 0;
  for (const int count : counts)
    if (whole + count <= c.capacity) whole += count;
    else break;
  for (int i = 0; i < whole; ++i) EXPECT_EQ(key_of(a[i]), key_of(b[i])) << "record " << i;
  // Each kind's stored records: the ones that arrived there, sorted.
  int first = 0;
  for (int k = 0; k < 3; ++k) {
    const int end = std::min(first + counts[k], c.capacity);
    if (end > first) {
      std::vector<Key> arrived, out;
      for (int i = first; i < end; ++i) {
        arrived.push_back(key_of(a_in[i]));
        out.push_back(key_of(a[i]));
      }
      std::sort(arrived.begin(), arrived.end());
      EXPECT_EQ(out, arrived) << "kind " << k;
    }
    first += counts[k];
  }
  // Past the capacity nothing is stored, so nothing moves.
  for (int i = stored; i < static_cast<int>(a.size()); ++i) EXPECT_EQ(key_of(a[i]), key_of(a_in[i])) << "record " << i;
}

INSTANTIATE_TEST_SUITE_P(Lists, ContactRecordOrder,
                         ::testing::Values(Counts{30, 400, 300, 730}, Counts{0, 250, 120, 2000},
                                           Counts{20, 300, 200, 400}, Counts{0, 1, 0, 4}));

}  // namespace
