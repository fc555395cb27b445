#include "cuda_check.h"

#include <cstdio>
#include <cstdlib>

void cuda_error_report(cudaError_t error, const char* file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "CUDA Error: %s\n", cudaGetErrorString(error));
  std::fprintf(stderr, "File: %s\n", file);
  std::fprintf(stderr, "Line: %d\n", line);
  std::fflush(stderr);
  std::exit(1);
}
