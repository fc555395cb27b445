/*
 * Turns a failed call's source text into a thrown std::runtime_error.
 */
#include "render/vulkan_check.h"

#include <stdexcept>
#include <string>

void throw_vulkan_error(const char* call) { throw std::runtime_error(std::string("Vulkan error: ") + call); }
