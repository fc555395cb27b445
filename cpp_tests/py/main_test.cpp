// One interpreter for the whole binary, started before any test runs.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pybind11::scoped_interpreter interpreter;
  pybind11::module_::import("numpy");
  return RUN_ALL_TESTS();
}
