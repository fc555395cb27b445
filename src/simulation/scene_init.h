// Kernels of scene initialisation that tests and later set-up steps launch
// directly. One thread per element, 256 threads per block.
#pragma once

#include "port/device.cuh"
#include "simulation/matrix.h"

// Coefficients of the quadratic bending model per cloth edge e < n: the
// weights (x, y, z, w) of the edge's ends edges[e].x, edges[e].y and of its
// opposite vertices in slots x and y, scaled by sqrt(3 / hinge rest area).
// Edges with an opposite vertex of -1 are skipped (their entry is not written).
__global__ void precompute_IBM_Q(float4* ibm_q, const int2* edges, const int2* edge_triangles,
                                 const float3* rest_positions, const int2* edge_opposite_vertices,
                                 const Mat2* triangle_rest, int n);
