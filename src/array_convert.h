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

// New arrays filled from a vector; an empty shape means (vector length,).
py::array_t<float> to_float_array(const std::vector<float>& values, Shape shape = {});
py::array_t<int> to_int_array(const std::vector<int>& values, Shape shape = {});
py::array_t<std::uint8_t> to_uint8_array(const std::vector<std::uint8_t>& values, Shape shape = {});
