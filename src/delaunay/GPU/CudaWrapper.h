// The triangulator's fatal reports of CUDA runtime and kernel failures: report
// on stderr with the check site, then end the process with exit code -1.
// These cover device faults only; user-input failures are exceptions.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "port/device.cuh"

#define cudaSafeCall(err) __cudaSafeCall(err, __FILE__, __LINE__)
#define CudaCheckError() __cudaCheckError(__FILE__, __LINE__)

inline void __cudaSafeCall(cudaError err, const char* file, const int line) {
  if (err != cudaSuccess) {
    std::fprintf(stderr, "cudaSafeCall() failed at %s:%i : %s\n", file, line, cudaGetErrorString(err));
    std::fflush(stderr);
    std::exit(-1);
  }
}

// Checks the last launch, then synchronises the device so that the launch
// group has finished before the host goes on.
inline void __cudaCheckError(const char* file, const int line) {
  cudaError err = cudaGetLastError();
  if (err != cudaSuccess) {
    std::fprintf(stderr, "cudaCheckError() failed at %s:%i : %s\n", file, line, cudaGetErrorString(err));
    std::fflush(stderr);
    std::exit(-1);
  }
  err = cudaDeviceSynchronize();
  if (err != cudaSuccess) {
    std::fprintf(stderr, "cudaCheckError() with sync failed at %s:%i : %s\n", file, line,
                 cudaGetErrorString(err));
    std::fflush(stderr);
    std::exit(-1);
  }
}
