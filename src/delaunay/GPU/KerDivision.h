// Insertion kernels (point location, voting, splitting, reordering, index
// maps) and the flip, adjacency-repair, relocation and compaction kernels.
// All run grid-stride loops over their items; launch shapes are the driver's.
#pragma once

#include "delaunay/CommonTypes.h"
#include "delaunay/GPU/KerPredWrapper.h"

// Serves this unit's own copy of dPredWrapper, so uploading to another kernel unit does not
// replace it. Call it before launching kernels here that evaluate predicates.
void uploadPredWrapperDivision(const PredWrapper& pw);

__global__ void kerMakeFirstTri(Tri* tris, TriOpp* opps, char* triState, Tri tri, int infIdx);
// Fast and exact variants are linked by exactList and counter. A fast orientation can come back as
// 0, undecided, whereas orientExactSoS breaks ties and yields a sign.
__global__ void kerInitPointLocationFast(KerArray<int> pointTri, int* exactList, int* counter, Tri tri);
__global__ void kerInitPointLocationExact(int* pointTri, int* exactList, int* counter, Tri tri);
__global__ void kerVoteForPoint(KerArray<int> pointTri, Tri* tris, int* pointScore, int* triScore, int sampleCount);
__global__ void kerPickWinnerPoint(KerArray<int> pointTri, int* pointScore, int* triScore, int* triWinner,
                                   int sampleCount);
__global__ void kerUnscrambleWinner(KerArray<int> triWinner, int* triScore);
__global__ void kerSplitPointsFast(KerArray<int> pointTri, int* triWinner, Tri* tris, int* insertTriMap,
                                   int* exactList, int* counter, int triNumArg);
__global__ void kerSplitPointsExactSoS(int* pointTri, int* triWinner, Tri* tris, int* insertTriMap, int* exactList,
                                       int* counter, int triNumArg);
__global__ void kerSplitTri(KerArray<int> splitTriList, Tri* tris, TriOpp* opps, char* triState, int* insertTriMap,
                            int* triWinner, int triNumArg);
__global__ void kerShiftOpp(KerArray<int> shiftMap, TriOpp* src, TriOpp* dest, int newTriNum);
__global__ void kerShiftTriIdx(KerArray<int> idxArr, int* shiftMap);
__global__ void kerUpdateVertIdx(KerArray<Tri> tris, char* triState, int* inputIndex);
__global__ void kerMapTriToVert(KerArray<Tri> tris, int* pointTri);

// Shares flipTriList, flipNote and traceStart with kerUpdateOpp. Flip messages carry a global flip
// index, so both launches of a round need the same traceStart.
__global__ void kerFlip(KerArray<int> flipTriList, Tri* tris, TriOpp* opps, char* triState, int2* flipNote,
                        int* activeTris, FlipItem* flips, int* triConsCode, int* pointTri, int traceStart,
                        int actOffset);
__global__ void kerUpdateOpp(FlipItem* batchFlips, TriOpp* opps, int2* flipNote, int* flipTriList, int traceStart,
                             int flipNum);
// Links use the history coding of KerCommon.h: 11 continues with flip item 5, 10 ends in triangle
// 5, and -1 is no link.
__global__ void kerUpdateFlipTrace(FlipItem* flips, int* triFlipLink, int batchStart, int batchSize);
__global__ void kerRelocatePointsFast(KerArray<int> pointTri, int* triFlipLink, FlipItem* flips, int* exactList,
                                      int* counter);
__global__ void kerRelocatePointsExact(int* pointTri, FlipItem* flips, int* exactList, int* counter);
__global__ void kerMarkSpecialTris(KerArray<char> triState, TriOpp* opps);
__global__ void kerMarkInfinityTri(KerArray<Tri> tris, char* triState, TriOpp* opps, int infIdx);
// The compaction kernels share aliveScan and newNum, which must stay unchanged across the
// launches; freeSlots links this kernel with kerMakeCompactMap.
__global__ void kerCollectFreeSlots(char* triState, int* aliveScan, int* freeSlots, int newNum);
__global__ void kerMakeCompactMap(KerArray<char> triState, int* aliveScan, int* freeSlots, int newNum);
__global__ void kerCompactTris(KerArray<char> triState, int* aliveScan, Tri* tris, TriOpp* opps, int newNum);
