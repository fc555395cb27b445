#include "array_convert.h"
#include "bindings.h"
#include "delaunay/RunDelaunay.h"
#include "geometry/map_weight.h"

void bind_geometry(py::class_<GeometryInterface>& cls) {
  // delaunay_2d(pointVecIn float32 (x, y pairs), constraintVec int32 (index
  // pairs)) -> int32 (T, 3) counter-clockwise triangles. No GPU start-up.
  cls.def_static(
      "delaunay_2d",
      [](py::array_t<float> pointVecIn, py::array_t<int> constraintVec) {
        const std::vector<int> tris = run_delaunay_flat(to_float_vector(pointVecIn), to_int_vector(constraintVec));
        return to_int_array(tris, {static_cast<py::ssize_t>(tris.size() / 3), 3});
      },
      py::arg("pointVecIn").noconvert(), py::arg("constraintVec").noconvert());

  // find_map_weight(vertices float32 (x, y pairs), triangles int32, queries
  // float32) -> (int32 triangle per query, float32 (K, 3) weights).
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
