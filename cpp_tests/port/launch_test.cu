// The host launcher: every (block, thread) visited exactly once, built-in
// indices as on a GPU, invalid shapes refused, exceptions carried out.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "port/device.cuh"

namespace {

__global__ void count_visits_kernel(unsigned* visits, unsigned width) {
  const unsigned bx = blockIdx.x + blockIdx.y * gridDim.x;
  const unsigned block_threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned id = bx * block_threads + tid;
  if (id < width) atomicAdd(&visits[id], 1u);
}

__global__ void index_2d_kernel(int* out, int w, int h) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < w && y < h) out[y * w + x] = y * 1000 + x;
}

__global__ void throwing_kernel(int n) {
  if (static_cast<int>(port::global_thread_index()) == n) throw std::runtime_error("kernel fault");
}

// Each thread burns about `work` loop steps before counting its visit, so a
// launch of many blocks outlasts the inline budget and reaches the pool.
__global__ void heavy_visits_kernel(unsigned* visits, unsigned width, int work, int throw_at) {
  const unsigned id = port::global_thread_index();
  volatile unsigned sink = 0;
  for (int i = 0; i < work; ++i) sink = sink + i;
  if (static_cast<int>(id) == throw_at) throw std::runtime_error("late kernel fault");
  if (id < width) atomicAdd(&visits[id], 1u);
}

__global__ void record_block_thread_kernel(std::thread::id* owner) {
  if (threadIdx.x == 0) owner[blockIdx.x] = std::this_thread::get_id();
}

struct Shape {
  dim3 grid, block;
};

class LaunchShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(LaunchShapes, VisitsEveryThreadOnce) {
  const Shape s = GetParam();
  const unsigned total = s.grid.x * s.grid.y * s.block.x * s.block.y * s.block.z;
  unsigned* visits = nullptr;
  ASSERT_EQ(cudaMalloc(&visits, total * sizeof(unsigned)), cudaSuccess);
  ASSERT_EQ(cudaMemset(visits, 0, total * sizeof(unsigned)), cudaSuccess);
  PORT_LAUNCH(count_visits_kernel, s.grid, s.block)(visits, total);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> host(total);
  ASSERT_EQ(cudaMemcpy(host.data(), visits, total * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned i = 0; i < total; ++i) ASSERT_EQ(host[i], 1u) << "thread " << i;
  cudaFree(visits);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LaunchShapes,
                         ::testing::Values(Shape{dim3(1), dim3(1)}, Shape{dim3(7), dim3(256)},
                                           Shape{dim3(512), dim3(128)}, Shape{dim3(3, 5), dim3(16, 16)},
                                           Shape{dim3(2, 3), dim3(4, 4, 4)}, Shape{dim3(1), dim3(1024)}));

TEST(Launch, TwoDimensionalIndices) {
  const int w = 37, h = 21;
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, w * h * sizeof(int)), cudaSuccess);
  PORT_LAUNCH(index_2d_kernel, dim3(port::blocks_for(w, 16), port::blocks_for(h, 16)), dim3(16, 16))(out, w, h);
  std::vector<int> host(w * h);
  cudaMemcpy(host.data(), out, host.size() * sizeof(int), cudaMemcpyDeviceToHost);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(host[y * w + x], y * 1000 + x);
  cudaFree(out);
}

TEST(Launch, InvalidConfigurationSeenByNextCheck) {
  unsigned dummy = 0;
  for (const Shape s : {Shape{dim3(0), dim3(32)}, Shape{dim3(4), dim3(1025)}, Shape{dim3(4), dim3(32, 32, 2)},
                        Shape{dim3(1, 65536), dim3(1)}, Shape{dim3(2), dim3(0)}}) {
    PORT_LAUNCH(count_visits_kernel, s.grid, s.block)(&dummy, 0u);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once
  }
  PORT_LAUNCH(count_visits_kernel, 1, 1)(&dummy, 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Launch, ExceptionInsideKernelReachesCaller) {
  EXPECT_THROW(PORT_LAUNCH(throwing_kernel, 64, 64)(1000), std::runtime_error);
  EXPECT_NO_THROW(PORT_LAUNCH(throwing_kernel, 64, 64)(-1));
}

// Grids below and far above the work a launch runs inline: every thread once.
TEST(Launch, HeavyGridsVisitEveryThreadOnce) {
  for (const unsigned blocks : {1u, 3u, 64u, 1024u}) {
    const unsigned total = blocks * 64;
    std::vector<unsigned> host(total);
    unsigned* visits = nullptr;
    ASSERT_EQ(cudaMalloc(&visits, total * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(cudaMemset(visits, 0, total * sizeof(unsigned)), cudaSuccess);
    PORT_LAUNCH(heavy_visits_kernel, blocks, 64)(visits, total, 400, -1);
    ASSERT_EQ(cudaMemcpy(host.data(), visits, total * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned i = 0; i < total; ++i) ASSERT_EQ(host[i], 1u) << blocks << " blocks, thread " << i;
    cudaFree(visits);
  }
}

// A fault in a late block (after the launch has spread over the pool) still
// reaches the caller, and the next launch runs normally.
TEST(Launch, ExceptionFromPooledBlockReachesCaller) {
  const unsigned blocks = 1024, total = blocks * 64;
  unsigned* visits = nullptr;
  ASSERT_EQ(cudaMalloc(&visits, total * sizeof(unsigned)), cudaSuccess);
  for (const int throw_at : {static_cast<int>(total) - 1, static_cast<int>(total) / 2}) {
    EXPECT_THROW(PORT_LAUNCH(heavy_visits_kernel, blocks, 64)(visits, total, 400, throw_at), std::runtime_error);
  }
  ASSERT_EQ(cudaMemset(visits, 0, total * sizeof(unsigned)), cudaSuccess);
  PORT_LAUNCH(heavy_visits_kernel, blocks, 64)(visits, total, 400, -1);
  std::vector<unsigned> host(total);
  ASSERT_EQ(cudaMemcpy(host.data(), visits, total * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned i = 0; i < total; ++i) ASSERT_EQ(host[i], 1u) << "thread " << i;
  cudaFree(visits);
}

// With a thread limit of one, every block runs on the calling thread.
TEST(Launch, ThreadLimitOfOneKeepsTheCallingThread) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const unsigned blocks = 2048;
  std::vector<std::thread::id> owner(blocks);
  PORT_LAUNCH(record_block_thread_kernel, blocks, 1024)(owner.data());
  omp_set_num_threads(saved);
  for (unsigned b = 0; b < blocks; ++b) ASSERT_EQ(owner[b], std::this_thread::get_id()) << "block " << b;
}

// Library algorithms run their OpenMP regions on one thread for small
// arrays and with the launch limit for large ones, also inside a serial
// scope; launches keep their limit either way, and every scope restores.
TEST(Launch, AlgorithmScopeDecidesRegionWidthBySize) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  const long long large = port::host::kParallelAlgorithmElements;
  {
    const port::AlgorithmScope small(large - 1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(port::host::launch_thread_limit(), 4);
  }
  EXPECT_EQ(omp_get_max_threads(), 4);
  {
    const port::SerialAlgorithmScope serial;
    EXPECT_EQ(omp_get_max_threads(), 1);
    {
      const port::AlgorithmScope big(large);
      EXPECT_EQ(omp_get_max_threads(), 4);
      EXPECT_EQ(port::host::launch_thread_limit(), 4);
      const port::AlgorithmScope nested(10);
      EXPECT_EQ(omp_get_max_threads(), 1);
    }
    EXPECT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(port::host::launch_thread_limit(), 4);
  }
  EXPECT_EQ(omp_get_max_threads(), 4);
  EXPECT_EQ(port::host::launch_thread_limit(), 4);
  omp_set_num_threads(saved);
}

// Two host threads launching at once: both launches complete, none mixes
// with the other (launches are ordered by the stream lock).
TEST(Launch, ConcurrentLaunchesFromTwoThreads) {
  const unsigned blocks = 256, total = blocks * 64;
  unsigned* visits[2] = {nullptr, nullptr};
  for (auto& v : visits) {
    ASSERT_EQ(cudaMalloc(&v, total * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(cudaMemset(v, 0, total * sizeof(unsigned)), cudaSuccess);
  }
  constexpr int kRounds = 20;
  auto body = [&](int k) {
    for (int r = 0; r < kRounds; ++r) PORT_LAUNCH(heavy_visits_kernel, blocks, 64)(visits[k], total, 50 + 100 * k, -1);
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  for (auto& v : visits) {
    std::vector<unsigned> host(total);
    ASSERT_EQ(cudaMemcpy(host.data(), v, total * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned i = 0; i < total; ++i) ASSERT_EQ(host[i], static_cast<unsigned>(kRounds)) << "thread " << i;
    cudaFree(v);
  }
}

TEST(Launch, BlocksFor) {
  EXPECT_EQ(port::blocks_for(0, 256), 0u);
  EXPECT_EQ(port::blocks_for(1, 256), 1u);
  EXPECT_EQ(port::blocks_for(256, 256), 1u);
  EXPECT_EQ(port::blocks_for(257, 256), 2u);
}

}  // namespace

// A thread stalled inside a chunk holds up only that chunk: the pool's other
// threads run every other block of the grid while it sleeps. Driven through
// run_blocks_parallel with every block handed to the pool.
namespace stalled_chunk {

using Clock = std::chrono::steady_clock;
constexpr long long kBlocks = 64;
constexpr long long kStalledBlock = 16;
constexpr auto kStall = std::chrono::milliseconds(500);

struct Record {
  std::atomic<int> visits[kBlocks];
  std::atomic<long long> started_ns[kBlocks];
  std::atomic<long long> stall_end_ns{0};
  Clock::time_point origin = Clock::now();
};

long long since(const Record& r) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - r.origin).count();
}

void run(const void* context, long long begin, long long end) {
  auto& r = *static_cast<Record*>(const_cast<void*>(context));
  for (long long b = begin; b < end; ++b) {
    r.started_ns[b].store(since(r));
    r.visits[b].fetch_add(1);
    if (b == kStalledBlock) {
      std::this_thread::sleep_for(kStall);
      r.stall_end_ns.store(since(r));
    }
  }
}

}  // namespace stalled_chunk

TEST(BlockPool, StalledThreadHoldsUpOnlyItsChunk) {
  using namespace stalled_chunk;
  const int threads = 4;  // chunks of a few blocks
  Record r;
  for (long long b = 0; b < kBlocks; ++b) {
    r.visits[b] = 0;
    r.started_ns[b] = 0;
  }
  int workers = 0;
  const std::exception_ptr error =
      port::host::run_blocks_parallel(&run, &r, 0, kBlocks, threads, &workers);
  EXPECT_FALSE(error);
  EXPECT_EQ(workers, threads - 1);
  int late = 0;
  for (long long b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(r.visits[b].load(), 1) << "block " << b;
    if (r.started_ns[b].load() >= r.stall_end_ns.load()) ++late;
  }
  // Only the rest of the stalled block's own chunk (at most a few blocks)
  // may wait for it.
  EXPECT_LE(late, 3);
}

namespace {

// Each thread writes its own coordinates into the slot its 3D position names.
__global__ void index_3d_kernel(uint4* out, unsigned* visits) {
  const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
  const unsigned z = blockIdx.z * blockDim.z + threadIdx.z;
  const unsigned w = gridDim.x * blockDim.x, h = gridDim.y * blockDim.y;
  const unsigned slot = (z * h + y) * w + x;
  atomicAdd(&visits[slot], 1u);
  out[slot] = make_uint4(x, y, z, (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x);
}

// Reverses each block's slice through shared memory: every thread reads a
// slot another thread wrote before the barrier, then the block sums its
// slice in a tree of barriers.
__global__ void reverse_and_sum_kernel(const int* in, int* reversed, int* sums) {
  __shared__ int slice[128];
  __shared__ int tree[128];
  const unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
  slice[t] = in[base + t];
  tree[t] = in[base + t];
  __syncthreads();
  reversed[base + t] = slice[blockDim.x - 1 - t];
  for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
    __syncthreads();
    if (t < half) tree[t] += tree[t + half];
  }
  if (t == 0) sums[blockIdx.x] = tree[0];
}

}  // namespace

class GridShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(GridShapes, ThreeDimensionalIndicesEachWrittenOnce) {
  const Shape s = GetParam();
  const unsigned w = s.grid.x * s.block.x, h = s.grid.y * s.block.y, d = s.grid.z * s.block.z;
  const unsigned total = w * h * d;
  uint4* out = nullptr;
  unsigned* visits = nullptr;
  ASSERT_EQ(cudaMalloc(&out, total * sizeof(uint4)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&visits, total * sizeof(unsigned)), cudaSuccess);
  cudaMemset(visits, 0, total * sizeof(unsigned));
  PORT_LAUNCH(index_3d_kernel, s.grid, s.block)(out, visits);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<uint4> got(total);
  std::vector<unsigned> seen(total);
  cudaMemcpy(got.data(), out, total * sizeof(uint4), cudaMemcpyDeviceToHost);
  cudaMemcpy(seen.data(), visits, total * sizeof(unsigned), cudaMemcpyDeviceToHost);
  for (unsigned z = 0; z < d; ++z)
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        const unsigned slot = (z * h + y) * w + x;
        const unsigned local = ((z % s.block.z) * s.block.y + y % s.block.y) * s.block.x + x % s.block.x;
        ASSERT_EQ(seen[slot], 1u) << x << "," << y << "," << z;
        ASSERT_EQ(got[slot].x, x);
        ASSERT_EQ(got[slot].y, y);
        ASSERT_EQ(got[slot].z, z);
        ASSERT_EQ(got[slot].w, local);
      }
  cudaFree(out);
  cudaFree(visits);
}

INSTANTIATE_TEST_SUITE_P(Grids, GridShapes,
                         ::testing::Values(Shape{dim3(300), dim3(64)}, Shape{dim3(5, 7), dim3(8, 4)},
                                           Shape{dim3(3, 4, 5), dim3(4, 2, 3)}, Shape{dim3(2, 1, 9), dim3(1, 1, 16)}));

TEST(Launch, SharedMemoryAndBarriersWithinEachBlock) {
  const int block = 128, blocks = 96, n = block * blocks;
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i) in[i] = (i * 7919) % 1009 - 500;
  int *din = nullptr, *drev = nullptr, *dsum = nullptr;
  ASSERT_EQ(cudaMalloc(&din, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&drev, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dsum, blocks * sizeof(int)), cudaSuccess);
  cudaMemcpy(din, in.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  {
    // Blocks spread over the pool, so blocks on other CPU threads run at once.
    const port::host::InlineBudgetScope pool_at_once(0);
    for (int repeat = 0; repeat < 3; ++repeat) {
      cudaMemset(drev, 0, n * sizeof(int));
      PORT_LAUNCH(reverse_and_sum_kernel, blocks, block)(din, drev, dsum);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      std::vector<int> rev(n), sums(blocks);
      cudaMemcpy(rev.data(), drev, n * sizeof(int), cudaMemcpyDeviceToHost);
      cudaMemcpy(sums.data(), dsum, blocks * sizeof(int), cudaMemcpyDeviceToHost);
      for (int b = 0; b < blocks; ++b) {
        int sum = 0;
        for (int t = 0; t < block; ++t) {
          sum += in[b * block + t];
          ASSERT_EQ(rev[b * block + t], in[b * block + block - 1 - t]) << "block " << b << " thread " << t;
        }
        ASSERT_EQ(sums[b], sum) << "block " << b;
      }
    }
  }
  omp_set_num_threads(saved);
  cudaFree(din);
  cudaFree(drev);
  cudaFree(dsum);
}
