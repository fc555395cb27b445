// Vector types with the platform's sizes and alignments, and their make_*
// helpers.
#pragma once

#include <cstddef>

// A is the alignment in bytes and is given apart from the element type: float2 is aligned to 8
// although a float needs only 4. T and N are separate because the prefix is not always the type's
// name, so (unsigned int, uint, 8) yields uint2 and make_uint2.
#define PORT_VECTOR2(T, N, A)                                        \
  struct alignas(A) N##2 { T x, y; };                                \
  inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; }
// No alignas here: a three-element vector keeps its element's alignment, so float3 takes 12 bytes
// and is not padded to 16.
#define PORT_VECTOR3(T, N)                                           \
  struct N##3 { T x, y, z; };                                        \
  inline N##3 make_##N##3(T x, T y, T z) { return N##3{x, y, z}; }
#define PORT_VECTOR4(T, N, A)                                        \
  struct alignas(A) N##4 { T x, y, z, w; };                          \
  inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }

PORT_VECTOR2(float, float, 8)
PORT_VECTOR3(float, float)
PORT_VECTOR4(float, float, 16)
PORT_VECTOR2(double, double, 16)
PORT_VECTOR3(double, double)
PORT_VECTOR2(int, int, 8)
PORT_VECTOR3(int, int)
PORT_VECTOR4(int, int, 16)
PORT_VECTOR2(unsigned int, uint, 8)
PORT_VECTOR3(unsigned int, uint)
PORT_VECTOR4(unsigned int, uint, 16)
PORT_VECTOR2(unsigned char, uchar, 2)
PORT_VECTOR4(unsigned char, uchar, 4)
PORT_VECTOR2(long long, longlong, 16)

#undef PORT_VECTOR2
#undef PORT_VECTOR3
#undef PORT_VECTOR4

// Launch extents; unspecified dimensions are 1.
struct dim3 {
  unsigned int x, y, z;
  // Left implicit so that a plain count works as an extent: 64 converts to {64, 1, 1}, and the
  // product of the extents is still 64.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// An alignment also sets array stride and member offsets, so a wrong A in the list above stops the
// build here instead of shifting data at run time.
static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(float3) == 12 && alignof(float3) == 4);
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
static_assert(sizeof(double2) == 16 && alignof(double2) == 16);
static_assert(sizeof(double3) == 24 && alignof(double3) == 8);
static_assert(sizeof(int2) == 8 && alignof(int2) == 8);
static_assert(sizeof(int3) == 12 && alignof(int3) == 4);
static_assert(sizeof(int4) == 16 && alignof(int4) == 16);
static_assert(sizeof(uint2) == 8 && alignof(uint2) == 8);
static_assert(sizeof(uint3) == 12 && alignof(uint3) == 4);
static_assert(sizeof(uint4) == 16 && alignof(uint4) == 16);
static_assert(sizeof(uchar2) == 2 && alignof(uchar2) == 2);
static_assert(sizeof(uchar4) == 4 && alignof(uchar4) == 4);
static_assert(sizeof(longlong2) == 16 && alignof(longlong2) == 16);
static_assert(sizeof(dim3) == 12);
