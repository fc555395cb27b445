# Gives .cu sources and device targets their meaning for the chosen backend.
if(SORVEL_BACKEND STREQUAL "host")
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  set(SORVEL_BACKEND_DEFINE SORVEL_BACKEND_HOST)
  # CCCL switches to the CUDA toolkit's own headers (runtime, vector types,
  # fp16) whenever it can find them. Where a toolkit is installed into one of
  # the compiler's default include directories, search the defaults without
  # that directory, so the host build sees only the stand-in layer.
  set(SORVEL_HOST_INCLUDE_OPTIONS)
  set(_toolkit_in_defaults OFF)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(EXISTS "${dir}/cuda_runtime_api.h")
      set(_toolkit_in_defaults ON)
    endif()
  endforeach()
  if(_toolkit_in_defaults)
    list(APPEND SORVEL_HOST_INCLUDE_OPTIONS -nostdinc)
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      if(NOT EXISTS "${dir}/cuda_runtime_api.h")
        list(APPEND SORVEL_HOST_INCLUDE_OPTIONS "-isystem${dir}")
      endif()
    endforeach()
  endif()
elseif(SORVEL_BACKEND STREQUAL "cuda")
  if(NOT CMAKE_CUDA_COMPILER)
    find_program(_nvcc nvcc HINTS /usr/local/cuda/bin ENV CUDA_HOME PATH_SUFFIXES bin)
    if(NOT _nvcc)
      message(FATAL_ERROR "SORVEL_BACKEND=cuda needs nvcc (CUDA toolkit); none found")
    endif()
    set(CMAKE_CUDA_COMPILER ${_nvcc})
  endif()
  set(CMAKE_CUDA_ARCHITECTURES "86-real;86-virtual")  # sm_86 SASS + compute_86 PTX
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  set(SORVEL_BACKEND_DEFINE SORVEL_BACKEND_CUDA)
else()
  message(FATAL_ERROR "SORVEL_BACKEND must be host or cuda, not '${SORVEL_BACKEND}'")
endif()
message(STATUS "Sorvel_DP backend: ${SORVEL_BACKEND}")

set(SORVEL_WARNINGS -Wall -Wextra)

# The module is built from source where it runs, so by default the host
# backend targets the building CPU (FMA, AVX): explicit fmaf calls become one
# instruction and loops vectorize wider. A portable build (packages, CI
# artefacts moved between machines) turns it off and targets baseline x86-64.
option(SORVEL_NATIVE_CPU "host backend: compile for the building machine's CPU" ON)
set(SORVEL_CPU_OPTIONS)
if(SORVEL_BACKEND STREQUAL "host" AND SORVEL_NATIVE_CPU)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-march=native SORVEL_HAS_MARCH_NATIVE)
  if(SORVEL_HAS_MARCH_NATIVE)
    set(SORVEL_CPU_OPTIONS -march=native)
  endif()
endif()
message(STATUS "Sorvel_DP host CPU options: ${SORVEL_CPU_OPTIONS}")

# Device targets: backend define, CCCL headers, warnings, and IEEE arithmetic
# without contraction (the exact predicates need every product rounded alone).
function(sorvel_configure_device_target target)
  get_target_property(_sources ${target} SOURCES)
  foreach(src IN LISTS _sources)
    if(src MATCHES "\\.cu$")
      if(SORVEL_BACKEND STREQUAL "host")
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
      else()
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
      endif()
    endif()
  endforeach()
  target_compile_definitions(${target} PUBLIC ${SORVEL_BACKEND_DEFINE})
  target_include_directories(${target} SYSTEM BEFORE PUBLIC ${SORVEL_CCCL_INCLUDE})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${SORVEL_WARNINGS} -ffp-contract=off -fno-fast-math ${SORVEL_CPU_OPTIONS}>)
  if(SORVEL_BACKEND STREQUAL "host")
    target_compile_definitions(${target} PUBLIC
      THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_OMP THRUST_HOST_SYSTEM=THRUST_HOST_SYSTEM_CPP)
    target_link_libraries(${target} PUBLIC OpenMP::OpenMP_CXX)
    foreach(opt IN LISTS SORVEL_HOST_INCLUDE_OPTIONS)
      target_compile_options(${target} PUBLIC $<$<COMPILE_LANGUAGE:CXX>:${opt}>)
    endforeach()
  else()
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:--extended-lambda --expt-relaxed-constexpr
        -Xcompiler=-Wall,-Wextra,-ffp-contract=off>)
    target_link_libraries(${target} PUBLIC CUDA::cudart_static)
    set_target_properties(${target} PROPERTIES CUDA_ARCHITECTURES "86-real;86-virtual")
  endif()
endfunction()
