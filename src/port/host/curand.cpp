#include "curand.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

// The xorshift part of XORWOW is linear over GF(2) on its 160 state bits; a
// jump of n steps is the n-th power of its transition matrix. Rows are stored
// as 5 words, row r giving output bit r as the parity of (row & state).
using Bits = std::array<std::uint32_t, 5>;
struct Matrix {
  std::array<Bits, 160> rows{};
};

Bits step_state(const Bits& v) {
  curandStateXORWOW s{};
  for (int i = 0; i < 5; ++i) s.v[i] = v[i];
  curand(&s);
  Bits out;
  for (int i = 0; i < 5; ++i) out[i] = s.v[i];
  return out;
}

// Applies M to a state vector: out bit r = parity(row_r & v).
Bits transform(const Matrix& m, const Bits& v) {
  Bits out{};
  for (int r = 0; r < 160; ++r) {
    unsigned parity = 0;
    for (int w = 0; w < 5; ++w) parity ^= __builtin_popcount(m.rows[r][w] & v[w]);
    if (parity & 1u) out[r / 32] |= 1u << (r % 32);
  }
  return out;
}

Matrix multiply(const Matrix& a, const Matrix& b) {  // a * b: apply b, then a
  // Column j of b is b applied to the unit vector e_j; (a*b) e_j = a (b e_j).
  Matrix out;
  for (int j = 0; j < 160; ++j) {
    Bits col{};
    for (int r = 0; r < 160; ++r)
      if ((b.rows[r][j / 32] >> (j % 32)) & 1u) col[r / 32] |= 1u << (r % 32);
    const Bits res = transform(a, col);
    for (int r = 0; r < 160; ++r)
      if ((res[r / 32] >> (r % 32)) & 1u) out.rows[r][j / 32] |= 1u << (j % 32);
  }
  return out;
}

Matrix one_step() {
  Matrix m;
  for (int j = 0; j < 160; ++j) {
    Bits e{};
    e[j / 32] = 1u << (j % 32);
    const Bits col = step_state(e);
    for (int r = 0; r < 160; ++r)
      if ((col[r / 32] >> (r % 32)) & 1u) m.rows[r][j / 32] |= 1u << (j % 32);
  }
  return m;
}

// A matrix as byte tables: entry [b][x] is the matrix applied to the state
// whose byte b is x and whose other bytes are 0, so applying the matrix is
// the XOR of 20 entries (linearity over GF(2)).
struct ByteTables {
  std::array<std::array<Bits, 256>, 20> t;
};

void fill_tables(const Matrix& m, ByteTables& out) {
  std::array<Bits, 160> cols{};  // column j = the matrix applied to e_j
  for (int r = 0; r < 160; ++r)
    for (int j = 0; j < 160; ++j)
      if ((m.rows[r][j / 32] >> (j % 32)) & 1u) cols[j][r / 32] |= 1u << (r % 32);
  for (int b = 0; b < 20; ++b) {
    out.t[b][0] = Bits{};
    for (unsigned x = 1; x < 256; ++x) {
      const Bits& rest = out.t[b][x & (x - 1)];
      const Bits& col = cols[b * 8 + __builtin_ctz(x)];
      for (int w = 0; w < 5; ++w) out.t[b][x][w] = rest[w] ^ col[w];
    }
  }
}

Bits apply_tables(const ByteTables& m, const Bits& v) {
  Bits out{};
  for (int b = 0; b < 20; ++b) {
    const Bits& e = m.t[b][(v[b / 4] >> (8 * (b % 4))) & 0xffu];
    for (int w = 0; w < 5; ++w) out[w] ^= e[w];
  }
  return out;
}

// tables[k] = step^(2^k) for k < 131 (offsets use k < 64, subsequences
// k = 67 .. 130), built once on first use.
struct Powers {
  std::vector<ByteTables> tables;
  Powers() : tables(131) {
    Matrix m = one_step();
    for (int k = 0; k < 131; ++k) {
      if (k > 0) m = multiply(m, m);
      fill_tables(m, tables[k]);
    }
  }
};

const Powers& powers() {
  static const Powers p;
  return p;
}

// Advances the linear state by n * 2^shift steps.
void jump(Bits& v, unsigned long long n, int shift) {
  const Powers& p = powers();
  for (int k = 0; n != 0; ++k, n >>= 1)
    if (n & 1ull) v = apply_tables(p.tables[k + shift], v);
}

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void curand_init(unsigned long long seed, unsigned long long subsequence, unsigned long long offset,
                 curandStateXORWOW* state) {
  std::uint64_t mix = seed;
  Bits v;
  do {
    for (int i = 0; i < 5; i += 2) {
      const std::uint64_t r = splitmix64(mix);
      v[i] = static_cast<std::uint32_t>(r);
      if (i + 1 < 5) v[i + 1] = static_cast<std::uint32_t>(r >> 32);
    }
  } while ((v[0] | v[1] | v[2] | v[3] | v[4]) == 0);  // the all-zero state is a fixed point
  const std::uint32_t d = static_cast<std::uint32_t>(splitmix64(mix));
  if (subsequence) jump(v, subsequence, 67);
  if (offset) jump(v, offset, 0);
  for (int i = 0; i < 5; ++i) state->v[i] = v[i];
  // The Weyl counter advances by the same number of steps: offset + subsequence * 2^67.
  state->d = d + 362437u * static_cast<std::uint32_t>(offset);  // 2^67 * k * 362437 = 0 mod 2^32
  state->boxmuller_flag = 0;
  state->boxmuller_flag_double = 0;
  state->boxmuller_extra = 0.0f;
  state->boxmuller_extra_double = 0.0;
}
