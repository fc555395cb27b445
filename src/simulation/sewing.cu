// Progressive sewing: per-stitch state, the proxy map and the welding pass.
#include "port/device.cuh"

#include <thrust/sequence.h>

#include "simulation/solver_base.h"

void SolverBase::init_sewing() {
  const int n_s = sizes.num_stitches;
  stitch_sewing_index.resize(n_s);
  sewn_counter.assign(1, 0);
  stitch_states.assign(n_s, std::uint8_t{0});
  proxy_map.resize(sizes.num_vertices);
  thrust::sequence(proxy_map.begin(), proxy_map.end(), 0);
}

void SolverBase::update_sewing(bool /*forced*/) { all_sewn = true; }
