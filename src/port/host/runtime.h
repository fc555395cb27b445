// The subset of the CUDA runtime API that the system uses, run on the CPU.
// Device memory is host memory allocated by this layer (256-byte aligned and
// registered, so frees of unknown pointers are refused as on a GPU); copies of
// every kind are block copies. There is one device, the CPU.
#pragma once

#include <cstddef>
#include <cstring>

// Values and names follow the real runtime so reports read the same.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaFuncCache {
  cudaFuncCachePreferNone = 0,
  cudaFuncCachePreferShared = 1,
  cudaFuncCachePreferL1 = 2,
  cudaFuncCachePreferEqual = 3,
};

enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrClockRate = 13,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
};

struct CUstream_st;
typedef CUstream_st* cudaStream_t;  // only the default stream (null) exists

struct cudaUUID_t {
  char bytes[16];
};

// Device properties; clock rate is read through cudaDeviceGetAttribute, as
// newer runtimes no longer carry it here.
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  std::size_t totalGlobalMem;
  std::size_t sharedMemPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  std::size_t totalConstMem;
  int major;
  int minor;
  int multiProcessorCount;
};

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config);
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);

cudaError_t cudaMalloc(void** ptr, std::size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream = nullptr);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

namespace port::host {
// Copies under the process-wide stream lock; the symbol forms below use it.
cudaError_t copy_symbol(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
}  // namespace port::host

// A __constant__ variable is an ordinary variable here.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  if (offset + count > sizeof(T)) return cudaErrorInvalidValue;
  return port::host::copy_symbol(reinterpret_cast<char*>(&symbol) + offset, src, count, kind);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  if (offset + count > sizeof(T)) return cudaErrorInvalidValue;
  return port::host::copy_symbol(dst, reinterpret_cast<const char*>(&symbol) + offset, count, kind);
}

// ---- External memory and semaphores -------------------------------------
// The records follow the runtime's; the work is done by an interop handler
// that the graphics side registers (port::host::set_external_interop).

enum cudaExternalMemoryHandleType {
  cudaExternalMemoryHandleTypeOpaqueFd = 1,
  cudaExternalMemoryHandleTypeOpaqueWin32 = 2,
  cudaExternalMemoryHandleTypeOpaqueWin32Kmt = 3,
};

struct cudaExternalMemoryHandleDesc {
  cudaExternalMemoryHandleType type;
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciBufObject;
  } handle;
  unsigned long long size;
  unsigned int flags;
};

struct cudaExternalMemoryBufferDesc {
  unsigned long long offset;
  unsigned long long size;
  unsigned int flags;
};

struct CUexternalMemory_st;
typedef CUexternalMemory_st* cudaExternalMemory_t;

enum cudaExternalSemaphoreHandleType {
  cudaExternalSemaphoreHandleTypeOpaqueFd = 1,
  cudaExternalSemaphoreHandleTypeOpaqueWin32 = 2,
  cudaExternalSemaphoreHandleTypeOpaqueWin32Kmt = 3,
};

struct cudaExternalSemaphoreHandleDesc {
  cudaExternalSemaphoreHandleType type;
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciSyncObj;
  } handle;
  unsigned int flags;
};

struct cudaExternalSemaphoreWaitParams {
  struct {
    struct {
      unsigned long long value;
    } fence;
    union {
      void* fence;
      unsigned long long reserved;
    } nvSciSync;
    struct {
      unsigned long long key;
      unsigned int timeoutMs;
    } keyedMutex;
    unsigned int reserved[10];
  } params;
  unsigned int flags;
  unsigned int reserved[16];
};

struct cudaExternalSemaphoreSignalParams {
  struct {
    struct {
      unsigned long long value;
    } fence;
    union {
      void* fence;
      unsigned long long reserved;
    } nvSciSync;
    struct {
      unsigned long long key;
    } keyedMutex;
    unsigned int reserved[12];
  } params;
  unsigned int flags;
  unsigned int reserved[16];
};

struct CUexternalSemaphore_st;
typedef CUexternalSemaphore_st* cudaExternalSemaphore_t;

cudaError_t cudaImportExternalMemory(cudaExternalMemory_t* extMem, const cudaExternalMemoryHandleDesc* desc);
cudaError_t cudaExternalMemoryGetMappedBuffer(void** devPtr, cudaExternalMemory_t extMem,
                                              const cudaExternalMemoryBufferDesc* desc);
cudaError_t cudaDestroyExternalMemory(cudaExternalMemory_t extMem);
cudaError_t cudaImportExternalSemaphore(cudaExternalSemaphore_t* extSem,
                                        const cudaExternalSemaphoreHandleDesc* desc);
cudaError_t cudaWaitExternalSemaphoresAsync(const cudaExternalSemaphore_t* extSems,
                                            const cudaExternalSemaphoreWaitParams* params, unsigned int numExtSems,
                                            cudaStream_t stream = nullptr);
cudaError_t cudaSignalExternalSemaphoresAsync(const cudaExternalSemaphore_t* extSems,
                                              const cudaExternalSemaphoreSignalParams* params,
                                              unsigned int numExtSems, cudaStream_t stream = nullptr);
cudaError_t cudaDestroyExternalSemaphore(cudaExternalSemaphore_t extSem);

namespace port::host {

// What an external-memory or semaphore import means on the CPU is decided by
// the graphics side; it registers these callbacks. Every callback returns
// cudaSuccess or an error code; `handle` is the opaque object it made.
struct ExternalInterop {
  cudaError_t (*import_memory)(const cudaExternalMemoryHandleDesc& desc, void** handle);
  cudaError_t (*map_buffer)(void* handle, unsigned long long offset, unsigned long long size, void** ptr);
  cudaError_t (*destroy_memory)(void* handle);
  cudaError_t (*import_semaphore)(const cudaExternalSemaphoreHandleDesc& desc, void** handle);
  cudaError_t (*wait_semaphore)(void* handle);
  cudaError_t (*signal_semaphore)(void* handle);
  cudaError_t (*destroy_semaphore)(void* handle);
};
void set_external_interop(const ExternalInterop* interop);
// The registered callbacks (null when none), so a test can restore them.
const ExternalInterop* external_interop();

// The 16-byte UUID reported as the device's uuid; the graphics side decides
// it (it names the processor's own graphics device). Until one is registered,
// or when it fails, the UUID is all zeros.
void set_device_uuid_source(bool (*source)(unsigned char uuid[16]));

// Number of live allocations made by cudaMalloc (for leak checks in tests).
std::size_t live_allocations();

// Records `error` as the calling thread's last error (used by the launcher).
void set_last_error(cudaError_t error);

// Serialises launches and copies issued from several host threads, as the
// default stream orders them on a GPU. Recursive; held for a whole launch.
void lock_stream();
void unlock_stream();

struct StreamGuard {
  StreamGuard() { lock_stream(); }
  ~StreamGuard() { unlock_stream(); }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
};

}  // namespace port::host
