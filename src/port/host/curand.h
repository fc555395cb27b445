// cuRAND's XORWOW generator subset: state set-up by seed, subsequence and
// offset, raw 32-bit draws and uniform floats in (0, 1]. Subsequences are 2^67
// draws apart (jump-ahead by GF(2) matrix powers), so states initialised with
// one seed and different subsequences never overlap in practice.
#pragma once

#include "keywords.h"

struct curandStateXORWOW {
  unsigned int d;
  unsigned int v[5];
  int boxmuller_flag;
  int boxmuller_flag_double;
  float boxmuller_extra;
  double boxmuller_extra_double;
};
typedef curandStateXORWOW curandStateXORWOW_t;
typedef curandStateXORWOW curandState_t;
typedef curandStateXORWOW curandState;
static_assert(sizeof(curandStateXORWOW) == 48, "XORWOW state keeps the platform's size");

void curand_init(unsigned long long seed, unsigned long long subsequence, unsigned long long offset,
                 curandStateXORWOW* state);

// One XORWOW step (Marsaglia): 160-bit xorshift plus a Weyl counter.
__forceinline__ unsigned int curand(curandStateXORWOW* s) {
  unsigned int t = s->v[0] ^ (s->v[0] >> 2);
  s->v[0] = s->v[1];
  s->v[1] = s->v[2];
  s->v[2] = s->v[3];
  s->v[3] = s->v[4];
  s->v[4] = (s->v[4] ^ (s->v[4] << 4)) ^ (t ^ (t << 1));
  s->d += 362437u;
  return s->v[4] + s->d;
}

// Uniform in (0, 1]: never 0, 1 only by rounding of the largest draws.
__forceinline__ float curand_uniform(curandStateXORWOW* s) {
  constexpr float scale = 2.3283064365386963e-10f;  // 2^-32
  return static_cast<float>(curand(s)) * scale + scale * 0.5f;
}

__forceinline__ double curand_uniform_double(curandStateXORWOW* s) {
  constexpr double scale = 2.3283064365386963e-10;
  const unsigned int a = curand(s), b = curand(s);
  return (static_cast<double>(a) + static_cast<double>(b) * scale) * scale + scale * scale * 0.5;
}
