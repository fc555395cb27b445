// The once-per-process GPU start-up: choose the CUDA device, create the
// Vulkan context on the same physical GPU and point the rasterizer at its
// shaders. Every call that may need the GPU runs init_gpu_once() first.
#pragma once

void init_gpu_once();

// Clears the record of a successful start-up (simulator.on_exit), so the next
// init_gpu_once() runs it again.
void reset_gpu_initialized();

// The CUDA device ordinal chosen by the last start-up, or -1.
int current_cuda_device();
