// Every checked Vulkan call of the rasterizer and its context goes through
// VK_CHECK, which throws std::runtime_error with "Vulkan error: " followed by
// the call exactly as written at the check (never the result code).
#pragma once

#include "render/vulkan_platform.h"

[[noreturn]] void throw_vulkan_error(const char* call);

#define VK_CHECK(call)                                  \
  do {                                                  \
    if ((call) != VK_SUCCESS) ::throw_vulkan_error(#call); \
  } while (0)
