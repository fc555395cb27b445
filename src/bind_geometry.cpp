#include "bindings.h"

void bind_geometry(py::class_<GeometryInterface>& /*cls*/) {}
