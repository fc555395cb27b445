// The linear systems of the implicit solvers (PCG, PNCG and the aggregation
// preconditioner): the mass a cloth vertex carries in the system, the
// block-Jacobi preconditioner block and the diagonal block product. The
// end-of-frame write-back and smoothing are those of
// simulation/end_of_frame.h, the parameter readers those of
// simulation/parameters.h.
//
// Kernels are one-dimensional, kThreadsPerBlock threads per block
// (simulation/thread_blocks.h), grid-stride over their n elements; skip a
// launch when n is 0.
#pragma once

#include <cstdint>

#include "port/device.cuh"
#include "simulation/device_math.cuh"
#include "simulation/matrix.h"

// Mass of a held vertex in the implicit systems.
inline constexpr float kHeldVertexMass = 1000000.0f;

// A cloth vertex the implicit solvers do not integrate: flagged (fixed,
// picked, attached, welded) or without mass (it lies in no cloth triangle, so
// it has no inertia of its own).
__host__ __device__ inline bool is_held_vertex(std::uint8_t flag, float mass) { return flag != 0 || !(mass > 0.0f); }

// The mass a cloth vertex enters the system with: its lumped mass, or 1e6
// when it is held.
__host__ __device__ inline float system_mass(std::uint8_t flag, float mass) {
  return is_held_vertex(flag, mass) ? kHeldVertexMass : mass;
}

// Preconditioner block of a diagonal block D: adjugate(D) / det(D), or the
// zero matrix when |det(D)| is below 1e-6.
__host__ __device__ inline Mat3 preconditioner_block(const Mat3& d) { return inverse_or_zero(d, 1e-6f); }

// y[i] := diagonal[i] x[i] for i < n (overwrites y).
__global__ void Jx_mult_x_diag_kernel(float3* y, const Mat3* diagonal, const float3* x, int n);

// ---- edge springs gathered per vertex ----------------------------------------------------
//
// The springs of compute_spring_forces (k = 4000 / L0, the same skips and
// curvature choices) in two passes without atomics, so that the sums do not
// depend on how the elements are shared out among threads: one thread per
// edge writes its own terms, then one thread per vertex adds those of its
// edges in adjacency order.

enum class SpringCurvature : int;

// Per cloth edge e = (a, b): the spring's force on b (a takes its negative)
// into edge_forces[e], its energy into edge_energy[e] and its block K (the
// force Jacobian across the edge) into edge_blocks[e]; zero where the spring
// is skipped.
__global__ void spring_edge_terms(Mat3* edge_blocks, float3* edge_forces, float* edge_energy, const float3* x,
                                  const int2* edges, const float* rest_lengths, SpringCurvature curvature, int n);

// Per cloth vertex i over its adjacency entries {target, edge} (ordered by
// target): forces[i] := the sum of its springs' forces on it, energy[i] :=
// the energies of the springs whose first end it is, diagonal[i] := minus
// the sum of their blocks (overwriting all three).
__global__ void gather_spring_terms(float3* forces, float* energy, Mat3* diagonal, const float3* edge_forces,
                                    const float* edge_energy, const Mat3* edge_blocks, const int2* edges,
                                    const int2* ranges, const int2* directed, int n);
