#include "port/device.cuh"

#include "delaunay/GPU/SmallCounters.h"

#include <cstdio>
#include <cstdlib>

void SmallCounters::init(int size, int capacity) {
  _data.assign(capacity, 0);
  _size = size;
  _offset = 0;
}

void SmallCounters::advance() {
  if (_data.size() == 0) {
    std::printf("Flag not initialized!\n");
    std::fflush(stdout);
    std::exit(-1);
  }
  _offset += _size;
  if (static_cast<std::size_t>(_offset + _size) > _data.capacity()) {
    _offset = 0;
    _data.assign(_data.size(), 0);
  }
}

int SmallCounters::operator[](int i) const { return _data.read(_offset + i); }
