/*
 * Supplies a table of callbacks that turn exported file descriptors back into Vulkan objects and
 * operate on them. Each import allocates a small heap record and returns it as the opaque handle;
 * the map, wait, signal and destroy callbacks cast that handle back, so it must come from the
 * matching import and is dead once destroyed. The record keeps the device it was made on, so only
 * the imports read GlobalContext, which must hold a device by then. The UUID query creates its own
 * short-lived instance and therefore works before GlobalContext is built.
 */
#include "render/host_interop.h"

#ifdef SORVEL_BACKEND_HOST

#include <cstring>
#include <mutex>
#include <vector>

#include "render/vulkan_context.h"
// The device layer last: it defines the CUDA keywords as macros.
#include "port/device.cuh"

namespace {

// `mapped` stays null until the first map_buffer call and is then shared by every later mapping of
// this import; `size` is the bound those requests are checked against.
struct ImportedMemory {
  VkDevice device = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
};

// The queue is kept beside the semaphore because a wait or signal here is a submission to it.
struct ImportedSemaphore {
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkSemaphore semaphore = VK_NULL_HANDLE;
};

// The exporting side allocates shared memory from the lowest device-local
// memory type its buffer allows; an import must name the same type, and it
// must be host-visible to be mapped here.
bool shared_memory_type(VkPhysicalDevice physicalDevice, uint32_t* index) {
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(physicalDevice, &props);
  // The search ends at the first device-local type even when a later one is host-visible. With
  // type 0 host-visible only, type 1 device-local only and type 2 both, it sets index 1 and
  // returns false, because the exporter would have used type 1 as well.
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    const VkMemoryPropertyFlags f = props.memoryTypes[i].propertyFlags;
    if (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
      *index = i;
      return (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    }
  }
  return false;
}

cudaError_t import_memory(const cudaExternalMemoryHandleDesc& desc, void** handle) {
  if (desc.type != cudaExternalMemoryHandleTypeOpaqueFd || desc.size == 0) return cudaErrorInvalidValue;
  if (GlobalContext::device == VK_NULL_HANDLE) return cudaErrorNotSupported;
  uint32_t typeIndex = 0;
  if (!shared_memory_type(GlobalContext::physicalDevice, &typeIndex)) return cudaErrorNotSupported;

  // Chained into the allocation below, this makes vkAllocateMemory adopt the exported memory
  // behind the descriptor instead of reserving new memory.
  VkImportMemoryFdInfoKHR importInfo{};
  importInfo.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
  importInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  importInfo.fd = desc.handle.fd;
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.pNext = &importInfo;
  alloc.allocationSize = desc.size;
  alloc.memoryTypeIndex = typeIndex;
  auto* imported = new ImportedMemory;
  imported->device = GlobalContext::device;
  imported->size = desc.size;
  // On success the file descriptor belongs to the driver, as with CUDA.
  if (vkAllocateMemory(imported->device, &alloc, nullptr, &imported->memory) != VK_SUCCESS) {
    // A failed import does not take over the descriptor, so only the record is released here and
    // the caller still owns the descriptor.
    delete imported;
    return cudaErrorInvalidValue;
  }
  *handle = imported;
  return cudaSuccess;
}

cudaError_t map_buffer(void* handle, unsigned long long offset, unsigned long long size, void** ptr) {
  auto* imported = static_cast<ImportedMemory*>(handle);
  // The bound is tested by subtraction because offset + size could wrap around. For an import of
  // 4096 bytes and offset 1024, sizes 1 to 3072 pass; an offset of 4096 leaves no room, so any
  // size is refused.
  if (size == 0 || offset > imported->size || size > imported->size - offset) return cudaErrorInvalidValue;
  // Vulkan does not allow a memory object to be mapped twice, so the whole allocation is mapped
  // once and each request receives a pointer into that mapping.
  if (imported->mapped == nullptr &&
      vkMapMemory(imported->device, imported->memory, 0, VK_WHOLE_SIZE, 0, &imported->mapped) != VK_SUCCESS) {
    // Null again, so that the next call retries the mapping instead of handing out a stale
    // pointer.
    imported->mapped = nullptr;
    return cudaErrorMemoryAllocation;
  }
  *ptr = static_cast<char*>(imported->mapped) + offset;
  return cudaSuccess;
}

// Every mapping of the import ends with it.
cudaError_t destroy_memory(void* handle) {
  auto* imported = static_cast<ImportedMemory*>(handle);
  if (imported->mapped != nullptr) vkUnmapMemory(imported->device, imported->memory);
  vkFreeMemory(imported->device, imported->memory, nullptr);
  delete imported;
  return cudaSuccess;
}

cudaError_t import_semaphore(const cudaExternalSemaphoreHandleDesc& desc, void** handle) {
  if (desc.type != cudaExternalSemaphoreHandleTypeOpaqueFd) return cudaErrorInvalidValue;
  if (GlobalContext::device == VK_NULL_HANDLE || !GlobalContext::semaphoreExport) return cudaErrorNotSupported;
  // An extension's entry point is fetched from the device, and is usable only when the extension
  // was enabled at device creation; semaphoreExport, tested above, records that.
  auto importFd = reinterpret_cast<PFN_vkImportSemaphoreFdKHR>(
      vkGetDeviceProcAddr(GlobalContext::device, "vkImportSemaphoreFdKHR"));
  if (importFd == nullptr) return cudaErrorNotSupported;

  auto* imported = new ImportedSemaphore;
  imported->device = GlobalContext::device;
  imported->queue = GlobalContext::queue;
  // The import needs an existing semaphore to act on: it replaces the payload of this new one with
  // the exported payload, so both semaphores then share one state.
  VkSemaphoreCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  if (vkCreateSemaphore(imported->device, &info, nullptr, &imported->semaphore) != VK_SUCCESS) {
    delete imported;
    return cudaErrorMemoryAllocation;
  }
  VkImportSemaphoreFdInfoKHR importInfo{};
  importInfo.sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR;
  importInfo.semaphore = imported->semaphore;
  importInfo.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
  importInfo.fd = desc.handle.fd;
  if (importFd(imported->device, &importInfo) != VK_SUCCESS) {
    // The new semaphore still has to be destroyed here, since no handle to it reaches the caller.
    vkDestroySemaphore(imported->device, imported->semaphore, nullptr);
    delete imported;
    return cudaErrorInvalidValue;
  }
  *handle = imported;
  return cudaSuccess;
}

// The host "stream" is synchronous: a wait or signal is a queue submission
// that the calling thread sees complete before it returns.
cudaError_t submit_and_wait(ImportedSemaphore* s, bool wait) {
  // The submission carries no command buffers; it exists only for its semaphore operation and for
  // the fence, which tells this thread that the operation is done. The fence is created
  // unsignalled for each call, so it needs no reset.
  VkFenceCreateInfo fenceInfo{};
  fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence done = VK_NULL_HANDLE;
  if (vkCreateFence(s->device, &fenceInfo, nullptr, &done) != VK_SUCCESS) return cudaErrorMemoryAllocation;
  const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  // The semaphore is binary, so a completed wait also resets it: each wait needs a signal of its
  // own, and a second wait without one would block.
  if (wait) {
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &s->semaphore;
    submit.pWaitDstStageMask = &stage;
  } else {
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &s->semaphore;
  }
  cudaError_t result = cudaSuccess;
  // A failed submission must skip the fence wait: nothing would ever signal the fence, and the
  // timeout is unlimited.
  if (vkQueueSubmit(s->queue, 1, &submit, done) != VK_SUCCESS ||
      vkWaitForFences(s->device, 1, &done, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
    result = cudaErrorLaunchFailure;
  vkDestroyFence(s->device, done, nullptr);
  return result;
}

cudaError_t wait_semaphore(void* handle) { return submit_and_wait(static_cast<ImportedSemaphore*>(handle), true); }
cudaError_t signal_semaphore(void* handle) {
  return submit_and_wait(static_cast<ImportedSemaphore*>(handle), false);
}

cudaError_t destroy_semaphore(void* handle) {
  auto* imported = static_cast<ImportedSemaphore*>(handle);
  vkDestroySemaphore(imported->device, imported->semaphore, nullptr);
  delete imported;
  return cudaSuccess;
}

// The entries are matched to the fields of ExternalInterop by position, so their order must follow
// that struct. The table has static storage, so the pointer registered below stays valid.
const port::host::ExternalInterop interop_table = {import_memory,    map_buffer,      destroy_memory,
                                                   import_semaphore, wait_semaphore,  signal_semaphore,
                                                   destroy_semaphore};

}  // namespace

bool cpu_vulkan_device_uuid(unsigned char uuid[16]) {
  static std::mutex mutex;
  static bool found = false;
  static unsigned char cached[16];
  // Held for the whole search, so concurrent first callers do not probe twice and none reads a
  // half-written UUID.
  std::lock_guard<std::mutex> lock(mutex);
  if (!found) {
    VkApplicationInfo appInfo{};
    appInfo.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // Version 1.1 is enough: vkGetPhysicalDeviceProperties2 and the ID properties are core there,
    // so no instance extension is requested.
    appInfo.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    VkInstanceCreateInfo createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    createInfo.pApplicationInfo = &appInfo;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&createInfo, nullptr, &instance) != VK_SUCCESS) return false;
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count) vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // The second enumeration may return fewer devices than the first counted; the shrink drops the
    // unfilled null entries.
    devices.resize(count);
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceIDProperties idProps{};
      idProps.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
      VkPhysicalDeviceProperties2 props{};
      props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      props.pNext = &idProps;
      vkGetPhysicalDeviceProperties2(d, &props);
      if (props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        std::memcpy(cached, idProps.deviceUUID, sizeof(cached));
        found = true;
        break;
      }
    }
    vkDestroyInstance(instance, nullptr);
    // `found` stays false, so a later call searches again; `uuid` is left untouched.
    if (!found) return false;
  }
  std::memcpy(uuid, cached, sizeof(cached));
  return true;
}

void register_host_interop() {
  static std::once_flag once;
  std::call_once(once, [] {
    port::host::set_external_interop(&interop_table);
    port::host::set_device_uuid_source(&cpu_vulkan_device_uuid);
  });
}

#endif  // SORVEL_BACKEND_HOST
