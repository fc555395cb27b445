#include "bindings.h"

void bind_pattern_helper(py::class_<PatternHelperInterface>& /*cls*/) {}
