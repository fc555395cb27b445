// Device memory, copies, symbols, devices and error reporting of the layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/device.cuh"

namespace {

__constant__ float constant_table[8];

__global__ void read_constant_kernel(float* out) { out[threadIdx.x] = constant_table[threadIdx.x] * 2.0f; }

TEST(Memory, AllocationsAreAlignedRegisteredAndCounted) {
  const std::size_t before = port::host::live_allocations();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 3), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 256, 0u);
  EXPECT_EQ(port::host::live_allocations(), before + 2);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(port::host::live_allocations(), before);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST(Memory, UnknownPointerAndImpossibleSize) {
  int local = 0;
  EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, std::size_t(1) << 60), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
}

TEST(Memory, EveryCopyKindAndMemset) {
  std::vector<int> src(1000), back(1000, -1);
  for (int i = 0; i < 1000; ++i) src[i] = i * 3;
  int *d1 = nullptr, *d2 = nullptr;
  ASSERT_EQ(cudaMalloc(&d1, 4000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d2, 4000), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d1, src.data(), 4000, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d2, d1, 4000, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(back.data(), d2, 4000, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, src);
  std::vector<int> hh(1000);
  EXPECT_EQ(cudaMemcpy(hh.data(), src.data(), 4000, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(hh, src);
  EXPECT_EQ(cudaMemcpy(hh.data(), d1, 4000, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(hh, src);
  EXPECT_EQ(cudaMemset(d1, 0xFF, 4000), cudaSuccess);
  cudaMemcpy(back.data(), d1, 4000, cudaMemcpyDeviceToHost);
  for (int v : back) ASSERT_EQ(v, -1);
  EXPECT_EQ(cudaMemcpy(d1, d2, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  cudaGetLastError();
  cudaFree(d1);
  cudaFree(d2);
}

TEST(Memory, ConstantSymbolUpload) {
  const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpyToSymbol(constant_table, values, sizeof(values)), cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbol(constant_table, values, sizeof(values), 4), cudaErrorInvalidValue);
  float* out = nullptr;
  cudaMalloc(&out, sizeof(values));
  PORT_LAUNCH(read_constant_kernel, 1, 8)(out);
  float host[8];
  cudaMemcpy(host, out, sizeof(host), cudaMemcpyDeviceToHost);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(host[i], 2.0f * values[i]);
  float first = 0;
  EXPECT_EQ(cudaMemcpyFromSymbol(&first, constant_table, sizeof(float), 3 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(first, 4.0f);
  cudaFree(out);
}

TEST(Device, OneDeviceOfComputeCapability86) {
  int count = 0, dev = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device ordinal");
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 8);
  EXPECT_EQ(prop.minor, 6);
  EXPECT_GE(prop.multiProcessorCount, 1);
  EXPECT_GT(prop.totalGlobalMem, 0u);
  int clock = 0, sms = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_GT(clock, 0);
  EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(sms, prop.multiProcessorCount);
  EXPECT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferL1), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST(Device, HiddenByEmptyVisibleDevices) {
  for (const char* value : {"", "-1"}) {
    setenv("CUDA_VISIBLE_DEVICES", value, 1);
    int count = 7, dev = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaGetDevice(&dev), cudaErrorNoDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "no CUDA-capable device is detected");
  }
  unsetenv("CUDA_VISIBLE_DEVICES");
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
}

TEST(Errors, NamesAndTexts) {
  struct Row {
    cudaError_t e;
    const char* name;
    const char* text;
  };
  for (const Row& r : {Row{cudaSuccess, "cudaSuccess", "no error"},
                       Row{cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
                       Row{cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
                       Row{cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
                           "invalid configuration argument"},
                       Row{cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
                       Row{cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
                       Row{cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"}}) {
    EXPECT_STREQ(cudaGetErrorName(r.e), r.name);
    EXPECT_STREQ(cudaGetErrorString(r.e), r.text);
  }
  EXPECT_EQ(static_cast<int>(cudaErrorNoDevice), 100);
  EXPECT_EQ(static_cast<int>(cudaErrorInvalidConfiguration), 9);
}

TEST(ExternalInterop, WithoutHandlerNotSupported) {
  // Earlier tests in the same process may have registered the graphics side.
  struct Restore {
    const port::host::ExternalInterop* saved = port::host::external_interop();
    ~Restore() { port::host::set_external_interop(saved); }
  } restore;
  port::host::set_external_interop(nullptr);
  cudaExternalMemoryHandleDesc desc{};
  desc.type = cudaExternalMemoryHandleTypeOpaqueFd;
  desc.handle.fd = -1;
  cudaExternalMemory_t mem = nullptr;
  EXPECT_EQ(cudaImportExternalMemory(&mem, &desc), cudaErrorNotSupported);
  cudaGetLastError();
}

}  // namespace
