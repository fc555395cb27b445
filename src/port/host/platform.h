// host backend: the stand-in for the CUDA runtime and cuRAND. Device code is
// compiled as ordinary C++; kernels run on the CPU (blocks spread over a worker pool).
#pragma once

#include "keywords.h"
#include "vector_types.h"
#include "runtime.h"
#include "launch.h"
#include "intrinsics.h"
#include "curand.h"

namespace port {
inline constexpr const char* backend_name = "host";
}
