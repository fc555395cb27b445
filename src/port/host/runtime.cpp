/*
 * Carries out each CUDA-style call on the calling thread with ordinary host memory and returns
 * once the work is done. Entry points check their arguments, then pass failures through record,
 * which keeps them in a thread-local error until cudaGetLastError or a synchronise call takes
 * them. Copies, fills and semaphore operations hold one process-wide recursive stream lock, while
 * separate mutexes guard the allocation registry and the registered callbacks. External memory and
 * semaphore calls are forwarded to those callbacks and report cudaErrorNotSupported while none are
 * registered.
 */
#include "runtime.h"

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "intrinsics.h"
#include "launch.h"
#include "profile.h"

namespace {
constexpr uint3 kNoThread{0, 0, 0};  // threadIdx outside any launch
}  // namespace
// Every thread starts out pointing at kNoThread, so reading the index outside a launch yields
// 0,0,0 instead of dereferencing null. constinit rules out run-time initialisation, and the
// initial-exec model reaches the variable at a fixed offset from the thread pointer, without a
// lookup call.
constinit thread_local __attribute__((tls_model("initial-exec"))) const uint3* port::host::detail::thread_index =
    &kNoThread;
constinit thread_local __attribute__((tls_model("initial-exec"))) uint3 blockIdx{0, 0, 0};
// Block and grid sizes start at 1,1,1, not zero, so outside a launch they describe a single thread
// in a single block.
constinit thread_local __attribute__((tls_model("initial-exec"))) dim3 blockDim{1, 1, 1};
constinit thread_local __attribute__((tls_model("initial-exec"))) dim3 gridDim{1, 1, 1};
constinit thread_local __attribute__((tls_model("initial-exec"))) bool port::host::launch_alone = false;

namespace {

// Per thread, so a failure on one host thread is not seen by another.
thread_local cudaError_t last_error = cudaSuccess;
// Stays 0 in practice, because cudaSetDevice stores an ordinal only after check_device_ordinal has
// accepted it, and 0 is the sole one accepted.
thread_local int current_device = 0;

// Recursive so that a thread already holding the lock for a launch can call cudaMemcpy or
// cudaMemset without deadlocking itself. As a function-local static it is built on first use, so
// static initialisers in other files can rely on it.
std::recursive_mutex& stream_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Maps the start address of each live cudaMalloc block to its requested size; mutex must be held
// for any access to live. Lookups need the exact start address, so a pointer into the middle of a
// block is not found.
struct Registry {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> live;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every static owner of device memory
  return *r;
}

// Guards the two hook pointers below. It is not recursive, so callbacks are invoked only after it
// has been released.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
// Only the pointer is kept, not a copy, so the registered struct must stay alive for as long as it
// can be used. Individual callbacks may be null; the entry points check the one they need.
const port::host::ExternalInterop* interop = nullptr;
bool (*uuid_source)(unsigned char[16]) = nullptr;

// Success passes through without clearing an earlier failure: after a refused cudaMalloc and then
// a good cudaMemcpy, cudaGetLastError still reports the allocation error.
cudaError_t record(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

// CUDA_VISIBLE_DEVICES set to an empty string or -1 hides the one device.
bool device_visible() {
  // Read on every call, so a change to the environment takes effect at once. Unset means visible.
  const char* v = std::getenv("CUDA_VISIBLE_DEVICES");
  if (v == nullptr) return true;
  std::string s(v);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  // Only a leading -1 hides the device: " -1 " is trimmed and hides it, and so does "-1,0", while
  // "0,-1" leaves it visible. A value of nothing but blanks trims to empty and hides it too.
  return !(s.empty() || s.rfind("-1", 0) == 0);
}

// Page count times page size, for example 4194304 pages of 4096 bytes for 16 GiB. Returns 0 when
// the system cannot tell, which makes cudaMalloc refuse every non-empty request.
std::size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
}

// HOST: PORT_HOST_DEVICE_MEMORY_LIMIT (a byte count) lowers the largest
// allocation cudaMalloc grants, so tests can make an input too large for the
// device without allocating gigabytes.
std::size_t allocation_limit() {
  const std::size_t physical = physical_memory();
  const char* v = std::getenv("PORT_HOST_DEVICE_MEMORY_LIMIT");
  if (v == nullptr || *v == '\0') return physical;
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(v, &end, 10);
  // The whole string must be a number: "1048576" sets a 1 MiB limit, but "1M" stops parsing at the
  // M and is ignored. A value at or above physical memory, including one that overflows, leaves
  // the physical size in force. The limit applies to each request, not to their sum.
  return *end == '\0' && limit < physical ? static_cast<std::size_t>(limit) : physical;
}

// Counts the pages free at this moment, so successive calls may differ. The allocation limit
// variable has no influence here.
std::size_t available_memory() {
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
}

// Uses the first "cpu MHz" line, so "cpu MHz : 2400.000" becomes 2400000. If the file cannot be
// opened or has no such line, the result is a nominal 1 GHz, which keeps callers that divide by
// the rate away from zero.
int processor_clock_khz() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu MHz", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return static_cast<int>(std::atof(line.c_str() + colon + 1) * 1000.0);
    }
  }
  return 1000000;
}

// Asks OpenMP first and falls back to the standard library. hardware_concurrency may return 0 when
// it does not know, hence the floor of 1.
int hardware_threads() {
  const int n = omp_get_num_procs();
  return n > 0 ? n : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Must return string literals: ProfileEvent stores the bare pointer, which has to remain valid
// after the copy has finished.
const char* copy_name(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost: return "cudaMemcpy HtoH";
    case cudaMemcpyHostToDevice: return "cudaMemcpy HtoD";
    case cudaMemcpyDeviceToHost: return "cudaMemcpy DtoH";
    case cudaMemcpyDeviceToDevice: return "cudaMemcpy DtoD";
    case cudaMemcpyDefault: break;
  }
  return "cudaMemcpy default";
}

// HOST: every pointer is a host pointer, so a cudaMemcpyDefault copy counts
// as a read-back (on a GPU it may be one).
port::host::ProfileEventKind copy_event_kind(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost: return port::host::ProfileEventKind::copy_on_host;
    case cudaMemcpyHostToDevice: return port::host::ProfileEventKind::copy_to_device;
    case cudaMemcpyDeviceToDevice: return port::host::ProfileEventKind::copy_on_device;
    case cudaMemcpyDeviceToHost:
    case cudaMemcpyDefault: break;
  }
  return port::host::ProfileEventKind::copy_to_host;
}

// Visibility is tested first, so with the device hidden even ordinal 0 gives cudaErrorNoDevice;
// otherwise ordinal 1 gives cudaErrorInvalidDevice. The error is only returned, and callers pass
// it to record themselves.
cudaError_t check_device_ordinal(int device) {
  if (!device_visible()) return cudaErrorNoDevice;
  return device == 0 ? cudaSuccess : cudaErrorInvalidDevice;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. Values
// outside the enum fall through to the final return.
const char* cudaGetErrorName(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorCudartUnloading: return "cudaErrorCudartUnloading";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "cudaErrorUnknown";
}

// Unlike cudaGetErrorName, this tells a code outside the enum ("unrecognized error code") apart
// from cudaErrorUnknown ("unknown error").
const char* cudaGetErrorString(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorCudartUnloading: return "driver shutting down";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

// Reading resets the error, so a second call in a row returns cudaSuccess; cudaPeekAtLastError
// leaves it in place.
cudaError_t cudaGetLastError() {
  const cudaError_t e = last_error;
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

// A hidden device is reported twice over: the count is set to 0 and the call fails, so callers
// that look at only one of them still notice.
cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  if (!device_visible()) {
    *count = 0;
    return record(cudaErrorNoDevice);
  }
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  if (!device_visible()) return record(cudaErrorNoDevice);
  *device = current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  // The declaration doubles as the test, which works because cudaSuccess is 0 and every other code
  // is non-zero.
  if (const cudaError_t e = check_device_ordinal(device)) return record(e);
  current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  if (const cudaError_t e = check_device_ordinal(device)) return record(e);
  std::memset(prop, 0, sizeof(*prop));
  std::snprintf(prop->name, sizeof(prop->name), "Sorvel host device (CPU)");
  unsigned char uuid[16] = {};
  bool (*source)(unsigned char[16]);
  {
    // Copies the pointer under the lock and calls it after release, so a source that itself calls
    // set_device_uuid_source does not deadlock.
    std::lock_guard<std::mutex> lock(hooks_mutex());
    source = uuid_source;
  }
  // Clears the buffer again because a source that fails may already have written part of it.
  if (source == nullptr || !source(uuid)) std::memset(uuid, 0, sizeof(uuid));
  std::memcpy(prop->uuid.bytes, uuid, sizeof(uuid));
  prop->totalGlobalMem = physical_memory();
  prop->sharedMemPerBlock = 48 * 1024;
  prop->warpSize = 32;
  // These thread and grid limits are the ones valid_launch_shape enforces, and some are repeated
  // in cudaDeviceGetAttribute. Change them together, or callers will size launches that are then
  // refused.
  prop->maxThreadsPerBlock = 1024;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 0x7fffffff;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 64 * 1024;
  prop->major = 8;
  prop->minor = 6;
  prop->multiProcessorCount = hardware_threads();
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (const cudaError_t e = check_device_ordinal(device)) return record(e);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrClockRate: {
      // A static local, so /proc/cpuinfo is parsed once, on the first query, and later calls
      // return the same rate even if the processor changes speed.
      static const int khz = processor_clock_khz();
      *value = khz;
      return cudaSuccess;
    }
    case cudaDevAttrMultiProcessorCount: *value = hardware_threads(); return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = 8; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = 6; return cudaSuccess;
  }
  // Reached only by a value that is not one of the listed attributes; *value is left as it was.
  return record(cudaErrorInvalidValue);
}

// Kernels and copies complete before they return here, so synchronising only
// reports (and clears) a launch error left by an earlier asynchronous call.
cudaError_t cudaDeviceSynchronize() {
  if (!device_visible()) return record(cudaErrorNoDevice);
  // Opened before the flush, so the recorded time includes writing out pending output.
  port::host::ProfileScope profile("cudaDeviceSynchronize", port::host::ProfileEventKind::synchronize, 0);
  port::host::flush_device_output();
  // Takes whatever error the thread holds, such as one left by a refused cudaMalloc, so a failure
  // returned here need not come from the synchronisation itself.
  const cudaError_t e = last_error;
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaDeviceSynchronize(); }

// Checks visibility and nothing more: live allocations, the selected device and the last error all
// survive a reset.
cudaError_t cudaDeviceReset() { return device_visible() ? cudaSuccess : record(cudaErrorNoDevice); }

cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache) {
  return device_visible() ? cudaSuccess : record(cudaErrorNoDevice);
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (free == nullptr || total == nullptr) return record(cudaErrorInvalidValue);
  if (!device_visible()) return record(cudaErrorNoDevice);
  *free = available_memory();
  *total = physical_memory();
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  *ptr = nullptr;
  if (!device_visible()) return record(cudaErrorNoDevice);
  // An empty request succeeds with a null pointer and is not registered; cudaFree accepts that
  // null, so the pair stays balanced.
  if (size == 0) return cudaSuccess;
  // A request beyond physical memory fails here, as a GPU refuses it, rather
  // than being overcommitted and crashing later.
  if (size > allocation_limit()) return record(cudaErrorMemoryAllocation);
  void* p = nullptr;
  // posix_memalign returns its error code directly. The alignment must be a power of two and a
  // multiple of the pointer size, which 256 satisfies.
  if (posix_memalign(&p, 256, size) != 0 || p == nullptr) return record(cudaErrorMemoryAllocation);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.emplace(p, size);
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (!device_visible()) return record(cudaErrorNoDevice);
  if (ptr == nullptr) return cudaSuccess;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(ptr);
    // Also catches a second free of the same pointer and memory obtained from cudaMallocHost,
    // since neither is in the registry.
    if (it == r.live.end()) return record(cudaErrorInvalidValue);
    // The entry must go before the memory does. Were the block freed first, another thread could
    // receive the same address from cudaMalloc and find the old entry still there, and this erase
    // would then remove the record of its live block.
    r.live.erase(it);
  }
  std::free(ptr);
  return cudaSuccess;
}

// Plain malloc, outside the registry: it needs no visible device, does not count in
// live_allocations and must be released with cudaFreeHost.
cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  *ptr = size ? std::malloc(size) : nullptr;
  return size && *ptr == nullptr ? record(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record(cudaErrorInvalidMemcpyDirection);
  // An empty copy succeeds even with null pointers, but only after the direction has been checked.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  // The guard comes before the profile scope so that time spent waiting for the lock is not
  // charged to the copy. Destruction runs in reverse, so the event is recorded while the lock is
  // still held and copies appear in the order they ran.
  port::host::StreamGuard stream;
  port::host::ProfileScope profile(copy_name(kind), copy_event_kind(kind), static_cast<long long>(count));
  // memmove rather than memcpy, so overlapping source and destination ranges are handled.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

// The copy has finished by the time this returns, so the source may be reused immediately; the
// stream argument is ignored.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t) {
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
  if (count == 0) return cudaSuccess;
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  port::host::StreamGuard stream;
  port::host::ProfileScope profile("cudaMemset", port::host::ProfileEventKind::fill, static_cast<long long>(count));
  // Only the low byte of value is used: 0x101 fills with 0x01.
  std::memset(ptr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t) {
  return cudaMemset(ptr, value, count);
}

// ---- external memory and semaphores ---------------------------------------

namespace {
// The lock covers reading the pointer, not using it. A caller may still be inside a callback when
// another thread registers a different handler, so the old struct must outlive such calls.
const port::host::ExternalInterop* current_interop() {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  return interop;
}
}  // namespace

cudaError_t cudaImportExternalMemory(cudaExternalMemory_t* extMem, const cudaExternalMemoryHandleDesc* desc) {
  if (extMem == nullptr || desc == nullptr) return record(cudaErrorInvalidValue);
  const auto* h = current_interop();
  if (h == nullptr || h->import_memory == nullptr) return record(cudaErrorNotSupported);
  // Imports into a local first, so *extMem is left untouched when the callback fails.
  void* handle = nullptr;
  if (const cudaError_t e = h->import_memory(*desc, &handle)) return record(e);
  *extMem = static_cast<cudaExternalMemory_t>(handle);
  return cudaSuccess;
}

cudaError_t cudaExternalMemoryGetMappedBuffer(void** devPtr, cudaExternalMemory_t extMem,
                                              const cudaExternalMemoryBufferDesc* desc) {
  if (devPtr == nullptr || extMem == nullptr || desc == nullptr) return record(cudaErrorInvalidValue);
  const auto* h = current_interop();
  if (h == nullptr || h->map_buffer == nullptr) return record(cudaErrorNotSupported);
  // Offset and size go to the callback as given, and the callback itself writes *devPtr. Its
  // result passes through record so a failure also becomes the thread's last error.
  return record(h->map_buffer(extMem, desc->offset, desc->size, devPtr));
}

cudaError_t cudaDestroyExternalMemory(cudaExternalMemory_t extMem) {
  if (extMem == nullptr) return record(cudaErrorInvalidResourceHandle);
  const auto* h = current_interop();
  if (h == nullptr || h->destroy_memory == nullptr) return record(cudaErrorNotSupported);
  return record(h->destroy_memory(extMem));
}

cudaError_t cudaImportExternalSemaphore(cudaExternalSemaphore_t* extSem,
                                        const cudaExternalSemaphoreHandleDesc* desc) {
  if (extSem == nullptr || desc == nullptr) return record(cudaErrorInvalidValue);
  const auto* h = current_interop();
  if (h == nullptr || h->import_semaphore == nullptr) return record(cudaErrorNotSupported);
  void* handle = nullptr;
  if (const cudaError_t e = h->import_semaphore(*desc, &handle)) return record(e);
  *extSem = static_cast<cudaExternalSemaphore_t>(handle);
  return cudaSuccess;
}

cudaError_t cudaWaitExternalSemaphoresAsync(const cudaExternalSemaphore_t* extSems,
                                            const cudaExternalSemaphoreWaitParams* params, unsigned int numExtSems,
                                            cudaStream_t) {
  // With a count of zero, null arrays and a missing handler are both accepted and the call
  // succeeds.
  if (numExtSems && (extSems == nullptr || params == nullptr)) return record(cudaErrorInvalidValue);
  const auto* h = current_interop();
  if (numExtSems && (h == nullptr || h->wait_semaphore == nullptr)) return record(cudaErrorNotSupported);
  port::host::StreamGuard stream;
  // Stops at the first failure, so with three semaphores and an error on the second, the first has
  // been waited on and the third has not been touched.
  for (unsigned i = 0; i < numExtSems; ++i)
    if (const cudaError_t e = h->wait_semaphore(extSems[i])) return record(e);
  return cudaSuccess;
}

cudaError_t cudaSignalExternalSemaphoresAsync(const cudaExternalSemaphore_t* extSems,
                                              const cudaExternalSemaphoreSignalParams* params,
                                              unsigned int numExtSems, cudaStream_t) {
  if (numExtSems && (extSems == nullptr || params == nullptr)) return record(cudaErrorInvalidValue);
  const auto* h = current_interop();
  if (numExtSems && (h == nullptr || h->signal_semaphore == nullptr)) return record(cudaErrorNotSupported);
  // Launches and copies hold this same lock while they run, so no semaphore is signalled in the
  // middle of another thread's work.
  port::host::StreamGuard stream;
  for (unsigned i = 0; i < numExtSems; ++i)
    if (const cudaError_t e = h->signal_semaphore(extSems[i])) return record(e);
  return cudaSuccess;
}

cudaError_t cudaDestroyExternalSemaphore(cudaExternalSemaphore_t extSem) {
  if (extSem == nullptr) return record(cudaErrorInvalidResourceHandle);
  const auto* h = current_interop();
  if (h == nullptr || h->destroy_semaphore == nullptr) return record(cudaErrorNotSupported);
  return record(h->destroy_semaphore(extSem));
}

namespace port::host {

cudaError_t copy_symbol(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  return cudaMemcpy(dst, src, count, kind);
}

// Passing null unregisters the handler. Ownership stays with the caller.
void set_external_interop(const ExternalInterop* h) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  interop = h;
}

const ExternalInterop* external_interop() {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  return interop;
}

void set_device_uuid_source(bool (*source)(unsigned char uuid[16])) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  uuid_source = source;
}

// Counts only non-empty cudaMalloc blocks not yet freed; host allocations and zero-size requests
// never appear.
std::size_t live_allocations() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.size();
}

// Goes through record, so passing cudaSuccess does not clear an earlier error.
void set_last_error(cudaError_t error) { record(error); }

// Each lock needs a matching unlock on the same thread; StreamGuard pairs them even on early
// returns.
void lock_stream() { stream_mutex().lock(); }
void unlock_stream() { stream_mutex().unlock(); }

// Grid limits apply per axis, but a block must also fit in total: 32x32x1 is 1024 threads and
// passes, while 64x32x1 is 2048 and fails although each side is within its own limit. A zero on
// any axis is refused.
bool valid_launch_shape(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (grid.y > 65535 || grid.z > 65535 || grid.x > 0x7fffffffu) return false;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
  return static_cast<unsigned long long>(block.x) * block.y * block.z <= 1024;
}

// Pushes text buffered in stdout out to its destination, so output printed before a synchronise
// call is visible once that call returns.
void flush_device_output() { std::fflush(stdout); }

}  // namespace port::host
