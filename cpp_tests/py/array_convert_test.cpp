// The boundary converters: C order whatever the layout, forced casts, the
// pair rule, short arrays refused, new arrays of the given shape.
#include "array_convert.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

namespace {

py::object np() { return py::module_::import("numpy"); }

// Only np is bound for the expression. The cast to py::array asks for no dtype or order, so the
// converters receive the array with the layout and type the expression gave it.
py::array eval_array(const char* expr) {
  py::dict scope;
  scope["np"] = np();
  return py::eval(expr, scope).cast<py::array>();
}

TEST(ArrayConvert, ReadsLogicalCOrderOfAnyLayout) {
  // Fortran-ordered (3, 2) and a strided view of every second row.
  const auto f = to_float_vector(eval_array("np.asfortranarray(np.arange(6, dtype=np.float32).reshape(3, 2))"));
  EXPECT_EQ(f, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // The transpose shares the memory 0..5 of the (2, 3) array, so a plain copy of the buffer would
  // give 0, 1, 2, 3, 4, 5. Reading by rows gives (0, 3), (1, 4), (2, 5).
  const auto t = to_float_vector(eval_array("np.arange(6, dtype=np.float32).reshape(2, 3).T"));
  EXPECT_EQ(t, (std::vector<float>{0, 3, 1, 4, 2, 5}));
  const auto v = to_int_vector(eval_array("np.arange(12, dtype=np.int32).reshape(6, 2)[::2]"));
  EXPECT_EQ(v, (std::vector<int>{0, 1, 4, 5, 8, 9}));
}

TEST(ArrayConvert, ForcedCastAndEmpty) {
  // The cast truncates towards zero, so -2.5 becomes -2 and not -3.
  EXPECT_EQ(to_int_vector(eval_array("np.array([1.9, -2.5, 3.0])")), (std::vector<int>{1, -2, 3}));
  EXPECT_EQ(to_float_vector(eval_array("np.array([1, 2], dtype=np.int64)")), (std::vector<float>{1, 2}));
  EXPECT_TRUE(to_float_vector(eval_array("np.zeros((0, 2), np.float32)")).empty());
}

TEST(ArrayConvert, Int32TargetsRefuseValuesTheCastWouldWrap) {
  const struct {
    const char* expr;
    const char* value;
  } rows[] = {
      {"np.array([1, 2**32 + 1], np.int64)", "4294967297"},
      {"np.array([-2**31 - 1], np.int64)", "-2147483649"},
      {"np.array([2**31], np.uint32)", "2147483648"},
      {"np.array([2**63], np.uint64)", "9223372036854775808"},
      {"np.array([1.0, np.inf])", "inf"},
      {"np.array([np.nan], np.float32)", "nan"},
      {"np.array([2147483648.0])", "2147483648.0"},
  };
  for (const auto& row : rows) {
    const std::string expected = std::string("value ") + row.value + " does not fit int32";
    // Each expression goes through all three integer helpers. They must agree on the text, except
    // that to_int32_array puts the name it was given in front.
    for (int helper = 0; helper < 3; ++helper) {
      try {
        const py::array a = eval_array(row.expr);
        if (helper == 0) to_int_vector(a);
        if (helper == 1) to_int2_vector(a);
        if (helper == 2) to_int32_array(a, "key");
        ADD_FAILURE() << "expected ValueError: " << row.expr;
      } catch (const py::value_error& e) {
        EXPECT_EQ(std::string(e.what()), (helper == 2 ? "key: " : "") + expected) << row.expr;
      }
    }
  }
  // Both ends of the int32 range are accepted. The lowest is spelled -2147483647 - 1 because
  // 2147483648 does not fit an int before the minus sign applies.
  EXPECT_EQ(to_int_vector(eval_array("np.array([2**31 - 1, -2**31, 7], np.int64)")),
            (std::vector<int>{2147483647, -2147483647 - 1, 7}));
  // The range is judged on the truncated value: 2147483647.9 becomes 2147483647, which fits.
  EXPECT_EQ(to_int_vector(eval_array("np.array([2147483647.9, -2147483648.9])")),
            (std::vector<int>{2147483647, -2147483647 - 1}));
  EXPECT_EQ(to_int_vector(eval_array("np.array([65535, 3], np.uint16)")), (std::vector<int>{65535, 3}));
}

TEST(ArrayConvert, PairsDropOddTail) {
  // Five values make the pairs (0, 1) and (2, 3); the last value, 4, has no partner and is
  // dropped.
  const auto pairs = to_int2_vector(eval_array("np.arange(5, dtype=np.int32)"));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].x, 2);
  EXPECT_EQ(pairs[1].y, 3);
}

TEST(ArrayConvert, FirstValuesAndShortArrays) {
  // Four values are more than enough: the first three in C order are taken across the row boundary
  // and the fourth is ignored.
  const float3 p = to_float3(eval_array("np.array([[1, 2], [3, 4]], np.float32)"));
  EXPECT_EQ(p.x, 1.0f);
  EXPECT_EQ(p.y, 2.0f);
  EXPECT_EQ(p.z, 3.0f);
  try {
    to_float3(eval_array("np.array([1, 2], np.float32)"));
    FAIL() << "expected ValueError";
  } catch (const py::value_error& e) {
    EXPECT_STREQ(e.what(), "expected at least 3 values, got 2");
  }
  EXPECT_THROW(to_float16(eval_array("np.eye(3, dtype=np.float32)")), py::value_error);
  // Element 5 of the flat matrix is row 1, column 1, so it lies on the diagonal.
  EXPECT_EQ(to_float16(eval_array("np.eye(4, dtype=np.float32)"))[5], 1.0f);
}

TEST(ArrayConvert, AppendWritesInPlaceWithOffset) {
  std::vector<int> dst(5, -1);
  // The second argument is the first slot written and the last is added to each index, so 0, 1, 2,
  // 0 become 10, 11, 12, 10 in slots 1 to 4. Slot 0 keeps its -1.
  append_indices(dst, 1, eval_array("np.array([[0, 1], [2, 0]], np.int32)"), 10);
  EXPECT_EQ(dst, (std::vector<int>{-1, 10, 11, 12, 10}));
  std::vector<float> fdst(3, 0.0f);
  append_floats(fdst, 1, eval_array("np.array([7, 8], np.float32)"));
  EXPECT_EQ(fdst, (std::vector<float>{0, 7, 8}));
  // Two values from slot 2 would need a length of 4. The destination has 3 and is not grown, so
  // callers must size it beforehand.
  EXPECT_THROW(append_floats(fdst, 2, eval_array("np.array([7, 8], np.float32)")), std::out_of_range);
}

TEST(ArrayConvert, NewArraysTakeTheGivenShape) {
  const auto a = to_float_array({0, 1, 2, 3, 4, 5}, {3, 2});
  ASSERT_EQ(a.ndim(), 2);
  EXPECT_EQ(a.shape(0), 3);
  EXPECT_EQ(a.at(2, 1), 5.0f);
  // Without a shape the result is one-dimensional, and an empty vector still gives a valid array
  // of length 0.
  const auto e = to_int_array({});
  EXPECT_EQ(e.ndim(), 1);
  EXPECT_EQ(e.shape(0), 0);
  const auto u = to_uint8_array({1, 2, 3});
  EXPECT_EQ(u.shape(0), 3);
  EXPECT_TRUE(py::array(a).flags() & py::array::c_style);
}

}  // namespace
