// Free functions of contact detection used outside collision.cu.
#pragma once

#include <cstdint>

// The smallest prime greater than n; 2 when n < 2. Deterministic
// strong probable-prime tests to the bases 2, 7 and 61, exact for all 32-bit candidates.
// Throws std::overflow_error when no prime above n fits in 32 bits.
std::uint32_t next_prime(std::uint32_t n);
