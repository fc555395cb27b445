// The host-to-device copy rule of scene uploads: a host array that holds
// fewer bytes than one device element leaves the device array untouched
// (size and contents); otherwise the device array is resized to the number
// of whole elements the host bytes make (leading elements kept on a shrink)
// and that many elements are copied with a blocking copy.
#pragma once

#include <cstddef>
#include <vector>

#include <thrust/device_vector.h>

#include "cuda_check.h"

template <class Device, class Host>
void copy_host_to_device(thrust::device_vector<Device>& dst, const std::vector<Host>& src) {
  const std::size_t bytes = src.size() * sizeof(Host);
  const std::size_t count = bytes / sizeof(Device);
  if (count == 0) return;
  dst.resize(count);
  CUDA_CHECK(cudaMemcpy(thrust::raw_pointer_cast(dst.data()), src.data(), count * sizeof(Device),
                        cudaMemcpyHostToDevice));
}
