// The once-per-process GPU start-up: choose the CUDA device, create the
// Vulkan context on the same physical GPU and point the rasterizer at its
// shaders. Every call that may need the GPU runs init_gpu_once() first.
//
// The start-up and the release of its record share one recursive lock:
// simulator.update may run the start-up without the interpreter lock while
// another thread calls in, and a CUDA failure inside the start-up exits the
// process, whose exit handlers may release the record on the same thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Runs the start-up unless it has already succeeded. CUDA failures end the
// process with the CUDA error report; Vulkan failures are thrown
// (std::runtime_error) and leave the start-up unrecorded, so the next call
// runs it again in full.
void init_gpu_once();

// Clears the record of a successful start-up (simulator.on_exit), so the next
// init_gpu_once() runs it again.
void reset_gpu_initialized();

// The CUDA device ordinal chosen by the last start-up, or -1.
int current_cuda_device();

// True while a start-up has succeeded and has not been reset.
bool gpu_initialized();

// Under the start-up lock: when a start-up has succeeded, runs
// release(cuda_device) and then clears the record. Returns whether it ran.
// This is the whole of simulator.on_exit's use of the start-up state.
bool release_gpu_session(const std::function<void(int cuda_device)>& release);

// Chooses the CUDA device, makes it current and returns its ordinal. Returns
// only a device that was made current; every other outcome ends the process
// with the CUDA error report. Prints "[Sorvel] Reusing active CUDA device: %d"
// when the runtime's current device is usable as it is.
int select_cuda_device();

// ---- the device-scoring rule (pure) -----------------------------------------

// What the scoring rule reads of one CUDA device.
struct CudaDeviceSummary {
  bool readable = false;  // its properties (and clock rate) could be read
  int major = 0;
  int minor = 0;
  int multiProcessorCount = 0;
  int clockRateKHz = 0;
};

// Cores per multiprocessor by compute capability.
int cores_per_multiprocessor(int major, int minor);

// multiprocessors x clock (kHz) x cores per multiprocessor, in 64 bits.
std::int64_t cuda_device_score(const CudaDeviceSummary& device);

// The ordinal the full choice picks among `devices` (index = ordinal): the
// highest score among the devices of the newest architecture (or among all
// when the newest major is below 3), the lower ordinal on ties; 0 when no
// device scores above 0 (also for an empty list).
int choose_cuda_device(const std::vector<CudaDeviceSummary>& devices);
