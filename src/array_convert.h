// Copies between numpy arrays and host vectors at the module boundary.
// Elements are always read in C order (last index fastest) whatever the
// array's memory layout; every result is a new C-contiguous array owning its
// data. No caller's array is kept beyond the call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "port/device.cuh"

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::forcecast>;
using IntArray = py::array_t<int, py::array::forcecast>;
using Shape = std::vector<py::ssize_t>;

// All elements, cast to the helper's dtype. Every int32 target refuses, with
// ValueError "value V does not fit int32", a value the cast would wrap
// (integers outside the int32 range, non-finite or out-of-range floats);
// finite floats that fit are truncated.
std::vector<float> to_float_vector(const py::array& array);
std::vector<int> to_int_vector(const py::array& array);
// Consecutive element pairs; an odd last element is dropped.
std::vector<int2> to_int2_vector(const py::array& array);

// The first 3 (16) elements; ValueError when the array holds fewer.
float3 to_float3(const py::array& array);
std::array<float, 16> to_float16(const py::array& array);

// Writes all elements of `array` to dst[start], dst[start + 1], ...; dst must
// already hold start + array.size() elements.
void append_floats(std::vector<float>& dst, std::size_t start, const py::array& array);
// The same for indices, adding `offset` to each (in 64 bits: ValueError, with
// the index as given, when the sum does not fit int32).
void append_indices(std::vector<int>& dst, std::size_t start, const py::array& array, int offset);

// `value` as an int32 array (numpy's forced cast) under the int32 rule above;
// the error text starts with "<name>: " when a name is given.
IntArray to_int32_array(const py::object& value, const std::string& name = std::string());

// An argument of an exact kind (float32 or int32 array, Python float),
// taken as given and checked by the binding with the helpers below, so that
// a refusal names the method, the argument and what it needs in one short
// TypeError, without the argument's contents.
struct ExactArgument {
  py::object object;
};
// A numpy array of exactly that dtype (any shape and layout), the argument
// itself; TypeError "<method>(): <name> must be a float32 numpy array, got
// a float64 array of shape (20,)" otherwise.
py::array_t<float> exact_float32(const ExactArgument& value, const char* method, const char* name);
py::array_t<int> exact_int32(const ExactArgument& value, const char* method, const char* name);
// A Python float or an instance of a float subclass (numpy.float64 is one);
// ints and numpy.float32 scalars are refused.
double exact_float(const ExactArgument& value, const char* method, const char* name);

// New arrays filled from a vector; an empty shape means (vector length,).
py::array_t<float> to_float_array(const std::vector<float>& values, Shape shape = {});
py::array_t<int> to_int_array(const std::vector<int>& values, Shape shape = {});
py::array_t<std::uint8_t> to_uint8_array(const std::vector<std::uint8_t>& values, Shape shape = {});

// The three exact kinds, for the signatures.
struct Float32Argument : ExactArgument {};
struct Int32Argument : ExactArgument {};
struct FloatArgument : ExactArgument {};

namespace pybind11::detail {
// Every object loads (the binding checks it, naming the argument); the
// signature shows the argument as it must be.
#define SORVEL_EXACT_CASTER(Type, text)                    \
  template <>                                              \
  struct type_caster<Type> {                               \
    PYBIND11_TYPE_CASTER(Type, const_name(text));          \
    bool load(handle src, bool) {                          \
      value.object = reinterpret_borrow<object>(src);      \
      return true;                                         \
    }                                                      \
  };
SORVEL_EXACT_CASTER(Float32Argument, "numpy.ndarray[float32]")
SORVEL_EXACT_CASTER(Int32Argument, "numpy.ndarray[int32]")
SORVEL_EXACT_CASTER(FloatArgument, "float")
#undef SORVEL_EXACT_CASTER
}  // namespace pybind11::detail
