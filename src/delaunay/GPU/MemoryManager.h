// Device arrays of the triangulator. DevVector<T> owns a cudaMalloc buffer or
// borrows a block of a MemoryPool (a view). MemoryPool keeps a few large
// untyped blocks that the driver lends out as views, so the work arrays of
// the insertion and flip loops reuse memory instead of allocating per
// iteration. Allocation failures are reported on stderr and thrown.
#pragma once

#include <thrust/device_ptr.h>
#include <thrust/fill.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "delaunay/CommonTypes.h"
#include "delaunay/GPU/CudaWrapper.h"

// One thread per element: arr[i] = value.
template <class T>
__global__ void kerFillArray(T* arr, std::size_t n, T value) {
  const std::size_t i = port::global_thread_index();
  if (i < n) arr[i] = value;
}

// One thread per element: dst[i] = src[i] (the arrays do not overlap).
template <class T>
__global__ void kerCopyArray(T* dst, const T* src, std::size_t n) {
  const std::size_t i = port::global_thread_index();
  if (i < n) dst[i] = src[i];
}

template <class T>
class DevVector {
 public:
  DevVector() = default;
  ~DevVector() { free(); }
  DevVector(const DevVector&) = delete;
  DevVector& operator=(const DevVector&) = delete;
  DevVector(DevVector&& o) noexcept { take(o); }
  DevVector& operator=(DevVector&& o) noexcept {
    if (this != &o) {
      free();
      take(o);
    }
    return *this;
  }

  // Room for n elements, size n. Contents survive only when the buffer does.
  void resize(std::size_t n) {
    if (_capacity >= n) {
      _size = n;
      return;
    }
    if (!_owned && _capacity > 0) std::cerr << "WARNING: Resizing a DevVector with borrowing pointer!" << std::endl;
    free();
    allocate(n);
  }

  // Releases an owned buffer; a view is only emptied. Harmless twice.
  void free() {
    if (_capacity > 0 && _owned && _ptr != nullptr) cudaSafeCall(cudaFree(_ptr));
    _ptr = nullptr;
    _size = 0;
    _capacity = 0;
  }

  // A kernel rather than a library fill: the driver refills its per-triangle
  // arrays every round, and on the host backend a launch stays on the caller
  // while it is small and shares the work out when it is large.
  void assign(std::size_t n, const T& value) {
    resize(n);
    if (n == 0) return;
    PORT_LAUNCH(kerFillArray<T>, port::blocks_for(n, 256), 256)(_ptr, n, value);
    if (cudaGetLastError() != cudaSuccess) throw std::runtime_error("DevVector::assign: fill launch failed");
  }

  // Grows to n elements keeping the current contents.
  void grow(std::size_t n) {
    if (_capacity >= n) {
      _size = n;
      return;
    }
    DevVector<T> bigger;
    bigger.allocate(n);
    if (_size > 0) cudaSafeCall(cudaMemcpy(bigger._ptr, _ptr, _size * sizeof(T), cudaMemcpyDeviceToDevice));
    *this = std::move(bigger);
  }

  // Resizes to n and copies n elements from another device array by a
  // kernel: on the host backend a device-to-device copy is one serial
  // memmove, a launch shares a large copy out.
  void copyFromDevice(const T* src, std::size_t n) {
    resize(n);
    if (n == 0) return;
    PORT_LAUNCH(kerCopyArray<T>, port::blocks_for(n, 256), 256)(_ptr, src, n);
    if (cudaGetLastError() != cudaSuccess) throw std::runtime_error("DevVector::copyFromDevice: copy launch failed");
  }

  void copyFromHost(const T* src, std::size_t n) {
    resize(n);
    if (n > 0 && cudaMemcpy(_ptr, src, n * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess)
      throw std::runtime_error("trivial_device_copy H->D failed");
  }
  void copyToHost(std::vector<T>& dst) const {
    dst.resize(_size);
    if (_size > 0 && cudaMemcpy(dst.data(), _ptr, _size * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess)
      throw std::runtime_error("trivial_device_copy D->H failed");
  }
  // Blocking read of one element.
  T read(std::size_t i) const {
    T v;
    if (cudaMemcpy(&v, _ptr + i, sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess)
      throw std::runtime_error("trivial_device_copy D->H failed");
    return v;
  }

  T* data() const { return _ptr; }
  std::size_t size() const { return _size; }
  std::size_t capacity() const { return _capacity; }
  bool owned() const { return _owned; }
  KerArray<T> toKernel() const { return KerArray<T>{_ptr, static_cast<int>(_size)}; }
  thrust::device_ptr<T> begin() const { return thrust::device_pointer_cast(_ptr); }
  thrust::device_ptr<T> end() const { return thrust::device_pointer_cast(_ptr + _size); }

  // Makes this vector a view of borrowed storage (used by MemoryPool).
  void setView(void* ptr, std::size_t capacity) {
    free();
    _ptr = static_cast<T*>(ptr);
    _size = 0;
    _capacity = capacity;
    _owned = false;
  }
  // Gives up an owned buffer without freeing it (used by MemoryPool).
  T* detach() {
    T* p = _ptr;
    _owned = false;
    free();
    return p;
  }
  void setOwned(bool owned) { _owned = owned; }

 private:
  void allocate(std::size_t n) {
    _size = 0;
    _capacity = 0;
    _owned = true;
    if (n == 0) return;
    void* p = nullptr;
    if (cudaMalloc(&p, n * sizeof(T)) != cudaSuccess || p == nullptr) {
      cudaGetLastError();
      const std::string mb = std::to_string((n * sizeof(T)) >> 20);
      std::cerr << "cudaMalloc failed to allocate " << mb << " MB!" << std::endl;
      std::cerr << "size = " << n << " sizeof(T) = " << sizeof(T) << std::endl;
      throw std::runtime_error("cudaMalloc failed to allocate " + mb + " MB!");
    }
    _ptr = static_cast<T*>(p);
    _size = n;
    _capacity = n;
  }
  void take(DevVector& o) {
    _ptr = o._ptr;
    _size = o._size;
    _capacity = o._capacity;
    _owned = o._owned;
    o._ptr = nullptr;
    o._size = 0;
    o._capacity = 0;
  }

  T* _ptr = nullptr;
  std::uint64_t _size = 0;
  std::uint64_t _capacity = 0;
  bool _owned = false;
};

class MemoryPool {
 public:
  struct Block {
    void* ptr;
    std::uint64_t bytes;
    bool available;
  };

  MemoryPool() = default;
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  // Frees every block, lent or not: after a normal run the list is already
  // empty; after an exception the views are abandoned with their owner.
  ~MemoryPool() {
    for (Block& b : _blocks)
      if (b.ptr != nullptr) cudaFree(b.ptr);
    _blocks.clear();
  }

  // A new available block of n elements of T; returns its index.
  template <class T>
  int addBlock(std::size_t n) {
    DevVector<T> vec;
    vec.resize(n);
    _blocks.push_back(Block{vec.detach(), n * sizeof(T), true});
    return static_cast<int>(_blocks.size()) - 1;
  }

  // A view of size 0 on the smallest available block that holds n elements
  // of T (earliest among equals). A temporary view leaves the block available
  // and is valid only until the next lend.
  template <class T>
  DevVector<T> lend(std::size_t n, bool temporary = false) {
    const std::uint64_t need = n * sizeof(T);
    int chosen = -1;
    for (int i = 0; i < static_cast<int>(_blocks.size()); ++i) {
      const Block& b = _blocks[i];
      if (b.available && b.bytes >= need && (chosen < 0 || b.bytes < _blocks[chosen].bytes)) chosen = i;
    }
    if (chosen < 0) {
      std::cout << "MemoryPool: Allocating " << need << std::endl;
      chosen = addBlock<T>(n);
    }
    Block& b = _blocks[chosen];
    DevVector<T> view;
    view.setView(b.ptr, b.bytes / sizeof(T));
    if (!temporary) b.available = false;
    return view;
  }

  template <class T>
  void release(DevVector<T>& view) {
    for (Block& b : _blocks) {
      if (b.ptr == view.data()) {
        b.available = true;
        view.setView(nullptr, 0);
        return;
      }
    }
    std::cerr << "WARNING: Releasing a DevVector not in the MemoryPool!" << std::endl;
    view.setOwned(true);
    view.free();
  }

  // Frees the available blocks and empties the list; a block still lent is
  // reported and left allocated.
  void free() {
    for (Block& b : _blocks) {
      if (!b.available) {
        std::cerr << "WARNING: MemoryPool item not released!" << std::endl;
        continue;
      }
      if (b.ptr != nullptr) cudaSafeCall(cudaFree(b.ptr));
    }
    _blocks.clear();
  }

  const std::vector<Block>& blocks() const { return _blocks; }

 private:
  std::vector<Block> _blocks;
};
