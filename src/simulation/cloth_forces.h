// The cloth's internal force kernels shared by every solver: membrane stretch
// and shear, quadratic and dihedral bending, edge springs, stitch springs, and
// the small per-vertex kernels (inverse masses, contact-weight division,
// velocity smoothing).
//
// Shared contract of the force kernels:
// - Positions are world positions indexed by global vertex index.
// - Every output is accumulated with float atomic additions into arrays the
//   caller has cleared; a kernel never clears or overwrites an output. (The
//   per-vertex gather at the end of this header is the exception.)
// - An output marked "or null" is requested by passing a device array and
//   declined by passing null. Outputs listed as "not produced" keep their
//   parameter but are never written; pass null.
// - Energy: one float per vertex; each element adds its whole energy at its
//   first vertex, so the array sums to the total energy.
// - Blocks are row-major Mat3 pieces of the force Jacobian (the negated energy
//   Hessian): `diagonal` one per vertex; `off_diagonal` one per edge
//   e = (p, q), p < q, rows of p and columns of q (the mirrored block is its
//   transpose and is not stored); `pair` one per cloth edge coupling its
//   opposite vertices (rows of the slot-x one, columns of the slot-y one);
//   `stitch_blocks` one per stitch.
// - Launch: one-dimensional, 256 threads per block (kClothThreadsPerBlock),
//   ceil(n / 256) blocks; a thread at or beyond n does nothing. Skip the launch
//   when n is 0.
#pragma once

#include <cstdint>

#include <thrust/device_vector.h>

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"
#include "simulation/scene_records.h"

// Stiffness per unit area of the membrane kernel (stretch and shear alike);
// the explicit step's stable substep is bounded with the same value.
inline constexpr float kMembraneStiffness = 8000.0f;
// The stitch stiffness per unit granularity and "sewing_k".
inline constexpr float kStitchGranularityScale = 0.05f;

inline constexpr unsigned kClothThreadsPerBlock = 256;

// Membrane stretch and shear, one thread per cloth triangle t < n. Corners
// A = edges[triangles[t].x].x, B = edges[triangles[t].x].y,
// C = edges[triangles[t].y].y; stiffness 8000 for both. A triangle whose rest
// determinant is below 1e-6 in magnitude gives nothing. Blocks are the
// Gauss-Newton terms of stretch and shear plus each stretch measure's
// curvature weighted by max(C, 0), so they are negative semi-definite. `forces` is required; `energy`, `off_diagonal`,
// `diagonal` are optional; `vertex_object` and `unused` are not read (pass
// null for `unused`).
__global__ void compute_BW_FEM(Mat3* off_diagonal, Mat3* diagonal, float3* forces, float* energy,
                               const float3* x, const int3* triangles, const int2* edges,
                               const int* vertex_object, const float* unused, const Mat2* triangle_rest,
                               int n);

// The terms of compute_BW_FEM (its blocks and forces) and of
// compute_dihedral_bending_Fizt (stiffness k) without atomics, one thread per
// element i < n_ct + n_ce, each writing slots of its own, for sums in a
// fixed order: triangle t's corner j (A, B, C) has vertex slot 3 t + j and
// its edges triangles[t].x, .y, .z edge slots 3 t + 0, 1, 2; hinge e's
// vertex j (edges[e].x, edges[e].y, opposite in slot x, opposite in slot y)
// has vertex slot 3 n_ct + 4 e + j and its edge blocks edge slots
// 3 n_ct + 5 e + 0 (edge e) to + 4 (the four other edges of its triangles).
// force_slots and diagonal_slots hold a slot's force and diagonal block,
// vertex_keys its vertex; edge_slots a slot's off-diagonal block, edge_keys
// its edge; a key of -1 marks an unused slot (zero terms). pair[e] is the
// hinge block (zero for a boundary edge).
__global__ void membrane_bending_slot_terms(float3* force_slots, Mat3* diagonal_slots, int* vertex_keys,
                                            Mat3* edge_slots, int* edge_keys, Mat3* pair, const float3* x,
                                            const int3* triangles, const int2* edges, const int2* edge_triangles,
                                            const int2* edge_opposite_vertices, const Mat2* triangle_rest, float k,
                                            int n_ct, int n_ce);

// Quadratic bending 0.5 k |s|^2 with s = sum_j ibm_q[e]_j x_ij over the hinge
// (edges[e].x, edges[e].y, opposite in slot x, opposite in slot y), one thread
// per cloth edge e < n; boundary edges (an opposite vertex of -1) are skipped.
// The Hessian is constant; only its diagonal blocks are produced:
// `off_diagonal` and `pair` are not produced. `forces`, `energy`, `diagonal`
// are optional.
__global__ void compute_quadratic_Bending_IBM(Mat3* off_diagonal, Mat3* diagonal, Mat3* pair, float3* forces,
                                              float* energy, const float4* ibm_q, const float3* x,
                                              const int2* edges, const int2* edge_triangles,
                                              const int3* triangles, const int2* edge_opposite_vertices, int n,
                                              float k);

// Dihedral bending 0.5 k theta^2 (rest angle 0), one thread per cloth edge
// e < n; boundary edges are skipped. Blocks in Gauss-Newton form -k g g^T with
// g the gradient of theta: diagonal per hinge vertex, off-diagonal at the five
// edges of the hinge's two triangles, pair block at e. `forces`,
// `off_diagonal`, `diagonal` and `pair` are all optional.
__global__ void compute_dihedral_bending_Fizt(Mat3* off_diagonal, Mat3* diagonal, Mat3* pair, float3* forces,
                                              const float3* x, const int2* edges, const int2* edge_triangles,
                                              const int3* triangles, const int2* edge_opposite_vertices, int n,
                                              float k);

// Springs k = 4000 / L0 on edges 0 .. n - 1 (grid-stride loop, so any grid
// covers all edges). Skipped: current length at or below 1e-8, rest length
// not positive. Blocks use, across the edge, sigma = max(1 - L0 / L, -0.001)
// (`floored`: the spring's own curvature, slightly negative in compression)
// or sigma = |1 - L0 / L| (`absolute`: every block semidefinite, a compressed
// spring's transverse curvature kept at its true size but positive).
// `forces` is required; `energy`, `off_diagonal`, `diagonal` optional.
enum class SpringCurvature : int { floored, absolute };
__global__ void compute_spring_forces(Mat3* off_diagonal, Mat3* diagonal, float3* forces, float* energy,
                                      const float3* x, const int2* edges, const float* rest_lengths, int n,
                                      SpringCurvature curvature);

// Stitch springs, one thread per stitch i < n. Both ends are mapped through
// `proxy_map` (the representative of each vertex) first; a stitch whose ends
// share a representative or are both flagged gives nothing, one with exactly
// one flagged end pushes both. Rest length max(r, 1e-6); stiffness
// min(min granularity of the two ends' objects x 0.05 x stiffness_factor,
// |100000 / C|). `forces` is required; `energy`, `diagonal` and
// `stitch_blocks` are optional.
__global__ void compute_stitch_constraint(Mat3* stitch_blocks, Mat3* diagonal, float3* forces, float* energy,
                                          const float3* x, const int* vertex_object,
                                          const ObjectDataInput* objects, const std::uint8_t* vertex_flags,
                                          const int2* stitches, const int* proxy_map, float rest_length,
                                          float stiffness_factor, int n);

// inv_mass[i] for vertices i < n: 0 when flagged, 0 on colliders
// (object_types > 0), 0 for a cloth vertex of mass 0 (it is treated as
// immovable), else 1 / vertex_mass[i]. `vertex_mass` is read for cloth
// vertices only.
__global__ void fill_inv_mass(float* inv_mass, const int* vertex_object, const int* object_types,
                              const float* vertex_mass, const std::uint8_t* vertex_flags, int n);

// forces[i] /= weights[i] for vertices i < n whose weight is positive.
__global__ void apply_weight_force(float3* forces, const float* weights, int n);

// output[i] = input[i] + w sum_j (input[j] - input[i]) over the one-ring
// targets j of vertex i < n (directed_edges[start .. start + count) with
// (start, count) = vertex_edge_ranges[i]); a flagged vertex keeps its value
// when `vertex_flags` is given (or null: no vertex is kept). `output` and
// `input` must be different arrays: one pass reads only `input`, so it sees
// none of its own results. One thread per vertex.
//
// Defined here rather than in the .cu: without separate device compilation a
// kernel template instantiation is local to the translation unit that
// launches it, so every launching unit needs the definition.
template <class T>
__global__ void laplacian_smoothing(T* output, const T* input, const std::uint8_t* vertex_flags,
                                    const int2* vertex_edge_ranges, const int2* directed_edges, float w, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  const T u = input[i];
  if (vertex_flags && vertex_flags[i] != 0) {
    output[i] = u;
    return;
  }
  const int2 range = vertex_edge_ranges[i];
  T sum{};
  for (int j = range.x; j < range.x + range.y; ++j) sum += input[directed_edges[j].x] - u;
  output[i] = u + w * sum;
}

// ---- membrane and bending gathered per vertex ------------------------------------------
// The explicit step's membrane and bending forces without atomics, in two
// passes: one thread per element writes the element's force on each of its
// vertices into a slot of its own; then one thread per cloth vertex adds its
// slots in ascending order. No two threads write one entry, so the forces
// are the same bits for any thread count.
//
// Slots: 3 t + j for corner j (A, B, C as in compute_BW_FEM) of cloth
// triangle t < n_ct, then 3 n_ct + 4 e + j for vertex j (edges[e].x,
// edges[e].y, opposite in slot x, opposite in slot y) of cloth edge e < n_ce.
struct ClothForceGather {
  thrust::device_vector<int> vertex_slot_start;  // n_cv + 1: slots of vertex i in [start[i], start[i + 1])
  thrust::device_vector<int> vertex_slots;       // slot indices, ascending within each vertex
  thrust::device_vector<float3> slot_forces;     // 3 n_ct + 4 n_ce
  int cloth_vertices = -1, cloth_triangles = -1, cloth_edges = -1;
  int sewn = -1;  // welded stitches when the lists were built
};

// Builds the per-vertex slot lists from the mesh as it is now (welds rewrite
// `triangles`, `edges` and `edge_opposite_vertices`): triangles with a rest
// determinant below 1e-6 and boundary hinges get no slots. Host work of
// O(n_ct + n_ce); `sewn` is stored for needs_rebuild.
void build_cloth_force_gather(ClothForceGather& g, const thrust::device_vector<int3>& triangles,
                              const thrust::device_vector<int2>& edges,
                              const thrust::device_vector<int2>& edge_opposite_vertices,
                              const thrust::device_vector<Mat2>& triangle_rest, int n_cv, int n_ct, int n_ce,
                              int sewn);

// True when the lists were built for other counts or another number of
// welded stitches.
bool cloth_force_gather_stale(const ClothForceGather& g, int n_cv, int n_ct, int n_ce, int sewn);

// One thread per element i < max(n_ct, n_ce): the membrane forces of
// triangle i < n_ct and the bending forces -k q_j s of hinge i < n_ce into
// their slots (zero for an element that gives no force).
__global__ void compute_membrane_bending_slots(float3* slot_forces, const float3* x, const int3* triangles,
                                               const int2* edges, const Mat2* triangle_rest, const float4* ibm_q,
                                               const int2* edge_opposite_vertices, float k, int n_ct, int n_ce);

// One thread per cloth vertex i < n: forces[i] := forces[i] / weights[i]
// (only where `weights` is given and weights[i] > 0, as apply_weight_force)
// plus the vertex's slots in list order.
__global__ void gather_membrane_bending(float3* forces, const float* weights, const float3* slot_forces,
                                        const int* vertex_slot_start, const int* vertex_slots, int n);
