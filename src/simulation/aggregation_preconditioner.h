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
  // added until the coarsest has no edges left. Everything that depends on
  // the graph alone (the aggregates, the coarse graphs, the transfers
  // between levels) is formed here, or from the fine edges at the first
  // assemble after it.
  void build(const thrust::host_vector<int2>& edges, int n);

  // Takes this system's blocks (fine diagonal and edge blocks in the sign
  // above, the fine edges; the fine product runs over the edges the levels
  // were built from, the coarse blocks over all of these) and forms the
  // coarse blocks, gathered in a fixed order, and every level's block
  // inverses. The blocks are copied; the edge array is read again by every
  // `apply` and must outlive them. Its ends are read at the first assemble
  // after a build (or when another array or count is passed) and must not
  // change until the next build. Held vertices are told by their flags and
  // masses. Without `multilevel` the coarse levels are left out and `apply`
  // is block-Jacobi on the fine blocks.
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
    thrust::device_vector<Mat3> inverse;     // D^-1 per node, taken once per assemble
    thrust::device_vector<Mat3> edge_blocks;
    thrust::device_vector<float3> residual, correction, product;
    std::vector<int> host_parent;            // `parent` as the build gave it
    std::vector<int2> host_edges;            // coarse levels: `edges`, sorted
    // Coarse levels: the transfer from the level below, in a fixed order.
    thrust::device_vector<int2> child_ranges;    // per node {first, count} into children
    thrust::device_vector<int> children;         // the nodes below it, ascending
    thrust::device_vector<int2> inner_ranges;    // per node {first, count} into inner
    thrust::device_vector<int> inner;            // edges below with both ends in it
    thrust::device_vector<int2> between_ranges;  // per edge {first, count} into between
    thrust::device_vector<int> between;          // 2 e + 1 when edge e below runs from hi to lo, else 2 e
  };
  void cycle(std::size_t l, const float3* r, float3* e);
  void multiply(std::size_t l, float3* q, const float3* p);
  // The transfer lists from level l onto level l + 1: its children, and the
  // edges of level l (the given ones) inside its nodes and between them.
  void map_children(std::size_t l);
  void map_edges(std::size_t l, const std::vector<int2>& edges);

  std::vector<Level> level_;
  const int2* fine_edges_ = nullptr;
  int fine_edge_count_ = 0;
  const int2* mapped_edges_ = nullptr;  // the fine edges the transfer onto level 1 was formed from
  int mapped_edge_count_ = -1;
  bool multilevel_ = true;
};
