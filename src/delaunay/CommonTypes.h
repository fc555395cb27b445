// Records shared by the triangulator's host driver and its kernels, and the
// input/output records of one triangulation. Every device array of the
// triangulator holds one of these plain records; their bit encodings are
// described where they are decoded (GPU/KerCommon.h).
#pragma once

#include <climits>
#include <cstdio>
#include <vector>

#include "port/device.cuh"

// A point in double precision. Input points are widened from float.
struct Point2 {
  double x, y;
};

// Vertex indices of one counter-clockwise triangle. Edge i is opposite v[i],
// from v[(i + 1) % 3] to v[(i + 2) % 3].
struct Tri {
  int v[3];
};

// Adjacency words parallel to Tri: entry i describes the neighbour across
// edge i as (neighbour << 4) | flags | (neighbour's opposite vertex index);
// bit 3 = special (undecided in-circle), bit 2 = constraint edge; -1 = none.
struct TriOpp {
  int entry[3];
};

// A constraint edge from v[0] to v[1].
struct Segment {
  int v[2];
};

// One recorded flip: v = endpoints of the new edge (apex in the first, then in
// the second triangle), t = the two triangles (first one right of v[0]->v[1]).
// Before relocation the t fields are rewritten into history links.
struct FlipItem {
  int v[2];
  int t[2];
};

static_assert(sizeof(Point2) == 16, "Point2 is two doubles");
static_assert(sizeof(Tri) == 12, "Tri is three ints");
static_assert(sizeof(TriOpp) == 12, "TriOpp is three ints");
static_assert(sizeof(Segment) == 8, "Segment is two ints");
static_assert(sizeof(FlipItem) == 16, "FlipItem is four ints");

// A device array as kernels receive it: pointer and element count (the bound
// of the kernel's grid-stride loop).
template <class T>
struct KerArray {
  T* _arr;
  int _num;
};

// Input of one triangulation, built by the front end.
struct DelaunayInput {
  std::vector<Point2> points;
  std::vector<Segment> constraints;
  bool insertAllFirst = false;
  bool skipSort = false;
  bool skipReorder = false;
  int profileLevel = 1;
};

// Output of one triangulation: triangles in input indices, phase times in ms.
struct DelaunayOutput {
  std::vector<Tri> triangles;
  double initMs = 0, splitMs = 0, flipMs = 0, relocateMs = 0, sortMs = 0, constraintMs = 0, outputMs = 0,
         totalMs = 0;
};

// Device assertion of the triangulator: reports and lets the thread go on.
#define CudaAssert(X)                                                                                       \
  do {                                                                                                      \
    if (!(X))                                                                                               \
      printf("!!!Thread %d:%d failed assert at %s:%d!!!\n", static_cast<int>(blockIdx.x),                  \
             static_cast<int>(threadIdx.x), __FILE__, __LINE__);                                             \
  } while (0)
