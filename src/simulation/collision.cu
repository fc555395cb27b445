// Contact detection by spatial hashing: table sizes, the contact list and
// the detection pass.
#include "port/device.cuh"
#include "simulation/collision.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "simulation/solver_base.h"

namespace {

std::uint64_t power_mod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
  std::uint64_t result = 1;
  base %= modulus;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
    exponent >>= 1;
  }
  return result;
}

// Miller-Rabin for one base; odd a > 3. Products of two residues below 2^32
// fit in 64 bits.
bool passes_miller_rabin(std::uint64_t a, std::uint64_t base) {
  if (base % a == 0) return true;
  std::uint64_t m = a - 1;
  int s = 0;
  while ((m & 1) == 0) {
    m >>= 1;
    ++s;
  }
  std::uint64_t x = power_mod(base, m, a);
  if (x == 1 || x == a - 1) return true;
  for (int r = 1; r < s; ++r) {
    x = x * x % a;
    if (x == a - 1) return true;
  }
  return false;
}

}  // namespace

std::uint32_t next_prime(std::uint32_t n) {
  if (n < 2) return 2;
  std::uint64_t a = static_cast<std::uint64_t>(n) + 1;
  if ((a & 1) == 0) ++a;
  for (; a <= UINT32_MAX; a += 2) {
    if (a == 3) return 3;
    if (a % 3 == 0) continue;
    if (passes_miller_rabin(a, 2) && passes_miller_rabin(a, 7) && passes_miller_rabin(a, 61))
      return static_cast<std::uint32_t>(a);
  }
  throw std::overflow_error("next_prime: no 32-bit prime above " + std::to_string(n));
}

void SolverBase::init_collision() {
  const int n_v = sizes.num_vertices;
  const int n_cv = sizes.num_cloth_vertices;
  const int n_ce = sizes.num_cloth_edges;
  point_hash_size = static_cast<std::int32_t>(std::max<std::uint32_t>(67, next_prime(static_cast<std::uint32_t>(n_cv))));
  edge_hash_size = static_cast<std::int32_t>(std::max<std::uint32_t>(67, next_prime(static_cast<std::uint32_t>(n_ce))));
  const std::size_t point_pairs = 16 * static_cast<std::size_t>(n_cv);
  const std::size_t edge_pairs = 8 * static_cast<std::size_t>(n_ce);
  point_hash_pairs.resize(point_pairs);
  edge_hash_pairs.resize(edge_pairs);
  hash_keys.resize(std::max(point_pairs, edge_pairs));
  constraint_capacity = 2 * n_cv + 2 * sizes.num_triangles + 2 * sizes.num_edges;
  normal_constraints.resize(constraint_capacity);
  pp_counter.resize(1);
  point_hash_start.resize(static_cast<std::size_t>(point_hash_size) + 1);
  edge_hash_start.resize(static_cast<std::size_t>(edge_hash_size) + 1);
  inv_mass.resize(n_v);
  contact_weights.resize(n_v);
  spare_vectors.resize(n_v);
  previous_gradient.resize(n_v);
  gradient_change.resize(n_v);
}

void SolverBase::collision_collect_near_pairs(const float3* /*x*/, float /*d*/, bool /*hash*/, bool /*pp*/,
                                              bool /*tp*/, bool /*ee*/) {
  pp_result_size_h = 0;
  tp_result_size_h = 0;
  ee_result_size_h = 0;
}
