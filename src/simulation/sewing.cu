// Progressive sewing: per-stitch state, the seam continuity check, the
// welding pass and the rewrite of the mesh connectivity to representatives.
//
// The proxy map is a union-find forest over the vertices. A weld links one
// root's own entry to another root with compare-and-swap, always from the
// root of lower rank to the one of higher rank (a flagged root outranks a
// free one, between free roots the smaller index wins; two flagged roots are
// never linked). Ranks do not change during a pass, so every chain strictly
// climbs in rank and can never close a cycle, and a lost race only means the
// roots are looked up again.
#include "port/device.cuh"

#include <cstdint>
#include <cstdio>

#include <thrust/binary_search.h>
#include <thrust/fill.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/sequence.h>
#include <thrust/transform.h>

#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/explicit_solver.h"
#include "simulation/scene_init.h"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

namespace {

constexpr std::uint8_t stitch_sewn = 2;

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreadsPerBlock); }

struct FirstStitchOf {
  __host__ __device__ int operator()(const SewingData& s) const { return s.first_stitch; }
};

struct MinusOne {
  __host__ __device__ int operator()(int v) const { return v - 1; }
};

// Edge of the directed entries of `from` whose target is `to`, -1 when none.
__device__ int edge_in_range(const int2* ranges, const int2* directed_edges, int from, int to) {
  const int2 range = ranges[from];
  for (int k = range.x; k < range.x + range.y; ++k)
    if (directed_edges[k].x == to) return directed_edges[k].y;
  return -1;
}

// Whether (p, q) is a mesh edge, by p's directed entries, whose targets are
// ascending as the scene initialisation leaves them.
__device__ bool has_sorted_edge(const int2* ranges, const int2* directed_edges, int p, int q) {
  const int2 range = ranges[p];
  if (range.y <= 0) return false;
  if (directed_edges[range.x].x > q || directed_edges[range.x + range.y - 1].x < q) return false;
  return edge_in_range(ranges, directed_edges, p, q) >= 0;
}

// One thread per stitch i below n - 1 that shares its sewing with stitch
// i + 1: both sides of the pair must run along a mesh edge.
__global__ void check_seam_continuity(const int2* stitches, const int* stitch_sewing_index, const int2* ranges,
                                      const int2* directed_edges, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n - 1 || stitch_sewing_index[i] != stitch_sewing_index[i + 1]) return;
  const int2 s0 = stitches[i];
  const int2 s1 = stitches[i + 1];
  if (!has_sorted_edge(ranges, directed_edges, s0.x, s1.x) || !has_sorted_edge(ranges, directed_edges, s0.y, s1.y))
    printf("Error: edge not found for sewing!\n");
}

// Root of v's chain. Entries read here may be changed by other threads; every
// chain ends at a root whatever they read.
__device__ int find_root(const int* proxy_map, int v) {
  int next = port::relaxed_load(&proxy_map[v]);
  while (next != v) {
    v = next;
    next = port::relaxed_load(&proxy_map[v]);
  }
  return v;
}

// Whether root r is to represent root s: a flagged root outranks a free one,
// otherwise the smaller index wins.
__device__ bool outranks(const std::uint8_t* vertex_flags, int r, int s) {
  const bool flagged_r = vertex_flags[r] != 0, flagged_s = vertex_flags[s] != 0;
  if (flagged_r != flagged_s) return flagged_r;
  return r < s;
}

__device__ void mark_sewn(std::uint8_t* stitch_states, int* sewn_counter, int i) {
  stitch_states[i] = stitch_sewn;
  atomicAdd(sewn_counter, 1);
}

// One thread per stitch i: welds the roots of its two ends when their
// squared distance is below `threshold`, or, once welding is `forced`, below
// `reach` (a few edge lengths): a pair farther apart than that keeps
// pulling until it comes within reach, since joining it would tear the
// cloth between, or pull it through a body that holds the seam open. Two
// different roots that are both flagged (fixed, attached or picked) count
// as sewn without a weld. A stitch is marked sewn only once its roots are
// joined or found equal.
__global__ void check_sewing_kernel(int* proxy_map, int* sewn_counter, std::uint8_t* stitch_states,
                                    const float3* positions, const std::uint8_t* vertex_flags, const int2* stitches,
                                    float threshold, float reach, bool forced, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n || stitch_states[i] == stitch_sewn) return;
  const int2 stitch = stitches[i];
  int ra = find_root(proxy_map, stitch.x);
  int rb = find_root(proxy_map, stitch.y);
  if (ra != rb && vertex_flags[ra] != 0 && vertex_flags[rb] != 0) {
    mark_sewn(stitch_states, sewn_counter, i);
    return;
  }
  if (ra != rb) {
    const float d2 = squared_length(positions[ra] - positions[rb]);
    if (!(d2 < (forced ? fmaxf(threshold, reach) : threshold))) return;  // a NaN distance does not sew
  }
  while (ra != rb) {
    if (vertex_flags[ra] != 0 && vertex_flags[rb] != 0) break;
    const bool a_wins = outranks(vertex_flags, ra, rb);
    const int parent = a_wins ? ra : rb;
    const int child = a_wins ? rb : ra;
    if (atomicCAS(&proxy_map[child], child, parent) == child) break;
    ra = find_root(proxy_map, ra);
    rb = find_root(proxy_map, rb);
  }
  mark_sewn(stitch_states, sewn_counter, i);
}

// The per-vertex state a weld joins at the representative: `count` cloth
// arrays, each velocity-like (its value is averaged) or position-like (its
// offset from `positions` is averaged), and the positions themselves (their
// offsets from the root's, sum slot `count`).
struct WeldStateArrays {
  static constexpr int kMax = 2 * SolverBase::WeldJoinedState::kMaxArrays + 1;
  float3* arrays[kMax];
  bool position_like[kMax];
  int count;
  float3* positions;
};

__device__ float3 weld_share(const WeldStateArrays& state, int k, int v) {
  const float3 value = state.arrays[k][v];
  return state.position_like[k] ? value - state.positions[v] : value;
}

// The speed at which a stitch's ends `gap` apart may approach each other:
// its closing speed, less within the last stretch so that they slow down to
// meet at the rest length, none within it.
__device__ float allowed_stitch_approach(float gap, float closing_speed) {
  const float beyond = gap - kStitchSpringRestLength;
  if (!(beyond > 0.0f)) return 0.0f;
  return fminf(closing_speed, beyond / kStitchArrivalTime);
}

// The excess approach speed of stitch i's ends (roots a and b) over the
// speed it allows along the stitch, 0 when they approach slower, recede,
// share a root or are both held; with the split of its removal.
struct StitchExcess {
  int a, b;
  float excess;     // > 0 when the pair approaches too fast
  float share_a;    // inverse-mass shares of the removal
  float share_b;
  float3 towards_b;
};

__device__ StitchExcess stitch_excess(const float3* velocities, const float3* x, const float* inv_mass,
                                      const std::uint8_t* vertex_flags, const int* proxy_map, int2 stitch,
                                      float closing_speed) {
  StitchExcess r{proxy_map[stitch.x], proxy_map[stitch.y], 0.0f, 0.0f, 0.0f, make_float3(0.0f, 0.0f, 0.0f)};
  if (r.a == r.b) return r;
  const float wa = vertex_flags[r.a] == 0 ? inv_mass[r.a] : 0.0f;
  const float wb = vertex_flags[r.b] == 0 ? inv_mass[r.b] : 0.0f;
  const float w = wa + wb;
  if (!(w > 0.0f)) return r;
  const float3 d = x[r.b] - x[r.a];
  const float L = length(d);
  if (!(L > 1e-7f)) return r;
  r.towards_b = d / L;
  const float excess =
      dot(velocities[r.a] - velocities[r.b], r.towards_b) - allowed_stitch_approach(L, closing_speed);
  if (!(excess > 0.0f)) return r;
  r.excess = excess;
  r.share_a = wa / w;
  r.share_b = wb / w;
  return r;
}

// One thread per stitch: counts, at each end, the stitches that approach
// too fast (atomics: a vertex may end several stitches, a seam's corner
// ends two).
__global__ void count_fast_stitches(int* fast_count, const float3* velocities, const float3* x,
                                    const float* inv_mass, const std::uint8_t* vertex_flags, const int* proxy_map,
                                    const int2* stitches, const float* closing_speeds, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const StitchExcess e =
      stitch_excess(velocities, x, inv_mass, vertex_flags, proxy_map, stitches[i], closing_speeds[i]);
  if (!(e.excess > 0.0f)) return;
  if (e.share_a > 0.0f) atomicAdd(&fast_count[e.a], 1);
  if (e.share_b > 0.0f) atomicAdd(&fast_count[e.b], 1);
}

// One thread per stitch: the excess approach is taken out of the two ends'
// velocities, split by inverse mass, into `corrections` (atomics). A vertex
// that ends k fast stitches would take k corrections of one velocity: each
// stitch takes its share divided by the larger count of its two ends, so
// no vertex is turned back, and both ends' changes stay equal and opposite
// in momentum. The pair's kinetic energy only falls. A flagged or massless
// end (inverse mass 0) is not changed.
__global__ void limit_stitch_closing_kernel(float3* corrections, const int* fast_count, const float3* velocities,
                                            const float3* x, const float* inv_mass,
                                            const std::uint8_t* vertex_flags, const int* proxy_map,
                                            const int2* stitches, const float* closing_speeds, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const StitchExcess e =
      stitch_excess(velocities, x, inv_mass, vertex_flags, proxy_map, stitches[i], closing_speeds[i]);
  if (!(e.excess > 0.0f)) return;
  const int count = max(e.share_a > 0.0f ? fast_count[e.a] : 1, e.share_b > 0.0f ? fast_count[e.b] : 1);
  const float removed = e.excess / static_cast<float>(max(count, 1));
  if (e.share_a > 0.0f) atomic_add(&corrections[e.a], (-removed * e.share_a) * e.towards_b);
  if (e.share_b > 0.0f) atomic_add(&corrections[e.b], (removed * e.share_b) * e.towards_b);
}

// One thread per cloth vertex: adds its correction to its velocity and, when
// `moved` is given (positions already advanced with the old velocity), the
// substep's share of it to its position.
__global__ void apply_stitch_closing(float3* velocities, float3* moved, const float3* corrections, float hs, int n) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= n) return;
  const float3 c = corrections[v];
  if (c.x == 0.0f && c.y == 0.0f && c.z == 0.0f) return;
  velocities[v] = velocities[v] + c;
  if (moved) moved[v] = moved[v] + hs * c;
}

// A vertex this pass welded: it points away from itself and is not marked yet.
__device__ bool newly_welded(const int* proxy_map, const std::uint8_t* vertex_flags, int v) {
  return port::relaxed_load(&proxy_map[v]) != v && (vertex_flags[v] & VERTEX_WELDED) == 0;
}

// One thread per cloth vertex v welded by this pass: adds its mass, its
// mass-weighted state and its mass-weighted offset from its root to the
// root's sums (atomics: several vertices may join one root), and marks the
// root `far` when v lies farther than `near` from it. Roots are not
// written until join_weld_shares.
__global__ void gather_weld_shares(float* added_mass, float3* sums, int* far, const int* proxy_map,
                                   const std::uint8_t* vertex_flags, const float* vertex_mass, WeldStateArrays state,
                                   float near, int n) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= n || !newly_welded(proxy_map, vertex_flags, v)) return;
  const float m = vertex_mass[v];
  if (!(m > 0.0f)) return;
  const int r = find_root(proxy_map, v);
  const float3 offset = state.positions[v] - state.positions[r];
  if (!(squared_length(offset) <= near * near)) port::relaxed_store(&far[r], 1);  // every writer stores 1
  atomicAdd(&added_mass[r], m);
  for (int k = 0; k <= state.count; ++k) {
    const float3 share = m * (k < state.count ? weld_share(state, k, v) : offset);
    atomic_add(&sums[static_cast<std::size_t>(k) * n + r], share);
  }
}

// One thread per cloth vertex: a root that gained mass takes the mass and,
// unless it is flagged (held where it is), the mass-weighted mean state,
// so the weld keeps the momentum; it moves to the mass-weighted mean
// position (keeping the centre of mass) when every vertex it joins lies
// near it, and stays where it is for a forced weld of far ends (their
// midpoint may lie inside a body between them). A vertex welded by this
// pass is left without mass (its root carries it).
__global__ void join_weld_shares(float* vertex_mass, WeldStateArrays state, const float* added_mass,
                                 const float3* sums, const int* far, const int* proxy_map,
                                 const std::uint8_t* vertex_flags, int n) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= n) return;
  if (newly_welded(proxy_map, vertex_flags, v)) {
    vertex_mass[v] = 0.0f;
    return;
  }
  const float added = added_mass[v];
  if (port::relaxed_load(&proxy_map[v]) != v || !(added > 0.0f)) return;
  const float own = vertex_mass[v] > 0.0f ? vertex_mass[v] : 0.0f;
  const float total = own + added;
  if (vertex_flags[v] == 0) {
    const float3 centre =
        far[v] != 0 ? state.positions[v]
                    : state.positions[v] + sums[static_cast<std::size_t>(state.count) * n + v] / total;
    for (int k = 0; k < state.count; ++k) {
      const float3 mean = (own * weld_share(state, k, v) + sums[static_cast<std::size_t>(k) * n + v]) / total;
      state.arrays[k][v] = state.position_like[k] ? centre + mean : mean;
    }
    state.positions[v] = centre;
  }
  vertex_mass[v] = total;
}

// One thread per cloth vertex: points a non-root entry straight at its root
// and marks the vertex welded.
__global__ void update_proxy_mask(int* proxy_map, std::uint8_t* vertex_flags, int n) {
  const int v = static_cast<int>(port::global_thread_index());
  if (v >= n) return;
  const int next = port::relaxed_load(&proxy_map[v]);
  if (next == v) return;
  port::relaxed_store(&proxy_map[v], find_root(proxy_map, next));
  vertex_flags[v] |= VERTEX_WELDED;
}

// One thread per cloth edge: both ends and the opposite vertices (-1 kept)
// mapped to their roots and the edge stored as (min, max). When that reverses
// the edge, its two sides trade places: the opposite pair, the adjacent
// triangles and the bending weights (x with y, z with w) are swapped together.
__global__ void update_proxy_edge(int2* edges, int2* edge_opposite_vertices, int2* edge_triangles, float4* ibm_q,
                                  const int* proxy_map, int n) {
  const int e = static_cast<int>(port::global_thread_index());
  if (e >= n) return;
  int2 opposite = edge_opposite_vertices[e];
  if (opposite.x >= 0) opposite.x = proxy_map[opposite.x];
  if (opposite.y >= 0) opposite.y = proxy_map[opposite.y];
  const int2 edge = edges[e];
  const int rp = proxy_map[edge.x], rq = proxy_map[edge.y];
  edges[e] = make_int2(min(rp, rq), max(rp, rq));
  if (rq < rp) {
    opposite = make_int2(opposite.y, opposite.x);
    const int2 sides = edge_triangles[e];
    edge_triangles[e] = make_int2(sides.y, sides.x);
    const float4 q = ibm_q[e];
    ibm_q[e] = make_float4(q.y, q.x, q.w, q.z);
  }
  edge_opposite_vertices[e] = opposite;
}

// One thread per directed entry: its target mapped to its root. Edge indices
// and the per-vertex ranges stay as initialised.
__global__ void update_proxy_dir_edges(int2* directed_edges, const int* proxy_map, int n) {
  const int k = static_cast<int>(port::global_thread_index());
  if (k >= n) return;
  const int target = directed_edges[k].x;
  const int root = proxy_map[target];
  if (root != target) directed_edges[k].x = root;
}

// Rest shape of a triangle given by its corners' 2D coordinates in its own
// frame, by the scene initialisation's rule.
__device__ Mat2 rest_shape_2d(float2 a, float2 b, float2 c) {
  return triangle_rest_shape(make_float3(a.x, a.y, 0.0f), make_float3(b.x, b.y, 0.0f), make_float3(c.x, c.y, 0.0f));
}

// The rest shape of the same triangle with its corner order rotated left by
// `shift` (1 or 2) places: its columns are the 2D corners B and C, A at 0.
__device__ Mat2 rotate_rest_shape(const Mat2& rest, int shift) {
  const float2 corners[3] = {make_float2(0.0f, 0.0f), make_float2(rest.m[0][0], rest.m[1][0]),
                             make_float2(rest.m[0][1], rest.m[1][1])};
  return rest_shape_2d(corners[shift % 3], corners[(shift + 1) % 3], corners[(shift + 2) % 3]);
}

// Edge joining p and q: q's entries for target p, then p's for target q.
__device__ int find_joining_edge(const int2* ranges, const int2* directed_edges, int p, int q) {
  const int e = edge_in_range(ranges, directed_edges, q, p);
  return e >= 0 ? e : edge_in_range(ranges, directed_edges, p, q);
}

// One thread per cloth triangle with a remapped corner. The triangle keeps
// its own cyclic corner order (its orientation in its own panel), rotated so
// that the smallest corner comes first; its rest shape follows the rotation.
// Its edges are looked up again and it claims the slot of each edge that
// matches its direction along it (x from the lower to the higher index).
// A missing edge leaves the edge triple and the adjacency as they were.
// The corners of every rewritten triangle are painted red.
__global__ void update_proxy_triangles(float3* debug_colors, int3* triangles, int3* sim_triangles,
                                       int2* edge_triangles, Mat2* triangle_rest, const int* proxy_map,
                                       const int2* ranges, const int2* directed_edges, int n) {
  const int t = static_cast<int>(port::global_thread_index());
  if (t >= n) return;
  const int3 old = sim_triangles[t];
  const int c[3] = {proxy_map[old.x], proxy_map[old.y], proxy_map[old.z]};
  if (c[0] == old.x && c[1] == old.y && c[2] == old.z) return;
  const int shift = (c[0] <= c[1] && c[0] <= c[2]) ? 0 : (c[1] <= c[2] ? 1 : 2);
  const int a = c[shift], b = c[(shift + 1) % 3], cc = c[(shift + 2) % 3];
  sim_triangles[t] = make_int3(a, b, cc);
  if (shift != 0) triangle_rest[t] = rotate_rest_shape(triangle_rest[t], shift);

  const int e_ab = find_joining_edge(ranges, directed_edges, a, b);
  const int e_ac = find_joining_edge(ranges, directed_edges, a, cc);
  const int e_bc = find_joining_edge(ranges, directed_edges, b, cc);
  if (e_ab < 0 || e_ac < 0 || e_bc < 0) {
    printf("ERROR in reorder_triangle!\n");
  } else {
    triangles[t] = make_int3(e_ab, e_ac, e_bc);
    port::relaxed_store(&edge_triangles[e_ab].x, t);  // a -> b runs upwards
    port::relaxed_store(&edge_triangles[e_ac].y, t);  // c -> a runs downwards
    if (b < cc)
      port::relaxed_store(&edge_triangles[e_bc].x, t);
    else
      port::relaxed_store(&edge_triangles[e_bc].y, t);
  }
  const float3 red = make_float3(1.0f, 0.0f, 0.0f);
  debug_colors[a] = red;
  debug_colors[b] = red;
  debug_colors[cc] = red;
}

// One thread per stitch i < n: its closing speed from its ends' distance.
__global__ void plan_stitch_closing_kernel(float* closing_speeds, const float3* x, const int* proxy_map,
                                           const int2* stitches, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int2 st = stitches[i];
  const float beyond = length(x[proxy_map[st.x]] - x[proxy_map[st.y]]) - kStitchSpringRestLength;
  const float speed = beyond / kStitchClosingTime;
  closing_speeds[i] = speed > kStitchClosingFloor ? speed : kStitchClosingFloor;  // a NaN gap takes the floor
}

// One thread per stitch i < n: the capped stitch pull (add_pending_stitch_pull).
__global__ void add_stitch_pull_kernel(float3* forces, const float3* x, const float3* velocities,
                                       const int* vertex_object, const ObjectDataInput* objects,
                                       const std::uint8_t* vertex_flags, const float* vertex_mass,
                                       const int2* stitches, const int* proxy_map, const float* closing_speeds,
                                       float stiffness_factor, int n) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int2 st = stitches[i];
  const int a = proxy_map[st.x], b = proxy_map[st.y];
  if (a == b || (vertex_flags[a] != 0 && vertex_flags[b] != 0)) return;
  const float3 d = x[a] - x[b];
  const float L = length(d);
  const float C = L - kStitchSpringRestLength;
  if (!(C > 0.0f)) return;
  const float allowed = allowed_stitch_approach(L, closing_speeds[i]);
  const float approach = dot(velocities[b] - velocities[a], d) / L;
  const float lag = 1.0f - approach / allowed;
  if (!(lag > 0.0f)) return;
  const float granularity = fminf(objects[vertex_object[a]].granularity, objects[vertex_object[b]].granularity);
  const float k = fmaxf(0.0f, granularity * kStitchGranularityScale * stiffness_factor);
  const float cap = kStitchPullPerWeight * kGravityAcceleration * (fmaxf(vertex_mass[a], 0.0f) + fmaxf(vertex_mass[b], 0.0f));
  const float pull = fminf(cap, k * C) * fminf(lag, 1.0f);
  const float3 f = (pull / L) * d;
  atomic_add(&forces[a], -f);  // several stitches may end at one vertex
  atomic_add(&forces[b], f);
}

}  // namespace

void SolverBase::init_sewing() {
  const int n_s = sizes.num_stitches;
  stitch_sewing_index.resize(n_s);
  sewn_counter.assign(1, 0);
  stitch_states.assign(n_s, std::uint8_t{0});
  proxy_map.resize(sizes.num_vertices);
  thrust::sequence(proxy_map.begin(), proxy_map.end(), 0);
  stitch_closing_speeds.clear();
  if (n_s == 0) return;

  // Sewing of each stitch: the last sewing whose first stitch is at most i.
  const auto first_stitches = thrust::make_transform_iterator(sewings.begin(), FirstStitchOf{});
  thrust::upper_bound(first_stitches, first_stitches + static_cast<std::ptrdiff_t>(sewings.size()),
                      thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(n_s),
                      stitch_sewing_index.begin());
  thrust::transform(stitch_sewing_index.begin(), stitch_sewing_index.end(), stitch_sewing_index.begin(), MinusOne{});

  if (n_s > 1)
    PORT_LAUNCH(check_seam_continuity, blocks(n_s), kThreadsPerBlock)(
        raw(stitches), raw(stitch_sewing_index), raw(vertex_edge_ranges), raw(directed_edges), n_s);
}

void SolverBase::join_welded_state(const WeldJoinedState& joined, float near) {
  const int n_cv = sizes.num_cloth_vertices;
  WeldStateArrays state{};
  state.positions = raw(world_positions);
  state.arrays[state.count] = raw(velocities);
  state.position_like[state.count++] = false;
  for (float3* a : joined.velocity_like)
    if (a != nullptr) {
      state.arrays[state.count] = a;
      state.position_like[state.count++] = false;
    }
  for (float3* a : joined.position_like)
    if (a != nullptr) {
      state.arrays[state.count] = a;
      state.position_like[state.count++] = true;
    }
  thrust::device_vector<float> added_mass(static_cast<std::size_t>(n_cv), 0.0f);
  thrust::device_vector<float3> sums(static_cast<std::size_t>(state.count + 1) * n_cv,
                                     make_float3(0.0f, 0.0f, 0.0f));
  thrust::device_vector<int> far(static_cast<std::size_t>(n_cv), 0);
  PORT_LAUNCH(gather_weld_shares, blocks(n_cv), kThreadsPerBlock)(raw(added_mass), raw(sums), raw(far),
                                                                  raw(proxy_map), raw(vertex_flags),
                                                                  raw(vertex_mass), state, near, n_cv);
  PORT_LAUNCH(join_weld_shares, blocks(n_cv), kThreadsPerBlock)(raw(vertex_mass), state, raw(added_mass), raw(sums),
                                                                raw(far), raw(proxy_map), raw(vertex_flags), n_cv);
}

void SolverBase::update_sewing(bool forced, const WeldJoinedState& joined, float weld_distance) {
  const int n_s = sizes.num_stitches;
  const int before = sewn_counter[0];
  all_sewn = true;
  if (before >= n_s) return;

  const float reach = kForcedWeldReach * average_edge_length;
  PORT_LAUNCH(check_sewing_kernel, blocks(n_s), kThreadsPerBlock)(
      raw(proxy_map), raw(sewn_counter), raw(stitch_states), raw(world_positions), raw(vertex_flags), raw(stitches),
      weld_distance * weld_distance, reach * reach, forced, n_s);
  const int after = sewn_counter[0];
  std::printf("stitches: %d/%d\n", after, n_s);
  std::fflush(stdout);

  if (after > before) {
    const int n_cv = sizes.num_cloth_vertices, n_ce = sizes.num_cloth_edges, n_ct = sizes.num_cloth_triangles;
    const int n_de = static_cast<int>(directed_edges.size());
    if (n_cv > 0) {
      join_welded_state(joined, weld_distance);
      PORT_LAUNCH(update_proxy_mask, blocks(n_cv), kThreadsPerBlock)(raw(proxy_map), raw(vertex_flags), n_cv);
    }
    if (n_ce > 0)
      PORT_LAUNCH(update_proxy_edge, blocks(n_ce), kThreadsPerBlock)(
          raw(edges), raw(edge_opposite_vertices), raw(edge_triangles), raw(ibm_q), raw(proxy_map), n_ce);
    if (n_de > 0)
      PORT_LAUNCH(update_proxy_dir_edges, blocks(n_de), kThreadsPerBlock)(raw(directed_edges), raw(proxy_map),
                                                                           n_de);
    if (n_ct > 0)
      PORT_LAUNCH(update_proxy_triangles, blocks(n_ct), kThreadsPerBlock)(
          raw(debug_colors), raw(triangles), raw(sim_triangles), raw(edge_triangles), raw(triangle_rest),
          raw(proxy_map), raw(vertex_edge_ranges), raw(directed_edges), n_ct);
  }
  all_sewn = false;
}

void SolverBase::plan_stitch_closing() {
  const int n_s = sizes.num_stitches;
  if (n_s <= 0 || stitch_closing_speeds.size() == static_cast<std::size_t>(n_s)) return;
  stitch_closing_speeds.resize(static_cast<std::size_t>(n_s));
  PORT_LAUNCH(plan_stitch_closing_kernel, blocks(n_s), kThreadsPerBlock)(
      raw(stitch_closing_speeds), raw(world_positions), raw(proxy_map), raw(stitches), n_s);
}

void SolverBase::limit_stitch_closing(float3* moved, float hs) {
  const int n_s = sizes.num_stitches, n_cv = sizes.num_cloth_vertices;
  if (all_sewn || n_s <= 0 || n_cv <= 0) return;
  plan_stitch_closing();
  stitch_corrections.resize(static_cast<std::size_t>(n_cv));
  stitch_fast_counts.resize(static_cast<std::size_t>(n_cv));
  thrust::fill(stitch_corrections.begin(), stitch_corrections.end(), make_float3(0.0f, 0.0f, 0.0f));
  thrust::fill(stitch_fast_counts.begin(), stitch_fast_counts.end(), 0);
  PORT_LAUNCH(count_fast_stitches, blocks(n_s), kThreadsPerBlock)(raw(stitch_fast_counts), raw(velocities),
                                                                  raw(world_positions), raw(inv_mass),
                                                                  raw(vertex_flags), raw(proxy_map), raw(stitches),
                                                                  raw(stitch_closing_speeds), n_s);
  PORT_LAUNCH(limit_stitch_closing_kernel, blocks(n_s), kThreadsPerBlock)(
      raw(stitch_corrections), raw(stitch_fast_counts), raw(velocities), raw(world_positions), raw(inv_mass),
      raw(vertex_flags), raw(proxy_map), raw(stitches), raw(stitch_closing_speeds), n_s);
  PORT_LAUNCH(apply_stitch_closing, blocks(n_cv), kThreadsPerBlock)(raw(velocities), moved, raw(stitch_corrections),
                                                                    hs, n_cv);
}

void add_pending_stitch_pull(SolverBase& s, const float3* x, float sewing_k) {
  const int n_s = s.sizes.num_stitches;
  if (s.all_sewn || n_s <= 0) return;
  s.plan_stitch_closing();
  PORT_LAUNCH(add_stitch_pull_kernel, blocks(n_s), kThreadsPerBlock)(
      raw(s.forces), x, raw(s.velocities), raw(s.vertex_object), raw(s.objects), raw(s.vertex_flags),
      raw(s.vertex_mass), raw(s.stitches), raw(s.proxy_map), raw(s.stitch_closing_speeds), sewing_k, n_s);
}
