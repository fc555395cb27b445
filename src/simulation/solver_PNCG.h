// The "PNCG" solver: one implicit step per frame, found by minimising the
// incremental potential
//   Phi(x) = 1/2 sum_i m_i |x_i - x~_i|^2 + dt^2 (E_springs + E_stitches) + E_contact
// over the cloth positions with preconditioned nonlinear conjugate gradients
// (descent-guarding beta, at most 200 iterations, each step the clamped Newton
// step of the local quadratic model, whose spring blocks are semidefinite),
// from the inertial move as first guess (without the fall that anchors
// would turn into stretch), until the gradient is small against the energy
// of a frame's fall or the potential's decrease is small on its own scale
// (or below float32 rounding). Pending stitches pull with a bounded force
// (implicit_system.cuh, bounded_stitch_terms); steps are bounded per vertex
// by the colliders. The
// preconditioner is multilevel. No move carries cloth
// through a collider found by the contact detection, which runs again before
// the cloth could outrun it. Velocities follow from the displacement over the
// step, damped and capped, their motion about the free cloth's mean velocity
// no larger than keeps the cloth's mechanical energy from growing over the
// frame.
#pragma once

#include <vector>

#include "simulation/aggregation_preconditioner.h"
#include "simulation/contact_active_list.h"
#include "simulation/ordered_sum.cuh"
#include "simulation/solver_base.h"

// The preconditioned conjugate-direction beta from the four dot products
// g.s, p.g, y.s and y.p (s = P y): (-g.s + p.g y.s / y.p) / y.p, or 0 (a
// restart along the preconditioned gradient) when y.p is 0 or the result is
// not finite.
float conjugate_direction_beta(float g_dot_s, float p_dot_g, float y_dot_s, float y_dot_p);

struct ClothEnergy {
  float potential = 0.0f;
  float kinetic = 0.0f;
  float3 momentum = make_float3(0.0f, 0.0f, 0.0f);  // of the free cloth vertices
  float free_mass = 0.0f;
};

// The end velocities' energy safety net: v := mean_velocity + about_mean
// (v - mean_velocity) over the free cloth vertices.
struct EndSpeedScale {
  float about_mean = 1.0f;
  float3 mean_velocity = make_float3(0.0f, 0.0f, 0.0f);
};

// The float32 rounding of the incremental potential at an iterate: `term`
// bounds how far two evaluations at the same positions differ; `grid`, how
// far Phi can change when each vertex moves to a neighbouring float32
// position (it grows with the positions' magnitude), which no step closer
// than that can resolve.
struct EnergyRounding {
  double term = 0.0;
  double grid = 0.0;
};

class SolverPNCG : public SolverBase {
 public:
  explicit SolverPNCG(Simulator* owner) : SolverBase(owner) {}
  ~SolverPNCG() override = default;  // own arrays are freed before the base's

  void init() override;
  // One frame, in the phases below and in this order.
  void step(float dt) override;
  SolverKind kind() const override { return SolverKind::PNCG; }

  // What the phases of a frame hand on to each other.
  struct FrameState {
    float3* x = nullptr;         // world_positions: the iterate
    float3* x_target = nullptr;  // spare_vectors: the inertial target, later the end positions
    bool iterating = false;      // dt > 0 and there is cloth
    thrust::device_vector<float3>* g = nullptr;       // gradient at x
    thrust::device_vector<float3>* g_prev = nullptr;  // gradient at the last iterate
    int k = 0;                   // iterations spent, halvings included
    float beta = 0.0f;
    float dE = 0.0f;             // the model's energy change of the last step
    int contacts = 0;            // records in the contact list this iteration
    // Contact detection: the longest distance, the barrier margin, the
    // frame's usual and least distances, what the list sees and how far
    // the cloth has moved since it was built.
    float cap = 0.0f;
    float margin = 0.0f;
    float detection_distance = 0.0f;
    float least = 0.0f;
    float detected_at = 0.0f;
    float moved = 0.0f;
    bool guess_detected = false;  // the first guess built this frame's list
    double guess_detection_ms = 0.0;
    // The energy check of the last step (see check_last_step).
    bool checked_step = false;
    double last_phi = 0.0;
    EnergyRounding last_rounding;
    float last_alpha = 0.0f;
    int backtracks = 0;
    double contact_phi = 0.0;         // the barrier's share of Phi at x
    long long classified_list = -1;   // the contact list the records' sides were found on
    std::vector<double> phi_history;  // Phi at each accepted iterate on the current contact list
    double earlier_decrease = 0.0;    // how far Phi fell on the frame's earlier contact lists
    float energy_start = 0.0f;  // the mechanical energy the frame starts with
    float energy_scale = 0.0f;  // the stop rule's scale (see stop_energy_scale)
  };
  FrameState state;

  // The frame's targets, sewing, picks, start positions and inverse masses.
  void begin_frame(float frame_dt);
  // A fresh FrameState: the detection distances and the start energy.
  void start_iterations();
  // x += the inertial first guess, kept near the anchors; apply_first_guess
  // moves it only as far as the colliders let each vertex go.
  void first_guess();
  void apply_first_guess();
  // The energy of one frame's fall of the free cloth under gravity.
  float stop_energy_scale();
  // One nonlinear conjugate gradient iteration; false ends the frame's loop.
  bool nonlinear_cg_iteration();
  // Rebuilds the contact list when the cloth may outrun it.
  void refresh_contact_list();
  // Whether the last step kept Phi from rising, else halves or undoes it.
  enum class StepCheck { accepted, halved, undone };
  StepCheck check_last_step();
  // The preconditioned gradient into velocities and beta; true when the
  // iterate is near enough the minimiser to stop.
  bool precondition_and_check_stop();
  // The next search direction, a descent one, held vertices still; returns
  // its slope p.g.
  float descent_slope();
  // x += alpha p for the Newton step cut to what the contact list sees and
  // the colliders allow; false on a non-finite step.
  bool guarded_move(float slope);
  // Whether the last kDecreaseWindow accepted iterations lowered Phi by a
  // negligible share of the frame's whole decrease (or by no more than its
  // rounding).
  bool decrease_stalled() const;
  // The barrier energy of the first `count` records of the contact list at
  // positions x (each pair measured between its closest points there),
  // summed in double.
  // With `near_sided`, x is an iterate whose step the last sides cover
  // (classify_contacts), so only the listed records can add.
  double contact_energy(const float3* x, int count, bool near_sided);
  // Sides the contact records at x: all of them when `whole` or when the
  // list of records within reach is stale, else the listed ones.
  void classify_contacts(const float3* x, bool whole);
  // Undoes a last step that raised Phi and that no iteration checked.
  void check_final_step();
  // End positions and velocities, written back to the cloth.
  void end_frame();

  // g := -grad Phi without the contact terms at x (which must be
  // world_positions), with diagonal_blocks and edge_blocks the matching
  // blocks of -Hess Phi and vertex_energy summing to Phi without the contact
  // terms; x~ is the inertial target. Uses the frame's dt.
  void compute_gradient(const float3* x, const float3* x_target, float3* g);
  // out := the multilevel approximation of -D^-1 in over the cloth vertices
  // (one V-cycle over the blocks of the frame's first iteration; the fine
  // smoothing is block-Jacobi with zero blocks below |det| 1e-6).
  void apply_preconditioner(float3* out, const float3* in);
  // The cloth's potential energy at y (which must not be `forces`): elastic
  // energy without contacts and height above x0 under gravity; and its
  // kinetic energy and momentum with velocities v, or (y - x0) / dt when v
  // is null (the momentum in gradient_change per vertex). Uses
  // the frame's dt and inertial target.
  ClothEnergy cloth_energy(const float3* y, const float3* x_target, const float3* v);
  // The factor in [0, 1] on the frame's end velocities about their
  // mass-weighted mean that keeps the cloth's mechanical energy, where the
  // damped move from x0 to x ends, at most energy_start (as far as scaling
  // that motion can): an exact backward-Euler step never adds energy, and
  // an iterate short of the minimiser must not either.
  EndSpeedScale energy_safe_speed(const float3* x, const float3* x_target, float energy_start);
  // The float32 rounding of Phi as compute_gradient last left it (see
  // EnergyRounding; summed in double).
  EnergyRounding energy_rounding_at();
  // The cloth vertices that are fixed, picked or attached now, into
  // anchor_list; returns their count.
  int gather_anchors();
  // The levels of the preconditioner from the cloth edges as they are now.
  void build_preconditioner();
  // q := -Hess Phi p over the cloth vertices: diagonal and edge blocks, and
  // the contact cross terms of the first `contacts` records (cut off at
  // max_step).
  void multiply_hessian(float3* q, const float3* p, int contacts);
  // p . (-Hess Phi) p's share that the diagonal blocks leave out: the pending
  // stitches' cross terms, 2 dt^2 sum p_a . H p_b.
  float stitch_cross_term(const float3* p);
  // Sums in an order fixed by the count alone (ordered_sum.cuh).
  double ordered_total(const thrust::device_vector<float>& values, int n);
  float ordered_dot(const thrust::device_vector<float3>& a, const thrust::device_vector<float3>& b);
  float free_cloth_mass();

  thrust::device_vector<Mat3> edge_blocks;        // n_ce
  thrust::device_vector<Mat3> diagonal_blocks;    // n_cv
  thrust::device_vector<float3> search_direction; // n_v
  thrust::device_vector<float> vertex_energy;     // n_cv: per-vertex share of Phi (see compute_gradient)
  float max_step = 0.0f;
  thrust::device_vector<float3> accepted_positions;  // n_cv: the iterate a step that raised Phi returns to
  thrust::device_vector<int> anchor_list;            // n_cv: see gather_anchors
  thrust::device_vector<float> rounding_terms;       // n_cv: per-vertex rounding of Phi
  thrust::device_vector<float> grid_terms;           // n_cv: per-vertex change of Phi over a float32 spacing
  OrderedSum<double> sum;
  OrderedSum<Double3> vector_sum;
  thrust::device_vector<float> record_energy;        // per contact record: its barrier energy (contact_energy)
  thrust::device_vector<std::uint8_t> inside_vertices;  // n_cv: see contact_step_bound
  thrust::device_vector<float3> edge_forces;         // n_ce: each spring's force on its second end
  thrust::device_vector<float> edge_energy;          // n_ce: each spring's energy
  thrust::device_vector<Mat3> stitch_blocks;         // n_s: each pending stitch's energy Hessian
  thrust::device_vector<float> stitch_terms;         // n_s: see stitch_cross_term

  // The largest fraction in [0, 1] of the cloth displacement scale * delta
  // (colliders stay) that carries no cloth vertex or edge through a collider
  // of the contact list, every pair keeping a tenth of its distance (or of
  // the barrier distance when that is smaller). With `per_vertex`, each
  // vertex first gets its own fraction in step_fractions from its collider
  // triangles, and the result bounds the motion so scaled.
  float contact_step_bound(const float3* x, const float3* delta, float scale, bool per_vertex);
  // Moves the end positions back toward x where the straight move from x
  // would cross a collider; `reach` is how far the contact list still sees,
  // else it is rebuilt with `detection_distance`.
  void keep_end_positions_outside(const float3* x, float3* end_positions, float reach, float detection_distance);

  // Contact detection at distance d (triangle-point and edge-edge), again at
  // half the distance while the contact list overflows, down to `least`;
  // returns the distance of the list kept.
  float detect_contacts(const float3* x, float d, float least);

  long long contact_lists_built = 0;              // contact lists detect_contacts has built
  float least_detection = 0.0f;                   // the frame's smallest detection distance
  float fitting_detection = 0.0f;                 // the frame's largest distance whose list did not overflow
  thrust::device_vector<float3> previous_velocities;  // n_cv: the velocities the last frame started with
  thrust::device_vector<float> step_fractions;    // n_cv: per-vertex fraction of a guarded move
  thrust::device_vector<float> step_bound;        // one: the shared fraction of a guarded move
  AggregationPreconditioner preconditioner;
  bool preconditioner_for_good = false;           // built after the last weld: edges change no more
  thrust::device_vector<float3> preconditioned_previous;  // n_cv: P g of the last accepted iterate
  bool has_colliders = false;                     // the scene has collider triangles or edges
  float barrier_reach = 0.0f;                     // largest barrier distance of the cloth objects
  // The contact kernels' active lists (contact_active_list.h).
  ContactActiveList step_records;                 // the records a step bound can see
  ContactActiveList hessian_records;              // the records with a barrier block
  float contact_reach = 0.0f;                     // largest barrier distance of any object
  bool full_list = false;                         // every contact kernel over the whole list
  bool sides_fresh = false;                       // the records' sides were found at the present x
  ContactActiveList sided_records;                // the records whose gap can be within sided_reach
  float sided_reach = 0.0f;                       // unlisted records are farther than this at every iterate
  thrust::device_vector<float3> sided_positions;  // n_cv: where every record was sided last
  thrust::device_vector<float3> sided_displacement;  // n_cv: x - sided_positions
  float sided_drift = 0.0f;                       // the largest cloth displacement since then
  float sided_built_at = 0.0f;                    // sided_drift when sided_records was selected
  bool sided_list_valid = false;                  // sided_records belongs to the present contact list
  bool all_sided = false;                         // the last classification sided every record
};
