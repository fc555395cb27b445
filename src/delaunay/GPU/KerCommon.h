// Device helpers shared by the triangulator's kernels: the grid-stride loop,
// decoding of adjacency words, state bytes, packed edge lists and codes.
//
// Encodings (fixed; every kernel decodes them the same way):
//   adjacency word: (tri << 4) | special(8) | constraint(4) | vertex index, -1 none
//   state byte:     bit 0 alive, bit 1 changed, bits 2-3 pair status
//   flip code:      (tri << 2) | edge
//   history link:   2f + 1 continue with flip item f, 2t end in triangle t, -1 none
//   constraint code (tri crossed by constraint c): (c << 4) | (k << 2) | role
//   flip message:   {16-bit edge map of 4-bit nibbles, global flip index}
//   packed edge list: 1 empty, push e: s = (s << 2) | e, pop e = s & 3, s >>= 2
#pragma once

#include <climits>

#include "delaunay/CommonTypes.h"

// Grid-stride loop over [0, num).
#define DEL_FOR_EACH(idx, num)                                                                  \
  for (int idx = static_cast<int>(port::global_thread_index()); idx < (num);                    \
       idx += static_cast<int>(port::grid_thread_count()))

__device__ __forceinline__ int decOppTri(int w) { return w >> 4; }
__device__ __forceinline__ int decOppVi(int w) { return w & 3; }
__device__ __forceinline__ int encOpp(int tri, int vi) { return (tri << 4) | vi; }
__device__ __forceinline__ bool isOppSpecial(int w) { return (w & 8) != 0; }
__device__ __forceinline__ bool isOppConstraint(int w) { return (w & 4) != 0; }

__device__ __forceinline__ bool isTriAlive(char s) { return (s & 1) != 0; }
__device__ __forceinline__ bool isTriChanged(char s) { return (s & 2) != 0; }
__device__ __forceinline__ int getPairStatus(char s) { return (s >> 2) & 3; }

__device__ __forceinline__ int encFlip(int tri, int edge) { return (tri << 2) | edge; }
__device__ __forceinline__ int decFlipTri(int code) { return code >> 2; }
__device__ __forceinline__ int decFlipEdge(int code) { return code & 3; }

__device__ __forceinline__ int encConsCode(int cons, int k, int role) { return (cons << 4) | (k << 2) | role; }
__device__ __forceinline__ int decConsIdx(int code) { return code >> 4; }
__device__ __forceinline__ int decConsK(int code) { return (code >> 2) & 3; }
__device__ __forceinline__ int decConsRole(int code) { return code & 3; }

__device__ __forceinline__ int pushEdge(int list, int e) { return (list << 2) | e; }
__device__ __forceinline__ int popEdge(int& list) {
  const int e = list & 3;
  list >>= 2;
  return e;
}
__device__ __forceinline__ bool isEdgeListEmpty(int list) { return list < 2; }

// Index of vertex v in t, or -1.
__device__ __forceinline__ int findVertex(const Tri& t, int v) {
  return t.v[0] == v ? 0 : (t.v[1] == v ? 1 : (t.v[2] == v ? 2 : -1));
}

// Reads the adjacency word that another thread may OR a flag into.
__device__ __forceinline__ int loadOppEntry(const TriOpp* opps, int t, int i) {
  return port::relaxed_load(&opps[t].entry[i]);
}
