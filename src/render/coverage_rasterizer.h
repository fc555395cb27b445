// The coverage rasterizer: draws a closed 2D outline, given as segments in
// pixel units, as a fan of signed triangles around the pixel-space origin with
// additive blending into a width x height R32 float image, so every pixel
// holds the outline's winding number around its centre. The image is copied
// into a buffer whose memory is exported to CUDA; the caller receives a
// device pointer to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "render/vulkan_platform.h"
// The device layer last: it defines the CUDA keywords as macros.
#include "port/device.cuh"

// One vertex of a fan triangle, 12 bytes, tightly packed (the vertex input
// layout of the pipeline): position in pixel units and the triangle's sign.
struct CoverageVertex {
  float x;
  float y;
  int32_t sign;
};
static_assert(sizeof(CoverageVertex) == 12, "CoverageVertex is 12 bytes");

// Sign of x0 * y1 - x1 * y0 (the orientation of the triangle the segment
// forms with the origin): +1, -1, or 0 (also for NaN).
int fan_sign(float x0, float y0, float x1, float y1);

// Three vertices per segment (x0, y0, x1, y1), in input order:
// (0, 0, s), (x0, y0, s), (x1, y1, s) with s = fan_sign.
std::vector<CoverageVertex> build_fan_vertices(const std::vector<float4>& segments);

// Reads a SPIR-V file whole. Throws "Shader not found" when it cannot be
// opened and refuses (std::runtime_error naming the file) one that is empty,
// not a whole number of 32-bit words, or without the SPIR-V magic number.
std::vector<char> read_spirv_file(const std::filesystem::path& path);

class CoverageRasterizer {
 public:
  // Builds the pipeline, command objects, the fence, the exported semaphore
  // and a 1024-byte vertex buffer on GlobalContext's device. A throw leaves
  // nothing behind.
  CoverageRasterizer();
  ~CoverageRasterizer();
  CoverageRasterizer(const CoverageRasterizer&) = delete;
  CoverageRasterizer& operator=(const CoverageRasterizer&) = delete;

  // Rasterizes `segments` (float4 (x0, y0, x1, y1) in pixel units, x along
  // columns, y along rows) into a width x height image and returns the device
  // pointer to its width * height floats (row-major, element r * width + c
  // is the winding number at pixel centre (c + 0.5, r + 0.5)). The pointer
  // stays valid until a render of another size or process exit; renders of
  // one size return the same pointer. `stream` waits for the image before
  // this returns. Throws std::runtime_error on Vulkan failures and for a size
  // outside [1, maxImageDimension2D].
  float* render(const std::vector<float4>& segments, int32_t width, int32_t height, cudaStream_t stream);

  // The Vulkan device this rasterizer's objects belong to.
  VkDevice ownDevice() const { return device; }
  uint64_t vertexBufferCapacity() const { return vertexCapacity; }
  // The largest width and height render accepts (the device's 2D image limit).
  uint32_t maxImageSize() const { return maxImageDimension; }

 private:
  void createPipeline();
  std::vector<char> loadShader(const std::string& name);
  void createVertexBuffer(VkDeviceSize size);
  uint32_t findMemoryType(uint32_t typeBits, VkMemoryPropertyFlags properties) const;
  void createTarget(int32_t width, int32_t height);
  void destroyTarget();
  void releaseCudaTarget();
  void recordAndSubmit(uint32_t vertexCount);
  void recreateSignalledFence();
  void release() noexcept;

  int32_t width = 0;
  int32_t height = 0;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory imageMem = VK_NULL_HANDLE;
  VkImageView imageView = VK_NULL_HANDLE;
  VkBuffer vertexBuffer = VK_NULL_HANDLE;
  VkBuffer readBuffer = VK_NULL_HANDLE;
  VkDeviceMemory readBufferMem = VK_NULL_HANDLE;
  VkDeviceMemory vertexMem = VK_NULL_HANDLE;
  void* vertexMapped = nullptr;
  uint64_t vertexCapacity = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkCommandPool cmdPool = VK_NULL_HANDLE;
  VkCommandBuffer cmdBuf = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;      // created signalled; guards cmdBuf and vertexBuffer
  VkSemaphore sem = VK_NULL_HANDLE;    // signalled by every submission, waited on by CUDA
  ExternalHandle readBufferHandle{};
  ExternalHandle semHandle{};
  cudaExternalMemory_t extMem = nullptr;
  cudaExternalSemaphore_t extSem = nullptr;
  float* mappedCoverage = nullptr;

  // The device and physical device the objects above were made on, so that a
  // replaced GlobalContext never receives them.
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t maxImageDimension = 0;
};

// The process-wide rasterizer, constructed on first use under a lock (a
// failed construction propagates and the next call tries again); its release
// is registered with the exit handlers after the first construction. When
// GlobalContext's device was replaced since, the old rasterizer is torn down
// on its own device and a new one is built.
CoverageRasterizer& getCoverageRasterizer();

// Forwards to rasterizer.render (the sampler passes the default stream).
float* renderCoverage(CoverageRasterizer& rasterizer, const std::vector<float4>& segments, int32_t width,
                      int32_t height, cudaStream_t stream);
