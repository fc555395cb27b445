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
