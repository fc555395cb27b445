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

// Relative speed (m/s) at which the explicit step lets a stitch's two ends
// approach each other at most: fast enough that a garment's panels falling
// about a body are sewn before they fall past it, slow enough that the
// stitch springs' energy never becomes a fling.
inline constexpr float kStitchClosingSpeed = 1.0f;
