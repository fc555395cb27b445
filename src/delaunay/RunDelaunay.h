// Front end of the Delaunay triangulator: one complete constrained Delaunay
// triangulation per call on the current CUDA device (no GPU start-up).
// Triangles come back as counter-clockwise index triples into the caller's
// points. Prints "# Triangles:     T" and the "TIME: " phase line.
//
// Input rules: coordinates finite; at least three points not all on one line
// ("Input too degenerate!!!"); constraint indices in [0, n). Exact duplicate
// points are merged into their first occurrence (constraints follow it);
// constraints (i, i) are dropped. A constraint through other input points is
// represented by its pieces between them. The largest coordinate magnitude
// may be at most 2^48 times the smallest distance between two distinct
// points. Violations throw std::runtime_error.
#pragma once

#include <vector>

#include "port/device.cuh"

// points: (x, y) per point; constraints: index pairs. Returns one int3 per
// triangle.
std::vector<int3> run_delaunay(const std::vector<float2>& points, const std::vector<int2>& constraints);

// xy: consecutive (x, y) floats (a trailing odd value is ignored); pairs:
// consecutive index pairs (likewise). Returns three ints per triangle.
std::vector<int> run_delaunay_flat(const std::vector<float>& xy, const std::vector<int>& pairs);
