// A ring of small groups of device counters for the kernels' atomic appends.
// Each kernel pass gets a fresh group by advance(); the storage is zeroed only
// when the ring wraps, instead of a memset before every pass.
#pragma once

#include "delaunay/GPU/MemoryManager.h"

class SmallCounters {
 public:
  // capacity ints, all zero, groups of `size` counters starting at offset 0.
  void init(int size, int capacity);
  // Moves to the next zeroed group.
  void advance();
  // Device pointer to the current group.
  int* ptr() const { return _data.data() + _offset; }
  // Blocking read of counter i of the current group.
  int operator[](int i) const;
  void free() { _data.free(); }
  int offset() const { return _offset; }

 private:
  DevVector<int> _data;
  int _offset = 0;
  int _size = 0;
};
