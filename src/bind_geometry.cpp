#include "array_convert.h"
#include "bindings.h"
#include "delaunay/RunDelaunay.h"
#include "geometry/map_weight.h"
#include "geometry/sample_points.h"
#include "gpu_startup.h"

// An exact float argument: a Python float or an instance of a float subclass
// (numpy.float64 is one); ints and numpy.float32 scalars are refused with
// pybind11's incompatible-arguments TypeError.
struct ExactFloat {
  double value = 0.0;
};

namespace pybind11::detail {
template <>
struct type_caster<ExactFloat> {
  PYBIND11_TYPE_CASTER(ExactFloat, const_name("float"));
  bool load(handle src, bool) {
    if (!PyFloat_Check(src.ptr())) return false;
    value.value = PyFloat_AsDouble(src.ptr());
    return true;
  }
};
}  // namespace pybind11::detail

void bind_geometry(py::class_<GeometryInterface>& cls) {
  // sample_points(outline float32 (N, 2), successors int32 (N,), spacing
  // float) -> (float32 (M, 2) points: the outline first, then the interior
  // samples; int32 (T, 3) triangles inside the outline).
  cls.def_static(
      "sample_points",
      [](const py::array_t<float>& points, const py::array_t<int>& next, ExactFloat spacing) {
        const py::buffer_info info = points.request();
        if (info.ndim != 2) throw std::runtime_error("Points array must be 2-dimensional");
        if (info.shape[1] != 2) throw std::runtime_error("Points array must have shape (N, 2)");
        std::vector<float> out_points;
        std::vector<int> out_triangles;
        sample_points_impl(to_float_vector(points), to_int_vector(next), static_cast<float>(spacing.value), out_points,
                           out_triangles);
        return py::make_tuple(to_float_array(out_points, {static_cast<py::ssize_t>(out_points.size() / 2), 2}),
                              to_int_array(out_triangles, {static_cast<py::ssize_t>(out_triangles.size() / 3), 3}));
      },
      py::arg().noconvert(), py::arg().noconvert(), py::arg().noconvert());

  // sample_points_dbg(the same arguments, points read as consecutive (x, y)
  // pairs whatever their shape) -> uint8 (dim * dim,) cell states.
  cls.def_static(
      "sample_points_dbg",
      [](const py::array_t<float>& points, const py::array_t<int>& next, ExactFloat spacing) {
        init_gpu_once();
        const std::vector<float> xy = to_float_vector(points);
        const std::vector<int> successors = to_int_vector(next);
        return to_uint8_array(sample_points_dbg_impl(xy, successors, static_cast<float>(spacing.value)));
      },
      py::arg().noconvert(), py::arg().noconvert(), py::arg().noconvert());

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
