#include "port/device.cuh"

#include "delaunay/GPU/KerPredicates.h"

#include "delaunay/GPU/CudaWrapper.h"
#include "delaunay/GPU/KerCommon.h"
#include "delaunay/GPU/KerPredContext.h"

void uploadPredWrapperPredicates(const PredWrapper& pw) {
  cudaSafeCall(cudaMemcpyToSymbol(dPredWrapper, &pw, sizeof(PredWrapper)));
}

// Shewchuk's exactinit on the device; each bound's bracket as one fused
// multiply-add, then the products.
__global__ void kerInitPredicate(double* predConsts) {
  double half = 0.5;
  double check = 1.0, lastcheck;
  int every_other = 1;
  double epsilon = 1.0, splitter = 1.0;
  do {
    lastcheck = check;
    epsilon *= half;
    if (every_other) splitter *= 2.0;
    every_other = !every_other;
    check = 1.0 + epsilon;
  } while (check != 1.0 && check != lastcheck);
  splitter += 1.0;
  using namespace shewchuk;
  predConsts[kSplitter] = splitter;
  predConsts[kEpsilon] = epsilon;
  predConsts[kResultErrBound] = fma(8.0, epsilon, 3.0) * epsilon;
  predConsts[kCcwErrBoundA] = fma(16.0, epsilon, 3.0) * epsilon;
  predConsts[kCcwErrBoundB] = fma(12.0, epsilon, 2.0) * epsilon;
  predConsts[kCcwErrBoundC] = fma(288.0, epsilon, 9.0) * epsilon * epsilon;
  predConsts[kO3dErrBoundA] = fma(56.0, epsilon, 7.0) * epsilon;
  predConsts[kO3dErrBoundB] = fma(28.0, epsilon, 3.0) * epsilon;
  predConsts[kO3dErrBoundC] = fma(1408.0, epsilon, 26.0) * epsilon * epsilon;
  predConsts[kIccErrBoundA] = fma(96.0, epsilon, 10.0) * epsilon;
  predConsts[kIccErrBoundB] = fma(48.0, epsilon, 4.0) * epsilon;
  predConsts[kIccErrBoundC] = fma(576.0, epsilon, 44.0) * epsilon * epsilon;
  predConsts[kIspErrBoundA] = fma(224.0, epsilon, 16.0) * epsilon;
  predConsts[kIspErrBoundB] = fma(72.0, epsilon, 5.0) * epsilon;
  predConsts[kIspErrBoundC] = fma(5184.0, epsilon, 71.0) * epsilon * epsilon;
  for (int i = kIspErrBoundC + 1; i < kConstCount; ++i) predConsts[i] = 0.0;
}

void PredWrapper::init(Point2* pointArr, int pointNum, int* org, int infIdx) {
  _pointArr = pointArr;
  _pointNum = pointNum;
  _org = org;
  _infIdx = infIdx;
  cudaSafeCall(cudaMalloc(reinterpret_cast<void**>(&_predConsts), shewchuk::kConstCount * sizeof(double)));
  PORT_LAUNCH(kerInitPredicate, 1, 1)(_predConsts);
  CudaCheckError();
}

void PredWrapper::cleanup() {
  if (_predConsts != nullptr) cudaSafeCall(cudaFree(_predConsts));
  _predConsts = nullptr;
}

namespace {

// The edges of active triangle t that t checks itself, as a packed list:
// constraint edges never; an edge to a higher neighbour always; to a lower
// one only when that neighbour is not active (it checks the edge otherwise).
__device__ __forceinline__ int edgesToCheck(int t, const TriOpp& opp, const char* triState) {
  int list = 1;
  for (int j = 0; j < 3; ++j) {
    const int e = opp.entry[j];
    if (isOppConstraint(e)) continue;
    const int n = decOppTri(e);
    if (t < n || !isTriChanged(triState[n])) list = pushEdge(list, j);
  }
  return list;
}

__device__ __forceinline__ void voteFlip(int* flipVote, int t, int n, int j) {
  const int code = encFlip(t, j);
  atomicMin(&flipVote[t], code);
  atomicMin(&flipVote[n], code);
}

}  // namespace

// One thread per active triangle: vote for the first edge (last chosen first)
// whose neighbour's apex lies inside the circumcircle; edges the filter
// cannot decide are flagged special on this side.
__global__ void kerCheckDelaunayFast(int* activeTris, Tri* tris, TriOpp* opps, char* triState, int* flipVote,
                                     int actNum, int* /*dbgStats*/) {
  const PredWrapper& pw = dPredWrapper;
  DEL_FOR_EACH(i, actNum) {
    const int t = activeTris[i];
    const TriOpp opp = opps[t];
    int list = edgesToCheck(t, opp, triState);
    if (isEdgeListEmpty(list)) continue;
    const Tri tri = tris[t];
    while (!isEdgeListEmpty(list)) {
      const int j = popEdge(list);
      const int e = opp.entry[j];
      const int n = decOppTri(e);
      const Side side = pw.inCircleFast(tri, tris[n].v[decOppVi(e)]);
      if (side == SideIn) {
        voteFlip(flipVote, t, n, j);
        break;
      }
      if (side == SideZero) port::relaxed_or(&opps[t].entry[j], 8);
    }
  }
}

// Exact mode, first pass: as the fast check, but undecided edges go onto a
// second packed list that is appended as one item {t, list} for the exact
// pass when t has not voted.
__global__ void kerCheckDelaunayExact_Fast(int* activeTris, Tri* tris, TriOpp* opps, char* triState, int* flipVote,
                                           int2* exactList, int actNum, int* counter, int* /*dbgStats*/) {
  const PredWrapper& pw = dPredWrapper;
  DEL_FOR_EACH(i, actNum) {
    const int t = activeTris[i];
    const TriOpp opp = opps[t];
    int list = edgesToCheck(t, opp, triState);
    if (isEdgeListEmpty(list)) continue;
    const Tri tri = tris[t];
    int undecided = 1;
    bool voted = false;
    while (!isEdgeListEmpty(list)) {
      const int j = popEdge(list);
      const int e = opp.entry[j];
      const int n = decOppTri(e);
      const Side side = pw.inCircleFast(tri, tris[n].v[decOppVi(e)]);
      if (side == SideIn) {
        voteFlip(flipVote, t, n, j);
        voted = true;
        break;
      }
      if (side == SideZero) undecided = pushEdge(undecided, j);
    }
    if (!voted && !isEdgeListEmpty(undecided)) exactList[atomicAdd(counter, 1)] = make_int2(t, undecided);
  }
}

// Exact mode, second pass: one thread per listed item; resets the item to
// (-1, -1) so the message buffer is back in its reset state.
__global__ void kerCheckDelaunayExact_Exact(Tri* tris, TriOpp* opps, int* flipVote, int2* exactList, int* counter,
                                            int* /*dbgStats*/) {
  const PredWrapper& pw = dPredWrapper;
  const int num = *counter;
  DEL_FOR_EACH(i, num) {
    const int2 item = exactList[i];
    exactList[i] = make_int2(-1, -1);
    int list = item.y;
    if (isEdgeListEmpty(list)) continue;
    const int t = item.x;
    const Tri tri = tris[t];
    const TriOpp opp = opps[t];
    while (!isEdgeListEmpty(list)) {
      const int j = popEdge(list);
      const int e = opp.entry[j];
      const int n = decOppTri(e);
      if (pw.inCircleExactSoS(tri, tris[n].v[decOppVi(e)]) == SideIn) {
        voteFlip(flipVote, t, n, j);
        break;
      }
    }
  }
}

// One thread per active triangle: a flip goes ahead when t's own vote won on
// both of its triangles; a triangle nobody voted for is no longer active.
__global__ void kerMarkRejectedFlips(int* activeTris, TriOpp* opps, int* flipVote, char* triState,
                                     int* flipTriList, int actNum, int* /*dbgStats*/) {
  DEL_FOR_EACH(i, actNum) {
    const int t = activeTris[i];
    const int v = flipVote[t];
    if (v == INT_MAX) {
      triState[t] = static_cast<char>(triState[t] & ~2);
      activeTris[i] = -1;
      flipTriList[i] = -1;
      continue;
    }
    int accepted = -1;
    if (decFlipTri(v) == t) {
      const int n = decOppTri(opps[t].entry[decFlipEdge(v)]);
      if (flipVote[n] == v) accepted = v;
    }
    flipTriList[i] = accepted;
  }
}
