// The "PCG" solver: one backward-Euler step per frame. The forces and their
// position Jacobians are assembled into 3x3 blocks (per vertex, per cloth
// edge, per hinge), the linear system A v' = b with A = M - dt^2 J and
// b = M v + dt (f + gravity) is solved for the cloth velocities by block-Jacobi
// preconditioned conjugate gradients, and the unflagged cloth vertices move
// along the damped, speed-capped velocities. The contacts' barrier terms and
// the pending stitches (each tying its two ends to each other, its pull
// bounded by a multiple of their weight) are part of the system; the cloth's
// step is then shortened, as a whole, to the largest share that brings no
// free vertex closer to a collider face than a tenth of its gap, while a
// vertex touching a face slides along it and, like one inside a collider,
// bounds only its own step. A step cut short is taken on by solving again
// from where it stopped (contacts and forces found there), a few times at
// most per frame. Every sum (forces, contacts, products, dot products) is
// gathered in a fixed order.
#pragma once

#include "simulation/contact/lbvh.h"
#include "simulation/ordered_sum.cuh"
#include "simulation/solver_base.h"

class SolverPCG : public SolverBase {
 public:
  explicit SolverPCG(Simulator* owner) : SolverBase(owner) {}
  ~SolverPCG() override = default;  // own arrays are freed before the base's

  void init() override;
  void step(float dt) override;
  SolverKind kind() const override { return SolverKind::PCG; }

  // Clears forces (to n_cv entries) and the block arrays, then adds the
  // membrane and dihedral bending terms (their diagonals into
  // diagonal_blocks), stitch terms (while sewing is unfinished; diagonals
  // into diagonal_blocks, the blocks across each stitch into stitch_blocks)
  // and contact terms (into contact_forces and contact_blocks) at
  // world_positions.
  void assemble_system();
  // The membrane and dihedral bending terms (stiffness bending_k) into
  // forces, diagonal_blocks, edge_blocks and hinge_blocks (assigned, not
  // added), each entry summed over its elements' slots in a fixed order.
  void assemble_membrane_bending(float bending_k);
  // contact_forces and contact_blocks summed again per vertex over its
  // records in an order the detection does not change (by vertex, then by
  // the records' vertices; the records' terms as implicit_contact_terms,
  // which ran first, gives them), replacing its atomic sums.
  void gather_contact_terms(float ipc_k);
  // Turns the assembled forces and Jacobian blocks into b (in `residual`) and
  // A (in place of the blocks, the contact blocks added to anchor_blocks),
  // with the frame's dt and the momentum M velocities.
  void build_system();
  // The same with the momentum M w (n_cv entries of w).
  void build_system(const float3* w);
  // out := A in over the cloth vertices (n_cv entries each), from
  // anchor_blocks and the edge and hinge blocks (see A_mul_x_offdiag_kernel).
  void multiply_A(float3* out, const float3* in);

  struct SolveReport {
    int iterations;  // completed iterations
    float delta;     // r . z when the loop stopped
  };
  // Preconditioned CG on A v = b, warm-started at `velocities`. Stops when
  // r . z is below 1e-4 of `stop_scale` or below 1e-20, after 1000
  // iterations, or when a step size or r . z is not finite; then
  // `velocities` holds the last finite iterate. With `new_stop_scale`,
  // stop_scale is first set to the first r . z or, when contact_forces is
  // not all zero (the barrier acts), to the smaller of that and the r . z of
  // the right-hand side's inertial part, M velocities + dt m g,
  // preconditioned alike: the contact terms never set it.
  SolveReport solve_velocities(bool new_stop_scale = true);
  // The sum over the cloth vertices of a_i . b_i in a fixed order
  // (ordered_sum.cuh): the same for any thread count; it allocates nothing
  // once its scratch has grown.
  float ordered_dot(const thrust::device_vector<float3>& a, const thrust::device_vector<float3>& b);
  // The frame's solves (after the first contact detection): solve, shorten
  // the whole step by collider_step_share and move; while the share is below
  // 1 and fewer than 4 solves ran, detect contacts (with the given query
  // switches) and solve again for the rest of the step. Ends with the damped,
  // capped velocities in `velocities` (0 for held vertices) and the cloth
  // moved; the report sums the solves' iterations and gives the last delta.
  SolveReport solve_step(bool ee, bool tp);
  // Lists each cloth vertex's edge and hinge block entries (block_ranges,
  // block_entries) for the product; redone while welding can still rewrite
  // the edges and hinges.
  void index_blocks_by_vertex();
  // Contact detection at the average edge length, or, where that list
  // overflows, at halved distances down to four barrier distances.
  void detect_contacts(bool tp, bool ee);
  // Collider faces and their hierarchy, built once per scene: this solver
  // never moves colliders.
  void build_collider_tree();
  // The largest share of the cloth's step (position_steps, from
  // world_positions) that brings no vertex closer to a collider face in front
  // of it than a tenth of its gap: the smallest of the vertices' shares,
  // which are left in step_fraction (the caller sets them to 1 first). A
  // vertex touching a face slides along it (its step and its increment in
  // `velocities` lose the part into the face; step_per_velocity is how far
  // a unit of velocity moves it) and, like a vertex inside a collider,
  // bounds only its own share (touching_face).
  float collider_step_share(float step_per_velocity);
  // Where the barrier only pushes cloth the way it moves, its stiffness is
  // the secant to the barrier's end (soften_separating_contacts), from the
  // momentum velocities w the next system is built with; whether any was.
  bool soften_separating_barriers(const float3* momentum_velocities);

  thrust::device_vector<Mat3> edge_blocks;                 // n_ce: off-diagonal Jacobian blocks
  thrust::device_vector<Mat3> diagonal_blocks;             // n_cv: whole diagonal of A (the preconditioner's)
  thrust::device_vector<Mat3> preconditioner_blocks;       // n_cv: inverses of diagonal_blocks, per solve
  thrust::device_vector<Mat3> anchor_blocks;               // n_cv: mass and contact part of it
  thrust::device_vector<Mat3> hinge_blocks;                // n_ce
  thrust::device_vector<float3> matrix_product;            // n_cv
  thrust::device_vector<float3> residual;                  // n_cv
  thrust::device_vector<float3> search_direction;          // n_cv
  thrust::device_vector<float3> preconditioned_residual;   // n_cv
  thrust::device_vector<float3> slot_forces;               // per vertex slot of an element (membrane_bending_slot_terms)
  thrust::device_vector<Mat3> slot_diagonals;              // per vertex slot
  thrust::device_vector<int> slot_vertices;                // per vertex slot: its vertex (sorted in assembly)
  thrust::device_vector<int> slot_order;                   // vertex slots by vertex, ascending within each
  thrust::device_vector<int2> slot_ranges;                 // n_cv: {first, count} in slot_order
  thrust::device_vector<Mat3> slot_edge_blocks;            // per edge slot
  thrust::device_vector<int> slot_edges;                   // per edge slot: its edge (sorted in assembly)
  thrust::device_vector<int> edge_slot_order;              // edge slots by edge
  thrust::device_vector<int2> edge_slot_ranges;            // n_ce
  thrust::device_vector<float3> contact_slot_forces;       // 4 per contact record
  thrust::device_vector<Mat3> contact_slot_blocks;         // 4 per contact record
  thrust::device_vector<int> contact_slot_vertices;        // 4 per contact record: its vertex
  thrust::device_vector<int> contact_slot_order;           // contact slots by vertex, then by record vertices
  thrust::device_vector<int> contact_sorted_vertices;      // the slots' vertices in that order
  thrust::device_vector<int2> contact_slot_ranges;         // n_cv
  thrust::device_vector<float> step_fraction;              // n_cv: share of its step each vertex may take
  thrust::device_vector<Mat3> contact_blocks;              // n_cv: contact force Jacobian diagonal blocks
  thrust::device_vector<float3> contact_forces;            // n_cv: barrier forces
  thrust::device_vector<float3> frame_start_positions;     // n_cv: world positions the frame's step starts from
  thrust::device_vector<float3> frame_start_velocities;    // n_cv: velocities the frame starts with
  thrust::device_vector<float3> accepted_velocities;       // n_cv: solved velocity taken so far this frame
  thrust::device_vector<std::uint8_t> touching_face;      // n_cv: 1 where the vertex bounds only its own step
  thrust::device_vector<std::uint8_t> inside_vertices;  // n_cv: inside a closed collider by the side rule
  thrust::device_vector<float> share_bounds;               // n_cv: what each vertex allows the common share
  thrust::device_vector<float> barrier_room;               // n_cv: gap still to open to leave the barrier
  thrust::device_vector<float3> position_steps;            // n_cv: step proposed by the last solve
  OrderedSum<double> dot_sum;                              // ordered_dot's chunk sums
  float largest_barrier_distance = 0.0f;                  // of the cloth objects, set by init
  float stop_scale = 0.0f;                                 // r . z the solves' stop is relative to
  thrust::device_vector<int2> block_ranges;                // n_cv: {first, count} in block_entries
  thrust::device_vector<int> block_entries;                // 4 n_ce + 2 n_s: 4 e + role, 4 n_ce + 2 s + role, by vertex
  thrust::device_vector<int2> stitch_roots;                // n_s: roots of each stitch's ends, (-1, -1) when joined
  thrust::device_vector<Mat3> stitch_blocks;               // n_s: force Jacobian across each pending stitch
  thrust::device_vector<float3> stitch_forces;             // n_s: force of each pending stitch on its first root
  bool blocks_indexed_for_good = false;                    // indexed once every stitch was sewn
  thrust::device_vector<int3> collider_faces;              // collider triangles (global vertex indices)
  lbvh3d::Tree collider_tree;                              // over collider_faces
};
