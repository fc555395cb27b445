/*
 * Converts between numpy arrays and host vectors, and refuses arguments of the wrong dtype with
 * short errors. The vector readers go through c_order, which for an int32 target first runs
 * require_int32_range on the array as given and then has as_c cast it to a C-contiguous array, so
 * that a plain memcpy yields the elements in index order. The exact array functions skip casting
 * altogether: they return the caller's own array or throw. Results travel back through to_array,
 * which allocates and copies. The code creates and reads Python objects, so callers must hold the
 * interpreter lock.
 */
#include "array_convert.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

[[noreturn]] void reject_int32(const std::string& name, const std::string& value) {
  throw py::value_error((name.empty() ? "" : name + ": ") + "value " + value + " does not fit int32");
}

// numpy copies only when dtype or layout demands it, so the result may share the caller's memory:
// treat it as read-only.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_c(const py::array& array) {
  auto out = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!out) throw py::error_already_set();
  return out;
}

// Refuses what numpy's forced cast to int32 would wrap: integers outside the
// int32 range, floats that are not finite or whose truncation is outside it.
// Truncating a finite float that fits is the cast's own, intended behaviour.
void require_int32_range(const py::array& array, const std::string& name) {
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  const auto size = static_cast<std::size_t>(array.size());
  if (size == 0) return;
  // Signed types of up to 4 bytes always fit and are not scanned. Unsigned ones are scanned from 4
  // bytes on, since a uint32 such as 3000000000 exceeds INT_MAX while any uint16 fits.
  if (kind == 'i' && dtype.itemsize() > 4) {
    const auto c = as_c<long long>(array);
    for (std::size_t k = 0; k < size; ++k)
      if (c.data()[k] < INT_MIN || c.data()[k] > INT_MAX) reject_int32(name, std::to_string(c.data()[k]));
  } else if (kind == 'u' && dtype.itemsize() >= 4) {
    const auto c = as_c<unsigned long long>(array);
    for (std::size_t k = 0; k < size; ++k)
      if (c.data()[k] > static_cast<unsigned long long>(INT_MAX)) reject_int32(name, std::to_string(c.data()[k]));
  } else if (kind == 'f') {
    const auto c = as_c<double>(array);
    for (std::size_t k = 0; k < size; ++k) {
      const double v = c.data()[k];
      // The bounds are one beyond the int32 limits because the cast truncates toward zero:
      // 2147483647.5 passes and becomes 2147483647, 2147483648.0 is refused. The test is negated
      // so that NaN, which fails both comparisons, is refused too.
      if (!(v > -2147483649.0 && v < 2147483648.0)) reject_int32(name, py::str(py::float_(v)).cast<std::string>());
    }
  }
}

// C-ordered array of T; an int32 target is range-checked first.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> c_order(const py::array& array,
                                                                   const std::string& name = std::string()) {
  // This must look at the array before the cast; afterwards a wrapped value could not be told from
  // a genuine one.
  if (std::is_same<T, int>::value) require_int32_range(array, name);
  return as_c<T>(array);
}

template <class T>
std::vector<T> to_vector(const py::array& array) {
  const auto c = c_order<T>(array);
  std::vector<T> out(static_cast<std::size_t>(c.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), c.data(), out.size() * sizeof(T));
  return out;
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& values, Shape shape) {
  // A shape that is given must multiply out to values.size(), because the copy length comes from
  // the vector: 6 values go with {2, 3}, and with no shape they become (6,).
  if (shape.empty()) shape.push_back(static_cast<py::ssize_t>(values.size()));
  py::array_t<T> out(shape);
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
  return out;
}

template <std::size_t N>
std::array<float, N> first_floats(const py::array& array) {
  const auto c = c_order<float>(array);
  // Only the total count matters, not the shape, and surplus elements are ignored: N = 16 accepts
  // a (4, 4) or a (16,) array, while N = 3 refuses 2 values.
  if (static_cast<std::size_t>(c.size()) < N)
    throw py::value_error("expected at least " + std::to_string(N) + " values, got " + std::to_string(c.size()));
  std::array<float, N> out;
  std::memcpy(out.data(), c.data(), N * sizeof(float));
  return out;
}

}  // namespace

std::vector<float> to_float_vector(const py::array& array) { return to_vector<float>(array); }
std::vector<int> to_int_vector(const py::array& array) { return to_vector<int>(array); }

std::vector<int2> to_int2_vector(const py::array& array) {
  const auto c = c_order<int>(array);
  // Integer division sets the pair count, so 5 values give 2 pairs; the copy below relies on int2
  // being two adjacent ints.
  std::vector<int2> out(static_cast<std::size_t>(c.size()) / 2);
  if (!out.empty()) std::memcpy(out.data(), c.data(), out.size() * sizeof(int2));
  return out;
}

float3 to_float3(const py::array& array) {
  const auto v = first_floats<3>(array);
  return make_float3(v[0], v[1], v[2]);
}

std::array<float, 16> to_float16(const py::array& array) { return first_floats<16>(array); }

void append_floats(std::vector<float>& dst, std::size_t start, const py::array& array) {
  const auto c = c_order<float>(array);
  const std::size_t n = static_cast<std::size_t>(c.size());
  // Checked before anything is written, so a refusal leaves dst as it was; dst is never grown
  // here.
  if (start + n > dst.size()) throw std::out_of_range("append_floats: destination too short");
  if (n) std::memcpy(dst.data() + start, c.data(), n * sizeof(float));
}

void append_indices(std::vector<int>& dst, std::size_t start, const py::array& array, int offset) {
  const auto c = c_order<int>(array);
  const std::size_t n = static_cast<std::size_t>(c.size());
  if (start + n > dst.size()) throw std::out_of_range("append_indices: destination too short");
  const int* src = c.data();
  for (std::size_t i = 0; i < n; ++i) {
    // Widened before adding, since an int sum could overflow before it was tested: 2147483647 with
    // offset 1 gives 2147483648 and is refused, 5 with offset 100 stores 105. Elements ahead of a
    // refused one have already been written.
    const long long shifted = static_cast<long long>(src[i]) + offset;
    if (shifted < INT_MIN || shifted > INT_MAX)
      throw py::value_error("vertex index " + std::to_string(src[i]) + " does not fit int32 once offset by " +
                            std::to_string(offset));
    dst[start + i] = static_cast<int>(shifted);
  }
}

IntArray to_int32_array(const py::object& value, const std::string& name) {
  try {
    const py::array array(value);
    require_int32_range(array, name);
    return IntArray(array);
  } catch (py::error_already_set& e) {
    // Only errors raised by Python or numpy arrive here; the refusal from require_int32_range is a
    // C++ exception of another type and passes by with its name prefix already in place.
    // ValueError and TypeError keep their kind and gain the prefix, anything else is rethrown
    // untouched.
    if (name.empty() || !(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
    const std::string text = name + ": " + py::str(e.value()).cast<std::string>();
    if (e.matches(PyExc_TypeError)) throw py::type_error(text);
    throw py::value_error(text);
  }
}

namespace {

// "a float32", "an int32".
std::string with_article(const std::string& dtype) { return (dtype.rfind('i', 0) == 0 ? "an " : "a ") + dtype; }

// "a float64 array of shape (20,)", "list", ...: what an argument was, in a
// few words and without its contents.
std::string described(const py::handle& value) {
  if (py::isinstance<py::array>(value)) {
    const py::array array = py::reinterpret_borrow<py::array>(value);
    std::string shape;
    for (py::ssize_t k = 0; k < array.ndim(); ++k) shape += (k ? ", " : "") + std::to_string(array.shape(k));
    // Matches Python's spelling of a one-element tuple: (20,) but (3, 4).
    if (array.ndim() == 1) shape += ",";
    return with_article(py::str(array.dtype()).cast<std::string>()) + " array of shape (" + shape + ")";
  }
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

template <class T>
py::array_t<T> exact_array(const py::object& value, const char* method, const char* name, const char* dtype) {
  if (py::isinstance<py::array>(value)) {
    const py::array array = py::reinterpret_borrow<py::array>(value);
    // Compares the dtype objects by identity, so a byte-swapped float32 array is refused as well.
    // On a match the same array is returned with one more reference and no copy.
    if (array.dtype().is(py::dtype::of<T>())) return py::reinterpret_borrow<py::array_t<T>>(value);
  }
  throw py::type_error(std::string(method) + "(): " + name + " must be " + with_article(dtype) +
                       " numpy array, got " + described(value));
}

}  // namespace

py::array_t<float> exact_float32(const ExactArgument& value, const char* method, const char* name) {
  return exact_array<float>(value.object, method, name, "float32");
}

py::array_t<int> exact_int32(const ExactArgument& value, const char* method, const char* name) {
  return exact_array<int>(value.object, method, name, "int32");
}

double exact_float(const ExactArgument& value, const char* method, const char* name) {
  if (!PyFloat_Check(value.object.ptr()))
    throw py::type_error(std::string(method) + "(): " + name + " must be a Python float, got " +
                         described(value.object));
  return PyFloat_AsDouble(value.object.ptr());
}

py::array_t<float> to_float_array(const std::vector<float>& values, Shape shape) {
  return to_array(values, std::move(shape));
}
py::array_t<int> to_int_array(const std::vector<int>& values, Shape shape) {
  return to_array(values, std::move(shape));
}
py::array_t<std::uint8_t> to_uint8_array(const std::vector<std::uint8_t>& values, Shape shape) {
  return to_array(values, std::move(shape));
}
