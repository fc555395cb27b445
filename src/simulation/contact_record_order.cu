#include "port/device.cuh"
#include "simulation/contact_record_order.h"

#include <algorithm>

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/gather.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "simulation/device_vector_access.cuh"
#include "simulation/normal_constraint.h"

namespace {

// Orders record indices by their records' vertices, then weights
// (records of the same features and weights are the same record).
struct RecordOrder {
  const UnifiedNormalConstraint* records;
  __host__ __device__ bool operator()(int a, int b) const {
    const UnifiedNormalConstraint& ra = records[a];
    const UnifiedNormalConstraint& rb = records[b];
    for (int k = 0; k < 4; ++k)
      if (ra.vertices[k] != rb.vertices[k]) return ra.vertices[k] < rb.vertices[k];
    for (int k = 0; k < 4; ++k)
      if (ra.weights[k] != rb.weights[k]) return ra.weights[k] < rb.weights[k];
    return false;
  }
};

void order_range(thrust::device_vector<UnifiedNormalConstraint>& records, int first, int count) {
  if (count < 2) return;
  thrust::device_vector<int> order(count);
  thrust::sequence(order.begin(), order.end(), first);
  thrust::stable_sort(order.begin(), order.end(), RecordOrder{raw(records)});
  thrust::device_vector<UnifiedNormalConstraint> sorted(count);
  thrust::gather(order.begin(), order.end(), records.begin(), sorted.begin());
  thrust::copy(sorted.begin(), sorted.end(), records.begin() + first);
}

}  // namespace

void order_contact_records(thrust::device_vector<UnifiedNormalConstraint>& records, int capacity, int pp, int tp,
                           int ee) {
  capacity = std::min(capacity, static_cast<int>(records.size()));
  const auto kept = [capacity](int first, int count) { return std::max(0, std::min(first + count, capacity) - first); };
  order_range(records, 0, kept(0, pp));
  order_range(records, pp, kept(pp, tp));
  order_range(records, pp + tp, kept(pp + tp, ee));
}
