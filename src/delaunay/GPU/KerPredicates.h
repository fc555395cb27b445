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
