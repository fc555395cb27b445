// HOST: what CUDA's external-memory and external-semaphore imports mean when
// the "device" is the CPU. The layer's one device is the processor, so its
// UUID is that of the CPU-type Vulkan device, and an import goes back into the
// Vulkan device of GlobalContext: exported memory is imported there and
// mapped, and its host pointer serves as the device pointer; an exported
// semaphore is imported there and waited on by a queue submission.
#pragma once

#ifdef SORVEL_BACKEND_HOST

// Registers the handlers below with the host layer, once per process.
void register_host_interop();

// The device UUID source: the deviceUUID of the first Vulkan physical device
// of type CPU, found through the Vulkan loader. False (and nothing cached)
// when there is none or the loader fails; a found UUID is kept.
bool cpu_vulkan_device_uuid(unsigned char uuid[16]);

#endif
