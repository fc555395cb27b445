#pragma once
// Sums over arrays in an order fixed by the item count alone: chunks of
// kSumChunk items, each summed in index order by one thread, then the chunk
// sums in chunk order by one thread. The result has the same bits for any
// thread count, CPU mask or load (Thrust's reductions split by the number of
// processors the process may use).

#include "port/device.cuh"

#include <cstdint>

#include <thrust/device_vector.h>

#include "cuda_check.h"
#include "simulation/device_math.cuh"

// Items per chunk of an ordered sum.
constexpr int kSumChunk = 256;

// A sum of three components in double (a momentum, a moment).
struct Double3 {
  double x, y, z;
};

__host__ __device__ inline Double3 operator+(const Double3& a, const Double3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}

template <typename T>
__host__ __device__ inline T zero_sum();
template <>
__host__ __device__ inline double zero_sum<double>() {
  return 0.0;
}
template <>
__host__ __device__ inline Double3 zero_sum<Double3>() {
  return {0.0, 0.0, 0.0};
}

// Term i: a_i (float) in double.
struct ValueTerm {
  const float* a;
  __host__ __device__ double operator()(int i) const { return static_cast<double>(a[i]); }
};

// Term i: a_i . b_i, each product in float as a float3 dot, added in double.
struct DotTerm {
  const float3* a;
  const float3* b;
  __host__ __device__ double operator()(int i) const { return static_cast<double>(dot(a[i], b[i])); }
};

// Term i: v_i (float3) in double.
struct VectorTerm {
  const float3* v;
  __host__ __device__ Double3 operator()(int i) const {
    return {static_cast<double>(v[i].x), static_cast<double>(v[i].y), static_cast<double>(v[i].z)};
  }
};

// One thread per chunk c: partial[c] := the sum of its terms in index order.
template <typename T, typename Term>
__global__ void ordered_chunk_sums(T* partial, Term term, int n) {
  const int chunks = (n + kSumChunk - 1) / kSumChunk;
  for (unsigned c = port::global_thread_index(); c < static_cast<unsigned>(chunks); c += port::grid_thread_count()) {
    const int first = static_cast<int>(c) * kSumChunk;
    const int end = n - first < kSumChunk ? n : first + kSumChunk;
    T sum = zero_sum<T>();
    for (int i = first; i < end; ++i) sum = sum + term(i);
    partial[c] = sum;
  }
}

// One thread: partial[chunks] := the sum of partial[0 .. chunks) in order.
template <typename T>
__global__ void ordered_chunk_total(T* partial, int chunks) {
  if (port::global_thread_index() != 0) return;
  T sum = zero_sum<T>();
  for (int c = 0; c < chunks; ++c) sum = sum + partial[c];
  partial[chunks] = sum;
}

// Owns the chunk sums' scratch; it grows to the largest count asked for and
// is then reused, so a sum in an iteration loop allocates nothing.
template <typename T>
class OrderedSum {
 public:
  // The sum of term(0) .. term(n - 1) in the fixed order; 0 for n <= 0.
  template <typename Term>
  T operator()(Term term, int n) {
    if (n <= 0) return zero_sum<T>();
    const int chunks = (n + kSumChunk - 1) / kSumChunk;
    if (static_cast<int>(partial_.size()) < chunks + 1) partial_.resize(chunks + 1);
    T* partial = thrust::raw_pointer_cast(partial_.data());
    const unsigned threads = 64;
    PORT_LAUNCH((ordered_chunk_sums<T, Term>), port::blocks_for(static_cast<std::size_t>(chunks), threads), threads)(
        partial, term, n);
    PORT_LAUNCH(ordered_chunk_total<T>, 1, 1)(partial, chunks);
    T total;
    CUDA_CHECK(cudaMemcpy(&total, partial + chunks, sizeof(T), cudaMemcpyDeviceToHost));
    return total;
  }

 private:
  thrust::device_vector<T> partial_;
};
