// Move-only owner of one device allocation of `count` elements of T. Kernels
// receive data() and size(), never the owner. An allocation the device cannot
// satisfy throws DeviceAllocationError (sizes come from user input, so this
// must never end the process); copies and other CUDA failures are device
// faults and go through the CUDA error report.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cuda_check.h"

// A failed device allocation, naming its size. A std::bad_alloc, so it
// reaches Python as MemoryError.
class DeviceAllocationError : public std::bad_alloc {
 public:
  explicit DeviceAllocationError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Allocates count * element_size bytes of device memory (null for zero).
// Throws DeviceAllocationError when the size overflows or the device is out
// of memory, after clearing the runtime's last error so later checks do not
// see it; any other failure goes through the CUDA error report.
inline void* allocate_device_bytes(std::size_t count, std::size_t element_size) {
  if (count == 0) return nullptr;
  if (count > std::numeric_limits<std::size_t>::max() / element_size)
    throw DeviceAllocationError("device allocation of " + std::to_string(count) + " elements of " +
                                std::to_string(element_size) + " bytes overflows the address space");
  const std::size_t bytes = count * element_size;
  void* ptr = nullptr;
  const cudaError_t result = cudaMalloc(&ptr, bytes);
  if (result == cudaErrorMemoryAllocation) {
    (void)cudaGetLastError();
    throw DeviceAllocationError("device allocation of " + std::to_string(bytes) + " bytes failed (out of memory)");
  }
  CUDA_CHECK(result);
  return ptr;
}

template <class T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(std::size_t count) { resize_discard(count); }
  ~DeviceBuffer() { release(); }

  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  DeviceBuffer(DeviceBuffer&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = std::exchange(other.ptr_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }

  T* data() { return ptr_; }
  const T* data() const { return ptr_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Reallocates to `count` elements without keeping the contents; after a
  // failed allocation the buffer is empty.
  void resize_discard(std::size_t count) {
    if (count == count_) return;
    release();
    ptr_ = static_cast<T*>(allocate_device_bytes(count, sizeof(T)));
    count_ = count;
  }

  // Resizes keeping the leading min(old, new) elements; a failed allocation
  // leaves the buffer as it was.
  void resize(std::size_t count) {
    if (count == count_) return;
    T* fresh = static_cast<T*>(allocate_device_bytes(count, sizeof(T)));
    const std::size_t keep = count < count_ ? count : count_;
    if (keep) CUDA_CHECK(cudaMemcpy(fresh, ptr_, keep * sizeof(T), cudaMemcpyDeviceToDevice));
    release();
    ptr_ = fresh;
    count_ = count;
  }

  void upload(const T* host, std::size_t count) {
    resize_discard(count);
    if (count) CUDA_CHECK(cudaMemcpy(ptr_, host, count * sizeof(T), cudaMemcpyHostToDevice));
  }
  void upload(const std::vector<T>& host) { upload(host.data(), host.size()); }

  void download(T* host, std::size_t count) const {
    if (count) CUDA_CHECK(cudaMemcpy(host, ptr_, count * sizeof(T), cudaMemcpyDeviceToHost));
  }
  std::vector<T> download() const {
    std::vector<T> out(count_);
    download(out.data(), count_);
    return out;
  }

  void fill_bytes(int value) {
    if (count_) CUDA_CHECK(cudaMemset(ptr_, value, count_ * sizeof(T)));
  }

 private:
  void release() noexcept {
    if (ptr_) cudaFree(ptr_);
    ptr_ = nullptr;
    count_ = 0;
  }

  T* ptr_ = nullptr;
  std::size_t count_ = 0;
};
