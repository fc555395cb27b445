// The process-wide Vulkan objects shared by the rasterizer and CUDA: one
// instance and one logical device on the physical device whose device UUID
// equals the selected CUDA device's UUID, plus the directory the shader files
// are read from. Never destroyed; process exit leaves them to the driver.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "render/vulkan_platform.h"

struct GlobalContext {
  static VkInstance instance;
  static VkPhysicalDevice physicalDevice;
  static VkDevice device;            // every rasterizer call goes to it
  static VkQueue queue;              // queue 0 of queueFamilyIndex
  static uint32_t queueFamilyIndex;  // first family with graphics support
  // Whether `device` has the semaphore external-handle extension enabled.
  // Always on the cuda backend. HOST: only where the driver offers it (Mesa's
  // CPU driver does not); without it the rasterizer hands over by its fence.
  static bool semaphoreExport;

  // Creates a new instance and device on the physical device matching CUDA
  // device `cudaDevice` and replaces every member. Throws std::runtime_error
  // ("Vulkan error: ..." or "No matching Vulkan device found for CUDA UUID");
  // a failed call releases what it made and leaves the members as they were.
  static void init(int cudaDevice);
};

// The directory against which "assets/vert.spv" and "assets/frag.spv" are
// resolved; empty (the working directory) until setAssetDirectory.
extern std::filesystem::path assetDirectory;

// The start-up's entry: builds the context for CUDA device `cudaDevice`. A
// context already built for a CUDA device with the same UUID is kept, so a
// repeated start-up (after simulator.on_exit) never strands the rasterizer's
// objects on a replaced device. Throws as GlobalContext::init.
void initVulkanContext(int cudaDevice);

// Stores `directory` (a narrow string, converted as the platform's path type
// converts narrow strings) into assetDirectory.
void setAssetDirectory(const std::string& directory);

using DeviceUuid = std::array<uint8_t, 16>;

// Index of the first entry of `deviceUuids` equal to `cudaUuid` byte for
// byte, or -1.
int find_device_by_uuid(const std::vector<DeviceUuid>& deviceUuids, const DeviceUuid& cudaUuid);
