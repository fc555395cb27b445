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

// Sided records: a contact with a closed collider carries in `normal` the
// unit direction along which its gap y points when the cloth is on the
// collider's outward side (triangle-point: the face normal; collider vertex
// against cloth triangle and edge-edge: the collider's outward normal at the
// vertex or edge, negated, since their gap runs from the cloth to the
// collider); records of open colliders, and of cloth farther behind a face
// than the collider is thick, carry none (collider_side.cuh). A sided record
// with y . normal <= 0 less than kBehindReach d_hat deep is inside: in both
// the force and the energy kernels it gets the behind response, the barrier
// taken at kBehindDistance d_hat (1 - |y| / (kBehindReach d_hat)), pushing
// along -y / |y| (along `normal` where |y| is too short for a direction).
// Every other record is the ordinary barrier on |y| along y / |y|.

// Weighted barrier forces for the explicit step. Per record: stores dist into
// `distance`; for an active record (1e-8 < dist < d_hat, or inside as above,
// with weight 1 instead of -L and the penalty for g), with n its push
// direction, adds -L to contact_weights[v] and (g weights[k]) (-L) n to forces[v] for
// every movable vertex v = vertices[k] with a non-zero weight. Dividing each
// vertex's force by its weight sum gives the average of its contact forces
// weighted by -ln(dist / d_hat). Records from first_collider on (collider
// records) first take the weights of their features' closest points as they
// are now (cloth vertices are those below n_cv), so |y| is the features'
// current distance.
__global__ void compute_normal_constraint_IPC_force(float3* forces, float* contact_weights,
                                                    UnifiedNormalConstraint* constraints, const float3* x,
                                                    const float* inv_mass, const ObjectDataInput* objects,
                                                    const int* vertex_object, float stiffness, int n_cv,
                                                    int first_collider, int count);

// Exact barrier forces and the diagonal blocks of the contact force Jacobian
// for the implicit solvers. Per record: stores dist into `distance`; when
// 1e-6 < dist < d_hat (in front), with n = y / dist, stores the block
// H = max(0, -g / dist) I + max(0, h + g / dist) n n^T (the Hessian of
// stiffness b(|y|) in y with both coefficients clamped at zero, so positive
// semidefinite) row-major into `hessian`; inside a collider (above) g and h
// are the behind response's, n its push direction and H = max(0, h) n n^T.
// Then for every movable vertex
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

// No-crossing limit of one explicit substep over the collider records
// constraints[first .. first + count) (triangle-point, collider vertex
// against cloth triangle, edge-edge; told apart by how many of their
// vertices are cloth vertices, i.e. below n_cv). Cloth vertices are to move by
// hs velocities[v], collider vertices stand still. For every record whose
// cloth is on the collider's outward side, the continuous-collision bound
// gives the fraction of that motion that keeps the pair above `keep` times
// its current distance; a record whose cloth is inside a closed collider
// (collider_side) allows no motion that takes it deeper (fraction 0) and any
// other. Each cloth
// vertex of the record lowers
// step_fraction[v] to it (an atomic minimum; the caller sets the entries to 1).
__global__ void limit_collider_approach(float* step_fraction, const UnifiedNormalConstraint* constraints,
                                        const float3* x, const float3* velocities, const ObjectDataInput* objects,
                                        const int* vertex_object, float hs, float keep, int n_cv, int first,
                                        int count);
