// Free functions of contact detection used outside collision.cu.
#pragma once

#include <cstdint>

// The smallest prime greater than n; 2 when n < 2. Deterministic
// strong probable-prime tests to the bases 2, 7 and 61, exact for all 32-bit candidates.
// Throws std::overflow_error when no prime above n fits in 32 bits.
std::uint32_t next_prime(std::uint32_t n);

#include <thrust/device_vector.h>

#include "port/device.cuh"

// The edge-edge near-pair list of the detection pass: every {cloth edge,
// collider edge} pair whose segments were within `list_distance` when it was
// built, and the positions then. A pass with detection distance d evaluates
// only these pairs while no vertex has moved more than
// (list_distance - d) / 2 since the build: a pair now within d was then
// within d plus both ends' moves. The list costs a wider walk to build; a
// list that served no pass is built again only after a few full passes.
struct EdgeEdgeNearList {
  thrust::device_vector<int2> pairs;       // {cloth edge, collider edge}
  thrust::device_vector<int> count;        // one int: pairs the build found
  thrust::device_vector<float3> built_at;  // n_v positions at the build
  int size = 0;                            // pairs held
  float d = 0.0f;                          // detection distance it was built for
  float list_distance = 0.0f;
  int sewn = -1;                           // welded stitches at the build
  bool valid = false;
  int reuses = 0;                          // passes the list stood in for since its build
  int plain_walks = 0;                     // full passes since the last build
};
