// A multilevel preconditioner for the cloth systems whose stiff springs
// outweigh the vertex masses many thousandfold. Block-Jacobi then removes
// only errors a few edges long; one V-cycle over a hierarchy of aggregates
// (each level groups neighbouring nodes of the one below, piecewise-constant
// transfer, Galerkin coarse blocks) also removes the errors that span the
// whole cloth, so conjugate directions converge several times sooner.
//
// Blocks follow the implicit solvers' sign: the stored diagonal and edge
// blocks are those of the negated Hessian N (negative definite), and the
// cycle approximates z = -N^-1 r. Held vertices (fixed, picked, attached,
// welded, massless) take no part in the coarse levels; the smoothing treats
// them like every other vertex. Couplings the coarse graph lacks (edges that
// welds created between aggregates that were not neighbours when the
// hierarchy was built) are left out of the coarse blocks, which keeps them
// definite.
//
// Kernels are one-dimensional, 256 threads per block, grid-stride over their
// n elements.
#pragma once

#include <cstdint>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

#include "port/device.cuh"
#include "simulation/matrix.h"

// Per node: out_i := -D_i^-1 in_i (zero block below |det| 1e-6).
__global__ void Jx_diag_inv_mult_x_neg_kernel(float3* out, const Mat3* diagonal, const float3* in, int n);

// Per edge (a, b): q_a += E p_b, q_b += E^T p_a; nodes share edges, hence the
// atomic adds.
__global__ void Jx_mul_x_offdiag_kernel(float3* q, const Mat3* edge_blocks, const int2* edges, const float3* p, int n);

// The edge joining a and b among a's entries of `directed` (ordered by
// target; entry {target, edge}), or -1.
__host__ __device__ inline int find_edge(int a, int b, const int2* ranges, const int2* directed) {
  const int2 range = ranges[a];
  int lo = range.x;
  int hi = range.x + range.y;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (directed[mid].x < b) lo = mid + 1;
    else hi = mid;
  }
  return lo < range.x + range.y && directed[lo].x == b ? directed[lo].y : -1;
}

// Aggregation of a graph of n nodes by two rounds of greedy pairing: each
// node, in index order, pairs with its first unpaired neighbour, then the
// pairs pair up the same way, so aggregates are connected and hold at most
// four nodes. Returns the aggregate of each node and sets `count`; isolated
// nodes stay alone. Self-loops and out-of-range entries are ignored.
std::vector<int> aggregate_nodes(const std::vector<int2>& edges, int n, int& count);

class AggregationPreconditioner {
 public:
  // Builds the levels from the fine graph (n nodes, its edges); levels are
  // added until the coarsest has no edges left.
  void build(const thrust::host_vector<int2>& edges, int n);

  // Takes this system's blocks (fine diagonal and edge blocks in the sign
  // above, the fine edges with their current ends; the fine product runs
  // over the edges the levels were built from, the coarse blocks over all of
  // these) and forms the coarse blocks. The blocks are copied; the edge
  // array is read again by every `apply` and must outlive them. Held vertices are
  // told by their flags and masses. Without `multilevel` the coarse levels
  // are left out and `apply` is block-Jacobi on the fine blocks.
  void assemble(const Mat3* diagonal, const Mat3* edge_blocks, const int2* edges, int num_edges,
                const std::uint8_t* vertex_flags, const float* vertex_mass, bool multilevel);

  // out := one symmetric V-cycle applied to `in` (both fine-sized; distinct
  // arrays): a linear, symmetric, positive definite map while the blocks are
  // those of one assemble.
  void apply(float3* out, const float3* in);

  // q := N p over the fine nodes for the caller's blocks (diagonal, and edge
  // blocks of `edges`, over the edges of the last build), gathered per node:
  // no atomics, so the sums do not depend on how the nodes are shared out.
  void multiply_fine(float3* q, const Mat3* diagonal, const Mat3* edge_blocks, const int2* edges,
                     const float3* p) const;

  int levels() const { return static_cast<int>(level_.size()); }
  // The fine graph of the last build: per node {first, count} into entries
  // {target, edge}, ordered by target (self-loops have none).
  const int2* fine_ranges() const;
  const int2* fine_directed() const;

 private:
  struct Level {
    int nodes = 0;
    thrust::device_vector<int> parent;       // node -> node of the next level (-1: held, level 0 only)
    thrust::device_vector<int> base_parent;  // level 0: the parents the build gave
    thrust::device_vector<int2> edges;       // coarse levels: (lo, hi)
    thrust::device_vector<int2> ranges;      // coarse levels: per node {first, count} into `directed`
    thrust::device_vector<int2> directed;    // coarse levels: {target, edge}, by target
    thrust::device_vector<Mat3> diagonal;
    thrust::device_vector<Mat3> edge_blocks;
    thrust::device_vector<float3> residual, correction, product;
  };
  void cycle(std::size_t l, const float3* r, float3* e);
  void multiply(std::size_t l, float3* q, const float3* p);

  std::vector<Level> level_;
  const int2* fine_edges_ = nullptr;
  int fine_edge_count_ = 0;
  bool multilevel_ = true;
};
