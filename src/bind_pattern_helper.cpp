#include <pybind11/stl.h>

#include <array>

#include "array_convert.h"
#include "bindings.h"
#include "geometry/pattern_helper.h"

void bind_pattern_helper(py::class_<PatternHelperInterface>& cls) {
  cls.def_static(
      "update_edges",
      [](const py::array_t<float>& edge_points, const py::array_t<int>& loop_sizes,
         const py::array_t<float>& transforms) {
        const std::vector<float> points = to_float_vector(edge_points);
        const std::vector<int> sizes = to_int_vector(loop_sizes);
        const std::vector<float> matrices = to_float_vector(transforms);
        PatternHelper::instance().update_edges(points, sizes, matrices);
      },
      py::arg("edge_points").noconvert(), py::arg("loop_sizes").noconvert(), py::arg("transforms").noconvert());

  cls.def_static(
      "find_nearest_edge",
      [](const std::array<float, 2>& query_point) {
        PatternHelper& helper = PatternHelper::instance();
        int index = 0;
        float weight = 0.0f;
        helper.find_nearest_edge(make_float2(query_point[0], query_point[1]), index, weight);
        py::dict result;
        result["res_index"] = index;
        result["res_weight"] = weight;
        return result;
      },
      py::arg("query_point"));

  cls.def_static(
      "check_edge_intersection",
      [](const py::array_t<float>& edge_points) {
        const std::vector<float> points = to_float_vector(edge_points);
        PatternHelper& helper = PatternHelper::instance();
        int index = 0;
        float weight = 0.0f;
        const bool intersected = helper.check_edge_intersection(points, index, weight);
        py::dict result;
        result["intersected"] = intersected;
        result["res_index"] = index;
        result["res_weight"] = weight;
        return result;
      },
      py::arg("edge_points").noconvert());
}
