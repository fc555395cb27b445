// The module definition of Sorvel_DP: entry point with its version rule,
// multi-phase initialisation, and the body that fills the module.
#include <pybind11/pybind11.h>

#include <cstdio>

#include "bindings.h"
#include "module_entry.h"

namespace py = pybind11;

// Asks a hybrid-graphics driver to run this process on the discrete GPU.
extern "C" {
__attribute__((visibility("default"))) int NvOptimusEnablementCuda = 1;
}

namespace {

constexpr const char* module_doc =
    "\n        Sorvel data processing\n        -----------------------\n\n"
    "        .. currentmodule:: Sorvel_DP\n\n    ";
static_assert(std::char_traits<char>::length(module_doc) == 107);

std::string get_module_directory(const py::module_& module) {
  const py::object file = module.attr("__file__");
  if (file.is_none()) return ".";
  // Bytes through the file-system encoding, so an undecodable path survives.
  const py::bytes raw = py::module_::import("os").attr("fsencode")(file);
#if defined(_WIN32)
  return parent_directory(std::string(raw), true);
#else
  return parent_directory(std::string(raw), false);
#endif
}

void init_module(py::module_& m) {
  m.doc() = module_doc;
  module_directory = get_module_directory(m);
  m.def("print_test", [] { py::print("Hello World!2"); });

  py::class_<GeometryInterface> geometry(m, "geometry");
  bind_geometry(geometry);
  py::class_<PatternHelperInterface> pattern_helper(m, "pattern_helper");
  bind_pattern_helper(pattern_helper);
  py::class_<SimulatorInterface> simulator(m, "simulator");
  bind_simulator(simulator);

  m.attr("__version__") = "dev";
}

}  // namespace

// The entry point: pybind11's multi-phase definition, preceded by our own
// version rule so the rule is testable on its own.
static int pybind11_exec_Sorvel_DP(PyObject*);
extern "C" PYBIND11_EXPORT PyObject* PyInit_Sorvel_DP() {
  const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!python_version_accepted(compiled, runtime)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 compiled, runtime);
    return nullptr;
  }
  try {
    py::detail::ensure_internals();
    static py::detail::slots_array slots = py::detail::init_slots(&pybind11_exec_Sorvel_DP);
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "Sorvel_DP", nullptr, 0, nullptr, slots.data(),
                           nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

// Execution step: initialise once per interpreter (pybind11's module cache).
PYBIND11_MODULE_EXEC(Sorvel_DP, m) { init_module(m); }
