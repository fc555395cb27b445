// Parallel primitives of the triangulator over its device arrays: stream
// compactions by the triangulator's own predicates, prefix sums, scatters,
// Morton keys and the Morton sort, plus the host orientation test of the
// first triangle. Compactions and scans take their temporary storage from a
// process-wide caching allocator that releaseScratch() empties.
#pragma once

#include <cstddef>
#include <map>

#include "delaunay/CommonTypes.h"
#include "delaunay/GPU/MemoryManager.h"

// Caching allocator of temporary device storage: blocks rounded up to 4096
// bytes, reused only for requests of exactly the same rounded size.
class ScratchAllocator {
 public:
  typedef char value_type;
  char* allocate(std::ptrdiff_t numBytes);
  void deallocate(char* ptr, std::size_t = 0);
  void releaseAll();
  std::size_t freeCount() const { return _freeBlocks.size(); }
  std::size_t allocatedCount() const { return _allocatedBlocks.size(); }

 private:
  int _granularity = 4096;
  std::multimap<std::ptrdiff_t, char*> _freeBlocks;
  std::map<char*, std::ptrdiff_t> _allocatedBlocks;
};

ScratchAllocator& scratchAllocator();

int removeNegative(DevVector<int>& v, DevVector<int>& scratch);
int collectActiveTris(DevVector<char>& triState, DevVector<int>& out);
int collectNonNegative(DevVector<int>& v, DevVector<int>& out);
int collectTrisWithPoint(DevVector<int>& triWinner, DevVector<int>& out);
void scanAliveTris(DevVector<char>& triState, DevVector<int>& out);
void scanTrisWithPoint(DevVector<int>& triWinner, DevVector<int>& out);
void scatterConstant(DevVector<int>& map, char* target, int value);
void scatterSequence(DevVector<int>& map, DevVector<int>& out);
void sortByMortonKey(int* keys, int num, int* inputIndex, Point2* points);
void computeMortonKeys(const Point2* points, int num, int* keys, double minVal, double maxVal);
void releaseScratch();

// Filtered double-precision orientation: the determinant when its sign is
// certain, else 0.
double hostOrient2d(const Point2& a, const Point2& b, const Point2& c);
