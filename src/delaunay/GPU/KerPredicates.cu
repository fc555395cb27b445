#include "port/device.cuh"

#include "delaunay/GPU/KerPredicates.h"

#include "delaunay/GPU/CudaWrapper.h"
#include "delaunay/GPU/KerCommon.h"
#include "delaunay/GPU/KerPredContext.h"

void uploadPredWrapperPredicates(const PredWrapper& pw) {
  cudaSafeCall(cudaMemcpyToSymbol(dPredWrapper, &pw, sizeof(PredWrapper)));
}

// Machine epsilon and splitter found on the device; each bound's bracket as one fused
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
  using namespace expansion;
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
  cudaSafeCall(cudaMalloc(reinterpret_cast<void**>(&_predConsts), expansion::kConstCount * sizeof(double)));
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

// Takes the edges of `list` (last chosen first) and votes for the first whose
// neighbour's apex lies inside t's circumcircle by the fast filter; each
// edge the filter cannot decide before that goes to undecided(j). Returns
// whether t voted.
template <class Undecided>
__device__ __forceinline__ bool voteFirstInCircleFast(const PredWrapper& pw, int t, const TriOpp& opp, int list,
                                                      const Tri* tris, int* flipVote, Undecided undecided) {
  const Tri tri = tris[t];
  while (!isEdgeListEmpty(list)) {
    const int j = popEdge(list);
    const int e = opp.entry[j];
    const int n = decOppTri(e);
    const Side side = pw.inCircleFast(tri, tris[n].v[decOppVi(e)]);
    if (side == SideIn) {
      voteFlip(flipVote, t, n, j);
      return true;
    }
    if (side == SideZero) undecided(j);
  }
  return false;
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
    const int list = edgesToCheck(t, opp, triState);
    if (isEdgeListEmpty(list)) continue;
    voteFirstInCircleFast(pw, t, opp, list, tris, flipVote,
                          [&](int j) { port::relaxed_or(&opps[t].entry[j], 8); });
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
    const int list = edgesToCheck(t, opp, triState);
    if (isEdgeListEmpty(list)) continue;
    int undecided = 1;
    const bool voted = voteFirstInCircleFast(pw, t, opp, list, tris, flipVote,
                                             [&](int j) { undecided = pushEdge(undecided, j); });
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

// ---- constraint recovery ------------------------------------------------------
namespace {

template <bool Exact>
__device__ __forceinline__ Orient orient(int a, int b, int c) {
  return Exact ? dPredWrapper.orientExactSoS(a, b, c) : dPredWrapper.orientFast(a, b, c);
}

// x lies exactly on the open segment a-b (all three finite).
__device__ inline bool isOnSegmentInterior(int a, int b, int x) {
  const PredWrapper& pw = dPredWrapper;
  if (a == pw._infIdx || b == pw._infIdx || x == pw._infIdx) return false;
  const Point2 pa = pw.getPoint(a), pb = pw.getPoint(b), px = pw.getPoint(x);
  if (pw.orientFilter(pa, pb, px) != 0.0) return false;
  if (expansion::orient2dExactSign(pw._predConsts[expansion::kSplitter], pa.x, pa.y, pb.x, pb.y, px.x, px.y) != 0)
    return false;
  if (pa.x != pb.x) return px.x > fmin(pa.x, pb.x) && px.x < fmax(pa.x, pb.x);
  return px.y > fmin(pa.y, pb.y) && px.y < fmax(pa.y, pb.y);
}

// The marking of one constraint (entry i of consWork, constraint c): rotate
// around its first endpoint to the triangle it leaves a through, then walk
// along it marking every crossed triangle with its code. Returns false when
// an orientation is undecided (the fast pass hands the constraint over).
template <bool Exact>
__device__ bool markConstraint(int i, int c, KerArray<int> consWork, Segment* constraints, Tri* tris, TriOpp* opps,
                               char* triState, int* pointTri, int* triConsCode, int* counter) {
  const int a = constraints[c].v[0], b = constraints[c].v[1];
  int t = pointTri[a];
  Tri tri = tris[t];
  int ia = findVertex(tri, a);
  CudaAssert(ia >= 0);
  if (ia < 0) return true;

  int x = tri.v[(ia + 2) % 3];
  if (x != b) {
    Orient prev = OrientZero;
    for (;;) {
      const Orient o = orient<Exact>(a, b, x);
      if (o == OrientZero) return false;
      if (Exact && isOnSegmentInterior(a, b, x)) {
        atomicOr(&counter[0], ConsFaultThroughPoint);
        consWork._arr[i] = -1;
        return true;
      }
      if (prev == OrientNeg && o == OrientPos) break;
      const int e = loadOppEntry(opps, t, (ia + 1) % 3);
      t = decOppTri(e);
      tri = tris[t];
      x = tri.v[decOppVi(e)];
      ia = (decOppVi(e) + 1) % 3;
      if (x == b) break;
      prev = o;
    }
  }
  if (x == b) {
    // The edge a-b exists: flag it on both sides.
    consWork._arr[i] = -1;
    int* side = &opps[t].entry[(ia + 1) % 3];
    port::relaxed_or(side, 4);
    const int e = port::relaxed_load(side);
    port::relaxed_or(&opps[decOppTri(e)].entry[decOppVi(e)], 4);
    return true;
  }

  // Walk along the segment from the triangle it leaves a through.
  port::relaxed_store(&counter[1], 1);
  atomicMax(&triConsCode[t], encConsCode(c, ia, 2));
  port::relaxed_or(&triState[t], static_cast<char>(2));
  int k = ia;
  for (;;) {
    const int e = loadOppEntry(opps, t, k);
    if (isOppConstraint(e)) {
      atomicOr(&counter[0], ConsFaultCrossing);
      consWork._arr[i] = -1;
      return true;
    }
    const int n = decOppTri(e), v = decOppVi(e);
    const int d = tris[n].v[v];
    int role, kn;
    if (d == b) {
      role = 3;
      kn = (v + 2) % 3;
    } else {
      const Orient o = orient<Exact>(a, b, d);
      if (o == OrientZero) return false;
      if (Exact && isOnSegmentInterior(a, b, d)) {
        atomicOr(&counter[0], ConsFaultThroughPoint);
        consWork._arr[i] = -1;
        return true;
      }
      role = o == OrientNeg ? 0 : 1;
      kn = o == OrientNeg ? (v + 2) % 3 : (v + 1) % 3;
    }
    atomicMax(&triConsCode[n], encConsCode(c, kn, role));
    port::relaxed_or(&triState[n], static_cast<char>(2));
    if (role == 3) return true;
    t = n;
    k = kn;
  }
}

}  // namespace

// One thread per open constraint.
__global__ void kerMarkTriConsIntersectionFast(KerArray<int> consWork, Segment* constraints, Tri* tris,
                                               TriOpp* opps, char* triState, int* pointTri, int* triConsCode,
                                               int* counter) {
  DEL_FOR_EACH(i, consWork._num) {
    const int c = consWork._arr[i];
    if (c < 0) continue;
    if (!markConstraint<false>(i, c, consWork, constraints, tris, opps, triState, pointTri, triConsCode, counter)) {
      CudaAssert(c >= 0);
      consWork._arr[i] = -2 - c;
    }
  }
}

// One thread per constraint handed over by the fast pass (value <= -2).
__global__ void kerMarkTriConsIntersectionExact(KerArray<int> consWork, Segment* constraints, Tri* tris,
                                                TriOpp* opps, char* triState, int* pointTri, int* triConsCode,
                                                int* counter) {
  DEL_FOR_EACH(i, consWork._num) {
    const int value = consWork._arr[i];
    if (value > -2) continue;
    const int c = -2 - value;
    consWork._arr[i] = c;
    markConstraint<true>(i, c, consWork, constraints, tris, opps, triState, pointTri, triConsCode, counter);
  }
}

namespace {

__device__ __forceinline__ char loadState(const char* triState, int t) { return port::relaxed_load(&triState[t]); }

// Pair status of t and its exit neighbour (3 not flippable, 2 flippable but
// the new edge still crosses, 1 the flip removes the crossing), or -1 when an
// orientation is undecided, or 0 when t has no pair.
template <bool Exact>
__device__ int pairStatus(int t, const int* triConsCode, const Tri* tris, const TriOpp* opps) {
  const int g = triConsCode[t];
  if (g < 0 || decConsRole(g) == 3) return 0;
  const int k = decConsK(g);
  const int e = opps[t].entry[k];
  const int n = decOppTri(e), m = decOppVi(e);
  const int h = triConsCode[n];
  if (decConsIdx(h) != decConsIdx(g)) return 0;
  if (isOppConstraint(e)) return 3;
  const Tri tri = tris[t];
  const int A = tri.v[k], P1 = tri.v[(k + 1) % 3], P2 = tri.v[(k + 2) % 3], d = tris[n].v[m];
  const Orient o1 = orient<Exact>(A, d, P1), o2 = orient<Exact>(A, d, P2);
  if (o1 == OrientZero || o2 == OrientZero) return -1;
  if (o1 == o2) return 3;
  const int role = decConsRole(g), nRole = decConsRole(h);
  const int nSide = decConsK(h) == (m + 2) % 3 ? 0 : 1;
  if (role <= 1 && nRole <= 1 && role != nSide) return 2;
  return 1;
}

__device__ __forceinline__ void storePairStatus(char* triState, int t, int status) {
  const char s = loadState(triState, t);
  port::relaxed_store(&triState[t], static_cast<char>((s & ~12) | (status << 2)));
}

}  // namespace

// One thread per crossed triangle marked changed.
__global__ void kerUpdatePairStatusFast(KerArray<int> activeTris, int* triConsCode, Tri* tris, TriOpp* opps,
                                        char* triState, int* exactList, int* counter) {
  DEL_FOR_EACH(i, activeTris._num) {
    const int t = activeTris._arr[i];
    if (!isTriChanged(loadState(triState, t))) continue;
    storePairStatus(triState, t, 0);
    const int status = pairStatus<false>(t, triConsCode, tris, opps);
    if (status < 0)
      exactList[atomicAdd(counter, 1)] = t;
    else if (status > 0)
      storePairStatus(triState, t, status);
  }
}

__global__ void kerUpdatePairStatusExact(int* triConsCode, Tri* tris, TriOpp* opps, char* triState, int* exactList,
                                         int* counter) {
  const int num = *counter;
  DEL_FOR_EACH(i, num) {
    const int t = exactList[i];
    storePairStatus(triState, t, pairStatus<true>(t, triConsCode, tris, opps));
  }
}

namespace {

// The flagged vote of a pair of status 2, judged from the previous pair:
// 0 no vote, -1 undecided, else the vote value.
template <bool Exact>
__device__ int flaggedVote(int t, int g, const int* triConsCode, const char* triState, const Tri* tris,
                           const TriOpp* opps, int& p) {
  const int k = decConsK(g), role = decConsRole(g);
  CudaAssert(role < 2);
  const int e = opps[t].entry[k];
  const int n = decOppTri(e);
  p = decOppTri(opps[t].entry[(role + k + 1) % 3]);
  const int gp = triConsCode[p];
  if (gp < 0 || decConsIdx(gp) != decConsIdx(g)) return 0;
  const int pps = getPairStatus(loadState(triState, p));
  if (pps == 1) return 0;
  CudaAssert(pps != 0);
  const Tri tp = tris[p];
  const int k3 = decConsK(gp);
  const int A3 = tp.v[k3], Q1 = tp.v[(k3 + 1) % 3], Q2 = tp.v[(k3 + 2) % 3];
  const int d = tris[n].v[decOppVi(e)];
  const Orient o1 = orient<Exact>(A3, d, Q1), o2 = orient<Exact>(A3, d, Q2);
  if (o1 == OrientZero || o2 == OrientZero) return -1;
  if (o1 == o2) return 0;
  return t + (pps == 2 ? 0x20000000 : 0x40000000);
}

}  // namespace

// One thread per crossed triangle: votes for the flips of its pair.
__global__ void kerCheckConsFlippingFast(KerArray<int> activeTris, int* triConsCode, char* triState, Tri* tris,
                                         TriOpp* opps, int* flipVote, int* exactList, int* counter) {
  DEL_FOR_EACH(i, activeTris._num) {
    const int t = activeTris._arr[i];
    const char s = loadState(triState, t);
    if (!isTriChanged(s)) continue;
    port::relaxed_and(&triState[t], static_cast<char>(~2));
    const int ps = getPairStatus(s);
    if (ps == 0 || ps == 3) continue;
    const int g = triConsCode[t];
    CudaAssert(g >= 0);
    if (g < 0) continue;
    const int n = decOppTri(opps[t].entry[decConsK(g)]);
    if (ps == 1) {
      atomicMin(&flipVote[t], t);
      atomicMin(&flipVote[n], t);
      continue;
    }
    int p;
    const int vote = flaggedVote<false>(t, g, triConsCode, triState, tris, opps, p);
    if (vote < 0) {
      exactList[atomicAdd(counter, 1)] = t;
    } else if (vote > 0) {
      atomicMin(&flipVote[n], vote);
      atomicMin(&flipVote[t], vote);
      atomicMin(&flipVote[p], vote);
    }
  }
}

__global__ void kerCheckConsFlippingExact(int* triConsCode, char* triState, Tri* tris, TriOpp* opps, int* flipVote,
                                          int* exactList, int* counter) {
  const int num = *counter;
  DEL_FOR_EACH(i, num) {
    const int t = exactList[i];
    const int g = triConsCode[t];
    CudaAssert(g >= 0);
    if (g < 0) continue;
    const int n = decOppTri(opps[t].entry[decConsK(g)]);
    int p;
    const int vote = flaggedVote<true>(t, g, triConsCode, triState, tris, opps, p);
    if (vote > 0) {
      atomicMin(&flipVote[n], vote);
      atomicMin(&flipVote[t], vote);
      atomicMin(&flipVote[p], vote);
    }
  }
}

// One thread per crossed triangle: a flip goes ahead when t's own vote holds
// on both triangles (and on the previous triangle for a flagged vote); the
// triangles around it are examined again in the next round.
__global__ void kerMarkRejectedConsFlips(KerArray<int> activeTris, int* triConsCode, int* flipVote, char* triState,
                                         TriOpp* opps, int* flipTriList, int* /*dbgStats*/) {
  DEL_FOR_EACH(i, activeTris._num) {
    const int t = activeTris._arr[i];
    const int v = flipVote[t];
    flipTriList[i] = -1;
    if (v == INT_MAX || (v & 0x1FFFFFFF) != t) continue;
    const int g = triConsCode[t];
    const int k = decConsK(g);
    const int n = decOppTri(opps[t].entry[k]);
    const int p = decOppTri(opps[t].entry[(decConsRole(g) + k + 1) % 3]);
    if (flipVote[n] != v) continue;
    if ((v & 0xE0000000) != 0 && flipVote[p] != v) continue;
    flipTriList[i] = encFlip(t, k);
    port::relaxed_or(&triState[p], static_cast<char>(2));
    port::relaxed_or(&triState[t], static_cast<char>(2));
    port::relaxed_or(&triState[n], static_cast<char>(2));
    const int h = triConsCode[n];
    if (h >= 0 && decConsRole(h) != 3)
      port::relaxed_or(&triState[decOppTri(opps[n].entry[decConsK(h)])], static_cast<char>(2));
  }
}

// One thread per constraint: rotate around its first endpoint looking for
// the second.
__global__ void kerCheckConstraintEdges(KerArray<Segment> constraints, Tri* tris, TriOpp* opps, int* pointTri,
                                        int* counter) {
  DEL_FOR_EACH(i, constraints._num) {
    const int a = constraints._arr[i].v[0], b = constraints._arr[i].v[1];
    const int start = pointTri[a];
    int t = start;
    bool found = false;
    for (int steps = 0; steps < (1 << 24); ++steps) {
      const Tri tri = tris[t];
      const int ia = findVertex(tri, a);
      if (ia < 0) break;
      if (tri.v[(ia + 1) % 3] == b || tri.v[(ia + 2) % 3] == b) {
        found = true;
        break;
      }
      t = decOppTri(opps[t].entry[(ia + 1) % 3]);
      if (t == start) break;
    }
    if (!found) atomicExch(&counter[0], 1);
  }
}
