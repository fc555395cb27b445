// Copies between numpy arrays and host vectors at the module boundary.
// Elements are always read in C order (last index fastest) whatever the
// array's memory layout; every result is a new C-contiguous array owning its
// data. No caller's array is kept beyond the call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "port/device.cuh"

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::forcecast>;
using IntArray = py::array_t<int, py::array::forcecast>;
using Shape = std::vector<py::ssize_t>;

// All elements, cast to the helper's dtype.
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
// The same for indices, adding `offset` to each.
void append_indices(std::vector<int>& dst, std::size_t start, const py::array& array, int offset);

// New arrays filled from a vector; an empty shape means (vector length,).
py::array_t<float> to_float_array(const std::vector<float>& values, Shape shape = {});
py::array_t<int> to_int_array(const std::vector<int>& values, Shape shape = {});
py::array_t<std::uint8_t> to_uint8_array(const std::vector<std::uint8_t>& values, Shape shape = {});
