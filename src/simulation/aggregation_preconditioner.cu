#include "port/device.cuh"
#include "simulation/aggregation_preconditioner.h"

#include <algorithm>
#include <utility>

#include <thrust/copy.h>
#include <thrust/fill.h>

#include "cuda_check.h"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/implicit_system.cuh"
#include "simulation/thread_blocks.h"

namespace {

// Damped block-Jacobi smoothing on every level, this many sweeps before and
// after each coarse correction.
constexpr float kSmoothingWeight = 0.6f;
constexpr int kSmoothingSweeps = 2;
// A connected graph shrinks with every level until one node is left; the cap
// only bounds the depth.
constexpr int kMaxLevels = 40;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreadsPerBlock); }

// D^-1 for a coarse block, or zero when D is singular relative to its own
// size: a coarse block of light cloth is mostly mass, far below the fine
// level's absolute threshold.
__device__ inline Mat3 coarse_block_inverse(const Mat3& d) {
  float size = 0.0f;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) size = fmaxf(size, fabsf(d.m[r][c]));
  if (!(size > 0.0f)) return mat3_zero();
  return preconditioner_block(d * (1.0f / size)) * (1.0f / size);
}

// Per node: inverse_i := D_i^-1; coarse levels invert with a threshold
// relative to the block's size, the fine level below |det| 1e-6.
__global__ void invert_blocks(Mat3* inverse, const Mat3* diagonal, bool coarse, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    inverse[i] = coarse ? coarse_block_inverse(diagonal[i]) : preconditioner_block(diagonal[i]);
}

// Per node: e := (from_zero ? 0 : e) + w (-D^-1 (r + q)), q optional (the
// product N e of the current e, so that r + q is the residual).
__global__ void jacobi_update(float3* e, const Mat3* inverse, const float3* r, const float3* q, float weight,
                              bool from_zero, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    const float3 residual = q ? r[i] + q[i] : r[i];
    const float3 step = -(inverse[i] * residual);
    e[i] = from_zero ? weight * step : e[i] + weight * step;
  }
}

// Per fine node: its parent, or -1 when the vertex is held.
__global__ void free_parents(int* parent, const int* base_parent, const std::uint8_t* vertex_flags,
                             const float* vertex_mass, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    parent[i] = is_held_vertex(vertex_flags[i], vertex_mass[i]) ? -1 : base_parent[i];
}

// Per coarse node A, gathered in the transfer's fixed order: the diagonal
// blocks of its free children and E + E^T of each edge inside it whose ends
// are both free (a held node's parent is -1).
__global__ void gather_coarse_diagonal(Mat3* coarse_diagonal, const Mat3* diagonal, const Mat3* edge_blocks,
                                       const int2* edges, const int* parent, const int2* child_ranges,
                                       const int* children, const int2* inner_ranges, const int* inner, int n) {
  for (unsigned a = port::global_thread_index(); a < static_cast<unsigned>(n); a += port::grid_thread_count()) {
    Mat3 sum = mat3_zero();
    const int2 c = child_ranges[a];
    for (int k = c.x; k < c.x + c.y; ++k)
      if (parent[children[k]] >= 0) sum = sum + diagonal[children[k]];
    const int2 in = inner_ranges[a];
    for (int k = in.x; k < in.x + in.y; ++k) {
      const int e = inner[k];
      if (parent[edges[e].x] < 0 || parent[edges[e].y] < 0) continue;
      const Mat3& E = edge_blocks[e];
      sum = sum + (E + transpose(E));
    }
    coarse_diagonal[a] = sum;
  }
}

// Per coarse edge (A, B), A < B: the blocks of the edges between the two
// aggregates whose ends are both free, each oriented from A to B (entry
// 2 e + 1: edge e runs from B to A, its block transposed).
__global__ void gather_coarse_edges(Mat3* coarse_edge_blocks, const Mat3* edge_blocks, const int2* edges,
                                    const int* parent, const int2* between_ranges, const int* between, int n) {
  for (unsigned c = port::global_thread_index(); c < static_cast<unsigned>(n); c += port::grid_thread_count()) {
    Mat3 sum = mat3_zero();
    const int2 range = between_ranges[c];
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int e = between[k] >> 1;
      if (parent[edges[e].x] < 0 || parent[edges[e].y] < 0) continue;
      const Mat3& E = edge_blocks[e];
      sum = sum + ((between[k] & 1) ? transpose(E) : E);
    }
    coarse_edge_blocks[c] = sum;
  }
}

// Per node i: q_i := D_i p_i + the edge blocks of its entries {target, e} in
// `directed` times p_target (E_e where i is the edge's first end, E_e^T
// where it is the second): the product N p gathered per node, free of
// atomics.
__global__ void gather_multiply(float3* q, const Mat3* diagonal, const Mat3* edge_blocks, const int2* edges,
                                const int2* ranges, const int2* directed, const float3* p, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count()) {
    float3 sum = diagonal[i] * p[i];
    const int2 range = ranges[i];
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int2 entry = directed[k];
      const Mat3& E = edge_blocks[entry.y];
      sum += edges[entry.y].x == static_cast<int>(i) ? E * p[entry.x] : transpose(E) * p[entry.x];
    }
    q[i] = sum;
  }
}

// Per coarse node: the sum of r + q over its free children, in order.
__global__ void gather_residual(float3* coarse_residual, const float3* r, const float3* q, const int* parent,
                                const int2* child_ranges, const int* children, int n) {
  for (unsigned a = port::global_thread_index(); a < static_cast<unsigned>(n); a += port::grid_thread_count()) {
    float3 sum = make_float3(0.0f, 0.0f, 0.0f);
    const int2 range = child_ranges[a];
    for (int k = range.x; k < range.x + range.y; ++k) {
      const int i = children[k];
      if (parent[i] >= 0) sum += r[i] + q[i];
    }
    coarse_residual[a] = sum;
  }
}

// Per node: e += its parent's correction.
__global__ void prolong_add(float3* e, const float3* coarse_correction, const int* parent, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    if (parent[i] >= 0) e[i] += coarse_correction[parent[i]];
}

// The adjacency of an edge list over n nodes: per node {first, count} into
// entries {target, edge} ordered by target; self-loops and out-of-range
// edges get no entries.
void build_adjacency(const std::vector<int2>& edges, int n, std::vector<int2>& ranges, std::vector<int2>& directed) {
  const auto linked = [n](int2 e) { return e.x != e.y && e.x >= 0 && e.y >= 0 && e.x < n && e.y < n; };
  std::vector<int> degree(n, 0);
  for (const int2 e : edges) {
    if (!linked(e)) continue;
    ++degree[e.x];
    ++degree[e.y];
  }
  ranges.assign(n, int2{0, 0});
  int first = 0;
  for (int v = 0; v < n; ++v) {
    ranges[v] = int2{first, 0};
    first += degree[v];
  }
  directed.assign(first, int2{0, 0});
  for (int k = 0; k < static_cast<int>(edges.size()); ++k) {
    const int2 e = edges[k];
    if (!linked(e)) continue;
    directed[ranges[e.x].x + ranges[e.x].y++] = int2{e.y, k};
    directed[ranges[e.y].x + ranges[e.y].y++] = int2{e.x, k};
  }
  for (int v = 0; v < n; ++v)
    std::sort(directed.begin() + ranges[v].x, directed.begin() + ranges[v].x + ranges[v].y,
              [](int2 a, int2 b) { return a.x < b.x; });
}

}  // namespace

__global__ void Jx_diag_inv_mult_x_neg_kernel(float3* out, const Mat3* diagonal, const float3* in, int n) {
  for (unsigned i = port::global_thread_index(); i < static_cast<unsigned>(n); i += port::grid_thread_count())
    out[i] = -(preconditioner_block(diagonal[i]) * in[i]);
}

__global__ void Jx_mul_x_offdiag_kernel(float3* q, const Mat3* edge_blocks, const int2* edges, const float3* p,
                                        int n) {
  for (unsigned e = port::global_thread_index(); e < static_cast<unsigned>(n); e += port::grid_thread_count()) {
    const int2 ab = edges[e];
    const Mat3 E = edge_blocks[e];
    atomic_add(&q[ab.x], E * p[ab.y]);
    atomic_add(&q[ab.y], transpose(E) * p[ab.x]);
  }
}

namespace {

// One round of pairing: each node not yet paired, in index order, pairs with
// its first unpaired neighbour, or stays alone.
std::vector<int> pair_nodes(const std::vector<int2>& edges, int n, int& count) {
  std::vector<int2> ranges, directed;
  build_adjacency(edges, n, ranges, directed);
  std::vector<int> pair(n, -1);
  count = 0;
  for (int v = 0; v < n; ++v) {
    if (pair[v] >= 0) continue;
    pair[v] = count;
    for (int k = ranges[v].x; k < ranges[v].x + ranges[v].y; ++k)
      if (pair[directed[k].x] < 0) {
        pair[directed[k].x] = count;
        break;
      }
    ++count;
  }
  return pair;
}

// The distinct edges between different groups of `group`, as (lo, hi).
std::vector<int2> grouped_edges(const std::vector<int2>& edges, const std::vector<int>& group) {
  std::vector<int2> coarse;
  coarse.reserve(edges.size());
  for (const int2 e : edges) {
    const int a = group[e.x], b = group[e.y];
    if (a != b) coarse.push_back(int2{std::min(a, b), std::max(a, b)});
  }
  std::sort(coarse.begin(), coarse.end(), [](int2 p, int2 q) { return p.x != q.x ? p.x < q.x : p.y < q.y; });
  coarse.erase(std::unique(coarse.begin(), coarse.end(), [](int2 p, int2 q) { return p.x == q.x && p.y == q.y; }),
               coarse.end());
  return coarse;
}

std::vector<int2> valid_edges(const std::vector<int2>& edges, int n) {
  std::vector<int2> clean;
  clean.reserve(edges.size());
  for (const int2 e : edges)
    if (e.x != e.y && e.x >= 0 && e.y >= 0 && e.x < n && e.y < n) clean.push_back(e);
  return clean;
}

// dst := src; an empty src clears dst without forming an iterator into
// empty storage (the last, edgeless level has no entries).
void copy_to_device(thrust::device_vector<int2>& dst, const std::vector<int2>& src) {
  if (src.empty()) {
    dst.clear();
    return;
  }
  dst.assign(src.begin(), src.end());
}

template <class T>
void copy_list(thrust::device_vector<T>& dst, const std::vector<T>& src) {
  if (src.empty()) {
    dst.clear();
    return;
  }
  dst.assign(src.begin(), src.end());
}

// CSR lists: per group {first, count} into `entries`, filled in the order
// the entries are added.
void group_entries(const std::vector<std::pair<int, int>>& keyed, int groups, std::vector<int2>& ranges,
                   std::vector<int>& entries) {
  ranges.assign(groups, int2{0, 0});
  for (const auto& ke : keyed) ++ranges[ke.first].y;
  int first = 0;
  for (int2& r : ranges) {
    r.x = first;
    first += r.y;
    r.y = 0;
  }
  entries.assign(first, 0);
  for (const auto& ke : keyed) {
    int2& r = ranges[ke.first];
    entries[r.x + r.y++] = ke.second;
  }
}

}  // namespace

void AggregationPreconditioner::map_children(std::size_t l) {
  const Level& from = level_[l];
  Level& to = level_[l + 1];
  std::vector<std::pair<int, int>> keyed;
  keyed.reserve(from.host_parent.size());
  for (int i = 0; i < static_cast<int>(from.host_parent.size()); ++i)
    if (from.host_parent[i] >= 0 && from.host_parent[i] < to.nodes) keyed.emplace_back(from.host_parent[i], i);
  std::vector<int2> ranges;
  std::vector<int> entries;
  group_entries(keyed, to.nodes, ranges, entries);
  copy_list(to.child_ranges, ranges);
  copy_list(to.children, entries);
}

void AggregationPreconditioner::map_edges(std::size_t l, const std::vector<int2>& edges) {
  const Level& from = level_[l];
  Level& to = level_[l + 1];
  const std::vector<int>& parent = from.host_parent;
  const int n = from.nodes;
  std::vector<std::pair<int, int>> inner, between;
  for (int k = 0; k < static_cast<int>(edges.size()); ++k) {
    const int2 ab = edges[k];
    if (ab.x == ab.y || ab.x < 0 || ab.y < 0 || ab.x >= n || ab.y >= n) continue;  // no coupling
    const int A = parent[ab.x], B = parent[ab.y];
    if (A < 0 || B < 0) continue;
    if (A == B) {
      inner.emplace_back(A, k);
      continue;
    }
    // A coupling the coarse graph lacks (a weld between aggregates that were
    // not neighbours) is left out.
    const int2 key{std::min(A, B), std::max(A, B)};
    const auto it = std::lower_bound(to.host_edges.begin(), to.host_edges.end(), key,
                                     [](int2 p, int2 q) { return p.x != q.x ? p.x < q.x : p.y < q.y; });
    if (it == to.host_edges.end() || it->x != key.x || it->y != key.y) continue;
    between.emplace_back(static_cast<int>(it - to.host_edges.begin()), 2 * k + (A < B ? 0 : 1));
  }
  std::vector<int2> ranges;
  std::vector<int> entries;
  group_entries(inner, to.nodes, ranges, entries);
  copy_list(to.inner_ranges, ranges);
  copy_list(to.inner, entries);
  group_entries(between, static_cast<int>(to.host_edges.size()), ranges, entries);
  copy_list(to.between_ranges, ranges);
  copy_list(to.between, entries);
}

std::vector<int> aggregate_nodes(const std::vector<int2>& edges, int n, int& count) {
  const std::vector<int2> clean = valid_edges(edges, n);
  int pairs = 0;
  const std::vector<int> first = pair_nodes(clean, n, pairs);
  const std::vector<int> second = pair_nodes(grouped_edges(clean, first), pairs, count);
  std::vector<int> aggregate(n);
  for (int v = 0; v < n; ++v) aggregate[v] = second[first[v]];
  return aggregate;
}

void AggregationPreconditioner::build(const thrust::host_vector<int2>& edges, int n) {
  level_.clear();
  std::vector<int2> graph(edges.begin(), edges.end());
  int nodes = n;
  for (int l = 0; l < kMaxLevels; ++l) {
    level_.emplace_back();
    Level& level = level_.back();
    level.nodes = nodes;
    level.diagonal.resize(nodes);
    level.inverse.resize(nodes);
    level.residual.resize(nodes);
    level.correction.resize(nodes);
    level.product.resize(nodes);
    {
      // Level 0 keeps the caller's edge indices: its products read the
      // caller's edges and blocks.
      std::vector<int2> ranges, directed;
      build_adjacency(graph, nodes, ranges, directed);
      copy_to_device(level.ranges, ranges);
      copy_to_device(level.directed, directed);
      if (l > 0) {
        copy_to_device(level.edges, graph);
        level.host_edges = graph;
        level.edge_blocks.resize(graph.size());
      }
    }
    graph = valid_edges(graph, nodes);
    if (graph.empty() || nodes <= 1) break;
    int count = 0;
    const std::vector<int> parent = aggregate_nodes(graph, nodes, count);
    if (count >= nodes) break;
    if (l == 0) level.base_parent.assign(parent.begin(), parent.end());
    level.parent.assign(parent.begin(), parent.end());
    level.host_parent = parent;
    std::vector<int2> coarse = grouped_edges(graph, parent);
    graph = std::move(coarse);
    nodes = count;
  }
  // The transfers depend on the graph alone: formed here once, those from
  // the fine level's edges at the first assemble.
  for (std::size_t l = 0; l + 1 < level_.size(); ++l) {
    map_children(l);
    if (l > 0) map_edges(l, level_[l].host_edges);
  }
  mapped_edges_ = nullptr;
  mapped_edge_count_ = -1;
}

void AggregationPreconditioner::assemble(const Mat3* diagonal, const Mat3* edge_blocks, const int2* edges,
                                         int num_edges, const std::uint8_t* vertex_flags, const float* vertex_mass,
                                         bool multilevel) {
  multilevel_ = multilevel;
  if (level_.empty()) return;
  Level& fine = level_[0];
  const int n = fine.nodes;
  fine_edges_ = edges;
  fine_edge_count_ = num_edges;
  if (n > 0) {
    thrust::copy(thrust::device_ptr<const Mat3>(diagonal), thrust::device_ptr<const Mat3>(diagonal) + n,
                 fine.diagonal.begin());
    PORT_LAUNCH(invert_blocks, blocks(n), kThreadsPerBlock)(raw(fine.inverse), raw(fine.diagonal), false, n);
  }
  if (!multilevel_) return;
  fine.edge_blocks.resize(num_edges);
  if (num_edges > 0)
    thrust::copy(thrust::device_ptr<const Mat3>(edge_blocks), thrust::device_ptr<const Mat3>(edge_blocks) + num_edges,
                 fine.edge_blocks.begin());
  if (level_.size() > 1 && (edges != mapped_edges_ || num_edges != mapped_edge_count_)) {
    std::vector<int2> fine_edges(std::max(num_edges, 0));
    if (num_edges > 0)
      CUDA_CHECK(cudaMemcpy(fine_edges.data(), edges, sizeof(int2) * num_edges, cudaMemcpyDeviceToHost));
    map_edges(0, fine_edges);
    mapped_edges_ = edges;
    mapped_edge_count_ = num_edges;
  }
  if (level_.size() > 1 && n > 0)
    PORT_LAUNCH(free_parents, blocks(n), kThreadsPerBlock)(raw(fine.parent), raw(fine.base_parent), vertex_flags,
                                                           vertex_mass, n);
  for (std::size_t l = 0; l + 1 < level_.size(); ++l) {
    Level& from = level_[l];
    Level& to = level_[l + 1];
    const int2* from_edges = l == 0 ? fine_edges_ : raw(from.edges);
    if (to.nodes > 0) {
      PORT_LAUNCH(gather_coarse_diagonal, blocks(to.nodes), kThreadsPerBlock)(
          raw(to.diagonal), raw(from.diagonal), raw(from.edge_blocks), from_edges, raw(from.parent),
          raw(to.child_ranges), raw(to.children), raw(to.inner_ranges), raw(to.inner), to.nodes);
      PORT_LAUNCH(invert_blocks, blocks(to.nodes), kThreadsPerBlock)(raw(to.inverse), raw(to.diagonal), true,
                                                                     to.nodes);
    }
    const int coarse_edges = static_cast<int>(to.host_edges.size());
    if (coarse_edges > 0)
      PORT_LAUNCH(gather_coarse_edges, blocks(coarse_edges), kThreadsPerBlock)(
          raw(to.edge_blocks), raw(from.edge_blocks), from_edges, raw(from.parent), raw(to.between_ranges),
          raw(to.between), coarse_edges);
  }
}

void AggregationPreconditioner::multiply(std::size_t l, float3* q, const float3* p) {
  Level& level = level_[l];
  const int2* edges = l == 0 ? fine_edges_ : raw(level.edges);
  if (level.nodes > 0)
    PORT_LAUNCH(gather_multiply, blocks(level.nodes), kThreadsPerBlock)(q, raw(level.diagonal), raw(level.edge_blocks), edges,
                                                                raw(level.ranges), raw(level.directed), p,
                                                                level.nodes);
}

void AggregationPreconditioner::cycle(std::size_t l, const float3* r, float3* e) {
  Level& level = level_[l];
  const int n = level.nodes;
  if (n <= 0) return;
  if (!multilevel_) {
    // The fine level alone: plain block-Jacobi.
    PORT_LAUNCH(jacobi_update, blocks(n), kThreadsPerBlock)(e, raw(level.inverse), r, nullptr, 1.0f, true, n);
    return;
  }
  if (l + 1 == level_.size()) {
    // The coarsest level has no edges: its block-diagonal solve is exact.
    PORT_LAUNCH(jacobi_update, blocks(n), kThreadsPerBlock)(e, raw(level.inverse), r, nullptr, 1.0f, true, n);
    return;
  }
  Level& coarse = level_[l + 1];
  float3* q = raw(level.product);
  PORT_LAUNCH(jacobi_update, blocks(n), kThreadsPerBlock)(e, raw(level.inverse), r, nullptr, kSmoothingWeight, true,
                                                          n);
  for (int sweep = 1; sweep < kSmoothingSweeps; ++sweep) {
    multiply(l, q, e);
    PORT_LAUNCH(jacobi_update, blocks(n), kThreadsPerBlock)(e, raw(level.inverse), r, q, kSmoothingWeight, false,
                                                            n);
  }
  multiply(l, q, e);
  PORT_LAUNCH(gather_residual, blocks(coarse.nodes), kThreadsPerBlock)(raw(coarse.residual), r, q, raw(level.parent),
                                                                      raw(coarse.child_ranges), raw(coarse.children),
                                                                      coarse.nodes);
  cycle(l + 1, raw(coarse.residual), raw(coarse.correction));
  PORT_LAUNCH(prolong_add, blocks(n), kThreadsPerBlock)(e, raw(coarse.correction), raw(level.parent), n);
  for (int sweep = 0; sweep < kSmoothingSweeps; ++sweep) {
    multiply(l, q, e);
    PORT_LAUNCH(jacobi_update, blocks(n), kThreadsPerBlock)(e, raw(level.inverse), r, q, kSmoothingWeight, false,
                                                            n);
  }
}

void AggregationPreconditioner::multiply_fine(float3* q, const Mat3* diagonal, const Mat3* edge_blocks,
                                              const int2* edges, const float3* p) const {
  if (level_.empty() || level_[0].nodes <= 0) return;
  const Level& fine = level_[0];
  PORT_LAUNCH(gather_multiply, blocks(fine.nodes), kThreadsPerBlock)(q, diagonal, edge_blocks, edges, raw(fine.ranges),
                                                                     raw(fine.directed), p, fine.nodes);
}

const int2* AggregationPreconditioner::fine_ranges() const {
  return level_.empty() ? nullptr : raw(level_[0].ranges);
}

const int2* AggregationPreconditioner::fine_directed() const {
  return level_.empty() ? nullptr : raw(level_[0].directed);
}

void AggregationPreconditioner::apply(float3* out, const float3* in) {
  if (level_.empty() || level_[0].nodes <= 0) return;
  cycle(0, in, out);
}
