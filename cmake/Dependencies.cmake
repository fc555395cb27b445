# Python, pybind11 and the CCCL headers (Thrust, CUB, libcu++) all come from
# the Python environment that runs the build (see requirements-dev.txt).
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module
             OPTIONAL_COMPONENTS Development.Embed)

if(NOT pybind11_DIR)
  execute_process(COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
                  OUTPUT_VARIABLE pybind11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "pybind11 not found for ${Python_EXECUTABLE}: pip install -r requirements-dev.txt")
  endif()
endif()
find_package(pybind11 3 CONFIG REQUIRED)

# The CCCL release that the cuda backend's toolkit ships, from the
# nvidia-cuda-cccl wheel, so the host backend needs no installed toolkit.
if(NOT SORVEL_CCCL_INCLUDE)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c
            "import os, nvidia.cu13 as m; print(os.path.join(list(m.__path__)[0], 'include', 'cccl'))"
    OUTPUT_VARIABLE _cccl OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_cccl}/thrust/version.h)
    message(FATAL_ERROR "CCCL headers not found: pip install -r requirements-dev.txt")
  endif()
  set(SORVEL_CCCL_INCLUDE ${_cccl} CACHE PATH "CCCL include directory (Thrust/CUB/libcu++)")
endif()
message(STATUS "CCCL headers: ${SORVEL_CCCL_INCLUDE}")
