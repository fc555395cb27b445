// Log-barrier contact response on the records of contact detection.
// For a gap of length dist below the activation distance d_hat the barrier
// energy is k b(dist), b(dist) = -(dist - d_hat)^2 ln(dist / d_hat), zero
// from d_hat on; d_hat = 0.001 x granularity of the object of vertices[0].
// One thread per record, 256 threads per block, ceil(count / 256) blocks.
// Every kernel adds into its outputs with one atomic float addition per
// component and clears nothing: the caller prepares the accumulators. A
// record vertex is movable when inv_mass[vertex] > 0; the others receive
// nothing.
#pragma once

#include "port/device.cuh"
#include "simulation/matrix.h"
#include "simulation/normal_constraint.h"
#include "simulation/scene_records.h"

// Weighted barrier forces for the explicit step. Per record: stores |y| into
// `distance`; when 1e-8 < dist < d_hat, with n the record's normal (when its
// squared length exceeds 0.5) or y / dist, and w = -ln(dist / d_hat), adds w
// to weights[v] and (g weights[k]) w n to forces[v] for every movable vertex
// v = vertices[k] with a non-zero weight (g = -k b'(dist)). Dividing each
// vertex's force by its weight sum gives the weighted average of its contact
// forces.
__global__ void compute_normal_constraint_IPC_force(float3* forces, float* weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float k, int count);

// Exact barrier forces and the diagonal blocks of the contact force Jacobian
// for the implicit solvers. Per record: stores |y| into `distance`; when
// 1e-6 < dist < d_hat, stores the block H = max(0, -g / dist) I +
// max(0, h + g / dist) n n^T (n = y / dist, h = k b''(dist); the Hessian of
// k b(|y|) in y with both coefficients clamped at zero, so positive
// semidefinite) row-major into `hessian`, then for every movable vertex
// v = vertices[k] adds g weights[k] n to forces[v] and -weights[k]^2 H to
// diagonal_blocks[v]. Inactive records keep their stored block.
__global__ void compute_normal_constraint_IPC_energy(Mat3* diagonal_blocks, float3* forces,
                                                     UnifiedNormalConstraint* constraints, const float3* x,
                                                     const float* inv_mass, const ObjectDataInput* objects,
                                                     const int* vertex_object, float k, int count);

// Off-diagonal part of the contact force Jacobian times p, added into q:
// for each record with 1e-6 < distance < cutoff and each pair of distinct
// movable vertices k != l, q[vertices[k]] += -weights[k] weights[l] H
// p[vertices[l]], H being the record's stored `hessian` (as left by the last
// energy launch). With the energy kernel's diagonal blocks this applies
// -w_k w_l H for every pair of movable vertices.
__global__ void compute_collision_Hp_neg(float3* q, const float3* p, const UnifiedNormalConstraint* constraints,
                                         const float* inv_mass, float cutoff, int count);
