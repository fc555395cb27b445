/*
 * Finds the Vulkan physical device that is the same hardware as a given CUDA device, by comparing
 * UUIDs, and builds an instance, a logical device and a graphics queue on it. initVulkanContext is
 * the guarded way in: it calls GlobalContext::init only when there is no device yet or the UUID
 * differs from contextUuid. init gathers its results in locals and stores them together with
 * contextUuid at the end, so the members and that UUID always describe the same context. These
 * statics have no lock, so callers must not run an initialisation alongside another one or
 * alongside readers.
 */
#include "render/vulkan_context.h"

#include <cstring>
#include <stdexcept>

#include "port/device.cuh"
#include "render/host_interop.h"
#include "render/vulkan_check.h"

VkInstance GlobalContext::instance = VK_NULL_HANDLE;
VkPhysicalDevice GlobalContext::physicalDevice = VK_NULL_HANDLE;
// Null means that no context has been built; initVulkanContext and the host imports test for it.
VkDevice GlobalContext::device = VK_NULL_HANDLE;
VkQueue GlobalContext::queue = VK_NULL_HANDLE;
uint32_t GlobalContext::queueFamilyIndex = 0;
bool GlobalContext::semaphoreExport = false;

std::filesystem::path assetDirectory;

namespace {

// UUID of the CUDA device the current context was built for.
DeviceUuid contextUuid{};

DeviceUuid cuda_device_uuid(int cudaDevice) {
  cudaDeviceProp prop{};
  cudaGetDeviceProperties(&prop, cudaDevice);  // a failed read leaves zeros: no match
  DeviceUuid uuid{};
  std::memcpy(uuid.data(), prop.uuid.bytes, uuid.size());
  return uuid;
}

bool device_offers_extension(VkPhysicalDevice physicalDevice, const char* name) {
  // The usual two-step query: the first call yields only the count, the second fills the array.
  // The loop runs to the updated `count`, so entries left unfilled are not compared.
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, extensions.data());
  for (uint32_t i = 0; i < count; ++i)
    if (std::strcmp(extensions[i].extensionName, name) == 0) return true;
  return false;
}

// Destroys a half-built instance when init leaves by an exception.
struct InstanceGuard {
  // A reference, because the guard is constructed before vkCreateInstance writes the handle; a
  // copy would stay null and the instance would leak on a later throw.
  VkInstance& instance;
  bool keep = false;
  ~InstanceGuard() {
    if (!keep && instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }
};

}  // namespace

// The result indexes the caller's list, so that list must stay parallel to the devices it
// describes. If two entries are equal, the first wins.
int find_device_by_uuid(const std::vector<DeviceUuid>& deviceUuids, const DeviceUuid& cudaUuid) {
  for (std::size_t i = 0; i < deviceUuids.size(); ++i)
    if (std::memcmp(deviceUuids[i].data(), cudaUuid.data(), cudaUuid.size()) == 0) return static_cast<int>(i);
  return -1;
}

void GlobalContext::init(int cudaDevice) {
#ifdef SORVEL_BACKEND_HOST
  // Must come before the UUID read below, since it registers the source of the host device's UUID.
  register_host_interop();
#endif
  // Built in locals of the members' names and committed only at the end, so
  // a failure leaves the previous context whole.
  const DeviceUuid cudaUuid = cuda_device_uuid(cudaDevice);

  VkApplicationInfo appInfo{};
  appInfo.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  // Version 1.3 is where synchronization2 and dynamicRendering, enabled below, became core
  // features.
  appInfo.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  const char* instanceExtensions[] = {"VK_KHR_get_physical_device_properties2",
                                      "VK_KHR_external_memory_capabilities",
                                      "VK_KHR_external_semaphore_capabilities"};
  VkInstanceCreateInfo createInfo{};
  createInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  createInfo.pApplicationInfo = &appInfo;
  createInfo.enabledExtensionCount = 3;
  createInfo.ppEnabledExtensionNames = instanceExtensions;
  // This local hides the static member of the same name, as do physicalDevice, device, queue,
  // queueFamilyIndex and semaphoreExport below; hence the explicit GlobalContext:: in the final
  // assignments.
  VkInstance instance = VK_NULL_HANDLE;
  InstanceGuard guard{instance};
  VK_CHECK(vkCreateInstance(&createInfo, nullptr, &instance));

  uint32_t deviceCount = 0;
  vkEnumeratePhysicalDevices(instance, &deviceCount, nullptr);
  std::vector<VkPhysicalDevice> physicalDevices(deviceCount);
  vkEnumeratePhysicalDevices(instance, &deviceCount, physicalDevices.data());
  physicalDevices.resize(deviceCount);
  std::vector<DeviceUuid> deviceUuids;
  for (VkPhysicalDevice candidate : physicalDevices) {
    VkPhysicalDeviceIDProperties idProps{};
    idProps.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &idProps;
    vkGetPhysicalDeviceProperties2(candidate, &props);
    DeviceUuid uuid{};
    std::memcpy(uuid.data(), idProps.deviceUUID, uuid.size());
    // One entry is pushed for each physical device, in the same order, so the index found below is
    // valid for physicalDevices too.
    deviceUuids.push_back(uuid);
  }
  const int match = find_device_by_uuid(deviceUuids, cudaUuid);
  if (match < 0) throw std::runtime_error("No matching Vulkan device found for CUDA UUID");
  VkPhysicalDevice physicalDevice = physicalDevices[static_cast<std::size_t>(match)];

  uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
  // The count itself serves as "none found": with three families the valid indices are 0 to 2, and
  // a value still at 3 after the loop leads to the throw.
  uint32_t queueFamilyIndex = familyCount;
  for (uint32_t i = 0; i < familyCount; ++i) {
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      queueFamilyIndex = i;
      break;
    }
  }
  if (queueFamilyIndex == familyCount)
    throw std::runtime_error("The Vulkan device matching the CUDA UUID has no graphics queue family");

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{};
  queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queueInfo.queueFamilyIndex = queueFamilyIndex;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;

  // Both features must be switched on explicitly, even on a 1.3 device. The structure reaches
  // vkCreateDevice through devInfo.pNext, so it has to live until that call.
  VkPhysicalDeviceVulkan13Features features13{};
  features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  features13.synchronization2 = VK_TRUE;
  features13.dynamicRendering = VK_TRUE;

#ifdef _WIN32
  // The choice of names has to agree with ExternalHandle, which is a HANDLE on Windows and a file
  // descriptor elsewhere.
  const char* memoryHandleExtension = "VK_KHR_external_memory_win32";
  const char* semaphoreHandleExtension = "VK_KHR_external_semaphore_win32";
#else
  const char* memoryHandleExtension = "VK_KHR_external_memory_fd";
  const char* semaphoreHandleExtension = "VK_KHR_external_semaphore_fd";
#endif
  std::vector<const char*> deviceExtensions = {"VK_KHR_external_memory", "VK_KHR_external_semaphore",
                                               memoryHandleExtension};
#ifdef SORVEL_BACKEND_HOST
  // HOST: the semaphore hand-over only where the driver has it; the
  // rasterizer falls back to its fence otherwise.
  const bool semaphoreExport = device_offers_extension(physicalDevice, semaphoreHandleExtension);
#else
  // Requested without asking first: if the driver lacks the extension, vkCreateDevice fails and
  // VK_CHECK throws.
  const bool semaphoreExport = true;
  (void)&device_offers_extension;
#endif
  if (semaphoreExport) deviceExtensions.push_back(semaphoreHandleExtension);

  VkDeviceCreateInfo devInfo{};
  devInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  devInfo.pNext = &features13;
  devInfo.queueCreateInfoCount = 1;
  devInfo.pQueueCreateInfos = &queueInfo;
  devInfo.enabledExtensionCount = static_cast<uint32_t>(deviceExtensions.size());
  devInfo.ppEnabledExtensionNames = deviceExtensions.data();
  VkDevice device = VK_NULL_HANDLE;
  // This is the last step that can throw. The device therefore needs no guard of its own, and a
  // failure here still destroys the instance through `guard`.
  VK_CHECK(vkCreateDevice(physicalDevice, &devInfo, nullptr, &device));

  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, queueFamilyIndex, 0, &queue);

  guard.keep = true;
  // The previous handles are overwritten, not destroyed, so objects made on the old device can
  // still be torn down by an owner that kept that device, as the rasterizer does.
  GlobalContext::instance = instance;
  GlobalContext::physicalDevice = physicalDevice;
  GlobalContext::device = device;
  GlobalContext::queue = queue;
  GlobalContext::queueFamilyIndex = queueFamilyIndex;
  GlobalContext::semaphoreExport = semaphoreExport;
  contextUuid = cudaUuid;
}

void initVulkanContext(int cudaDevice) {
#ifdef SORVEL_BACKEND_HOST
  register_host_interop();
#endif
  // The null test comes first, so the CUDA device is not queried before a context exists. The
  // comparison is by UUID rather than by index: another index naming the same hardware keeps the
  // context.
  if (GlobalContext::device != VK_NULL_HANDLE && cuda_device_uuid(cudaDevice) == contextUuid) return;
  GlobalContext::init(cudaDevice);
}

void setAssetDirectory(const std::string& directory) { assetDirectory = std::filesystem::path(directory); }
