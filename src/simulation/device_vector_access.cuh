// Raw pointers into Thrust device vectors, the form in which kernels take
// their arrays (kernels never receive owners).
#pragma once

#include <thrust/device_vector.h>

template <class T>
T* raw(thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}

template <class T>
const T* raw(const thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}
