// Table sizes of contact detection: next_prime against trial division.
#include "port/device.cuh"
#include "simulation/collision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

bool is_prime_by_division(std::uint64_t a) {
  if (a < 2) return false;
  for (std::uint64_t d = 2; d * d <= a; ++d)
    if (a % d == 0) return false;
  return true;
}

std::uint64_t next_prime_by_division(std::uint64_t n) {
  std::uint64_t a = n + 1;
  while (!is_prime_by_division(a)) ++a;
  return a;
}

TEST(NextPrime, SmallArgumentsAgainstASieve) {
  const std::uint32_t limit = 200000;
  std::vector<bool> composite(limit + 100, false);
  for (std::uint32_t d = 2; d * d < composite.size(); ++d)
    if (!composite[d])
      for (std::uint32_t k = d * d; k < composite.size(); k += d) composite[k] = true;
  std::uint32_t next = limit;  // smallest prime above n, for n walking down from limit - 1
  while (composite[next]) ++next;
  std::vector<std::uint32_t> expected(limit);
  for (std::uint32_t n = limit; n-- > 0;) {
    expected[n] = next;
    if (n >= 2 && !composite[n]) next = n;
  }
  for (std::uint32_t n = 0; n < limit; ++n) ASSERT_EQ(next_prime(n), expected[n]) << "n = " << n;
  EXPECT_EQ(next_prime(0), 2u);
  EXPECT_EQ(next_prime(1), 2u);
  EXPECT_EQ(next_prime(2), 3u);
  EXPECT_EQ(next_prime(3), 5u);
}

TEST(NextPrime, LargeArgumentsAgainstTrialDivision) {
  std::vector<std::uint64_t> arguments;
  for (std::uint64_t n = (1ull << 31) - 300; n < (1ull << 31) + 300; ++n) arguments.push_back(n);
  for (std::uint64_t n = (1ull << 32) - 400; n < (1ull << 32) - 5; ++n) arguments.push_back(n);
  // Strong pseudoprimes to some of the bases, and Carmichael numbers.
  for (std::uint64_t n : {3215031751ull - 1, 25326001ull - 1, 4759123141ull % (1ull << 32), 561ull - 1,
                          1373653ull - 1, 3825123056546413051ull % (1ull << 32)})
    arguments.push_back(n);
  for (const std::uint64_t n : arguments)
    ASSERT_EQ(next_prime(static_cast<std::uint32_t>(n)), next_prime_by_division(n)) << "n = " << n;
  EXPECT_EQ(next_prime(4294967290u), 4294967291u);  // the largest 32-bit prime
}

TEST(NextPrime, NoThirtyTwoBitPrimeAboveTheLargest) {
  for (std::uint32_t n = 4294967291u; n != 0; ++n) EXPECT_THROW(next_prime(n), std::overflow_error) << n;
}

}  // namespace
