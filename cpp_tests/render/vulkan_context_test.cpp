// The Vulkan context: the UUID matcher as a pure function, and on the real
// driver a repeated initialisation that finds no match even after an earlier
// one succeeded, leaving the earlier context in place.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu_startup.h"
#include "render/host_interop.h"
#include "render/vulkan_context.h"
#include "port/device.cuh"

namespace {

// Bytes start at the seed and rise by 7, so seed 40 runs from 40 to 145. The seeds used here
// differ, and so their UUIDs differ in every byte.
DeviceUuid uuid_of(uint8_t seed) {
  DeviceUuid u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(seed + 7 * i);
  return u;
}

TEST(UuidMatch, FollowsTheUuidNotThePosition) {
  const DeviceUuid cuda = uuid_of(40);
  DeviceUuid sameModelOther = cuda;
  // Only the last byte changes, from 145 to 144, so a comparison that stopped short of 16 bytes
  // would take the wrong board.
  sameModelOther[15] ^= 1;  // two boards of one model differ in their UUIDs
  struct Row {
    const char* what;
    std::vector<DeviceUuid> listed;
    int expected;
  };
  const Row rows[] = {
      {"no device", {}, -1},
      {"CUDA GPU listed last", {uuid_of(1), uuid_of(2), cuda}, 2},
      {"two GPUs of one model", {sameModelOther, cuda}, 1},
      {"two GPUs of one model, other order", {cuda, sameModelOther}, 0},
      {"none matching", {uuid_of(1), sameModelOther}, -1},
      {"first of duplicates", {uuid_of(3), cuda, cuda}, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(find_device_by_uuid(r.listed, cuda), r.expected) << r.what;
}

// Returning true reports the UUID as read, so the start-up goes on to the search and fails there
// for want of a match.
bool foreign_uuid(unsigned char uuid[16]) {
  std::memset(uuid, 0xA5, 16);
  return true;
}

TEST(VulkanContext, BuiltOnTheCudaDevicesUuidAndNotReplacedByAFailedInit) {
  init_gpu_once();
  ASSERT_NE(GlobalContext::instance, VK_NULL_HANDLE);
  ASSERT_NE(GlobalContext::device, VK_NULL_HANDLE);
  ASSERT_NE(GlobalContext::queue, VK_NULL_HANDLE);

  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, current_cuda_device()), cudaSuccess);
  VkPhysicalDeviceIDProperties id{};
  id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // Chaining the ID structure through pNext makes the one query below fill it as well. Both sType
  // fields must be set first, since the driver recognises the structures by them.
  props.pNext = &id;
  vkGetPhysicalDeviceProperties2(GlobalContext::physicalDevice, &props);
  EXPECT_EQ(std::memcmp(id.deviceUUID, prop.uuid.bytes, 16), 0);
  uint32_t familyCount = 0;
  // The first call only reports the count; the second fills a vector of that size.
  vkGetPhysicalDeviceQueueFamilyProperties(GlobalContext::physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(GlobalContext::physicalDevice, &familyCount, families.data());
  // This has to be fatal, because the index is used on the vector right after it.
  ASSERT_LT(GlobalContext::queueFamilyIndex, familyCount);
  EXPECT_TRUE(families[GlobalContext::queueFamilyIndex].queueFlags & VK_QUEUE_GRAPHICS_BIT);

  // The CUDA device now reports a UUID no Vulkan device has.
  const VkDevice device = GlobalContext::device;
  // The handles are kept so that the failed start-up can be shown to have left them as they were.
  const VkInstance instance = GlobalContext::instance;
  port::host::set_device_uuid_source(&foreign_uuid);
  // Without this reset the call below would return at once, since the first start-up is already
  // recorded, and the foreign UUID would never be looked at.
  reset_gpu_initialized();
  testing::internal::CaptureStdout();
  try {
    init_gpu_once();
    ADD_FAILURE() << "expected no match";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No matching Vulkan device found for CUDA UUID");
  }
  // The capture must be ended even though its text is not needed, because GoogleTest allows only
  // one stdout capture at a time and another starts below.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(gpu_initialized());
  EXPECT_EQ(GlobalContext::device, device);
  EXPECT_EQ(GlobalContext::instance, instance);

  // HOST: the processor's CPU-type Vulkan device is the layer's UUID again.
  port::host::set_device_uuid_source(&cpu_vulkan_device_uuid);
  // With the real source back, the start-up succeeds again and keeps the device made the first
  // time.
  testing::internal::CaptureStdout();
  init_gpu_once();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(gpu_initialized());
  EXPECT_EQ(GlobalContext::device, device);
}

TEST(VulkanContext, AssetDirectoryKeepsTheGivenPath) {
  setAssetDirectory("");
  EXPECT_TRUE(assetDirectory.empty());
  // The name ends in the two UTF-8 bytes of an accented letter, which must survive the trip
  // through the path type unchanged.
  setAssetDirectory("/opt/sorvel/caf\xc3\xa9");
  EXPECT_EQ(assetDirectory.string(), "/opt/sorvel/caf\xc3\xa9");
}

}  // namespace
