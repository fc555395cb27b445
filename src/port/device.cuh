// The one include of every device source. It gives the CUDA vocabulary
// (keywords, vector types, runtime calls, built-in indices, atomics, cuRAND's
// XORWOW subset) its meaning for the backend chosen at configure time, plus the
// launch form and the small portable helpers shared by all kernels.
#pragma once

#if defined(SORVEL_BACKEND_CUDA) && defined(SORVEL_BACKEND_HOST)
#error "define exactly one of SORVEL_BACKEND_CUDA and SORVEL_BACKEND_HOST"
#elif defined(SORVEL_BACKEND_CUDA)
#include "cuda/platform.cuh"
#elif defined(SORVEL_BACKEND_HOST)
#include "host/platform.h"
#else
#error "no backend selected: define SORVEL_BACKEND_CUDA or SORVEL_BACKEND_HOST"
#endif

#include "portable.cuh"
