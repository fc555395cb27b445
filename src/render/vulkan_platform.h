// The Vulkan headers with the platform's external-handle declarations:
// Win32 handles on Windows, opaque file descriptors elsewhere.
#pragma once

#ifdef _WIN32
#ifndef VK_USE_PLATFORM_WIN32_KHR
#define VK_USE_PLATFORM_WIN32_KHR
#endif
#include <windows.h>
#endif
#include <vulkan/vulkan.h>

#ifdef _WIN32
using ExternalHandle = HANDLE;
#else
using ExternalHandle = int;  // an opaque file descriptor; -1 when none
#endif
