// The `simulator` class: 18 static methods over the process-wide facade.
// Arguments are converted and checked here, under the interpreter lock;
// every call that may wait for a running frame releases the lock first.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "array_convert.h"
#include "bindings.h"
#include "gpu_startup.h"
#include "input_packer.h"
#include "simulation/parameters.h"
#include "simulation/simulator.h"

namespace {

// The facade, created on first use and destroyed at process exit; the GPU
// start-up runs on every call.
Simulator& get_simulator() {
  // A function-local static, so concurrent first calls construct it just once.
  static Simulator simulator;
  init_gpu_once();
  return simulator;
}

// Obtains the facade and runs `call` on it without the interpreter lock.
template <class Call>
auto without_gil(Call&& call) {
  // The lock is taken back when this object goes out of scope, on return as well as on an
  // exception. Until then `call` must not touch Python objects, which is why the bindings below
  // convert their arguments to plain C++ values first.
  py::gil_scoped_release released;
  return call(get_simulator());
}

// A new float32 (N, 3) array filled by `read` (one of the read-backs); N is
// decided by the facade while it holds the scene.
template <class Read>
py::object read_rows(Read&& read) {
  // Declared outside the unlocked section, so that its reference is dropped with the lock held
  // even if the read throws.
  py::object result;
  const Simulator::RowsAllocator allocate = [&result](int rows) {
    // The facade calls this from inside without_gil, and creating a numpy array needs the lock, so
    // it is taken again just for the allocation.
    py::gil_scoped_acquire acquired;
    py::array_t<float> array({static_cast<py::ssize_t>(rows), py::ssize_t{3}});
    float* data = array.mutable_data();
    // Moving the handle does not move the buffer: `data` stays valid because `result` now keeps
    // the array alive while the facade fills it without the lock.
    result = std::move(array);
    return data;
  };
  without_gil([&](Simulator& simulator) { read(simulator, allocate); });
  return result;
}

}  // namespace

void bind_simulator(py::class_<SimulatorInterface>& cls) {
  cls.def_static("print", [] {
    std::printf("SimulatorInterface::print\n");
    std::fflush(stdout);
  });

  cls.def_static("get_all_solver", [] {
    // The returned reference is not needed; the call is there for its effect of creating the
    // facade and running the GPU start-up.
    get_simulator();
    return py::tuple(py::cast(Simulator::get_all_solver()));
  });

  cls.def_static("set_solver", [](const std::string& name) { get_simulator().set_solver(name); }, py::arg("name"));

  cls.def_static(
      "input_data",
      [](const py::dict& scene) {
        // Reading the dict needs the lock, so the whole scene is packed first and the unlocked
        // call sees only the C++ copy. If packing throws, the facade is not reached.
        const PackedScene packed = pack_input_data(scene);
        without_gil([&](Simulator& simulator) { simulator.input_data(packed); });
      },
      py::arg("scene"));

  // The call guard releases the lock for the whole body, including the length check, so nothing in
  // it may use Python objects; dt has already been converted by then.
  cls.def_static(
      "update",
      [](float dt) {
        Simulator::check_frame_length(dt);  // before the facade and the start-up
        get_simulator().update(dt);
      },
      py::arg("dt"), py::call_guard<py::gil_scoped_release>());

  cls.def_static(
      "update_world_matrix",
      [](int object, const FloatArray& matrix) {
        // Copied while the lock is held, so other Python threads may change the array during the
        // unlocked call without affecting it. The copy also puts a transposed or strided matrix
        // into C order.
        const std::vector<float> values = to_float_vector(matrix);
        without_gil([&](Simulator& simulator) { simulator.update_world_matrix(object, values); });
      },
      py::arg("object"), py::arg("matrix"));

  cls.def_static(
      "update_local_vertices",
      [](int object, const FloatArray& positions) {
        const std::vector<float> values = to_float_vector(positions);
        without_gil([&](Simulator& simulator) { simulator.update_local_vertices(object, values); });
      },
      py::arg("object"), py::arg("positions"));

  // The array is allocated once the facade has settled the row count, so its size cannot disagree
  // with the scene being read.
  cls.def_static(
      "get_simulation_data",
      [](bool world_space) {
        return read_rows([world_space](Simulator& simulator, const Simulator::RowsAllocator& allocate) {
          simulator.get_simulation_data(allocate, world_space);
        });
      },
      py::arg("world_space") = false);

  cls.def_static("get_debug_colors", [] {
    return read_rows([](Simulator& simulator, const Simulator::RowsAllocator& allocate) {
      simulator.get_debug_colors(allocate);
    });
  });

  cls.def_static(
      "pick_triangle",
      [](int object, int triangle, const FloatArray& position) {
        // Takes the first three elements whatever the shape; fewer raise ValueError here, before
        // the facade is obtained. The value returned below is turned into a Python object only
        // after the lock is back.
        const float3 p = to_float3(position);
        return without_gil([&](Simulator& simulator) { return simulator.pick_triangle(object, triangle, p); });
      },
      py::arg("object"), py::arg("triangle"), py::arg("position"));

  cls.def_static(
      "pick_triangle_update",
      [](int id, const FloatArray& position) {
        const float3 p = to_float3(position);
        without_gil([&](Simulator& simulator) { simulator.pick_triangle_update(id, p); });
      },
      py::arg("id"), py::arg("position"));

  cls.def_static(
      "pick_triangle_remove", [](int id) { without_gil([&](Simulator& simulator) { simulator.pick_triangle_remove(id); }); },
      py::arg("id"));

  // The facade's return value is passed on to Python, and picker_update and picker_remove take a
  // picker number as their first argument.
  cls.def_static(
      "add_picker",
      [](const FloatArray& position) {
        const float3 p = to_float3(position);
        return without_gil([&](Simulator& simulator) { return simulator.add_picker(p); });
      },
      py::arg("position"));

  cls.def_static(
      "picker_update",
      [](int picker, const FloatArray& position) {
        const float3 p = to_float3(position);
        without_gil([&](Simulator& simulator) { simulator.picker_update(picker, p); });
      },
      py::arg("picker"), py::arg("position"));

  cls.def_static(
      "picker_remove", [](int picker) { without_gil([&](Simulator& simulator) { simulator.picker_remove(picker); }); },
      py::arg("picker"));

  // Runs with the interpreter lock held, unlike the picker calls above.
  cls.def_static(
      "set_parameter", [](const std::string& key, float value) { get_simulator().set_parameter(key, value); },
      py::arg("key"), py::arg("value"));

  cls.def_static(
      "set_parameters",
      [](const std::map<std::string, float>& params) {
        // A refused value stores none of the entries.
        for (const auto& [key, value] : params) check_parameter_value(key, value);
        // A separate second pass, reached only when all values have passed the check. std::map
        // iterates in key order, so entries are stored sorted by key and not in the dict's order.
        // An empty dict does not reach the facade, so it triggers no GPU start-up.
        for (const auto& [key, value] : params) get_simulator().set_parameter(key, value);
      },
      py::arg("params"));

  // Goes through get_simulator like the others, so calling it first creates the facade; the object
  // itself lives on until process exit.
  cls.def_static("on_exit", [] { without_gil([](Simulator& simulator) { simulator.on_exit(); }); });
}
