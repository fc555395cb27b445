#include "port/device.cuh"

#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "delaunay/RunDelaunay.h"
#include "geometry/sample_points.h"
#include "gpu_startup.h"
#include "render/coverage_rasterizer.h"

namespace {

constexpr unsigned long long rng_seed = 1234;
constexpr int tile = 16;  // 2D launches: tile x tile threads per block

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point& since) {
  const Clock::time_point now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - since).count();
  since = now;
  return ms;
}

dim3 tiles_for(int side) {
  const unsigned b = port::blocks_for(static_cast<std::size_t>(side), tile);
  return dim3(b, b);
}

std::string spacing_text(float spacing) {
  std::ostringstream s;
  s << spacing;
  return s.str();
}

// Everything that can be refused without touching the device.
void check_inputs(const std::vector<float2>& input, const std::vector<int>& next, float spacing) {
  const std::size_t count = input.size();
  if (!std::isfinite(spacing) || !(spacing > 0.0f))
    throw std::runtime_error("sample_points: spacing must be finite and positive, got " + spacing_text(spacing));
  if (next.size() != count)
    throw std::runtime_error("sample_points: successors must have one entry per outline point (" +
                             std::to_string(count) + " points, " + std::to_string(next.size()) + " successors)");
  for (std::size_t i = 0; i < count; ++i) {
    if (next[i] < 0 || static_cast<std::size_t>(next[i]) >= count)
      throw std::runtime_error("sample_points: successor " + std::to_string(next[i]) + " of point " +
                               std::to_string(i) + " lies outside [0, " + std::to_string(count) + ")");
    if (!std::isfinite(input[i].x) || !std::isfinite(input[i].y))
      throw std::runtime_error("sample_points: outline point " + std::to_string(i) + " is not finite");
  }
}

// Cell (cx, cy) of a normalised position: cell (i, j) is centred on
// (i * cell_size, j * cell_size).
__device__ __forceinline__ int2 cell_of(const Params& p, float2 q) {
  return make_int2(port::saturating_cast<int>(q.x / p.cell_size + 0.5f),
                   port::saturating_cast<int>(q.y / p.cell_size + 0.5f));
}

__device__ __forceinline__ bool in_grid(const Params& p, int2 c) {
  return c.x >= 0 && c.x < p.dim && c.y >= 0 && c.y < p.dim;
}

__device__ __forceinline__ int cell_index(const Params& p, int2 c) { return c.y * p.dim + c.x; }

// Claims the cell of q for a boundary sample and appends q when this thread
// claimed it first. False when q's cell lies outside the grid.
__device__ __forceinline__ bool claim_boundary_cell(const Params& p, float2 q, std::uint8_t* grid, float2* points,
                                                    int* counter) {
  const int2 c = cell_of(p, q);
  if (!in_grid(p, c)) return false;
  // Concurrent threads may share a cell: only the OR that saw 0 appends.
  if (atomic_or_byte(&grid[cell_index(p, c)], CELL_BOUNDARY) == CELL_EMPTY) points[atomicAdd(counter, 1)] = q;
  return true;
}

__device__ __forceinline__ float2 sub(float2 a, float2 b) { return make_float2(a.x - b.x, a.y - b.y); }
__device__ __forceinline__ float dot(float2 a, float2 b) { return a.x * b.x + a.y * b.y; }

// Grid position of the calling thread in a 2D launch.
__device__ __forceinline__ int2 grid_position() {
  return make_int2(static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x),
                   static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y));
}

}  // namespace

GridSize grid_size_for(float t) {
  if (!std::isfinite(t) || !(t > 0.0f)) return GridSize{0, 0, 0};
  const float cell_size = t / sqrtf(2.0f);
  const float cells = ceilf(1.0f / cell_size);
  // Beyond 2^40 cells per side every bound is refused anyway; saturate there.
  const int64_t res = cells >= 1099511627776.0f ? int64_t(1) << 40 : static_cast<int64_t>(cells);
  const int64_t dim = ((res + 63) / 64) * 64;
  return GridSize{res, dim, dim * dim};
}

uint64_t grid_bytes(int64_t dim) {
  const uint64_t cells = static_cast<uint64_t>(dim) * static_cast<uint64_t>(dim);
  constexpr uint64_t per_cell = 1 + 16 + 1 + 8 + 8 + 1 + sizeof(curandStateXORWOW);
  constexpr uint64_t per_pixel = 8;
  return cells * (per_cell + per_pixel);
}

// ---- kernels ------------------------------------------------------------

// One thread per generator i < count, 256 per block.
__global__ void k_init_rng(curandStateXORWOW* states, int count, unsigned long long seed) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  curand_init(seed, static_cast<unsigned long long>(i), 0, &states[i]);
}

// One thread per outline point i < count, 256 per block: the point and the
// midpoint of its edge to its successor each claim a free cell.
__global__ void k_fill_boundary(Params p, const float2* input_points, const int* input_next, int count,
                                std::uint8_t* grid, float2* points, int* counter) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= count) return;
  const float2 v = input_points[i];
  if (!claim_boundary_cell(p, v, grid, points, counter)) return;
  const float2 w = input_points[input_next[i]];
  claim_boundary_cell(p, make_float2((v.x + w.x) * 0.5f, (v.y + w.y) * 0.5f), grid, points, counter);
}

// One thread per grid position (x, y), x, y < res, 16 x 16 per block. Cell c
// and pixel c are read against each other by index. Only boundary states of
// neighbours are tested, so cells turned inside concurrently do not matter.
__global__ void k_copy_fill(Params p, const float* coverage, std::uint8_t* grid) {
  const int2 g = grid_position();
  if (g.x >= p.res || g.y >= p.res) return;
  const int c = cell_index(p, g);
  if (grid[c] != CELL_EMPTY || !(coverage[c] >= 0.5f)) return;
  bool touches_boundary = false, touches_outside = false;
  const int2 neighbours[4] = {make_int2(g.x - 1, g.y), make_int2(g.x + 1, g.y), make_int2(g.x, g.y - 1),
                              make_int2(g.x, g.y + 1)};
  for (const int2 q : neighbours) {
    if (q.x < 0 || q.x >= p.res || q.y < 0 || q.y >= p.res) continue;
    const int k = cell_index(p, q);
    if (grid[k] == CELL_BOUNDARY)
      touches_boundary = true;
    else if (coverage[k] < 0.5f)
      touches_outside = true;
  }
  if (!(touches_boundary && touches_outside)) grid[c] = CELL_INSIDE;
}

// One thread per grid position (x, y), x, y < res, 16 x 16 per block: one
// jittered sample per inside cell from the cell's own generator (stride res).
__global__ void k_generate_interior(Params p, const std::uint8_t* grid, curandStateXORWOW* states, float2* points,
                                    int* counter) {
  const int2 g = grid_position();
  if (g.x >= p.res || g.y >= p.res) return;
  if (grid[cell_index(p, g)] != CELL_INSIDE) return;
  curandStateXORWOW* state = &states[g.y * p.res + g.x];
  curandStateXORWOW local = *state;
  const float u = curand_uniform(&local);
  const float v = curand_uniform(&local);
  *state = local;
  const float2 q = make_float2(p.cell_size * (static_cast<float>(g.x) + u - 0.5f),
                               p.cell_size * (static_cast<float>(g.y) + v - 0.5f));
  points[atomicAdd(counter, 1)] = q;
}

// One thread per grid position (x, y), x, y < dim, 16 x 16 per block.
__global__ void k_reset_grid_multi(Params p, std::uint8_t* cell_counts) {
  const int2 g = grid_position();
  if (g.x >= p.dim || g.y >= p.dim) return;
  cell_counts[cell_index(p, g)] = 0;
}

// One thread per sample i < n, 256 per block: bins the sample; a cell lists
// its first four samples. Samples share cells, hence the atomic count.
__global__ void k_build_grid(Params p, const float2* points, int n, std::uint8_t* cell_counts, int* cell_slots) {
  const int i = static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int2 c = cell_of(p, points[i]);
  if (!in_grid(p, c)) return;
  const int idx = cell_index(p, c);
  const unsigned k = atomic_increment_byte(&cell_counts[idx]);
  if (k <= 3) cell_slots[4 * idx + static_cast<int>(k)] = i;
}

// One thread per interior sample i in [nb, n), 256 per block: the sum of
// d / |d|^3 over the samples listed in the 3 x 3 cells around i within the
// cut-off, every kind of sample repelling.
__global__ void k_compute_repulsion(Params p, const float2* points, int nb, int n, const std::uint8_t* cell_counts,
                                    const int* cell_slots, float2* forces) {
  const int i = nb + static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const float2 pi = points[i];
  const int2 c = cell_of(p, pi);
  const float cutoff = fmaf(p.spacing * p.spacing, 0.5f, 1e-6f);
  float2 sum = make_float2(0.0f, 0.0f);
  const int x_end = min(p.dim, c.x + 2), y_end = min(p.dim, c.y + 2);
  for (int x = max(c.x - 1, 0); x < x_end; ++x)
    for (int y = max(c.y - 1, 0); y < y_end; ++y) {
      const int idx = y * p.dim + x;
      const int listed = min(static_cast<int>(cell_counts[idx]), 4);
      for (int s = 0; s < listed; ++s) {
        const int j = cell_slots[4 * idx + s];
        if (j == i) continue;
        const float2 d = sub(pi, points[j]);
        const float d2 = dot(d, d);
        if (!(d2 > 1e-10f && d2 < cutoff)) continue;
        const float w = 1.0f / (d2 * sqrtf(d2));
        sum.x += d.x * w;
        sum.y += d.y * w;
      }
    }
  forces[i] = sum;
}

// One thread per interior sample i in [nb, n), 256 per block: moves the
// sample along its repulsion, clamped to spacing * step.
__global__ void k_apply_force(Params p, const float2* forces, int nb, int n, float step, float2* points) {
  const int i = nb + static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  float2 f = forces[i];
  const float limit = p.spacing * step;
  const float f2 = dot(f, f);
  if (f2 > limit * limit) {
    const float len = sqrtf(f2);
    if (len < 1e-8f) {
      f = make_float2(0.0f, 0.0f);
    } else {
      const float scale = limit / len;
      f = make_float2(f.x * scale, f.y * scale);
    }
  }
  points[i] = make_float2(points[i].x + f.x, points[i].y + f.y);
}

// One thread per interior sample i in [nb, n), 256 per block.
__global__ void k_validate(Params p, const float2* points, const std::uint8_t* grid, int nb, int n,
                           std::uint8_t* valid) {
  const int i = nb + static_cast<int>(port::global_thread_index());
  if (i >= n) return;
  const int2 c = cell_of(p, points[i]);
  valid[i] = (in_grid(p, c) && grid[cell_index(p, c)] == CELL_INSIDE) ? 1 : 0;
}

__device__ __forceinline__ float cross2(float2 a, float2 b) { return a.x * b.y - a.y * b.x; }

// Whether q lies in the inside sector at outline vertex a, whose outline
// runs prev -> a -> next with the inside on its left.
__device__ __forceinline__ bool inside_corner(float2 a, float2 next, float2 prev, float2 q) {
  const float2 d1 = sub(next, a), d2 = sub(prev, a), r = sub(q, a);
  const bool left_of_next = cross2(d1, r) > 0.0f, left_of_prev = cross2(r, d2) > 0.0f;
  return cross2(d1, d2) >= 0.0f ? (left_of_next && left_of_prev) : (left_of_next || left_of_prev);
}

// Whether a triangle of outline points alone, with centroid g, lies on the
// inside of the outline: the last vertex v that some vertex u (the first in
// order a, b, c) precedes along the outline decides by the side of u -> v.
__device__ __forceinline__ bool inside_by_outline(int3 t, float2 g, const float2* points, const int* next,
                                                  const int* prev) {
  const int vs[3] = {t.x, t.y, t.z};
  int u = -1, v = -1;
  for (const int cand_v : vs)
    for (const int cand_u : vs)
      if (next[cand_u] == cand_v) {
        u = cand_u;
        v = cand_v;
        break;
      }
  if (u < 0) {
    // No outline edge among the vertices: the triangle lies on one side of
    // the outline edges at each of its corners; read the side at the first
    // vertex with two outline neighbours.
    for (const int w : vs) {
      if (next[w] == w || prev[w] < 0 || prev[w] == w) continue;
      return inside_corner(points[w], points[next[w]], points[prev[w]], g);
    }
    return true;
  }
  const float2 pu = points[u], pv = points[v];
  const float side = (g.x - pu.x) * (pv.y - pu.y) - (g.y - pu.y) * (pv.x - pu.x);
  return !(side > 0.0f);
}

// One thread per triangle j < count, 256 per block. A triangle with a sample
// vertex is kept unless degenerate; one of outline points alone is judged by
// the state of its centroid's cell and, in a boundary cell, by its edge
// lengths and the side of the outline at its vertices.
__global__ void k_validate_triangles(Params p, const float2* points, const int3* triangles, int count,
                                     const int* next, const int* prev, int count_outline,
                                     const std::uint8_t* grid, std::uint8_t* keep) {
  const int j = static_cast<int>(port::global_thread_index());
  if (j >= count) return;
  const int3 t = triangles[j];
  const float2 a = points[t.x], b = points[t.y], c = points[t.z];
  const float2 e1 = sub(b, a), e2 = sub(c, a);
  if (fabsf(e1.x * e2.y - e1.y * e2.x) < 1e-8f) {
    keep[j] = 0;
    return;
  }
  if (t.x >= count_outline || t.y >= count_outline || t.z >= count_outline) {
    keep[j] = 1;
    return;
  }
  const float2 g = make_float2((a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f);
  const int2 cell = cell_of(p, g);
  const std::uint8_t state = in_grid(p, cell) ? grid[cell_index(p, cell)] : std::uint8_t(CELL_EMPTY);
  if (state == CELL_INSIDE) {
    keep[j] = 1;
    return;
  }
  if (state != CELL_BOUNDARY) {
    keep[j] = 0;
    return;
  }
  const float limit = 9.0f * (p.spacing * p.spacing);
  const float2 e3 = sub(c, b);
  if (dot(e1, e1) > limit || dot(e2, e2) > limit || dot(e3, e3) > limit) {
    keep[j] = 0;
    return;
  }
  keep[j] = inside_by_outline(t, g, points, next, prev) ? 1 : 0;
}

// ---- Sampler ------------------------------------------------------------

Sampler::Sampler() : counter(1) {}

void Sampler::set_spacing(float t) {
  const GridSize size = grid_size_for(t);
  params.spacing = t;
  params.cell_size = t / sqrtf(2.0f);
  params.res = static_cast<int32_t>(size.res);
  params.dim = static_cast<int32_t>(size.dim);
  params.capacity = static_cast<int32_t>(size.capacity);

  const std::size_t cells = static_cast<std::size_t>(size.capacity);
  grid.resize_discard(cells);
  points.resize_discard(cells);
  cell_slots.resize_discard(4 * cells);
  cell_counts.resize_discard(cells);
  forces.resize_discard(cells);
  valid.resize_discard(cells);
  rng_states.resize_discard(cells);
  // Only the generators of the res x res cells are ever drawn from (cell
  // (x, y) uses generator y * res + x); the grid's padding to a multiple of
  // 64 would multiply a small panel's start-up by up to ten.
  const int generators = static_cast<int>(size.res * size.res);
  if (generators > 0)
    PORT_LAUNCH(k_init_rng, port::blocks_for(generators, 256), 256)(rng_states.data(), generators, rng_seed);
}

void Sampler::relax(float step, int iterations) {
  for (int it = 0; it < iterations; ++it) {
    PORT_LAUNCH(k_reset_grid_multi, tiles_for(params.dim), dim3(tile, tile))(params, cell_counts.data());
    if (n > 0)
      PORT_LAUNCH(k_build_grid, port::blocks_for(n, 256), 256)(params, points.data(), n, cell_counts.data(),
                                                               cell_slots.data());
    if (n > nb) {
      const unsigned blocks = port::blocks_for(n - nb, 256);
      PORT_LAUNCH(k_compute_repulsion, blocks, 256)(params, points.data(), nb, n, cell_counts.data(),
                                                    cell_slots.data(), forces.data());
      PORT_LAUNCH(k_apply_force, blocks, 256)(params, forces.data(), nb, n, step, points.data());
    }
  }
}

namespace {

// The outline's frame: normalised = (q - lo + spacing / 2) * scale puts the
// outline, with half a spacing of margin, into the unit square.
struct Frame {
  float2 lo;
  float scale;
};

Frame outline_frame(const std::vector<float2>& input, float spacing) {
  float2 lo = make_float2(FLT_MAX, FLT_MAX), hi = make_float2(-FLT_MAX, -FLT_MAX);
  for (const float2& q : input) {
    if (q.x < lo.x) lo.x = q.x;
    if (q.y < lo.y) lo.y = q.y;
    if (q.x > hi.x) hi.x = q.x;
    if (q.y > hi.y) hi.y = q.y;
  }
  return Frame{lo, 1.0f / (fmaxf(hi.x - lo.x, hi.y - lo.y) + spacing)};
}

// Refuses a grid the rasterizer cannot draw or the device cannot hold before
// anything is allocated.
void refuse_oversized_grid(const GridSize& size, float spacing, const CoverageRasterizer& rasterizer) {
  if (size.res < 1 || size.dim > static_cast<int64_t>(rasterizer.maxImageSize()))
    throw std::runtime_error("sample_points: spacing " + spacing_text(spacing) + " needs a " +
                             (size.res < 1 ? std::string("practically unbounded")
                                           : std::to_string(size.dim) + " x " + std::to_string(size.dim)) +
                             " cell grid, above the rasterizer's maximum image size " +
                             std::to_string(rasterizer.maxImageSize()));
  std::size_t free_bytes = 0, total_bytes = 0;
  cudaMemGetInfo(&free_bytes, &total_bytes);
  const uint64_t needed = grid_bytes(size.dim);
  if (size.capacity > std::numeric_limits<int32_t>::max() || needed > free_bytes)
    throw std::runtime_error("sample_points: spacing " + spacing_text(spacing) + " needs " +
                             std::to_string(needed) + " bytes of device memory for its " +
                             std::to_string(size.dim) + " x " + std::to_string(size.dim) + " cell grid, " +
                             std::to_string(free_bytes) + " are free");
}

std::vector<float2> normalise(const std::vector<float2>& input, const Frame& frame, float spacing) {
  std::vector<float2> normalised(input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    normalised[i] = make_float2((input[i].x - frame.lo.x + spacing / 2) * frame.scale,
                                (input[i].y - frame.lo.y + spacing / 2) * frame.scale);
  return normalised;
}

// One predecessor per point, -1 for none.
std::vector<int> predecessors(const std::vector<int>& next) {
  const int count = static_cast<int>(next.size());
  std::vector<int> prev(next.size(), -1);
  for (int j = 0; j < count; ++j)
    if (next[j] != j && prev[next[j]] < 0) prev[next[j]] = j;
  return prev;
}

// The outline edges (j, next[j]) as the triangulation's constraints.
std::vector<int2> outline_constraints(const std::vector<int>& next) {
  std::vector<int2> constraints(next.size());
  for (std::size_t j = 0; j < next.size(); ++j) constraints[j] = make_int2(static_cast<int>(j), next[j]);
  return constraints;
}

// The points back in the caller's units, and the kept triangles.
void write_output(const std::vector<float2>& output, const Frame& frame, float spacing,
                  const std::vector<int3>& triangles, const std::vector<std::uint8_t>& keep,
                  std::vector<float>& out_points, std::vector<int>& out_triangles) {
  out_points.resize(2 * output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    out_points[2 * i] = output[i].x / frame.scale - spacing / 2 + frame.lo.x;
    out_points[2 * i + 1] = output[i].y / frame.scale - spacing / 2 + frame.lo.y;
  }
  for (std::size_t j = 0; j < triangles.size(); ++j)
    if (keep[j] == 1) {
      out_triangles.push_back(triangles[j].x);
      out_triangles.push_back(triangles[j].y);
      out_triangles.push_back(triangles[j].z);
    }
}

}  // namespace

// The coverage image of the outline (drawn in cell units) on a dim x dim grid.
const float* Sampler::rasterize_outline(const std::vector<float2>& normalised, const std::vector<int>& next,
                                        CoverageRasterizer& rasterizer) {
  const float res = static_cast<float>(params.res);
  std::vector<float4> segments(normalised.size());
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    const float2 a = normalised[i], b = normalised[next[i]];
    segments[i] = make_float4(a.x * res, a.y * res, b.x * res, b.y * res);
  }
  return renderCoverage(rasterizer, segments, params.dim, params.dim, nullptr);
}

// Boundary samples along the outline, the inside cells from the coverage,
// then one interior sample per free inside cell; sets nb and n.
void Sampler::place_samples(const std::vector<float2>& normalised, const std::vector<int>& next,
                            const float* coverage) {
  const int count = static_cast<int>(normalised.size());
  input_points.upload(normalised);
  input_next.upload(next);
  input_prev.upload(predecessors(next));
  grid.fill_bytes(0);
  counter.fill_bytes(0);
  PORT_LAUNCH(k_fill_boundary, port::blocks_for(count, 256), 256)(params, input_points.data(), input_next.data(),
                                                                  count, grid.data(), points.data(),
                                                                  counter.data());
  counter.download(&nb, 1);
  PORT_LAUNCH(k_copy_fill, tiles_for(params.res), dim3(tile, tile))(params, coverage, grid.data());
  PORT_LAUNCH(k_generate_interior, tiles_for(params.res), dim3(tile, tile))(params, grid.data(),
                                                                            rng_states.data(), points.data(),
                                                                            counter.data());
  counter.download(&n, 1);
}

// The outline points followed by the interior samples that stayed valid.
std::vector<float2> Sampler::kept_samples(const std::vector<float2>& normalised) {
  if (n > nb)
    PORT_LAUNCH(k_validate, port::blocks_for(n - nb, 256), 256)(params, points.data(), grid.data(), nb, n,
                                                                valid.data());
  cudaDeviceSynchronize();
  std::vector<float2> samples(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(n));
  points.download(samples.data(), samples.size());
  valid.download(flags.data(), flags.size());
  std::vector<float2> output(normalised);
  for (int i = nb; i < n; ++i)
    if (flags[i]) output.push_back(samples[i]);
  return output;
}

// keep[j] = 1 for the triangles of `output` that lie inside the outline.
std::vector<std::uint8_t> Sampler::inside_triangles(const std::vector<float2>& output,
                                                    const std::vector<int3>& triangles, int count_outline) {
  const int tri_count = static_cast<int>(triangles.size());
  std::vector<std::uint8_t> keep(triangles.size());
  if (tri_count == 0) return keep;
  DeviceBuffer<int3> device_triangles;
  DeviceBuffer<float2> device_output;
  DeviceBuffer<std::uint8_t> device_keep(triangles.size());
  device_triangles.upload(triangles);
  device_output.upload(output);
  PORT_LAUNCH(k_validate_triangles, port::blocks_for(tri_count, 256), 256)(
      params, device_output.data(), device_triangles.data(), tri_count, input_next.data(), input_prev.data(),
      count_outline, grid.data(), device_keep.data());
  device_keep.download(keep.data(), keep.size());
  return keep;
}

void Sampler::sample(const std::vector<float2>& input, const std::vector<int>& next, float spacing, float step1,
                     int iterations1, float step2, int iterations2, std::vector<float>& out_points,
                     std::vector<int>& out_triangles) {
  const port::SerialAlgorithmScope algorithms;  // scans and compactions on the caller; kernels stay parallel
  out_points.clear();
  out_triangles.clear();
  timings = SamplerTimings{};
  check_inputs(input, next, spacing);
  if (input.empty()) return;

  Clock::time_point mark = Clock::now();
  const Frame frame = outline_frame(input, spacing);
  const float t = frame.scale * spacing;
  CoverageRasterizer& rasterizer = getCoverageRasterizer();
  refuse_oversized_grid(grid_size_for(t), spacing, rasterizer);
  set_spacing(t);
  cudaDeviceSynchronize();
  timings.generators = elapsed_ms(mark);

  const std::vector<float2> normalised = normalise(input, frame, spacing);
  const float* coverage = rasterize_outline(normalised, next, rasterizer);
  timings.rasterize = elapsed_ms(mark);

  place_samples(normalised, next, coverage);
  timings.place = elapsed_ms(mark);

  relax(step1, iterations1);
  relax(step2, iterations2);
  const std::vector<float2> output = kept_samples(normalised);
  timings.relax = elapsed_ms(mark);

  const std::vector<int3> triangles = run_delaunay(output, outline_constraints(next));
  timings.triangulate = elapsed_ms(mark);

  const std::vector<std::uint8_t> keep = inside_triangles(output, triangles, static_cast<int>(input.size()));
  write_output(output, frame, spacing, triangles, keep, out_points, out_triangles);
  timings.validate = elapsed_ms(mark);
}

// ---- entries --------------------------------------------------------------

namespace {

std::vector<float2> outline_points(const std::vector<float>& points) {
  std::vector<float2> out(points.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = make_float2(points[2 * i], points[2 * i + 1]);
  return out;
}

constexpr float relax_step1 = 0.02f, relax_step2 = 0.01f;
constexpr int relax_iterations1 = 15, relax_iterations2 = 35;

}  // namespace

void sample_points_impl(const std::vector<float>& points, const std::vector<int>& next, float spacing,
                        std::vector<float>& out_points, std::vector<int>& out_triangles) {
  const std::vector<float2> input = outline_points(points);
  check_inputs(input, next, spacing);
  init_gpu_once();
  Sampler sampler;
  sampler.sample(input, next, spacing, relax_step1, relax_iterations1, relax_step2, relax_iterations2, out_points,
                 out_triangles);
}

std::vector<std::uint8_t> sample_points_dbg_impl(const std::vector<float>& points, const std::vector<int>& next,
                                                 float spacing) {
  const std::vector<float2> input = outline_points(points);
  Sampler sampler;
  std::vector<float> out_points;
  std::vector<int> out_triangles;
  const Clock::time_point start = Clock::now();
  sampler.sample(input, next, spacing, relax_step1, relax_iterations1, relax_step2, relax_iterations2, out_points,
                 out_triangles);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!input.empty()) {
    const SamplerTimings& t = sampler.timings;
    std::printf("sampler.generators time: %g\nsampler.rasterize time: %g\nsampler.place time: %g\n"
                "sampler.relax time: %g\nsampler.triangulate time: %g\nsampler.validate time: %g\n",
                t.generators, t.rasterize, t.place, t.relax, t.triangulate, t.validate);
  }
  std::printf("sampler.sample time: %g\n", ms);
  std::fflush(stdout);
  if (input.empty()) return {};
  return sampler.grid.download();
}
