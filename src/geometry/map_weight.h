// Barycentric location of query points on a 2D triangle mesh.
#pragma once

#include <vector>

// vertices: x, y pairs (an odd last float is ignored); triangles: vertex index
// triples (a partial last triple is ignored); queries: x, y pairs. For every
// query k, faces[k] is the triangle that contains it, or the nearest one when
// none does (-1 when the mesh has only degenerate triangles), and
// weights[3k .. 3k + 2] are its barycentric weights for the triangle's first,
// second and third vertex (extrapolated, so some are negative, outside it).
// With no triangles or no queries both outputs are empty. Throws
// std::runtime_error, before any device work, when a triangle names a vertex
// outside `vertices`. Works on the current CUDA device.
void find_map_weight_impl(const std::vector<float>& vertices, const std::vector<int>& triangles,
                          const std::vector<float>& queries, std::vector<int>& faces, std::vector<float>& weights);
