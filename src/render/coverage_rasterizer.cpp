/*
 * Turns line segments into a float coverage map on the GPU. Each segment becomes a signed triangle
 * with the origin, Vulkan adds up the signs per pixel in a float image, and the image is copied
 * into a buffer whose memory is also mapped through the CUDA API. The shared rasterizer is created
 * on first use, replaced when the context's device changes, and keeps its pipeline, target and
 * vertex buffer between renders. A fence guards the reuse of those objects from one render to the
 * next, and an exported semaphore, where there is one, orders the copy before later work on the
 * CUDA stream.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "render/vulkan_check.h"
#include "render/vulkan_context.h"
// The device layer last: it defines the CUDA keywords as macros.
#include "render/coverage_rasterizer.h"
#include "cuda_check.h"

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203u;
// Also the floor for later growth: a Vulkan buffer may not have size zero, and an empty segment
// list needs zero bytes.
constexpr VkDeviceSize kInitialVertexBytes = 1024;

#ifdef _WIN32
// The same handle type has to be named when the memory or semaphore is created, when it is
// exported and, in its CUDA form, when it is imported. Change this together with the describe_*
// helpers below.
constexpr VkExternalMemoryHandleTypeFlagBits kMemoryHandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT;
constexpr VkExternalSemaphoreHandleTypeFlagBits kSemaphoreHandleType =
    VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT;
#else
constexpr VkExternalMemoryHandleTypeFlagBits kMemoryHandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
constexpr VkExternalSemaphoreHandleTypeFlagBits kSemaphoreHandleType =
    VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
#endif

template <class Fn>
Fn device_proc(const char* name) {
  // Extension entry points need not be exported by the Vulkan loader, so they are looked up per
  // device. A null result means the device does not offer the function, and it is reported here by
  // name rather than crashing at the call.
  auto fn = reinterpret_cast<Fn>(vkGetDeviceProcAddr(GlobalContext::device, name));
  if (fn == nullptr) throw std::runtime_error(std::string("Vulkan error: vkGetDeviceProcAddr(GlobalContext::device, \"") +
                                              name + "\")");
  return fn;
}

// Exports `memory` as the platform's opaque handle.
ExternalHandle export_memory(VkDeviceMemory readBufferMem) {
  ExternalHandle handle{};
#ifdef _WIN32
  auto vkGetMemoryWin32HandleKHR = device_proc<PFN_vkGetMemoryWin32HandleKHR>("vkGetMemoryWin32HandleKHR");
  VkMemoryGetWin32HandleInfoKHR getInfo{};
  getInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_WIN32_HANDLE_INFO_KHR;
  getInfo.memory = readBufferMem;
  getInfo.handleType = kMemoryHandleType;
  VK_CHECK(vkGetMemoryWin32HandleKHR(GlobalContext::device, &getInfo, &handle));
#else
  auto vkGetMemoryFdKHR = device_proc<PFN_vkGetMemoryFdKHR>("vkGetMemoryFdKHR");
  VkMemoryGetFdInfoKHR getInfo{};
  getInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
  getInfo.memory = readBufferMem;
  // Has to be one of the handle types the memory was allocated with; createTarget passes the same
  // constant in VkExportMemoryAllocateInfo.
  getInfo.handleType = kMemoryHandleType;
  VK_CHECK(vkGetMemoryFdKHR(GlobalContext::device, &getInfo, &handle));
#endif
  return handle;
}

// Works like export_memory, for a semaphore that was created with kSemaphoreHandleType in its
// export info, as the constructor does.
ExternalHandle export_semaphore(VkSemaphore sem) {
  ExternalHandle handle{};
#ifdef _WIN32
  auto vkGetSemaphoreWin32HandleKHR =
      device_proc<PFN_vkGetSemaphoreWin32HandleKHR>("vkGetSemaphoreWin32HandleKHR");
  VkSemaphoreGetWin32HandleInfoKHR getInfo{};
  getInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_WIN32_HANDLE_INFO_KHR;
  getInfo.semaphore = sem;
  getInfo.handleType = kSemaphoreHandleType;
  VK_CHECK(vkGetSemaphoreWin32HandleKHR(GlobalContext::device, &getInfo, &handle));
#else
  auto vkGetSemaphoreFdKHR = device_proc<PFN_vkGetSemaphoreFdKHR>("vkGetSemaphoreFdKHR");
  VkSemaphoreGetFdInfoKHR getInfo{};
  getInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR;
  getInfo.semaphore = sem;
  getInfo.handleType = kSemaphoreHandleType;
  VK_CHECK(vkGetSemaphoreFdKHR(GlobalContext::device, &getInfo, &handle));
#endif
  return handle;
}

// Fills in only the type and the handle. The caller still sets size and flags, and the type must
// agree with kMemoryHandleType for the same platform.
void describe_memory_handle(cudaExternalMemoryHandleDesc& desc, ExternalHandle handle) {
#ifdef _WIN32
  desc.type = cudaExternalMemoryHandleTypeOpaqueWin32;
  desc.handle.win32.handle = handle;
  desc.handle.win32.name = nullptr;
#else
  desc.type = cudaExternalMemoryHandleTypeOpaqueFd;
  // When CUDA imports a file descriptor successfully it takes over its ownership, so the
  // descriptor must not be closed or used again after that.
  desc.handle.fd = handle;
#endif
}

void describe_semaphore_handle(cudaExternalSemaphoreHandleDesc& desc, ExternalHandle handle) {
#ifdef _WIN32
  desc.type = cudaExternalSemaphoreHandleTypeOpaqueWin32;
  desc.handle.win32.handle = handle;
  desc.handle.win32.name = nullptr;
#else
  desc.type = cudaExternalSemaphoreHandleTypeOpaqueFd;
  desc.handle.fd = handle;
#endif
}

VkShaderModule createShaderModule(const std::vector<char>& code) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Counted in bytes although pCode points to 32-bit words. read_spirv_file has already made sure
  // that the size is a non-zero multiple of 4, and the vector's heap storage is sufficiently
  // aligned for the cast.
  info.codeSize = code.size();
  info.pCode = reinterpret_cast<const uint32_t*>(code.data());
  VkShaderModule mod = VK_NULL_HANDLE;
  VK_CHECK(vkCreateShaderModule(GlobalContext::device, &info, nullptr, &mod));
  return mod;
}

}  // namespace

// Gives the orientation of the triangle (origin, p0, p1) from the sign of its cross product. From
// (2,1) to (2,3) it is 2*3 - 2*1 = 4, so 1; the reversed segment gives -4, so -1. A segment in
// line with the origin, such as (1,1) to (3,3), spans no area and gives 0, and so does a NaN,
// which fails both comparisons.
int fan_sign(float x0, float y0, float x1, float y1) {
  const float cross = x0 * y1 - x1 * y0;
  if (cross > 0.0f) return 1;
  if (cross < 0.0f) return -1;
  return 0;
}

// Builds one triangle per segment, from the origin to both end points. For a closed contour the
// signs cancel outside the shape. Take the square (1,1), (3,1), (3,3), (1,3): the point (2, 1.5)
// lies only in the triangle of the edge x=3, sum +1, while (1, 0.75) lies in those of y=1 and x=3,
// sum -1 + 1 = 0.
std::vector<CoverageVertex> build_fan_vertices(const std::vector<float4>& segments) {
  std::vector<CoverageVertex> vertices;
  vertices.reserve(segments.size() * 3);
  for (const float4& s : segments) {
    const int32_t sign = fan_sign(s.x, s.y, s.z, s.w);
    // The sign is repeated on all three vertices, so it is the same over the whole triangle
    // whichever vertex supplies it.
    vertices.push_back({0.0f, 0.0f, sign});
    vertices.push_back({s.x, s.y, sign});
    vertices.push_back({s.z, s.w, sign});
  }
  return vertices;
}

std::vector<char> read_spirv_file(const std::filesystem::path& path) {
  // Opening at the end makes tellg return the file size. A failed tellg returns -1, which the size
  // check below rejects along with an empty file.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file.is_open()) throw std::runtime_error("Shader not found");
  const std::streamoff size = file.tellg();
  if (size <= 0 || size % 4 != 0)
    throw std::runtime_error("Shader file is not SPIR-V (empty or not whole 32-bit words): " + path.string());
  std::vector<char> code(static_cast<std::size_t>(size));
  file.seekg(0);
  file.read(code.data(), size);
  if (!file) throw std::runtime_error("Shader file could not be read: " + path.string());
  uint32_t magic = 0;
  // Copied out rather than read through a cast pointer, and compared in the machine's own byte
  // order, so a module stored with the opposite byte order is rejected too.
  std::memcpy(&magic, code.data(), sizeof(magic));
  if (magic != kSpirvMagic) throw std::runtime_error("Shader file is not SPIR-V (bad magic number): " + path.string());
  return code;
}

CoverageRasterizer::CoverageRasterizer()
    : device(GlobalContext::device), physicalDevice(GlobalContext::physicalDevice), queue(GlobalContext::queue) {
  // Tested before the try block: nothing has been created yet, so there is nothing to release.
  if (device == VK_NULL_HANDLE) throw std::runtime_error("CoverageRasterizer needs the Vulkan context (GPU start-up)");
  try {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physicalDevice, &props);
    // Kept for render, which checks each requested side against it before any image is created.
    maxImageDimension = props.limits.maxImageDimension2D;

    createPipeline();

    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets recordAndSubmit reset the one command buffer by itself; without this flag only the
    // whole pool could be reset.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = GlobalContext::queueFamilyIndex;
    VK_CHECK(vkCreateCommandPool(GlobalContext::device, &info, nullptr, &cmdPool));

    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = cmdPool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VK_CHECK(vkAllocateCommandBuffers(GlobalContext::device, &alloc, &cmdBuf));

    VkFenceCreateInfo fInfo{};
    fInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Starts signalled because render waits on the fence before its first submission. An
    // unsignalled fence would make that first wait, which has no timeout, block forever.
    fInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VK_CHECK(vkCreateFence(GlobalContext::device, &fInfo, nullptr, &fence));

    // HOST: without the semaphore extension (Mesa's CPU driver) there is no
    // semaphore; render hands over by waiting for the fence instead.
    if (GlobalContext::semaphoreExport) {
      VkExportSemaphoreCreateInfo exportInfo{};
      exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO;
      // A semaphore can be exported only if the handle type is declared at creation, so this
      // struct has to be chained in through pNext before the handle is requested.
      exportInfo.handleTypes = kSemaphoreHandleType;
      VkSemaphoreCreateInfo sInfo{};
      sInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
      sInfo.pNext = &exportInfo;
      VK_CHECK(vkCreateSemaphore(GlobalContext::device, &sInfo, nullptr, &sem));
      semHandle = export_semaphore(sem);
      cudaExternalSemaphoreHandleDesc semDesc{};
      describe_semaphore_handle(semDesc, semHandle);
      semDesc.flags = 0;
      // From here on sem and extSem refer to the same semaphore: Vulkan signals it through sem in
      // recordAndSubmit, and the CUDA stream waits for it through extSem in render.
      CUDA_CHECK(cudaImportExternalSemaphore(&extSem, &semDesc));
    }

    createVertexBuffer(kInitialVertexBytes);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so whatever was created
    // up to this point is released by hand. No wait for the device is needed because nothing has
    // been submitted yet.
    release();
    throw;
  }
}

CoverageRasterizer::~CoverageRasterizer() {
  // Vulkan objects may not be destroyed while submitted work still uses them. The stored device is
  // used, not the context's, because getCoverageRasterizer deletes this object when the two
  // differ.
  vkDeviceWaitIdle(device);
  release();
}

// Shared by the destructor and the constructor's failure path, so each handle is tested before it
// is destroyed and nulled afterwards. That makes it work on a half-built object, and a second call
// finds nothing left to do. The CUDA imports go before the Vulkan objects they refer to.
void CoverageRasterizer::release() noexcept {
  releaseCudaTarget();
  if (extSem != nullptr) cudaDestroyExternalSemaphore(extSem);
  extSem = nullptr;
  if (sem != VK_NULL_HANDLE) vkDestroySemaphore(device, sem, nullptr);
  if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
  if (cmdPool != VK_NULL_HANDLE) vkDestroyCommandPool(device, cmdPool, nullptr);  // frees cmdBuf
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
  sem = VK_NULL_HANDLE;
  fence = VK_NULL_HANDLE;
  cmdPool = VK_NULL_HANDLE;
  cmdBuf = VK_NULL_HANDLE;
  pipeline = VK_NULL_HANDLE;
  layout = VK_NULL_HANDLE;
  destroyTarget();
  if (vertexBuffer != VK_NULL_HANDLE) vkDestroyBuffer(device, vertexBuffer, nullptr);
  if (vertexMem != VK_NULL_HANDLE) vkFreeMemory(device, vertexMem, nullptr);  // unmaps vertexMapped
  vertexBuffer = VK_NULL_HANDLE;
  vertexMem = VK_NULL_HANDLE;
  vertexMapped = nullptr;
  vertexCapacity = 0;
}

std::vector<char> CoverageRasterizer::loadShader(const std::string& name) {
  // The name is taken relative to assetDirectory; with std::filesystem's join an absolute name
  // would replace the directory altogether.
  return read_spirv_file(assetDirectory / std::filesystem::path(name));
}

void CoverageRasterizer::createPipeline() {
  const std::vector<char> vertCode = loadShader("assets/vert.spv");
  const std::vector<char> fragCode = loadShader("assets/frag.spv");
  // Destroys the shader modules on every way out of the function, including a throw after only the
  // first one was made. They are needed only until the pipeline has been created.
  struct Modules {
    VkDevice device;
    VkShaderModule vert = VK_NULL_HANDLE, frag = VK_NULL_HANDLE;
    ~Modules() {
      if (vert != VK_NULL_HANDLE) vkDestroyShaderModule(device, vert, nullptr);
      if (frag != VK_NULL_HANDLE) vkDestroyShaderModule(device, frag, nullptr);
    }
  } modules{device};
  modules.vert = createShaderModule(vertCode);
  modules.frag = createShaderModule(fragCode);

  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules.vert;
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules.frag;
  stages[1].pName = "main";

  // The stride and the offsets below come from CoverageVertex itself. The first attribute reads
  // two floats starting at x, so y must stay directly behind x; the sign is passed as a signed
  // integer and not converted to float.
  const VkVertexInputBindingDescription binding{0, sizeof(CoverageVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription attributes[2] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(CoverageVertex, x)},
      {1, 0, VK_FORMAT_R32_SINT, offsetof(CoverageVertex, sign)},
  };
  VkPipelineVertexInputStateCreateInfo vertexInput{};
  vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertexInput.vertexBindingDescriptionCount = 1;
  vertexInput.pVertexBindingDescriptions = &binding;
  vertexInput.vertexAttributeDescriptionCount = 2;
  vertexInput.pVertexAttributeDescriptions = attributes;

  VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
  inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  inputAssembly.primitiveRestartEnable = VK_FALSE;

  VkPipelineViewportStateCreateInfo viewportState{};
  viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are given, since the values are dynamic state set while recording. This lets
  // one pipeline serve every target size, so createTarget need not rebuild it.
  viewportState.viewportCount = 1;
  viewportState.scissorCount = 1;
  const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamicState{};
  dynamicState.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamicState.dynamicStateCount = 2;
  dynamicState.pDynamicStates = dynamicStates;

  VkPipelineRasterizationStateCreateInfo rasterization{};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  // Culling has to stay off: triangles with sign 1 and sign -1 wind in opposite directions, and
  // dropping either kind would leave the sums without their cancelling half.
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rasterization.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // With one sample per pixel, a triangle either covers a pixel or does not, with no fractional
  // share. The target image has to be created with the same sample count.
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  // Additive colour blending sums the fan triangles' signs per pixel.
  VkPipelineColorBlendAttachmentState blendAttachment{};
  // Source and destination both have factor one, so the result is old + new and does not depend on
  // the order of the triangles. For example, -1 followed by +1 returns a pixel to 0.
  blendAttachment.blendEnable = VK_TRUE;
  blendAttachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
  blendAttachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
  blendAttachment.colorBlendOp = VK_BLEND_OP_ADD;
  blendAttachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blendAttachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  blendAttachment.alphaBlendOp = VK_BLEND_OP_ADD;
  blendAttachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT;
  VkPipelineColorBlendStateCreateInfo colorBlend{};
  colorBlend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  colorBlend.logicOpEnable = VK_FALSE;
  colorBlend.attachmentCount = 1;
  colorBlend.pAttachments = &blendAttachment;

  // Two floats for the vertex stage, the target's width and height. The range has to match the
  // vkCmdPushConstants call in recordAndSubmit.
  const VkPushConstantRange pushRange{VK_SHADER_STAGE_VERTEX_BIT, 0, 2 * sizeof(float)};
  VkPipelineLayoutCreateInfo layInfo{};
  layInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layInfo.pushConstantRangeCount = 1;
  layInfo.pPushConstantRanges = &pushRange;
  VK_CHECK(vkCreatePipelineLayout(GlobalContext::device, &layInfo, nullptr, &layout));

  // Must equal the format of the image and its view in createTarget. A signed float format can
  // hold the negative sums that occur midway, which an unsigned normalised format would clamp, and
  // its texels are copied unchanged into the buffer read as float.
  const VkFormat colorFormat = VK_FORMAT_R32_SFLOAT;
  VkPipelineRenderingCreateInfo renderingInfo{};
  renderingInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  renderingInfo.viewMask = 0;
  renderingInfo.colorAttachmentCount = 1;
  renderingInfo.pColorAttachmentFormats = &colorFormat;
  renderingInfo.depthAttachmentFormat = VK_FORMAT_UNDEFINED;
  renderingInfo.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pi.pNext = &renderingInfo;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vertexInput;
  pi.pInputAssemblyState = &inputAssembly;
  pi.pViewportState = &viewportState;
  pi.pRasterizationState = &rasterization;
  pi.pMultisampleState = &multisample;
  pi.pColorBlendState = &colorBlend;
  pi.pDynamicState = &dynamicState;
  pi.layout = layout;
  // No render pass object: the pipeline is used with dynamic rendering, so the attachment format
  // comes from the renderingInfo chained in above.
  pi.renderPass = VK_NULL_HANDLE;
  VK_CHECK(vkCreateGraphicsPipelines(GlobalContext::device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline));
}

// Returns the lowest-numbered type that the resource allows and that has at least the requested
// properties; extra properties do not matter. With typeBits 0b1010 only types 1 and 3 are
// considered, and type 1 wins if it qualifies.
uint32_t CoverageRasterizer::findMemoryType(uint32_t typeBits, VkMemoryPropertyFlags properties) const {
  VkPhysicalDeviceMemoryProperties memProps;
  vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memProps);
  for (uint32_t i = 0; i < memProps.memoryTypeCount; ++i)
    if ((typeBits & (1u << i)) && (memProps.memoryTypes[i].propertyFlags & properties) == properties) return i;
  throw std::runtime_error("Vulkan error: no memory type with the required properties");
}

// Replaces the vertex buffer; the old contents are not kept. The GPU must have finished with the
// old buffer, which render ensures by waiting for the fence first.
void CoverageRasterizer::createVertexBuffer(VkDeviceSize size) {
  if (vertexBuffer != VK_NULL_HANDLE) vkDestroyBuffer(device, vertexBuffer, nullptr);
  if (vertexMem != VK_NULL_HANDLE) vkFreeMemory(device, vertexMem, nullptr);
  vertexBuffer = VK_NULL_HANDLE;
  vertexMem = VK_NULL_HANDLE;
  vertexMapped = nullptr;
  vertexCapacity = 0;

  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VK_CHECK(vkCreateBuffer(GlobalContext::device, &info, nullptr, &vertexBuffer));

  VkMemoryRequirements reqs;
  vkGetBufferMemoryRequirements(device, vertexBuffer, &reqs);
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = reqs.size;
  alloc.memoryTypeIndex =
      findMemoryType(reqs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VK_CHECK(vkAllocateMemory(GlobalContext::device, &alloc, nullptr, &vertexMem));
  VK_CHECK(vkBindBufferMemory(GlobalContext::device, vertexBuffer, vertexMem, 0));
  // The mapping stays open for the buffer's lifetime, so each render only copies into it.
  VK_CHECK(vkMapMemory(GlobalContext::device, vertexMem, 0, size, 0, &vertexMapped));
  // Set last: until the mapping has succeeded the capacity stays 0, so render cannot take a partly
  // built buffer as large enough for any vertices.
  vertexCapacity = size;
}

// Drops the CUDA view of the coverage buffer: first the mapping, then the imported memory it was
// obtained from. The pointer that render returned is invalid afterwards.
void CoverageRasterizer::releaseCudaTarget() {
  if (mappedCoverage != nullptr) {
#ifdef SORVEL_BACKEND_CUDA
    cudaFree(mappedCoverage);
#endif
    // HOST: the mapping belongs to the imported memory and ends with it.
    mappedCoverage = nullptr;
  }
  if (extMem != nullptr) cudaDestroyExternalMemory(extMem);
  extMem = nullptr;
}

// Takes apart the Vulkan half of the target, each view or buffer before the memory or image
// beneath it. All handles end up null, so a repeated call does nothing and render sees that the
// image is missing.
void CoverageRasterizer::destroyTarget() {
  if (image != VK_NULL_HANDLE) {
    if (imageView != VK_NULL_HANDLE) vkDestroyImageView(device, imageView, nullptr);
    vkDestroyImage(device, image, nullptr);
    if (imageMem != VK_NULL_HANDLE) vkFreeMemory(device, imageMem, nullptr);
  }
  if (readBuffer != VK_NULL_HANDLE) {
    vkDestroyBuffer(device, readBuffer, nullptr);
    if (readBufferMem != VK_NULL_HANDLE) vkFreeMemory(device, readBufferMem, nullptr);
  }
  imageView = VK_NULL_HANDLE;
  image = VK_NULL_HANDLE;
  imageMem = VK_NULL_HANDLE;
  readBuffer = VK_NULL_HANDLE;
  readBufferMem = VK_NULL_HANDLE;
}

// Builds the image that is drawn into and the linear buffer that receives its copy, then imports
// that buffer's memory through the CUDA API. The previous target is destroyed first, so the caller
// must have waited for the last submission.
void CoverageRasterizer::createTarget(int32_t newWidth, int32_t newHeight) {
  destroyTarget();
  releaseCudaTarget();
  width = newWidth;
  height = newHeight;
  const VkDeviceSize coverageBytes =
      static_cast<VkDeviceSize>(newWidth) * static_cast<VkDeviceSize>(newHeight) * sizeof(float);
  try {
    VkImageCreateInfo imgInfo{};
    imgInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imgInfo.imageType = VK_IMAGE_TYPE_2D;
    imgInfo.format = VK_FORMAT_R32_SFLOAT;
    imgInfo.extent = {static_cast<uint32_t>(newWidth), static_cast<uint32_t>(newHeight), 1};
    imgInfo.mipLevels = 1;
    imgInfo.arrayLayers = 1;
    imgInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling has a driver-specific texel layout that cannot be read as a plain array. That
    // is why the result is copied to a linear buffer and the buffer, not the image, is shared.
    imgInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imgInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    imgInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    imgInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VK_CHECK(vkCreateImage(GlobalContext::device, &imgInfo, nullptr, &image));

    VkMemoryRequirements imgReqs;
    vkGetImageMemoryRequirements(device, image, &imgReqs);
    VkMemoryAllocateInfo imgAllocInfo{};
    imgAllocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    imgAllocInfo.allocationSize = imgReqs.size;
    imgAllocInfo.memoryTypeIndex = findMemoryType(imgReqs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VK_CHECK(vkAllocateMemory(GlobalContext::device, &imgAllocInfo, nullptr, &imageMem));
    VK_CHECK(vkBindImageMemory(GlobalContext::device, image, imageMem, 0));

    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_R32_SFLOAT;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(GlobalContext::device, &viewInfo, nullptr, &imageView));

    VkExternalMemoryBufferCreateInfo externalInfo{};
    externalInfo.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    // The handle type is declared twice, here for the buffer and again in exportInfo for its
    // memory; both are needed before the memory can be bound and exported.
    externalInfo.handleTypes = kMemoryHandleType;
    VkBufferCreateInfo bufInfo{};
    bufInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufInfo.pNext = &externalInfo;
    bufInfo.size = coverageBytes;
    bufInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bufInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VK_CHECK(vkCreateBuffer(GlobalContext::device, &bufInfo, nullptr, &readBuffer));

    VkMemoryRequirements bufReqs;
    vkGetBufferMemoryRequirements(device, readBuffer, &bufReqs);
    VkExportMemoryAllocateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    exportInfo.handleTypes = kMemoryHandleType;
    VkMemoryAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocInfo.pNext = &exportInfo;
    allocInfo.allocationSize = bufReqs.size;
    allocInfo.memoryTypeIndex = findMemoryType(bufReqs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VK_CHECK(vkAllocateMemory(GlobalContext::device, &allocInfo, nullptr, &readBufferMem));
    VK_CHECK(vkBindBufferMemory(GlobalContext::device, readBuffer, readBufferMem, 0));

    readBufferHandle = export_memory(readBufferMem);
    cudaExternalMemoryHandleDesc memDesc{};
    describe_memory_handle(memDesc, readBufferHandle);
    // The import describes the whole allocation, which may be larger than the coverage data
    // because of the driver's size and alignment needs. The mapping below covers only the
    // coverageBytes that hold pixels.
    memDesc.size = bufReqs.size;
    memDesc.flags = 0;
    CUDA_CHECK(cudaImportExternalMemory(&extMem, &memDesc));

    cudaExternalMemoryBufferDesc bufDesc{};
    bufDesc.offset = 0;
    bufDesc.size = coverageBytes;
    bufDesc.flags = 0;
    void* mapped = nullptr;
    CUDA_CHECK(cudaExternalMemoryGetMappedBuffer(&mapped, extMem, &bufDesc));
    mappedCoverage = static_cast<float*>(mapped);
  } catch (...) {
    // No half-made target: the next render creates it again.
    releaseCudaTarget();
    destroyTarget();
    // render accepts only sizes of at least 1, so a stored size of 0 can never match a request and
    // the target will not be taken for a usable one.
    width = 0;
    height = 0;
    throw;
  }
}

// Does not throw: if creation fails the fence is left null, and render tries again and reports the
// error. This lets recordAndSubmit restore the fence and still report the failed submission
// itself. The old fence must not belong to pending work.
void CoverageRasterizer::recreateSignalledFence() {
  if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
  fence = VK_NULL_HANDLE;
  VkFenceCreateInfo fInfo{};
  fInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  fInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (vkCreateFence(device, &fInfo, nullptr, &fence) != VK_SUCCESS) fence = VK_NULL_HANDLE;
}

// Records one pass, made of clear, draw and copy to the buffer, and submits it. It needs a target,
// a filled vertex buffer and a signalled fence, all of which render prepares. Returning means that
// the work is queued, not that it is finished.
void CoverageRasterizer::recordAndSubmit(uint32_t vertexCount) {
  VK_CHECK(vkResetCommandBuffer(cmdBuf, 0));
  VkCommandBufferBeginInfo beginInfo{};
  beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  VK_CHECK(vkBeginCommandBuffer(cmdBuf, &beginInfo));

  const VkImageSubresourceRange colorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageMemoryBarrier2 toAttachment{};
  toAttachment.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  toAttachment.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
  toAttachment.srcAccessMask = VK_ACCESS_2_NONE;
  toAttachment.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  toAttachment.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
  // An undefined old layout lets the driver discard the previous contents, which is fine because
  // the pass clears the image. There is no source stage to wait for, as render has already waited
  // for the previous submission.
  toAttachment.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  toAttachment.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  toAttachment.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  toAttachment.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  toAttachment.image = image;
  toAttachment.subresourceRange = colorRange;
  VkDependencyInfo dep{};
  dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &toAttachment;
  vkCmdPipelineBarrier2(cmdBuf, &dep);

  VkRenderingAttachmentInfo colorAttachment{};
  colorAttachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  colorAttachment.imageView = imageView;
  colorAttachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colorAttachment.resolveMode = VK_RESOLVE_MODE_NONE;
  // Blending adds to what is already there, so each render has to start from 0. With no segments
  // the draw has zero vertices and the result is an all-zero map.
  colorAttachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colorAttachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colorAttachment.clearValue.color = {{0.0f, 0.0f, 0.0f, 0.0f}};
  const VkExtent2D extent{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  VkRenderingInfo renderingInfo{};
  renderingInfo.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  renderingInfo.renderArea = {{0, 0}, extent};
  renderingInfo.layerCount = 1;
  renderingInfo.colorAttachmentCount = 1;
  renderingInfo.pColorAttachments = &colorAttachment;
  vkCmdBeginRendering(cmdBuf, &renderingInfo);

  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmdBuf, 0, 1, &viewport);
  vkCmdSetScissor(cmdBuf, 0, 1, &scissor);
  vkCmdBindPipeline(cmdBuf, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkDeviceSize vertexOffset = 0;
  vkCmdBindVertexBuffers(cmdBuf, 0, 1, &vertexBuffer, &vertexOffset);
  const float targetSize[2] = {static_cast<float>(width), static_cast<float>(height)};
  vkCmdPushConstants(cmdBuf, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(targetSize), targetSize);
  vkCmdDraw(cmdBuf, vertexCount, 1, 0, 0);
  vkCmdEndRendering(cmdBuf);

  // Starts as a copy so that the image, range and queue families carry over; just the stages,
  // accesses and layouts change. It makes the blended sums visible to the copy and moves the image
  // into the layout the copy expects.
  VkImageMemoryBarrier2 toTransfer = toAttachment;
  toTransfer.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  toTransfer.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
  toTransfer.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  toTransfer.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
  toTransfer.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  dep.pImageMemoryBarriers = &toTransfer;
  vkCmdPipelineBarrier2(cmdBuf, &dep);

  VkBufferImageCopy region{};
  region.bufferOffset = 0;
  // Given in texels, not bytes. Equal to the image width, it leaves no padding between rows, so
  // pixel (x, y) ends up at index y * width + x: in a 640-wide map, (3, 2) is element 1283.
  region.bufferRowLength = static_cast<uint32_t>(width);
  region.bufferImageHeight = static_cast<uint32_t>(height);
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageOffset = {0, 0, 0};
  region.imageExtent = {extent.width, extent.height, 1};
  vkCmdCopyImageToBuffer(cmdBuf, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBuffer, 1, &region);

  if (sem == VK_NULL_HANDLE) {
    // HOST: the kernels read the copy through a host mapping after the fence;
    // a fence alone does not make device writes visible to the host.
    VkBufferMemoryBarrier2 toHost{};
    toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    toHost.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    toHost.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    toHost.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    toHost.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = readBuffer;
    toHost.offset = 0;
    toHost.size = VK_WHOLE_SIZE;
    VkDependencyInfo hostDep{};
    hostDep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    hostDep.bufferMemoryBarrierCount = 1;
    hostDep.pBufferMemoryBarriers = &toHost;
    vkCmdPipelineBarrier2(cmdBuf, &hostDep);
  }
  VK_CHECK(vkEndCommandBuffer(cmdBuf));

  // The fence is reset only once the submission is ready, and made signalled
  // again when the submission fails, so no later render waits on it forever.
  VK_CHECK(vkResetFences(GlobalContext::device, 1, &fence));
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmdBuf;
  // With a count of 0 the semaphore pointer is ignored, so the path without a semaphore can share
  // this struct.
  submit.signalSemaphoreCount = sem != VK_NULL_HANDLE ? 1 : 0;
  submit.pSignalSemaphores = &sem;
  if (vkQueueSubmit(GlobalContext::queue, 1, &submit, fence) != VK_SUCCESS) {
    recreateSignalledFence();
    throw_vulkan_error("vkQueueSubmit(GlobalContext::queue, 1, &submit, fence)");
  }
}

// Returns width * height floats in row order, in memory that belongs to this object. The next
// render overwrites them, and a render with another size, or the object's destruction, invalidates
// the pointer. When it returns, the copy has finished and the given stream has been drained.
float* CoverageRasterizer::render(const std::vector<float4>& segments, int32_t width, int32_t height,
                                  cudaStream_t stream) {
  if (GlobalContext::device != device)
    throw std::runtime_error("CoverageRasterizer: its Vulkan device is no longer the context's device");
  // The lower bounds are tested first, so negative sizes are rejected before the casts to unsigned
  // are reached.
  if (width < 1 || height < 1 || static_cast<uint32_t>(width) > maxImageDimension ||
      static_cast<uint32_t>(height) > maxImageDimension)
    throw std::runtime_error("CoverageRasterizer::render: width and height must lie in [1, " +
                             std::to_string(maxImageDimension) + "], got " + std::to_string(width) + " x " +
                             std::to_string(height));
  const std::vector<CoverageVertex> vertices = build_fan_vertices(segments);
  // The draw call takes a 32-bit vertex count, and there are three vertices per segment; this
  // keeps the cast further down from cutting the count short.
  if (vertices.size() > UINT32_MAX) throw std::runtime_error("CoverageRasterizer::render: too many segments");

  // The previous submission must be complete before anything it used (target,
  // vertex buffer, command buffer) is replaced or rewritten.
  if (fence == VK_NULL_HANDLE) recreateSignalledFence();
  if (fence == VK_NULL_HANDLE) throw_vulkan_error("vkCreateFence(GlobalContext::device, &fInfo, nullptr, &fence)");
  VK_CHECK(vkWaitForFences(GlobalContext::device, 1, &fence, VK_TRUE, UINT64_MAX));

  // The parameters hide the members of the same name, hence this->. Both size and image must match
  // for the target to be reused, which also keeps the returned address the same between renders of
  // equal size.
  if (width != this->width || height != this->height || image == VK_NULL_HANDLE) createTarget(width, height);

  const VkDeviceSize bytes = static_cast<VkDeviceSize>(vertices.size()) * sizeof(CoverageVertex);
  if (vertexBuffer == VK_NULL_HANDLE || bytes > vertexCapacity)
    createVertexBuffer(std::max<VkDeviceSize>(2 * bytes, kInitialVertexBytes));
  if (bytes != 0) std::memcpy(vertexMapped, vertices.data(), bytes);  // host-coherent: no flush

  recordAndSubmit(static_cast<uint32_t>(vertices.size()));

  if (extSem != nullptr) {
    cudaExternalSemaphoreWaitParams waitParams{};
    // Queues the wait on the stream, so work queued there later runs after Vulkan's copy. It also
    // consumes the signal: the semaphore is binary and has to be unsignalled again before the next
    // submission signals it.
    CUDA_CHECK(cudaWaitExternalSemaphoresAsync(&extSem, &waitParams, 1, stream));
  } else {
    // HOST: no exported semaphore on this driver; the fence stands in for it.
    VK_CHECK(vkWaitForFences(GlobalContext::device, 1, &fence, VK_TRUE, UINT64_MAX));
  }
  // Blocks until everything queued on the stream is done, including the semaphore wait above, so
  // the caller gets a finished map.
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return mappedCoverage;
}

namespace {

std::recursive_mutex& rasterizer_mutex() {
  // Allocated once and not deleted, so the mutex still exists when the exit handler locks it,
  // whatever the order in which static objects are destroyed.
  static auto* m = new std::recursive_mutex;
  return *m;
}
// Guarded by rasterizer_mutex. A plain pointer has no destructor of its own at exit;
// release_rasterizer_at_exit does the deleting.
CoverageRasterizer* rasterizer = nullptr;
// The rasterizer may be created several times as the device changes, but the exit handler works on
// whichever one is current and needs registering just once.
bool exitReleaseRegistered = false;

void release_rasterizer_at_exit() {
  std::lock_guard<std::recursive_mutex> lock(rasterizer_mutex());
  delete rasterizer;
  rasterizer = nullptr;
}

}  // namespace

// Returns the shared rasterizer for the context's current device. The reference stays valid until
// a later call finds a different device, or until exit, so fetch it anew rather than keeping it
// across a change of device.
CoverageRasterizer& getCoverageRasterizer() {
  std::lock_guard<std::recursive_mutex> lock(rasterizer_mutex());
  if (rasterizer != nullptr && rasterizer->ownDevice() != GlobalContext::device) {
    delete rasterizer;  // torn down on the device its objects belong to
    rasterizer = nullptr;
  }
  if (rasterizer == nullptr) {
    // If the constructor throws, the shared pointer is still null and the next call tries again.
    auto fresh = std::make_unique<CoverageRasterizer>();
    if (!exitReleaseRegistered) {
      // Exit handlers run in reverse order of registration. Registering after the construction
      // means the rasterizer is deleted before static objects completed earlier are destroyed.
      std::atexit(release_rasterizer_at_exit);
      exitReleaseRegistered = true;
    }
    rasterizer = fresh.release();
  }
  return *rasterizer;
}

// Plain forwarding: the returned pointer belongs to r and lives only as long as render's result
// does.
float* renderCoverage(CoverageRasterizer& r, const std::vector<float4>& segments, int32_t width, int32_t height,
                      cudaStream_t stream) {
  return r.render(segments, width, height, stream);
}
