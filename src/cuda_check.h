// The CUDA error report: every checked CUDA call outside the Delaunay code
// goes through CUDA_CHECK, which on failure writes the runtime's text, the
// source file and the line to standard error and ends the process with exit
// status 1 through the normal exit path (exit handlers and static destructors
// still run).
#pragma once

#include "port/device.cuh"

[[noreturn]] void cuda_error_report(cudaError_t error, const char* file, int line);

#define CUDA_CHECK(call)                                                   \
  do {                                                                     \
    const cudaError_t cuda_check_result_ = (call);                         \
    if (cuda_check_result_ != cudaSuccess)                                 \
      ::cuda_error_report(cuda_check_result_, __FILE__, __LINE__);         \
  } while (0)
