// The device buffer's failure rule: an allocation the device cannot satisfy
// throws (naming the size), clears the runtime's last error and keeps the
// buffer usable; nothing leaks.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device_buffer.cuh"

namespace {

// HOST: the layer's switch that lowers the largest allocation it grants.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) {
    setenv("PORT_HOST_DEVICE_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1);
  }
  ~AllocationLimit() { unsetenv("PORT_HOST_DEVICE_MEMORY_LIMIT"); }
};

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const DeviceAllocationError& e) {
    return e.what();
  }
  return "";
}

TEST(DeviceBuffer, RefusedAllocationThrowsNamingTheSize) {
  const std::size_t before = port::host::live_allocations();
  {
    AllocationLimit limit(4096);
    DeviceBuffer<float> small(1024);  // exactly the limit
    EXPECT_EQ(failure_of([] { DeviceBuffer<float> big(1025); }),
              "device allocation of 4100 bytes failed (out of memory)");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_EQ(failure_of([] { DeviceBuffer<double> huge(std::numeric_limits<std::size_t>::max() / 4); }),
            "device allocation of " + std::to_string(std::numeric_limits<std::size_t>::max() / 4) +
                " elements of 8 bytes overflows the address space");
  EXPECT_NE(failure_of([] { DeviceBuffer<char> beyond(std::size_t{1} << 60); }), "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(port::host::live_allocations(), before);
}

TEST(DeviceBuffer, FailedResizeKeepsContentsAndUploadLeavesItEmpty) {
  DeviceBuffer<int> buffer;
  buffer.upload(std::vector<int>{1, 2, 3});
  {
    AllocationLimit limit(64);
    EXPECT_THROW(buffer.resize(100), std::bad_alloc);
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer.download(), (std::vector<int>{1, 2, 3}));
    EXPECT_THROW(buffer.upload(std::vector<int>(100, 7)), std::bad_alloc);
    EXPECT_TRUE(buffer.empty());
  }
  buffer.upload(std::vector<int>(100, 7));
  EXPECT_EQ(buffer.download(), std::vector<int>(100, 7));
}

}  // namespace
