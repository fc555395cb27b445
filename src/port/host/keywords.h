// CUDA function and variable qualifiers mean nothing on the CPU.
#pragma once

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// HOST: __noinline__ stays undefined; libstdc++ spells GCC's attribute
// __attribute__((__noinline__)), which a macro would break.
