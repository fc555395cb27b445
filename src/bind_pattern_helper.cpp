/*
 * Registers three static methods that forward to the one shared PatternHelper instance. The array
 * arguments are checked for dtype and flattened into vectors, and the two queries hand their
 * results back as dicts. The interpreter lock stays held throughout, as nothing here releases it.
 */
#include <pybind11/stl.h>

#include <array>

#include "array_convert.h"
#include "bindings.h"
#include "geometry/pattern_helper.h"

// The arrays are of exact kinds (float32 or int32 numpy arrays as they are),
// checked before the helper is obtained; query_point converts.
void bind_pattern_helper(py::class_<PatternHelperInterface>& cls) {
  cls.def_static(
      "update_edges",
      [](const Float32Argument& edge_points, const Int32Argument& loop_sizes, const Float32Argument& transforms) {
        // Each argument is checked and copied in turn, so the first wrong one is the one the
        // TypeError names, and the helper is not touched.
        const std::vector<float> points = to_float_vector(exact_float32(edge_points, "update_edges", "edge_points"));
        const std::vector<int> sizes = to_int_vector(exact_int32(loop_sizes, "update_edges", "loop_sizes"));
        const std::vector<float> matrices = to_float_vector(exact_float32(transforms, "update_edges", "transforms"));
        PatternHelper::instance().update_edges(points, sizes, matrices);
      },
      py::arg("edge_points"), py::arg("loop_sizes"), py::arg("transforms"));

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
      [](const Float32Argument& edge_points) {
        const std::vector<float> points =
            to_float_vector(exact_float32(edge_points, "check_edge_intersection", "edge_points"));
        PatternHelper& helper = PatternHelper::instance();
        // Passed to the helper as outputs; the starting zeros keep both dict entries defined
        // whatever the value of intersected.
        int index = 0;
        float weight = 0.0f;
        const bool intersected = helper.check_edge_intersection(points, index, weight);
        py::dict result;
        result["intersected"] = intersected;
        result["res_index"] = index;
        result["res_weight"] = weight;
        return result;
      },
      py::arg("edge_points"));
}
