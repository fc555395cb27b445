// The first guess of the iterative implicit solvers (PNCG, Chebyshev): where
// a vertex starts the frame's iteration, x0 + dt v - dt^2 fall (0, 0, 1).
#pragma once

#include "port/device.cuh"
#include "simulation/physics_constants.h"

// The downward acceleration a vertex's first guess carries: the part of its
// last frame's acceleration along gravity (the velocity undamped, as the
// frame step saw it), kept within [0, g]; g on the first frame from rest. A
// falling vertex then starts from its exact free step, a hanging or lying
// one from where its support held it, so an iteration stopped short neither
// hovers nor drags the cloth down by a frame's fall.
__host__ __device__ inline float guess_fall(float3 v, float3 v_previous, float dt, bool from_rest) {
  const float g = kGravityAcceleration;
  if (from_rest) return g;
  const float undamped = v.z / expf(-0.5f * dt);
  const float down = -(undamped - v_previous.z) / dt;
  return fminf(fmaxf(down, 0.0f), g);
}
