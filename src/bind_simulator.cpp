#include "bindings.h"

void bind_simulator(py::class_<SimulatorInterface>& /*cls*/) {}
