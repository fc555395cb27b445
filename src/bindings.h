// The three static-method classes of the module. Each wraps an empty,
// non-instantiable class; bind_* adds the class's static methods in their
// registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

struct GeometryInterface {};
struct PatternHelperInterface {};
struct SimulatorInterface {};

void bind_geometry(py::class_<GeometryInterface>& cls);
void bind_pattern_helper(py::class_<PatternHelperInterface>& cls);
void bind_simulator(py::class_<SimulatorInterface>& cls);
