// The "PCG" solver: one backward-Euler step per frame. The forces and their
// position Jacobians are assembled into 3x3 blocks (per vertex, per cloth
// edge, per hinge), the linear system A v' = b with A = M - dt^2 J and
// b = M v + dt (f + gravity) is solved for the cloth velocities by block-Jacobi
// preconditioned conjugate gradients, and the unflagged cloth vertices move
// along the damped, speed-capped velocities, each step shortened where it
// would close more than half a vertex's gap to a collider face.
#pragma once

#include "simulation/contact/lbvh.h"
#include "simulation/solver_base.h"

class SolverPCG : public SolverBase {
 public:
  explicit SolverPCG(Simulator* owner) : SolverBase(owner) {}
  ~SolverPCG() override = default;  // own arrays are freed before the base's

  void init() override;
  void step(float dt) override;

  // Clears forces (to n_cv entries) and the four block arrays, then adds the
  // membrane and dihedral bending terms (their diagonals into
  // diagonal_blocks), stitch (while sewing is unfinished) and contact terms
  // (their diagonals into anchor_blocks) at world_positions.
  void assemble_system();
  // Turns the assembled forces and Jacobian blocks into b (in `residual`) and
  // A (in place of the blocks), with the frame's dt.
  void build_system();
  // out := A in over the cloth vertices (n_cv entries each), from
  // anchor_blocks and the edge and hinge blocks (see A_mul_x_offdiag_kernel).
  void multiply_A(float3* out, const float3* in);

  struct SolveReport {
    int iterations;  // completed iterations
    float delta;     // r . z when the loop stopped
  };
  // Preconditioned CG on A v = b, warm-started at `velocities`. Stops when
  // r . z is below 1e-4 of its first value or below 1e-20, after 1000
  // iterations, or when a step size or r . z is not finite; then
  // `velocities` holds the last finite iterate.
  SolveReport solve_velocities();
  // Lists each cloth vertex's edge and hinge block entries (block_ranges,
  // block_entries) for the product; redone while welding can still rewrite
  // the edges and hinges.
  void index_blocks_by_vertex();
  // Collider faces and their hierarchy, built once per scene: this solver
  // never moves colliders.
  void build_collider_tree();
  // Lowers step_fraction of each cloth vertex so that its step dt v closes
  // at most half of its gap to any collider face in front of it.
  void bound_step_by_colliders();

  thrust::device_vector<Mat3> edge_blocks;                 // n_ce: off-diagonal Jacobian blocks
  thrust::device_vector<Mat3> diagonal_blocks;             // n_cv: whole diagonal of A (the preconditioner's)
  thrust::device_vector<Mat3> preconditioner_blocks;       // n_cv: inverses of diagonal_blocks, per solve
  thrust::device_vector<Mat3> anchor_blocks;               // n_cv: mass, stitch and contact part of it
  thrust::device_vector<Mat3> hinge_blocks;                // n_ce
  thrust::device_vector<float3> matrix_product;            // n_cv
  thrust::device_vector<float3> residual;                  // n_cv
  thrust::device_vector<float3> search_direction;          // n_cv
  thrust::device_vector<float3> preconditioned_residual;   // n_cv
  thrust::device_vector<float> step_fraction;              // n_cv: share of dt v each vertex moves
  thrust::device_vector<int2> block_ranges;                // n_cv: {first, count} in block_entries
  thrust::device_vector<int> block_entries;                // 4 n_ce: 4 e + role, grouped by vertex
  bool blocks_indexed_for_good = false;                    // indexed once every stitch was sewn
  thrust::device_vector<int3> collider_faces;              // collider triangles (global vertex indices)
  lbvh3d::Tree collider_tree;                              // over collider_faces
};
