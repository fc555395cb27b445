// Cost of one launch through PORT_LAUNCH: an empty kernel, a small one
// (y = a x + y over 256 threads per block) and a scatter like the cloth
// forces' (each thread adds a float3 into three of its neighbours' entries
// with atomics) at 1, 8, 64 and 1024 blocks.
// Prints one JSON line per case: {"case", "blocks", "us"} with the median of
// several batch means, in microseconds per launch.
//
//     bench_launch [seconds per case]
#include "port/device.cuh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

__global__ void empty_kernel() {}

// x += dt v over float3 arrays, the shape of a solver's integration step.
__global__ void advance_kernel(float3* x, const float3* v, float dt, unsigned n) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  x[i] = make_float3(x[i].x + dt * v[i].x, x[i].y + dt * v[i].y, x[i].z + dt * v[i].z);
}

// The same step as a plain loop, the bound a launch should approach.
__attribute__((noinline)) void advance_loop(float3* x, const float3* v, float dt, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    x[i] = make_float3(x[i].x + dt * v[i].x, x[i].y + dt * v[i].y, x[i].z + dt * v[i].z);
}

__global__ void saxpy_kernel(float a, const float* x, float* y, unsigned n) {
  const unsigned i = port::global_thread_index();
  if (i < n) y[i] = a * x[i] + y[i];
}

template <class F>
double microseconds_per_call(F&& call, double seconds) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; ++i) call();  // warm-up: pool threads, caches
  // Calls per batch so that a batch takes about a fiftieth of the budget.
  long long per_batch = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (long long i = 0; i < per_batch; ++i) call();
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (dt > seconds / 50 || per_batch > (1LL << 30)) break;
    per_batch *= 2;
  }
  std::vector<double> means;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (means.size() < 5 || Clock::now() < end) {
    const auto t0 = Clock::now();
    for (long long i = 0; i < per_batch; ++i) call();
    means.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per_batch);
  }
  std::sort(means.begin(), means.end());
  return means[means.size() / 2];
}

__global__ void scatter_kernel(float* forces, const float* x, unsigned n) {
  const unsigned i = port::global_thread_index();
  if (i >= n) return;
  const unsigned corner[3] = {i, (i + 1) % n, (i + 17) % n};
  for (const unsigned c : corner)
    for (unsigned k = 0; k < 3; ++k) atomicAdd(&forces[3 * c + k], 0.25f * x[i]);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const unsigned block = 256;
  const unsigned sizes[] = {1, 8, 64, 1024};
  const unsigned most = 1024 * block;
  float *x = nullptr, *y = nullptr;
  if (cudaMalloc(&x, most * sizeof(float)) != cudaSuccess || cudaMalloc(&y, most * sizeof(float)) != cudaSuccess) {
    std::fprintf(stderr, "allocation failed\n");
    return 1;
  }
  std::vector<float> ones(most, 1.0f);
  cudaMemcpy(x, ones.data(), most * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(y, ones.data(), most * sizeof(float), cudaMemcpyHostToDevice);
  for (const unsigned blocks : sizes) {
    const double us = microseconds_per_call([&] { PORT_LAUNCH(empty_kernel, blocks, block)(); }, seconds);
    std::printf("{\"case\": \"empty\", \"blocks\": %u, \"us\": %.4f}\n", blocks, us);
    std::fflush(stdout);
  }
  for (const unsigned blocks : sizes) {
    const unsigned n = blocks * block;
    const double us =
        microseconds_per_call([&] { PORT_LAUNCH(saxpy_kernel, blocks, block)(0.5f, x, y, n); }, seconds);
    std::printf("{\"case\": \"saxpy\", \"blocks\": %u, \"us\": %.4f}\n", blocks, us);
    std::fflush(stdout);
  }
  float* forces = nullptr;
  if (cudaMalloc(&forces, 3 * most * sizeof(float)) != cudaSuccess) return 1;
  cudaMemset(forces, 0, 3 * most * sizeof(float));
  for (const unsigned blocks : sizes) {
    const unsigned n = blocks * block;
    const double us =
        microseconds_per_call([&] { PORT_LAUNCH(scatter_kernel, blocks, block)(forces, x, n); }, seconds);
    std::printf("{\"case\": \"scatter\", \"blocks\": %u, \"us\": %.4f}\n", blocks, us);
    std::fflush(stdout);
  }
  // The elementwise float3 step over a 101 x 101 sheet's vertices.
  {
    const unsigned n = 101 * 101;
    float3 *px = nullptr, *pv = nullptr;
    if (cudaMalloc(&px, n * sizeof(float3)) != cudaSuccess || cudaMalloc(&pv, n * sizeof(float3)) != cudaSuccess)
      return 1;
    cudaMemset(px, 0, n * sizeof(float3));
    cudaMemset(pv, 0, n * sizeof(float3));
    const unsigned blocks = port::blocks_for(n, block);
    const double launched =
        microseconds_per_call([&] { PORT_LAUNCH(advance_kernel, blocks, block)(px, pv, 1e-3f, n); }, seconds);
    std::printf("{\"case\": \"advance\", \"blocks\": %u, \"us\": %.4f}\n", blocks, launched);
    const double loop = microseconds_per_call([&] { advance_loop(px, pv, 1e-3f, n); }, seconds);
    std::printf("{\"case\": \"advance loop\", \"blocks\": %u, \"us\": %.4f}\n", blocks, loop);
    std::fflush(stdout);
    cudaFree(px);
    cudaFree(pv);
  }
  cudaFree(forces);
  cudaFree(x);
  cudaFree(y);
  return 0;
}
