#include "port/device.cuh"

#include "delaunay/GPU/ThrustWrapper.h"

#include <thrust/copy.h>
#include <thrust/device_ptr.h>
#include <thrust/iterator/constant_iterator.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/scan.h>
#include <thrust/scatter.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <iostream>
#include <stdexcept>
#include <string>

#include "delaunay/GPU/ExactArithmetic.h"

#if defined(SORVEL_BACKEND_CUDA)
#include <thrust/system/cuda/execution_policy.h>
#define DEL_SCRATCH_POLICY thrust::cuda::par(scratchAllocator())
#else
#include <thrust/system/omp/execution_policy.h>
#define DEL_SCRATCH_POLICY thrust::omp::par(scratchAllocator())
#endif

char* ScratchAllocator::allocate(std::ptrdiff_t numBytes) {
  numBytes = (numBytes - 1) + _granularity - ((numBytes - 1) % _granularity);
  char* result = nullptr;
  auto it = _freeBlocks.find(numBytes);
  if (it != _freeBlocks.end()) {
    result = it->second;
    _freeBlocks.erase(it);
  } else {
    if (cudaMalloc(reinterpret_cast<void**>(&result), numBytes) != cudaSuccess || result == nullptr) {
      cudaGetLastError();
      std::cerr << "cudaMalloc failed to allocate " << numBytes << " bytes!" << std::endl;
      throw std::runtime_error("cudaMalloc failed to allocate " + std::to_string(numBytes) + " bytes!");
    }
  }
  _allocatedBlocks.insert(std::make_pair(result, numBytes));
  return result;
}

void ScratchAllocator::deallocate(char* ptr, std::size_t) {
  auto it = _allocatedBlocks.find(ptr);
  if (it == _allocatedBlocks.end()) return;
  const std::ptrdiff_t numBytes = it->second;
  _allocatedBlocks.erase(it);
  _freeBlocks.insert(std::make_pair(numBytes, ptr));
}

void ScratchAllocator::releaseAll() {
  for (auto& b : _freeBlocks) cudaFree(b.second);
  for (auto& b : _allocatedBlocks) cudaFree(b.first);
  _freeBlocks.clear();
  _allocatedBlocks.clear();
}

ScratchAllocator& scratchAllocator() {
  static ScratchAllocator alloc;
  return alloc;
}

void releaseScratch() { scratchAllocator().releaseAll(); }

namespace {

struct IsTriActive {
  __host__ __device__ bool operator()(char b) const { return (b & 3) == 3; }
};
struct IsNotNegative {
  __host__ __device__ bool operator()(int x) const { return x >= 0; }
};
struct IsTriHasVert {
  __host__ __device__ bool operator()(int x) const { return x < INT_MAX - 1; }
};
struct MakeKeyFromTriHasVert {
  __host__ __device__ int operator()(int x) const { return x < INT_MAX - 1 ? 2 : 0; }
};
struct TriAliveStencil {
  __host__ __device__ int operator()(char b) const { return b & 1; }
};

// Spreads the 15 low bits of v so that bit b lands on bit 2b.
__host__ __device__ inline int spreadBits(int v) {
  v &= 0x7FFF;
  v = (v | (v << 8)) & 0x00FF00FF;
  v = (v | (v << 4)) & 0x0F0F0F0F;
  v = (v | (v << 2)) & 0x33333333;
  v = (v | (v << 1)) & 0x55555555;
  return v;
}

struct GetMortonNumber {
  double _minVal, _range;
  __host__ __device__ int quantise(double c) const {
    int q = port::saturating_cast<int>((c - _minVal) / _range * 32768.0);
    return q < 0 ? 0 : (q > 32767 ? 32767 : q);
  }
  __host__ __device__ int operator()(const Point2& p) const {
    return spreadBits(quantise(p.x)) | (spreadBits(quantise(p.y)) << 1);
  }
};

#if defined(SORVEL_BACKEND_CUDA)

template <class Pred>
int compactValues(const int* in, int n, int* out, Pred pred) {
  auto end = thrust::copy_if(DEL_SCRATCH_POLICY, thrust::device_pointer_cast(in), thrust::device_pointer_cast(in) + n,
                             thrust::device_pointer_cast(out), pred);
  return static_cast<int>(end - thrust::device_pointer_cast(out));
}

template <class T, class Pred>
int compactIndices(const T* stencil, int n, int* out, Pred pred) {
  auto end = thrust::copy_if(DEL_SCRATCH_POLICY, thrust::make_counting_iterator(0), thrust::make_counting_iterator(n),
                             thrust::device_pointer_cast(stencil), thrust::device_pointer_cast(out), pred);
  return static_cast<int>(end - thrust::device_pointer_cast(out));
}

#else

// HOST: Thrust's OpenMP copy_if stages a flag array and its scan in
// temporaries as large as the input, and the exact-size scratch cache would
// keep one pair per distinct input size for the whole triangulation (about
// 150 bytes per point at 1e6 points); and an OpenMP region per flip round
// waits for all its threads, which a busy machine makes cost milliseconds.
// A chunked two-pass compaction over the same predicates needs no
// temporaries and runs its passes as launches (one single-thread block per
// chunk), which stay on the caller while small and never wait for a worker
// that has not started.
constexpr int kCompactChunk = 1 << 14;

// Each chunk's total of key(i) (a bool key counts), stored after the chunk's
// slot so that a prefix sum over the totals gives the chunk offsets.
template <class Key>
__global__ void kerSumChunk(Key key, int n, int* sums) {
  const int c = static_cast<int>(blockIdx.x);
  int sum = 0;
  for (int i = c * kCompactChunk, end = std::min(n, (c + 1) * kCompactChunk); i < end; ++i) sum += key(i);
  sums[c + 1] = sum;
}

template <class Keep, class Emit>
__global__ void kerEmitChunk(Keep keep, Emit emit, int n, const int* offsets) {
  const int c = static_cast<int>(blockIdx.x);
  int pos = offsets[c];
  for (int i = c * kCompactChunk, end = std::min(n, (c + 1) * kCompactChunk); i < end; ++i)
    if (keep(i)) emit(i, pos++);
}

template <class Keep, class Emit>
int hostCompact(int n, Keep keep, Emit emit) {
  if (n <= 0) return 0;
  const int chunks = (n + kCompactChunk - 1) / kCompactChunk;
  std::vector<int> offsets(chunks + 1, 0);
  PORT_LAUNCH(kerSumChunk<Keep>, chunks, 1)(keep, n, offsets.data());
  for (int c = 0; c < chunks; ++c) offsets[c + 1] += offsets[c];
  PORT_LAUNCH((kerEmitChunk<Keep, Emit>), chunks, 1)(keep, emit, n, offsets.data());
  return offsets[chunks];
}

// HOST: a prefix sum per flip or insertion step, in the same two passes over
// chunks: each chunk's total, the chunk offsets on the caller, then each
// chunk's running sum from its offset.
template <class Key>
__global__ void kerScanChunk(Key key, int n, const int* offsets, bool inclusive, int* out) {
  const int c = static_cast<int>(blockIdx.x);
  int sum = offsets[c];
  for (int i = c * kCompactChunk, end = std::min(n, (c + 1) * kCompactChunk); i < end; ++i) {
    const int k = key(i);
    out[i] = inclusive ? sum + k : sum;
    sum += k;
  }
}

template <class Key>
void hostScan(int n, Key key, bool inclusive, int* out) {
  if (n <= 0) return;
  const int chunks = (n + kCompactChunk - 1) / kCompactChunk;
  std::vector<int> offsets(chunks + 1, 0);
  PORT_LAUNCH(kerSumChunk<Key>, chunks, 1)(key, n, offsets.data());
  for (int c = 0; c < chunks; ++c) offsets[c + 1] += offsets[c];
  PORT_LAUNCH(kerScanChunk<Key>, chunks, 1)(key, n, offsets.data(), inclusive, out);
}

// HOST: the Morton sort as a least-significant-digit radix sort of (key,
// position) pairs, 8 bits per pass, in launches over chunks: each chunk's
// digit counts (stored digit-major, so one exclusive scan on the caller gives
// every chunk's first slot per digit), then each chunk scatters its items in
// order. Stable like the sort it replaces, and spread over the block pool.
__global__ void kerDigitCounts(const int* keys, int n, int shift, int chunks, int* counts) {
  const int c = static_cast<int>(blockIdx.x);
  int local[256] = {};
  for (int i = c * kCompactChunk, end = std::min(n, (c + 1) * kCompactChunk); i < end; ++i)
    ++local[(keys[i] >> shift) & 255];
  for (int d = 0; d < 256; ++d) counts[d * chunks + c] = local[d];
}

__global__ void kerDigitScatter(const int* keys, const int* pos, int n, int shift, int chunks, const int* starts,
                                int* keysOut, int* posOut) {
  const int c = static_cast<int>(blockIdx.x);
  int next[256];
  for (int d = 0; d < 256; ++d) next[d] = starts[d * chunks + c];
  for (int i = c * kCompactChunk, end = std::min(n, (c + 1) * kCompactChunk); i < end; ++i) {
    const int slot = next[(keys[i] >> shift) & 255]++;
    keysOut[slot] = keys[i];
    posOut[slot] = pos[i];
  }
}

template <class T>
__global__ void kerGather(const T* in, const int* from, int n, T* out) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i < n) out[i] = in[from[i]];
}

void hostRadixSortByKey(int* keys, int n, int* inputIndex, Point2* points) {
  const int chunks = (n + kCompactChunk - 1) / kCompactChunk;
  int maxKey = 0;
  for (int i = 0; i < n; ++i) maxKey = std::max(maxKey, keys[i]);
  std::vector<int> pos(n), keysTmp(n), posTmp(n), counts(256 * static_cast<std::size_t>(chunks));
  for (int i = 0; i < n; ++i) pos[i] = i;
  int* k = keys;
  int* p = pos.data();
  int* k2 = keysTmp.data();
  int* p2 = posTmp.data();
  for (int shift = 0; shift < 31 && (shift == 0 || (maxKey >> shift) != 0); shift += 8) {
    PORT_LAUNCH(kerDigitCounts, chunks, 1)(k, n, shift, chunks, counts.data());
    int sum = 0;
    for (int& c : counts) {
      const int v = c;
      c = sum;
      sum += v;
    }
    PORT_LAUNCH(kerDigitScatter, chunks, 1)(k, p, n, shift, chunks, counts.data(), k2, p2);
    std::swap(k, k2);
    std::swap(p, p2);
  }
  if (k != keys) std::copy(k, k + n, keys);
  std::vector<int> indexTmp(n);
  std::vector<Point2> pointTmp(n);
  PORT_LAUNCH(kerGather<int>, port::blocks_for(n, 256), 256)(inputIndex, p, n, indexTmp.data());
  PORT_LAUNCH(kerGather<Point2>, port::blocks_for(n, 256), 256)(points, p, n, pointTmp.data());
  std::copy(indexTmp.begin(), indexTmp.end(), inputIndex);
  std::copy(pointTmp.begin(), pointTmp.end(), points);
}

template <class Pred>
int compactValues(const int* in, int n, int* out, Pred pred) {
  return hostCompact(n, [&](int i) { return pred(in[i]); }, [&](int i, int pos) { out[pos] = in[i]; });
}

template <class T, class Pred>
int compactIndices(const T* stencil, int n, int* out, Pred pred) {
  return hostCompact(n, [&](int i) { return pred(stencil[i]); }, [&](int i, int pos) { out[pos] = i; });
}

#endif

}  // namespace

int removeNegative(DevVector<int>& v, DevVector<int>& scratch) {
  scratch.resize(v.size());
  const int count = compactValues(v.data(), static_cast<int>(v.size()), scratch.data(), IsNotNegative());
  scratch.resize(count);
  v.resize(count);
  if (count > 0) thrust::copy_n(scratch.begin(), count, v.begin());
  return count;
}

int collectActiveTris(DevVector<char>& triState, DevVector<int>& out) {
  out.resize(triState.size());
  const int count = compactIndices(triState.data(), static_cast<int>(triState.size()), out.data(), IsTriActive());
  out.resize(count);
  return count;
}

int collectNonNegative(DevVector<int>& v, DevVector<int>& out) {
  out.resize(v.size());
  const int count = compactIndices(v.data(), static_cast<int>(v.size()), out.data(), IsNotNegative());
  out.resize(count);
  return count;
}

int collectTrisWithPoint(DevVector<int>& triWinner, DevVector<int>& out) {
  const int count = compactIndices(triWinner.data(), static_cast<int>(triWinner.size()), out.data(), IsTriHasVert());
  out.resize(count);
  return count;
}

void scanAliveTris(DevVector<char>& triState, DevVector<int>& out) {
  out.resize(triState.size());
#if defined(SORVEL_BACKEND_CUDA)
  thrust::inclusive_scan(DEL_SCRATCH_POLICY, thrust::make_transform_iterator(triState.begin(), TriAliveStencil()),
                         thrust::make_transform_iterator(triState.end(), TriAliveStencil()), out.begin());
#else
  const char* state = triState.data();
  hostScan(static_cast<int>(triState.size()), [state](int i) { return TriAliveStencil()(state[i]); }, true,
           out.data());
#endif
}

void scanTrisWithPoint(DevVector<int>& triWinner, DevVector<int>& out) {
  out.resize(triWinner.size());
#if defined(SORVEL_BACKEND_CUDA)
  thrust::exclusive_scan(DEL_SCRATCH_POLICY,
                         thrust::make_transform_iterator(triWinner.begin(), MakeKeyFromTriHasVert()),
                         thrust::make_transform_iterator(triWinner.end(), MakeKeyFromTriHasVert()), out.begin(), 0);
#else
  const int* winner = triWinner.data();
  hostScan(static_cast<int>(triWinner.size()), [winner](int i) { return MakeKeyFromTriHasVert()(winner[i]); }, false,
           out.data());
#endif
}

void scatterConstant(DevVector<int>& map, char* target, int value) {
  if (map.size() == 0) return;
  thrust::scatter(thrust::make_constant_iterator(static_cast<char>(value)),
                  thrust::make_constant_iterator(static_cast<char>(value)) + map.size(), map.begin(),
                  thrust::device_pointer_cast(target));
}

void scatterSequence(DevVector<int>& map, DevVector<int>& out) {
  if (map.size() == 0) return;
  thrust::scatter(thrust::make_counting_iterator(0), thrust::make_counting_iterator(static_cast<int>(map.size())),
                  map.begin(), thrust::device_pointer_cast(out.data()));
}

void sortByMortonKey(int* keys, int num, int* inputIndex, Point2* points) {
  if (num == 0) return;
#if defined(SORVEL_BACKEND_HOST)
  // Keys are 30-bit Morton codes, never negative.
  hostRadixSortByKey(keys, num, inputIndex, points);
  return;
#endif
  auto values = thrust::make_zip_iterator(
      thrust::make_tuple(thrust::device_pointer_cast(inputIndex), thrust::device_pointer_cast(points)));
  thrust::stable_sort_by_key(thrust::device_pointer_cast(keys), thrust::device_pointer_cast(keys) + num, values);
}

void computeMortonKeys(const Point2* points, int num, int* keys, double minVal, double maxVal) {
  if (num == 0) return;
  thrust::transform(thrust::device_pointer_cast(points), thrust::device_pointer_cast(points) + num,
                    thrust::device_pointer_cast(keys), GetMortonNumber{minVal, maxVal - minVal});
}

double hostOrient2d(const Point2& a, const Point2& b, const Point2& c) {
  const double epsilon = 0x1p-53;
  const double ccwerrboundA = (3.0 + 16.0 * epsilon) * epsilon;
  return expansion::orient2dFilter(ccwerrboundA, a.x, a.y, b.x, b.y, c.x, c.y);
}
