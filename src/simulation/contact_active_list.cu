#include "port/device.cuh"
#include "simulation/contact_active_list.h"
#include "simulation/device_math.cuh"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <thrust/copy.h>
#include <thrust/iterator/counting_iterator.h>

namespace {

struct WithinLimit {
  const UnifiedNormalConstraint* records;
  const std::uint8_t* inside;
  int tp_count;
  int num_cloth_vertices;
  float limit;
  __host__ __device__ bool operator()(int r) const {
    const UnifiedNormalConstraint& rec = records[r];
    if (!(rec.distance > limit)) return true;
    const int p = rec.vertices[0];
    return inside && r < tp_count && p < num_cloth_vertices && inside[p] != 0;
  }
};

__host__ __device__ inline bool curved(const UnifiedNormalConstraint& rec) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (rec.hessian.m[i][j] != 0.0f) return true;
  return false;
}

struct NearAtPassOrCurved {
  const UnifiedNormalConstraint* records;
  const float* distance;
  float limit;
  __host__ __device__ bool operator()(int r) const { return !(distance[r] > limit) || curved(records[r]); }
};

struct HessianActs {
  const UnifiedNormalConstraint* records;
  float cutoff;
  __host__ __device__ bool operator()(int r) const {
    const UnifiedNormalConstraint& rec = records[r];
    if (rec.distance >= cutoff || rec.distance <= 1e-6f) return false;
    return curved(rec);
  }
};

struct NearAtPass {
  const float* distance;
  float limit;
  __host__ __device__ bool operator()(int r) const { return !(distance[r] > limit); }
};

__global__ void pass_distances(float* out, const UnifiedNormalConstraint* records, const float3* x,
                               int first_collider, int count) {
  const int r = static_cast<int>(port::global_thread_index());
  if (r >= count) return;
  const UnifiedNormalConstraint& rec = records[r];
  if (r >= first_collider) {
    out[r] = rec.distance;
    return;
  }
  float3 y = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 4; ++k) y += rec.weights[k] * x[rec.vertices[k]];
  out[r] = sqrtf(dot(y, y));
}

template <class Keep>
int select(thrust::device_vector<int>& list, int count, Keep keep) {
  if (count <= 0) return 0;
  if (static_cast<int>(list.size()) < count) list.resize(count);
  const auto end = thrust::copy_if(thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(count),
                                   list.begin(), keep);
  return static_cast<int>(end - list.begin());
}

}  // namespace

int ContactActiveList::select_within(const UnifiedNormalConstraint* records, int tp_count, int count,
                                     const std::uint8_t* inside, int num_cloth_vertices, float limit) {
  size_ = select(list_, count, WithinLimit{records, inside, tp_count, num_cloth_vertices, limit});
  return size_;
}

int ContactActiveList::select_within(const UnifiedNormalConstraint* records, int tp_count, const int* candidates,
                                     int n, const std::uint8_t* inside, int num_cloth_vertices, float limit) {
  if (n <= 0) return size_ = 0;
  if (static_cast<int>(list_.size()) < n) list_.resize(n);
  const thrust::device_ptr<const int> from(candidates);
  const auto end = thrust::copy_if(from, from + n, list_.begin(),
                                   WithinLimit{records, inside, tp_count, num_cloth_vertices, limit});
  size_ = static_cast<int>(end - list_.begin());
  return size_;
}

int ContactActiveList::select_near_at_pass_or_curved(const UnifiedNormalConstraint* records, int count,
                                                     float limit) {
  size_ = select(list_, count, NearAtPassOrCurved{records, thrust::raw_pointer_cast(pass_distance_.data()), limit});
  return size_;
}

int ContactActiveList::select_with_hessian(const UnifiedNormalConstraint* records, int count, float cutoff) {
  size_ = select(list_, count, HessianActs{records, cutoff});
  return size_;
}

void ContactActiveList::keep_pass_distances(const UnifiedNormalConstraint* records, const float3* x,
                                            int first_collider, int count) {
  if (count <= 0) return;
  if (static_cast<int>(pass_distance_.size()) < count) pass_distance_.resize(count);
  PORT_LAUNCH(pass_distances, port::blocks_for(static_cast<std::size_t>(count), 256), 256)(
      thrust::raw_pointer_cast(pass_distance_.data()), records, x, first_collider, count);
}

int ContactActiveList::select_near_at_pass(int first_collider, int count, float limit) {
  const NearAtPass keep{thrust::raw_pointer_cast(pass_distance_.data()), limit};
  leading_ = first_collider > 0 ? select(list_, std::min(first_collider, count), keep) : 0;
  size_ = select(list_, count, keep);
  return size_;
}

bool contact_full_list() {
  const char* v = std::getenv("SORVEL_CONTACT_FULL_LIST");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}
