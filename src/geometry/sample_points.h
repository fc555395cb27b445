// The point sampler: fills closed 2D outlines with samples spread evenly at a
// spacing and triangulates outline points plus samples into a mesh that keeps
// only the triangles inside the outline.
//
// Outlines arrive as points plus, per point, the index of its successor along
// its closed loop. Outer contours run counter-clockwise and holes clockwise
// (x right, y up): inside is where the winding number reaches 0.5.
#pragma once

#include <cstdint>
#include <vector>

#include "device_buffer.cuh"
#include "port/device.cuh"

class CoverageRasterizer;

// Cell states of Sampler::grid.
enum CellState : std::uint8_t { CELL_EMPTY = 0, CELL_BOUNDARY = 2, CELL_INSIDE = 4 };

// Grid geometry of one sampling run, passed by value to every kernel. All
// lengths in normalised units (the outline scaled into the unit square).
struct Params {
  float spacing;     // target spacing t
  float cell_size;   // t / sqrt(2)
  int32_t res;       // cells per side covering the unit square
  int32_t dim;       // res rounded up to a multiple of 64: side and row stride of every grid
  int32_t capacity;  // dim * dim: size of the per-sample arrays
};

// The same quantities in 64 bits, so that a spacing tiny against the outline
// can be refused before anything is allocated. res is 0 when t is not a
// positive finite number.
struct GridSize {
  int64_t res;
  int64_t dim;
  int64_t capacity;
};
GridSize grid_size_for(float t);

// Device bytes one run needs for a dim x dim grid: 83 per cell for the
// sampler's buffers plus 8 per pixel for the rasterizer's image.
uint64_t grid_bytes(int64_t dim);

// Wall-clock milliseconds of the phases of the last Sampler::sample.
struct SamplerTimings {
  double generators = 0;   // buffer allocation and generator set-up
  double rasterize = 0;    // normalising, segments and the coverage image
  double place = 0;        // boundary and interior samples
  double relax = 0;        // both relaxation phases and the sample validation
  double triangulate = 0;  // the constrained Delaunay triangulation
  double validate = 0;     // triangle validation and mapping back
};

// One sampling run; made afresh per call, owns every device buffer it uses.
class Sampler {
 public:
  Sampler();

  // Fills out_points (x, y per output point, caller's units: the outline
  // points in input order, then the kept interior samples) and out_triangles
  // (three indices per triangle). next: one successor per point, each in
  // [0, N). Throws std::runtime_error, before any device work, for a bad
  // successor array, a spacing that is not finite and positive, a point that
  // is not finite, or a grid beyond the rasterizer's image size or the
  // device's free memory.
  void sample(const std::vector<float2>& input, const std::vector<int>& next, float spacing, float step1,
              int iterations1, float step2, int iterations2, std::vector<float>& out_points,
              std::vector<int>& out_triangles);

  // Computes params from the normalised spacing t, (re)allocates the grid
  // and sample buffers and seeds one generator per grid position.
  void set_spacing(float t);

  // `iterations` repulsion steps moving interior samples by at most
  // spacing * step each.
  void relax(float step, int iterations);

  Params params{};
  SamplerTimings timings;

  DeviceBuffer<std::uint8_t> grid;           // dim^2 cell states
  DeviceBuffer<float2> points;               // capacity samples: boundary [0, nb), interior [nb, n)
  DeviceBuffer<int32_t> cell_slots;          // 4 * dim^2: first four samples per cell
  DeviceBuffer<std::uint8_t> cell_counts;    // dim^2: samples binned per cell (wraps at 256)
  DeviceBuffer<float2> forces;               // capacity repulsion sums
  DeviceBuffer<std::uint8_t> valid;          // capacity keep flags of interior samples
  DeviceBuffer<int32_t> counter;             // 1: append position into points
  DeviceBuffer<curandStateXORWOW> rng_states;  // capacity generators
  DeviceBuffer<float2> input_points;         // N normalised outline points
  DeviceBuffer<int32_t> input_next;          // N successor indices
  DeviceBuffer<int32_t> input_prev;          // N predecessor indices (-1: none)

 private:
  // Phases of sample(), in order.
  const float* rasterize_outline(const std::vector<float2>& normalised, const std::vector<int>& next,
                                 CoverageRasterizer& rasterizer);
  void place_samples(const std::vector<float2>& normalised, const std::vector<int>& next, const float* coverage);
  std::vector<float2> kept_samples(const std::vector<float2>& normalised);
  std::vector<std::uint8_t> inside_triangles(const std::vector<float2>& output, const std::vector<int3>& triangles,
                                             int count_outline);

  int nb = 0;  // boundary sample count
  int n = 0;   // total sample count
};

#if defined(__CUDACC__) || defined(SORVEL_BACKEND_HOST)
// ---- kernels (device sources only) ------------------------------------------
// 2D kernels run 16 x 16 threads per block over grid positions, the others
// 256 threads per block over their items.

__global__ void k_init_rng(curandStateXORWOW* states, int capacity, unsigned long long seed);
__global__ void k_fill_boundary(Params p, const float2* input_points, const int* input_next, int count,
                                std::uint8_t* grid, float2* points, int* counter);
__global__ void k_copy_fill(Params p, const float* coverage, std::uint8_t* grid);
__global__ void k_generate_interior(Params p, const std::uint8_t* grid, curandStateXORWOW* states, float2* points,
                                    int* counter);
__global__ void k_reset_grid_multi(Params p, std::uint8_t* cell_counts);
__global__ void k_build_grid(Params p, const float2* points, int n, std::uint8_t* cell_counts, int* cell_slots);
__global__ void k_compute_repulsion(Params p, const float2* points, int nb, int n, const std::uint8_t* cell_counts,
                                    const int* cell_slots, float2* forces);
__global__ void k_apply_force(Params p, const float2* forces, int nb, int n, float step, float2* points);
__global__ void k_validate(Params p, const float2* points, const std::uint8_t* grid, int nb, int n,
                           std::uint8_t* valid);
// keep[j] := 1 when triangle j of `points` (normalised) belongs to the inside;
// the `count_outline` leading points are the outline points with successors
// next and predecessors prev (-1: none).
__global__ void k_validate_triangles(Params p, const float2* points, const int3* triangles, int count,
                                     const int* next, const int* prev, int count_outline,
                                     const std::uint8_t* grid, std::uint8_t* keep);

// Byte-wide atomics by compare-and-swap on the containing 32-bit word (the
// word must lie inside the allocation; the sampler's byte grids are dim^2
// bytes, a multiple of 4096). `update` maps the old byte to the new one; the
// old byte is returned.
template <class Update>
__device__ __forceinline__ std::uint8_t atomic_update_byte(std::uint8_t* address, Update update) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  unsigned* word = reinterpret_cast<unsigned*>(a & ~std::uintptr_t(3));
  const unsigned shift = static_cast<unsigned>(a & 3u) * 8u;
  unsigned old = atomicCAS(word, 0u, 0u);  // an atomic read: writes only 0 over 0
  unsigned assumed;
  do {
    assumed = old;
    const unsigned byte = (assumed >> shift) & 0xffu;
    const unsigned fresh = (assumed & ~(0xffu << shift)) | ((update(byte) & 0xffu) << shift);
    old = atomicCAS(word, assumed, fresh);
  } while (old != assumed);
  return static_cast<std::uint8_t>((old >> shift) & 0xffu);
}

__device__ __forceinline__ std::uint8_t atomic_or_byte(std::uint8_t* address, std::uint8_t bits) {
  return atomic_update_byte(address, [bits](unsigned b) { return b | bits; });
}

// Wraps from 255 to 0.
__device__ __forceinline__ std::uint8_t atomic_increment_byte(std::uint8_t* address) {
  return atomic_update_byte(address, [](unsigned b) { return b + 1u; });
}
#endif

// ---- entries --------------------------------------------------------------

// points: x, y floats (a trailing odd value is ignored); next: successor per
// point; spacing in the caller's units. Runs the GPU start-up, then the
// sampler with relaxation (0.02, 15) and (0.01, 35).
void sample_points_impl(const std::vector<float>& points, const std::vector<int>& next, float spacing,
                        std::vector<float>& out_points, std::vector<int>& out_triangles);

// The same run without the start-up (its caller runs it); prints the phase
// times and "sampler.sample time: <ms>" and returns the dim x dim cell
// states (row stride dim), empty with no outline points.
std::vector<std::uint8_t> sample_points_dbg_impl(const std::vector<float>& points, const std::vector<int>& next,
                                                 float spacing);
