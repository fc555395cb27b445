// Move-only owner of one device allocation of `count` elements of T. Kernels
// receive data() and size(), never the owner. Allocation and copy failures
// are device faults and go through the CUDA error report.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "cuda_check.h"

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

  // Reallocates to `count` elements without keeping the contents.
  void resize_discard(std::size_t count) {
    if (count == count_) return;
    release();
    if (count) CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&ptr_), count * sizeof(T)));
    count_ = count;
  }

  // Resizes keeping the leading min(old, new) elements.
  void resize(std::size_t count) {
    if (count == count_) return;
    T* fresh = nullptr;
    if (count) CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&fresh), count * sizeof(T)));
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
