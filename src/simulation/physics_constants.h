// Physical constants of the cloth simulation, shared by every solver.
#pragma once

#include "port/device.cuh"

// Magnitude of the gravitational acceleration (m/s^2). Gravity pulls along -z.
inline constexpr float kGravityAcceleration = 9.8f;

// The gravitational acceleration as a vector: (0, 0, -kGravityAcceleration).
__host__ __device__ inline float3 gravity_vector() { return make_float3(0.0f, 0.0f, -kGravityAcceleration); }

// Length (m) a stitch pulls its two vertices to before the weld.
inline constexpr float kStitchSpringRestLength = 0.002f;

// Speed (m/s) above which the implicit solvers (PCG, PNCG, Chebyshev) scale a
// cloth vertex's velocity down to it at the end of a frame.
inline constexpr float kImplicitSpeedCap = 20.0f;

// The distance within which the contact barrier acts, for cloth of the
// given granularity.
__host__ __device__ inline float barrier_distance(float granularity) { return 0.001f * granularity; }

// ---- sewing ---------------------------------------------------------------------------------
// Distance (m) between a stitch's ends below which the implicit solvers weld it.
inline constexpr float kSewingWeldDistance = 0.01f;

// Once welding is forced, a stitch welds when its ends are within this many
// average edge lengths of each other; farther ends keep pulling.
inline constexpr float kForcedWeldReach = 3.0f;

// Distance (m) beyond the stitch rest length within which the explicit step
// welds a stitch: the weld moves each end by at most half of it.
inline constexpr float kStitchWeldSlack = 0.001f;

// The explicit step closes a pending stitch in about kStitchClosingTime (s)
// whatever its length: its two ends approach each other at most at the
// stitch's closing speed, its gap when the step first pulls it over this
// time (at least kStitchClosingFloor, m/s), and, within the last stretch,
// at most at their distance beyond the rest length over
// kStitchArrivalTime (s), so that they meet at rest length without
// overshooting and the approach is taken out as they meet. A garment
// arranged a few centimetres above a body's shoulders is sewn before it
// falls that far.
inline constexpr float kStitchClosingTime = 0.06f;
inline constexpr float kStitchClosingFloor = 0.2f;
inline constexpr float kStitchArrivalTime = 0.005f;

// A pending stitch of the explicit step pulls its two ends together with
// the stitch spring's force, at most this many times the weight of the two
// ends, and only as far as their approach lags behind the speed the
// closing allows: the pull does the work the closing needs and no more,
// and a seam a body blocks squeezes the body with a bounded force.
inline constexpr float kStitchPullPerWeight = 150.0f;

// ---- contact ---------------------------------------------------------------------------------
// The barrier's core (where its quadratic continuation begins) is never
// nearer than this share of the barrier distance.
inline constexpr float kBarrierCoreFloor = 1e-3f;

// Cloth behind a closed collider is inside while it is nearer than this many
// barrier distances (and than the collider's thickness there).
inline constexpr float kBehindReach = 1.0f;

// The implicit barrier's core, as a share of the barrier distance, where
// its quadratic continuation pushes cloth inside a collider out.
inline constexpr float kBehindDistance = 0.05f;

// Speed (m/s) whose kinetic energy bounds what the explicit step's barrier may
// release: nearer than where it stores more, contact is held by velocity
// limits; cloth inside a collider comes out no faster than this plus the
// collider's approach.
inline constexpr float kHoldSpeed = 0.2f;

// In front of a collider, the explicit step lets a contact's gap close by at
// most this share of its excess over the minimum gap in one substep.
inline constexpr float kCollisionKeep = 0.5f;

// The minimum gap of the explicit step's contact, as a share of the barrier
// distance: no contact closes below it.
inline constexpr float kContactMinGapShare = 0.25f;

// Passes of the explicit step's velocity limits per substep: each averages
// the corrections of a vertex's records, so that several records on one
// vertex are all met.
inline constexpr int kContactRatePasses = 4;
