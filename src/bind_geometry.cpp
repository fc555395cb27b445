#include "bindings.h"

#include "array_convert.h"
#include "delaunay/RunDelaunay.h"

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
}
