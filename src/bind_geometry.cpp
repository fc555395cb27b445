#include "array_convert.h"
#include "bindings.h"
#include "geometry/map_weight.h"

void bind_geometry(py::class_<GeometryInterface>& cls) {
  cls.def_static(
      "find_map_weight",
      [](const py::array_t<float>& vertices, const py::array_t<int>& triangles, const py::array_t<float>& queries) {
        std::vector<int> faces;
        std::vector<float> weights;
        find_map_weight_impl(to_float_vector(vertices), to_int_vector(triangles), to_float_vector(queries), faces,
                             weights);
        return py::make_tuple(to_int_array(faces),
                              to_float_array(weights, {static_cast<py::ssize_t>(weights.size() / 3), 3}));
      },
      py::arg().noconvert(), py::arg().noconvert(), py::arg().noconvert());
}
