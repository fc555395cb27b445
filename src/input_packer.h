// Packs the scene dictionary of simulator.input_data into the flat host
// arrays of PackedScene: one global numbering of vertices, edges and
// triangles across meshes (cloth meshes first), per-mesh records, offsets and
// world matrices, per-sewing records and global stitch pairs.
//
// Everything is read and checked before anything else happens: a missing key
// raises KeyError at the read that needs it, malformed values raise numpy's
// or pybind11's conversion errors, and a scene whose parts do not fit each
// other raises ValueError naming the mesh (or sewing) and the key.
#pragma once

#include <pybind11/pybind11.h>

#include "simulation/packed_scene.h"

namespace py = pybind11;

PackedScene pack_input_data(const py::dict& scene);
