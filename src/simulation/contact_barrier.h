// Log-barrier contact response on the records of contact detection.
// For a gap vector y = sum_k weights[k] x[vertices[k]] of length dist below
// the activation distance d_hat, the energy is stiffness * b(dist) with
// b(dist) = -(dist - d_hat)^2 ln(dist / d_hat), zero from d_hat on;
// d_hat = 0.001 x granularity of the object of vertices[0]. With t =
// dist / d_hat and L = ln t, g = stiffness (dist - d_hat)(2L + 1 - 1/t) is
// -stiffness b'(dist) and h = -stiffness (2L + 3 - 2/t - 1/t^2) is
// stiffness b''(dist).
//
// One thread per record; launch with 256 threads per block and
// ceil(count / 256) blocks. Every kernel adds into its outputs with one
// atomic float addition per component (records share vertices) and clears
// nothing: the caller prepares the accumulators. A record vertex is movable
// when inv_mass[vertex] > 0; the others receive nothing.
#pragma once

#include "port/device.cuh"
#include "simulation/matrix.h"
#include "simulation/normal_constraint.h"
#include "simulation/scene_records.h"

// Weighted barrier forces for the explicit step. Per record: stores dist into
// `distance`; when 1e-8 < dist < d_hat, with n the record's `normal` (when its
// squared length exceeds 0.5, i.e. triangle-point records) or else y / dist,
// adds -L to contact_weights[v] and (g weights[k]) (-L) n to forces[v] for
// every movable vertex v = vertices[k] with a non-zero weight. Dividing each
// vertex's force by its weight sum gives the average of its contact forces
// weighted by -ln(dist / d_hat).
__global__ void compute_normal_constraint_IPC_force(float3* forces, float* contact_weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float stiffness, int count);

// Exact barrier forces and the diagonal blocks of the contact force Jacobian
// for the implicit solvers. Per record: stores dist into `distance`; when
// 1e-6 < dist < d_hat, with n = y / dist, stores the block
// H = max(0, -g / dist) I + max(0, h + g / dist) n n^T (the Hessian of
// stiffness b(|y|) in y with both coefficients clamped at zero, so positive
// semidefinite) row-major into `hessian`, then for every movable vertex
// v = vertices[k] (zero weights included) adds g weights[k] n to forces[v]
// and -weights[k]^2 H to diagonal_blocks[v]. Inactive records keep their
// stored block.
__global__ void compute_normal_constraint_IPC_energy(Mat3* diagonal_blocks, float3* forces,
                                                     UnifiedNormalConstraint* constraints, const float3* x,
                                                     const float* inv_mass, const ObjectDataInput* objects,
                                                     const int* vertex_object, float stiffness, int count);

// Off-diagonal part of the contact force Jacobian times p, added into q. Per
// record whose stored `distance` lies in (1e-6, cutoff): with s the sum of
// weights[l] p[vertices[l]] over the movable vertices l, adds
// -weights[k] H (s - weights[k] p[vertices[k]]) to q[vertices[k]] for every
// movable k, H being the record's stored `hessian` as the last energy launch
// left it. With the energy kernel's diagonal blocks this applies
// -weights[k] weights[l] H for every pair of movable vertices.
__global__ void compute_collision_Hp_neg(float3* q, const float3* p, const UnifiedNormalConstraint* constraints,
                                         const float* inv_mass, float cutoff, int count);
