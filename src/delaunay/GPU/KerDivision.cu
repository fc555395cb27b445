#include "port/device.cuh"

#include "delaunay/GPU/KerDivision.h"

#include "delaunay/GPU/CudaWrapper.h"
#include "delaunay/GPU/KerCommon.h"
#include "delaunay/GPU/KerPredContext.h"

void uploadPredWrapperDivision(const PredWrapper& pw) {
  cudaSafeCall(cudaMemcpyToSymbol(dPredWrapper, &pw, sizeof(PredWrapper)));
}

namespace {

// Point-location decision tree over the slots (v0, v1, v2, dividing point):
// node n tests the orientation of (slot F[n][0], slot F[n][1], p).
__device__ __forceinline__ int splitFace(int node, int i) {
  constexpr int F[6][2] = {{0, 3}, {2, 3}, {1, 3}, {1, 2}, {2, 0}, {0, 1}};
  return F[node][i];
}
__device__ __forceinline__ int splitNext(int node, int col) {
  constexpr int N[6][2] = {{1, 2}, {3, 4}, {5, 3}, {1, 0}, {2, 0}, {3, 0}};
  return N[node][col];
}

__device__ __forceinline__ void newSlots(int t, const int* insertTriMap, int triNumArg, int& s1, int& s2) {
  s1 = triNumArg >= 0 ? triNumArg + 2 * insertTriMap[t] : t + 1;
  s2 = s1 + 1;
}

// Descends `levels` levels of the split tree over the four slots, taking
// column `positive` on a positive orientation and the other one otherwise.
// Returns the node reached, or -1 when an orientation is zero.
template <bool Exact>
__device__ __forceinline__ int locateInSlots(const int (&slot)[4], int p, int levels, int positive) {
  const PredWrapper& pw = dPredWrapper;
  int node = 0;
  for (int level = 0; level < levels; ++level) {
    const Orient o = Exact ? pw.orientExactSoS(slot[splitFace(node, 0)], slot[splitFace(node, 1)], p)
                           : pw.orientFast(slot[splitFace(node, 0)], slot[splitFace(node, 1)], p);
    if (o == OrientZero) return -1;
    node = splitNext(node, o == OrientPos ? positive : 1 - positive);
  }
  return node;
}

// First location: three levels, column 1 for positive. Returns the first
// triangle's slot (0..3) or -1 when a fast test is undecided.
template <bool Exact>
__device__ __forceinline__ int locateInFirst(const Tri& tri, int p) {
  const int slot[4] = {tri.v[0], tri.v[1], tri.v[2], dPredWrapper._infIdx};
  return locateInSlots<Exact>(slot, p, 3, 1);
}

// Split location: two levels, column 0 for positive. Returns node 3..5 or -1.
template <bool Exact>
__device__ __forceinline__ int locateInSplit(const Tri& t, int w, int p) {
  const int slot[4] = {t.v[0], t.v[1], t.v[2], w};
  return locateInSlots<Exact>(slot, p, 2, 0);
}

// A fixed bijection of [0, 2^31) that scatters consecutive indices. Among
// points of equal score the one with the smallest scrambled index wins: on
// collinear or cocircular stretches many points tie (often at zero), and a
// pick spread over the tied points splits them evenly, where the smallest
// index (neighbours in the sorted order) would insert one of them per round.
constexpr unsigned kScrambleMask = 0x7fffffffu;
constexpr unsigned kScrambleMul = 0x045d9f3bu, kScrambleMulInverse = 0x119de1f3u;  // inverses mod 2^31
// x ^= x >> 16; x *= mul (mod 2^31); x ^= x >> 16: with the multiplier's
// inverse it undoes itself.
__device__ __forceinline__ int mixIndex(int p, unsigned mul) {
  unsigned x = static_cast<unsigned>(p);
  x ^= x >> 16;
  x = (x * mul) & kScrambleMask;
  x ^= x >> 16;
  return static_cast<int>(x);
}
__device__ __forceinline__ int scrambleIndex(int p) { return mixIndex(p, kScrambleMul); }
__device__ __forceinline__ int unscrambleIndex(int s) { return mixIndex(s, kScrambleMulInverse); }

__device__ __forceinline__ int sampleIndex(int num, int sampleCount, int i) {
  if (sampleCount == num) return i;
  const int p = static_cast<int>(static_cast<float>(num) / static_cast<float>(sampleCount) * static_cast<float>(i));
  return p < num ? p : num - 1;
}

}  // namespace

// One thread: the first triangle and the three triangles joining its edges to
// the point at infinity.
__global__ void kerMakeFirstTri(Tri* tris, TriOpp* opps, char* triState, Tri tri, int infIdx) {
  const int p0 = tri.v[0], p1 = tri.v[1], p2 = tri.v[2];
  tris[0] = Tri{{p0, p1, p2}};
  tris[1] = Tri{{p2, p1, infIdx}};
  tris[2] = Tri{{p0, p2, infIdx}};
  tris[3] = Tri{{p1, p0, infIdx}};
  opps[0] = TriOpp{{18, 34, 50}};
  opps[1] = TriOpp{{49, 32, 0}};
  opps[2] = TriOpp{{17, 48, 1}};
  opps[3] = TriOpp{{33, 16, 2}};
  for (int i = 0; i < 4; ++i) triState[i] = 1;
}

// One thread per point: which of the first four triangles holds it.
__global__ void kerInitPointLocationFast(KerArray<int> pointTri, int* exactList, int* counter, Tri tri) {
  const int infIdx = dPredWrapper._infIdx;
  DEL_FOR_EACH(p, pointTri._num) {
    if (p == tri.v[0] || p == tri.v[1] || p == tri.v[2] || p == infIdx) {
      pointTri._arr[p] = -1;
      continue;
    }
    const int loc = locateInFirst<false>(tri, p);
    if (loc < 0)
      exactList[atomicAdd(counter, 1)] = p;
    else
      pointTri._arr[p] = loc;
  }
}

__global__ void kerInitPointLocationExact(int* pointTri, int* exactList, int* counter, Tri tri) {
  const int num = *counter;
  DEL_FOR_EACH(i, num) {
    const int p = exactList[i];
    pointTri[p] = locateInFirst<true>(tri, p);
  }
}

// One thread per sample: each uninserted point scores its triangle by its
// depth inside the circumcircle; triScore keeps the best (atomicMax on the
// float bit patterns, which order like non-negative floats).
__global__ void kerVoteForPoint(KerArray<int> pointTri, Tri* tris, int* pointScore, int* triScore, int sampleCount) {
  const PredWrapper& pw = dPredWrapper;
  DEL_FOR_EACH(i, sampleCount) {
    const int p = sampleIndex(pointTri._num, sampleCount, i);
    const int t = pointTri._arr[p];
    if (t == -1) continue;
    const Tri tri = tris[t];
    const int k = findVertex(tri, pw._infIdx);
    double det;
    if (k >= 0) {
      const Point2 a = pw.getPoint(tri.v[(k + 1) % 3]), b = pw.getPoint(tri.v[(k + 2) % 3]), c = pw.getPoint(p);
      det = (a.x - c.x) * (b.y - c.y) - (a.y - c.y) * (b.x - c.x);
    } else {
      det = pw.inCircleDet(pw.getPoint(tri.v[0]), pw.getPoint(tri.v[1]), pw.getPoint(tri.v[2]), pw.getPoint(p),
                           nullptr);
    }
    float score = static_cast<float>(det);
    if (!(score > 0.0f)) score = 0.0f;
    const int bits = __float_as_int(score);
    pointScore[i] = bits;
    if (port::relaxed_load(&triScore[t]) < bits) atomicMax(&triScore[t], bits);
  }
}

// One thread per sample: among the best scores of a triangle, the smallest
// scrambled index wins (triWinner holds scrambled indices until
// kerUnscrambleWinner).
__global__ void kerPickWinnerPoint(KerArray<int> pointTri, int* pointScore, int* triScore, int* triWinner,
                                   int sampleCount) {
  DEL_FOR_EACH(i, sampleCount) {
    const int p = sampleIndex(pointTri._num, sampleCount, i);
    const int t = pointTri._arr[p];
    if (t == -1) continue;
    if (pointScore[i] == triScore[t]) atomicMin(&triWinner[t], scrambleIndex(p));
  }
}

// One thread per triangle: the winner's point index, INT_MAX where no point
// voted (a scrambled index may itself be INT_MAX, hence the score test).
__global__ void kerUnscrambleWinner(KerArray<int> triWinner, int* triScore) {
  DEL_FOR_EACH(t, triWinner._num) {
    triWinner._arr[t] = triScore[t] == INT_MIN ? INT_MAX : unscrambleIndex(triWinner._arr[t]);
  }
}

// One thread per point of a triangle being split: move it to its child
// (before kerSplitTri, while tris still holds the parents).
__global__ void kerSplitPointsFast(KerArray<int> pointTri, int* triWinner, Tri* tris, int* insertTriMap,
                                   int* exactList, int* counter, int triNumArg) {
  DEL_FOR_EACH(p, pointTri._num) {
    const int t = pointTri._arr[p];
    if (t == -1) continue;
    const int w = triWinner[t];
    if (w > INT_MAX - 2) continue;
    if (w == p) {
      pointTri._arr[p] = -1;
      continue;
    }
    const int node = locateInSplit<false>(tris[t], w, p);
    if (node < 0) {
      exactList[atomicAdd(counter, 1)] = p;
      continue;
    }
    int s1, s2;
    newSlots(t, insertTriMap, triNumArg, s1, s2);
    pointTri._arr[p] = node == 3 ? t : (node == 4 ? s1 : s2);
  }
}

__global__ void kerSplitPointsExactSoS(int* pointTri, int* triWinner, Tri* tris, int* insertTriMap, int* exactList,
                                       int* counter, int triNumArg) {
  const int num = *counter;
  DEL_FOR_EACH(i, num) {
    const int p = exactList[i];
    const int t = pointTri[p];
    const int w = triWinner[t];
    const int node = locateInSplit<true>(tris[t], w, p);
    int s1, s2;
    newSlots(t, insertTriMap, triNumArg, s1, s2);
    pointTri[p] = node == 3 ? t : (node == 4 ? s1 : s2);
  }
}

// One thread per triangle to split: (a, b, c) with winner w becomes (b, c, w)
// in place, (c, a, w) and (a, b, w) in its two new slots. An edge has at most
// one unsplit side, so each back entry of an unsplit neighbour has one writer.
__global__ void kerSplitTri(KerArray<int> splitTriList, Tri* tris, TriOpp* opps, char* triState, int* insertTriMap,
                            int* triWinner, int triNumArg) {
  DEL_FOR_EACH(i, splitTriList._num) {
    const int t = splitTriList._arr[i];
    const Tri tri = tris[t];
    const TriOpp opp = opps[t];
    const int w = triWinner[t];
    int s1, s2;
    newSlots(t, insertTriMap, triNumArg, s1, s2);
    const int child[3] = {t, s1, s2};
    int outer[3];
    for (int e = 0; e < 3; ++e) {
      const int o = opp.entry[e];
      if (o == -1) {
        outer[e] = -1;
        continue;
      }
      const int n = decOppTri(o), j = decOppVi(o);
      if (insertTriMap[n] == -1) {
        outer[e] = encOpp(n, j);
        opps[n].entry[j] = encOpp(child[e], 2);
      } else {
        int n1, n2;
        newSlots(n, insertTriMap, triNumArg, n1, n2);
        const int nc = j == 0 ? n : (j == 1 ? n1 : n2);
        outer[e] = encOpp(nc, 2);
      }
    }
    const int a = tri.v[0], b = tri.v[1], c = tri.v[2];
    tris[t] = Tri{{b, c, w}};
    tris[s1] = Tri{{c, a, w}};
    tris[s2] = Tri{{a, b, w}};
    opps[t] = TriOpp{{encOpp(s1, 1), encOpp(s2, 0), outer[0]}};
    opps[s1] = TriOpp{{encOpp(s2, 1), encOpp(t, 0), outer[1]}};
    opps[s2] = TriOpp{{encOpp(t, 1), encOpp(s1, 0), outer[2]}};
    // The children's slots hold no defined state yet: store, not OR.
    triState[t] = 3;
    triState[s1] = 3;
    triState[s2] = 3;
  }
}

// One thread per old triangle: moves its adjacency to i + shift[i] and
// rewrites the neighbour indices.
__global__ void kerShiftOpp(KerArray<int> shiftMap, TriOpp* src, TriOpp* dest, int newTriNum) {
  DEL_FOR_EACH(i, shiftMap._num) {
    const int s = shiftMap._arr[i];
    TriOpp opp = src[i];
    for (int e = 0; e < 3; ++e) {
      const int o = opp.entry[e];
      const int n = decOppTri(o);
      CudaAssert(o >= 0 && n < shiftMap._num);
      if (o < 0 || n >= shiftMap._num) continue;
      const int nn = n + shiftMap._arr[n];
      CudaAssert(nn < newTriNum);
      opp.entry[e] = (nn << 4) | (o & 15);
    }
    CudaAssert(i + s < newTriNum);
    dest[i + s] = opp;
  }
}

__global__ void kerShiftTriIdx(KerArray<int> idxArr, int* shiftMap) {
  DEL_FOR_EACH(i, idxArr._num) {
    const int v = idxArr._arr[i];
    if (v != -1) idxArr._arr[i] = v + shiftMap[v];
  }
}

// One thread per slot: sorted positions back to input indices.
__global__ void kerUpdateVertIdx(KerArray<Tri> tris, char* triState, int* inputIndex) {
  DEL_FOR_EACH(t, tris._num) {
    if (!isTriAlive(triState[t])) continue;
    Tri tri = tris._arr[t];
    for (int i = 0; i < 3; ++i) tri.v[i] = inputIndex[tri.v[i]];
    tris._arr[t] = tri;
  }
}

// One thread per triangle: every vertex gets one incident triangle (any one
// of the racing writers remains).
__global__ void kerMapTriToVert(KerArray<Tri> tris, int* pointTri) {
  DEL_FOR_EACH(t, tris._num) {
    const Tri tri = tris._arr[t];
    for (int i = 0; i < 3; ++i) port::relaxed_store(&pointTri[tri.v[i]], t);
  }
}

// One thread per accepted flip (global index traceStart + i). Flips of one
// batch touch disjoint triangle pairs, so tris, flipNote and flips have one
// writer each. Delaunay form: triState given, triConsCode/pointTri null;
// constraint form: the reverse, and the constraint codes follow the flip.
__global__ void kerFlip(KerArray<int> flipTriList, Tri* tris, TriOpp* opps, char* triState, int2* flipNote,
                        int* activeTris, FlipItem* flips, int* triConsCode, int* pointTri, int traceStart,
                        int actOffset) {
  DEL_FOR_EACH(i, flipTriList._num) {
    const int code = flipTriList._arr[i];
    const int f = traceStart + i;
    const int t0 = decFlipTri(code), j = decFlipEdge(code);
    const Tri tri0 = tris[t0];
    const int a = tri0.v[j], b = tri0.v[(j + 1) % 3], c = tri0.v[(j + 2) % 3];
    const int e = opps[t0].entry[j];
    const int t1 = decOppTri(e), k = decOppVi(e);
    const int d = tris[t1].v[k];

    tris[t0] = Tri{{a, b, d}};
    tris[t1] = Tri{{d, c, a}};
    const int map0 = 0xFFFF - (11 << (4 * ((j + 1) % 3))) - (1 << (4 * ((j + 2) % 3)));
    const int map1 = 0xFFFF - (15 << (4 * ((k + 1) % 3))) - (1 << (4 * ((k + 2) % 3)));
    flipNote[t0] = make_int2(map0, f);
    flipNote[t1] = make_int2(map1, f);
    flips[f] = FlipItem{{a, d}, {t0, t1}};

    if (triState != nullptr) {
      if (activeTris != nullptr) activeTris[actOffset + i] = isTriChanged(triState[t1]) ? -1 : t1;
      triState[t1] = 3;
    }
    if (triConsCode != nullptr) {
      pointTri[b] = t0;
      pointTri[c] = t1;
      const int c0 = triConsCode[t0], c1 = triConsCode[t1];
      const int g = c0 & ~15;
      const int s0 = c0 & 3, s1 = c1 & 3, k1 = (c1 >> 2) & 3;
      const int r = (s1 == 2 || s1 == 3) ? s1 : (k1 == (k + 2) % 3 ? 0 : 1);
      int n0 = c0, n1 = c1;
      switch (s0) {
        case 0:
          if (r == 0) n0 = -1, n1 = g + 8;
          else if (r == 1) n0 = g + 0, n1 = g + 5;
          else if (r == 3) n0 = -1, n1 = g + 3;
          break;
        case 1:
          if (r == 0) n0 = g + 4, n1 = g + 9;
          else if (r == 1) n0 = g + 1, n1 = -1;
          else if (r == 3) n0 = g + 11, n1 = -1;
          break;
        case 2:
          if (r == 0) n0 = -1, n1 = g + 10;
          else if (r == 1) n0 = g + 2, n1 = -1;
          else n0 = -1, n1 = -1;
          break;
        default:
          break;
      }
      triConsCode[t0] = n0;
      triConsCode[t1] = n1;
    }
  }
}

// One thread per accepted flip of the batch: repairs the adjacency of the four
// outer edges from the flip messages. A neighbour that did not flip in this
// batch gets its back entry here (one writer per entry); a neighbour that
// flipped writes its own side.
__global__ void kerUpdateOpp(FlipItem* batchFlips, TriOpp* opps, int2* flipNote, int* flipTriList, int traceStart,
                             int flipNum) {
  DEL_FOR_EACH(i, flipNum) {
    const int code = flipTriList[i];
    const int t0 = decFlipTri(code), j = decFlipEdge(code);
    const TriOpp opp0 = opps[t0];
    const int t1 = decOppTri(opp0.entry[j]), k = decOppVi(opp0.entry[j]);
    const TriOpp opp1 = opps[t1];
    int E[4] = {opp0.entry[(j + 1) % 3], opp0.entry[(j + 2) % 3], opp1.entry[(k + 1) % 3], opp1.entry[(k + 2) % 3]};
    const int destT[4] = {t1, t0, t0, t1};
    const int destX[4] = {0, 2, 0, 2};
    for (int q = 0; q < 4; ++q) {
      int w = E[q];
      if (w == -1) continue;
      w &= ~8;
      const int n = decOppTri(w), m = decOppVi(w), cbit = w & 4;
      const int2 note = flipNote[n];
      if (note.y < traceStart) {
        opps[n].entry[m] = (destT[q] << 4) | cbit | destX[q];
        E[q] = w;
      } else {
        const int x = (note.x >> (4 * m)) & 15;
        const int holder = (x & 12) == 12 ? n : batchFlips[note.y - traceStart].t[x >> 2];
        E[q] = (holder << 4) | (x & 3) | cbit;
      }
    }
    opps[t0] = TriOpp{{E[2], encOpp(t1, 1), E[1]}};
    opps[t1] = TriOpp{{E[0], encOpp(t0, 1), E[3]}};
  }
}

// One thread per flip of one batch; batches are replayed newest first, so
// triFlipLink ends with each slot's earliest flip and every flip links to the
// next flip of the same slot (or ends there).
__global__ void kerUpdateFlipTrace(FlipItem* flips, int* triFlipLink, int batchStart, int batchSize) {
  DEL_FOR_EACH(i, batchSize) {
    const int f = batchStart + i;
    FlipItem item = flips[f];
    for (int x = 0; x < 2; ++x) {
      const int u = item.t[x];
      const int old = triFlipLink[u];
      triFlipLink[u] = 2 * f + 1;
      item.t[x] = old == -1 ? 2 * u : old;
    }
    flips[f] = item;
  }
}

namespace {
template <bool Exact>
__device__ __forceinline__ int walkFlips(FlipItem* flips, int link, int p, bool& undecided) {
  const PredWrapper& pw = dPredWrapper;
  undecided = false;
  while (link & 1) {
    const FlipItem item = flips[link >> 1];
    const Orient o = Exact ? pw.orientExactSoS(item.v[0], item.v[1], p) : pw.orientFast(item.v[0], item.v[1], p);
    if (o == OrientZero) {
      undecided = true;
      return link;
    }
    link = o == OrientPos ? item.t[1] : item.t[0];
  }
  return link;
}
}  // namespace

// One thread per point: walk the flips that rewrote its triangle.
__global__ void kerRelocatePointsFast(KerArray<int> pointTri, int* triFlipLink, FlipItem* flips, int* exactList,
                                      int* counter) {
  DEL_FOR_EACH(p, pointTri._num) {
    const int t = pointTri._arr[p];
    if (t == -1) continue;
    const int link = triFlipLink[t];
    if (link == -1) continue;
    bool undecided;
    const int end = walkFlips<false>(flips, link, p, undecided);
    if (undecided) {
      pointTri._arr[p] = end;
      exactList[atomicAdd(counter, 1)] = p;
    } else {
      pointTri._arr[p] = end >> 1;
    }
  }
}

__global__ void kerRelocatePointsExact(int* pointTri, FlipItem* flips, int* exactList, int* counter) {
  const int num = *counter;
  DEL_FOR_EACH(i, num) {
    const int p = exactList[i];
    bool undecided;
    const int end = walkFlips<true>(flips, pointTri[p], p, undecided);
    pointTri[p] = end >> 1;
  }
}

__global__ void kerMarkSpecialTris(KerArray<char> triState, TriOpp* opps) {
  DEL_FOR_EACH(t, triState._num) {
    const char s = triState._arr[t];
    if (!isTriAlive(s)) continue;
    const TriOpp opp = opps[t];
    for (int i = 0; i < 3; ++i)
      if (opp.entry[i] != -1 && isOppSpecial(opp.entry[i])) {
        triState._arr[t] = static_cast<char>(s | 2);
        break;
      }
  }
}

// One thread per slot: triangles of the point at infinity die and cut their
// finite neighbours' links (two dead neighbours may race on each other's
// words: relaxed accesses). So do triangles of exactly zero area: simulation
// of simplicity leaves such slivers only along collinear stretches of the
// convex hull, and without them the hull edges are the sliver's short edges.
__global__ void kerMarkInfinityTri(KerArray<Tri> tris, char* triState, TriOpp* opps, int infIdx) {
  const PredWrapper& pw = dPredWrapper;
  DEL_FOR_EACH(t, tris._num) {
    const Tri tri = tris._arr[t];
    if (findVertex(tri, infIdx) < 0) {
      const Point2 a = pw.getPoint(tri.v[0]), b = pw.getPoint(tri.v[1]), c = pw.getPoint(tri.v[2]);
      if (pw.orientFilter(a, b, c) != 0.0 ||
          expansion::orient2dExactSign(pw._predConsts[expansion::kSplitter], a.x, a.y, b.x, b.y, c.x, c.y) != 0)
        continue;
    }
    triState[t] = static_cast<char>(triState[t] & ~1);
    for (int i = 0; i < 3; ++i) {
      const int e = port::relaxed_load(&opps[t].entry[i]);
      if (e >= 0) port::relaxed_store(&opps[decOppTri(e)].entry[decOppVi(e)], -1);
    }
  }
}

__global__ void kerCollectFreeSlots(char* triState, int* aliveScan, int* freeSlots, int newNum) {
  DEL_FOR_EACH(t, newNum) {
    if (!isTriAlive(triState[t])) freeSlots[t - aliveScan[t]] = t;
  }
}

__global__ void kerMakeCompactMap(KerArray<char> triState, int* aliveScan, int* freeSlots, int newNum) {
  DEL_FOR_EACH(i, triState._num - newNum) {
    const int t = newNum + i;
    aliveScan[t] = isTriAlive(triState._arr[t]) ? freeSlots[newNum - aliveScan[t]] : -1;
  }
}

// One thread per slot at or above newNum: moves an alive triangle into its
// free slot and rewrites the adjacency that refers to it.
__global__ void kerCompactTris(KerArray<char> triState, int* aliveScan, Tri* tris, TriOpp* opps, int newNum) {
  DEL_FOR_EACH(i, triState._num - newNum) {
    const int t = newNum + i;
    const int m = aliveScan[t];
    if (m == -1) continue;
    tris[m] = tris[t];
    triState._arr[m] = triState._arr[t];
    TriOpp opp = opps[t];
    for (int q = 0; q < 3; ++q) {
      const int e = opp.entry[q];
      if (e < 0) continue;
      const int n = decOppTri(e);
      if (n < newNum) {
        int* back = &opps[n].entry[decOppVi(e)];
        *back = (m << 4) | (*back & 15);
      } else {
        opp.entry[q] = (aliveScan[n] << 4) | (e & 15);
      }
    }
    opps[m] = opp;
  }
}
