#include "array_convert.h"
#include "bindings.h"
#include "delaunay/RunDelaunay.h"
#include "geometry/map_weight.h"
#include "geometry/sample_points.h"
#include "gpu_startup.h"

// Every argument of this class is of an exact kind: float32 and int32 numpy
// arrays as they are, spacing a Python float (numpy.float64 is one); anything
// else is refused with a short TypeError naming the argument.

namespace {

// The sampler's arguments (points, successors, spacing) as `method` takes them.
struct SamplerArguments {
  py::array_t<float> points;
  py::array_t<int> successors;
  float spacing;
};

SamplerArguments sampler_arguments(const Float32Argument& points, const Int32Argument& successors,
                                   const FloatArgument& spacing, const char* method) {
  return {exact_float32(points, method, "points"), exact_int32(successors, method, "successors"),
          static_cast<float>(exact_float(spacing, method, "spacing"))};
}

}  // namespace

void bind_geometry(py::class_<GeometryInterface>& cls) {
  // sample_points(points float32 (N, 2), successors int32 (N,), spacing
  // float) -> (float32 (M, 2) points: the outline first, then the interior
  // samples; int32 (T, 3) triangles inside the outline).
  cls.def_static(
      "sample_points",
      [](const Float32Argument& points_in, const Int32Argument& successors_in, const FloatArgument& spacing_in) {
        const SamplerArguments args = sampler_arguments(points_in, successors_in, spacing_in, "sample_points");
        const py::buffer_info info = args.points.request();
        if (info.ndim != 2) throw std::runtime_error("Points array must be 2-dimensional");
        if (info.shape[1] != 2) throw std::runtime_error("Points array must have shape (N, 2)");
        std::vector<float> out_points;
        std::vector<int> out_triangles;
        sample_points_impl(to_float_vector(args.points), to_int_vector(args.successors), args.spacing, out_points,
                           out_triangles);
        return py::make_tuple(to_float_array(out_points, {static_cast<py::ssize_t>(out_points.size() / 2), 2}),
                              to_int_array(out_triangles, {static_cast<py::ssize_t>(out_triangles.size() / 3), 3}));
      },
      py::arg("points"), py::arg("successors"), py::arg("spacing"));

  // sample_points_dbg(the same arguments, points read as consecutive (x, y)
  // pairs whatever their shape) -> uint8 (dim * dim,) cell states.
  cls.def_static(
      "sample_points_dbg",
      [](const Float32Argument& points_in, const Int32Argument& successors_in, const FloatArgument& spacing_in) {
        const SamplerArguments args = sampler_arguments(points_in, successors_in, spacing_in, "sample_points_dbg");
        init_gpu_once();
        return to_uint8_array(
            sample_points_dbg_impl(to_float_vector(args.points), to_int_vector(args.successors), args.spacing));
      },
      py::arg("points"), py::arg("successors"), py::arg("spacing"));

  // delaunay_2d(pointVecIn float32 (x, y pairs), constraintVec int32 (index
  // pairs)) -> int32 (T, 3) counter-clockwise triangles. No GPU start-up.
  cls.def_static(
      "delaunay_2d",
      [](const Float32Argument& points_in, const Int32Argument& constraints_in) {
        const auto points = exact_float32(points_in, "delaunay_2d", "pointVecIn");
        const auto constraints = exact_int32(constraints_in, "delaunay_2d", "constraintVec");
        const std::vector<int> tris = run_delaunay_flat(to_float_vector(points), to_int_vector(constraints));
        return to_int_array(tris, {static_cast<py::ssize_t>(tris.size() / 3), 3});
      },
      py::arg("pointVecIn"), py::arg("constraintVec"));

  // find_map_weight(vertices float32 (x, y pairs), triangles int32, queries
  // float32) -> (int32 triangle per query, float32 (K, 3) weights).
  cls.def_static(
      "find_map_weight",
      [](const Float32Argument& vertices_in, const Int32Argument& triangles_in, const Float32Argument& queries_in) {
        const auto vertices = exact_float32(vertices_in, "find_map_weight", "vertices");
        const auto triangles = exact_int32(triangles_in, "find_map_weight", "triangles");
        const auto queries = exact_float32(queries_in, "find_map_weight", "queries");
        std::vector<int> faces;
        std::vector<float> weights;
        find_map_weight_impl(to_float_vector(vertices), to_int_vector(triangles), to_float_vector(queries), faces,
                             weights);
        return py::make_tuple(to_int_array(faces),
                              to_float_array(weights, {static_cast<py::ssize_t>(weights.size() / 3), 3}));
      },
      py::arg("vertices"), py::arg("triangles"), py::arg("queries"));
}
