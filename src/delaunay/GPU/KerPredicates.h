// Kernels that evaluate the in-circle and orientation tests: the Delaunay
// checks and votes of a flip iteration, their rejection pass, and the
// predicate constants' initialisation.
#pragma once

#include "delaunay/CommonTypes.h"
#include "delaunay/GPU/KerPredWrapper.h"

void uploadPredWrapperPredicates(const PredWrapper& pw);

__global__ void kerCheckDelaunayFast(int* activeTris, Tri* tris, TriOpp* opps, char* triState, int* flipVote,
                                     int actNum, int* dbgStats);
__global__ void kerCheckDelaunayExact_Fast(int* activeTris, Tri* tris, TriOpp* opps, char* triState, int* flipVote,
                                           int2* exactList, int actNum, int* counter, int* dbgStats);
__global__ void kerCheckDelaunayExact_Exact(Tri* tris, TriOpp* opps, int* flipVote, int2* exactList, int* counter,
                                            int* dbgStats);
__global__ void kerMarkRejectedFlips(int* activeTris, TriOpp* opps, int* flipVote, char* triState,
                                     int* flipTriList, int actNum, int* dbgStats);

// Constraint recovery. Counter group of the marking kernels: slot 1 is set
// to 1 when a constraint still crosses a triangle; slot 0 collects faults of
// the input (bit 0: a constraint crosses an existing constraint edge, bit 1:
// a constraint passes through another input point).
enum ConsFault { ConsFaultCrossing = 1, ConsFaultThroughPoint = 2 };

__global__ void kerMarkTriConsIntersectionFast(KerArray<int> consWork, Segment* constraints, Tri* tris,
                                               TriOpp* opps, char* triState, int* pointTri, int* triConsCode,
                                               int* counter);
__global__ void kerMarkTriConsIntersectionExact(KerArray<int> consWork, Segment* constraints, Tri* tris,
                                                TriOpp* opps, char* triState, int* pointTri, int* triConsCode,
                                                int* counter);
__global__ void kerUpdatePairStatusFast(KerArray<int> activeTris, int* triConsCode, Tri* tris, TriOpp* opps,
                                        char* triState, int* exactList, int* counter);
__global__ void kerUpdatePairStatusExact(int* triConsCode, Tri* tris, TriOpp* opps, char* triState, int* exactList,
                                         int* counter);
__global__ void kerCheckConsFlippingFast(KerArray<int> activeTris, int* triConsCode, char* triState, Tri* tris,
                                         TriOpp* opps, int* flipVote, int* exactList, int* counter);
__global__ void kerCheckConsFlippingExact(int* triConsCode, char* triState, Tri* tris, TriOpp* opps, int* flipVote,
                                          int* exactList, int* counter);
__global__ void kerMarkRejectedConsFlips(KerArray<int> activeTris, int* triConsCode, int* flipVote, char* triState,
                                         TriOpp* opps, int* flipTriList, int* dbgStats);
// Sets counter[0] when a constraint is not an edge (pointTri: one incident
// triangle per vertex).
__global__ void kerCheckConstraintEdges(KerArray<Segment> constraints, Tri* tris, TriOpp* opps, int* pointTri,
                                        int* counter);
