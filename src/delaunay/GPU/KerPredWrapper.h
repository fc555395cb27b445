// The predicate context of one triangulation and the geometric tests of the
// kernels. The host keeps one PredWrapper and uploads it into each kernel
// unit's constant memory (dPredWrapper); kernels call the tests on it.
//
// Orientations are +1 (counter-clockwise), -1, or 0 (undecided, fast tests
// only); in-circle outcomes are -1 inside, +1 outside, 0 undecided. Tests
// that involve the point at infinity (index infinityIdx, stored at the
// centroid of the first triangle) are evaluated there and reversed. Exact
// ties are broken by simulation of simplicity on the points' input indices.
#pragma once

#include "delaunay/CommonTypes.h"
#include "delaunay/GPU/ExactArithmetic.h"

enum Orient { OrientNeg = -1, OrientZero = 0, OrientPos = 1 };
enum Side { SideIn = -1, SideZero = 0, SideOut = 1 };

struct PredWrapper {
  Point2* _pointArr;
  int* _org;  // input index of each sorted point; null when unsorted
  int _pointNum;
  double* _predConsts;
  int _infIdx;

  // Host: stores the context, allocates the constants and computes them on
  // the device (one thread).
  void init(Point2* pointArr, int pointNum, int* org, int infIdx);
  void cleanup();

  __device__ __forceinline__ Point2 getPoint(int i) const { return _pointArr[i]; }
  __device__ __forceinline__ int getKey(int i) const {
    return (_org != nullptr && i != _infIdx) ? _org[i] : i;
  }

  // Stage-A orientation of three points (no infinity rule): the determinant
  // when certain, else 0.
  __device__ __forceinline__ double orientFilter(const Point2& a, const Point2& b, const Point2& c) const {
    return expansion::orient2dFilter(_predConsts[expansion::kCcwErrBoundA], a.x, a.y, b.x, b.y, c.x, c.y);
  }

  __device__ __forceinline__ Orient orientFast(int v0, int v1, int v2) const {
    double det = orientFilter(getPoint(v0), getPoint(v1), getPoint(v2));
    if (v0 == _infIdx || v1 == _infIdx || v2 == _infIdx) det = -det;
    return det > 0.0 ? OrientPos : (det < 0.0 ? OrientNeg : OrientZero);
  }

  // Sorts N vertex indices by their keys (ascending, bubble sort: N <= 4) and
  // returns the number of swaps, whose parity is the permutation's sign.
  template <int N>
  __device__ static inline int sortByKey(int* idx, int* key) {
    int swaps = 0;
    for (int i = 0; i < N - 1; ++i)
      for (int j = 0; j < N - 1 - i; ++j)
        if (key[j] > key[j + 1]) {
          const int tk = key[j];
          key[j] = key[j + 1];
          key[j + 1] = tk;
          const int ti = idx[j];
          idx[j] = idx[j + 1];
          idx[j + 1] = ti;
          ++swaps;
        }
    return swaps;
  }

  // Simulation of simplicity for an exactly zero orientation.
  __device__ inline Orient orientSoS(int v0, int v1, int v2) const {
    int idx[3] = {v0, v1, v2};
    int key[3] = {getKey(v0), getKey(v1), getKey(v2)};
    const int swaps = sortByKey<3>(idx, key);
    const Point2 p0 = getPoint(idx[0]), p1 = getPoint(idx[1]), p2 = getPoint(idx[2]);
    double term = p2.x - p1.x;
    if (term == 0.0) term = p1.y - p2.y;
    if (term == 0.0) term = p0.x - p2.x;
    if (term == 0.0) term = 1.0;
    if (swaps & 1) term = -term;
    return term > 0.0 ? OrientPos : OrientNeg;
  }

  // Exact orientation of three finite points, ties broken symbolically.
  __device__ inline Orient orientExactFinite(int v0, int v1, int v2) const {
    const Point2 a = getPoint(v0), b = getPoint(v1), c = getPoint(v2);
    const double det = orientFilter(a, b, c);
    int sign = expansion::signOf(det);
    if (sign == 0) sign = expansion::orient2dExactSign(_predConsts[expansion::kSplitter], a.x, a.y, b.x, b.y, c.x, c.y);
    if (sign == 0) return orientSoS(v0, v1, v2);
    return sign > 0 ? OrientPos : OrientNeg;
  }

  __device__ inline Orient orientExactSoS(int v0, int v1, int v2) const {
    Orient ort = orientExactFinite(v0, v1, v2);
    if (v0 == _infIdx || v1 == _infIdx || v2 == _infIdx) {
      CudaAssert(ort != OrientZero);
      ort = (ort == OrientNeg) ? OrientPos : OrientNeg;
    }
    return ort;
  }

  // Stage-A in-circle of four finite points; also gives the permanent.
  __device__ __forceinline__ double inCircleDet(const Point2& a, const Point2& b, const Point2& c,
                                                         const Point2& d, double* permanentOut) const {
    const double adx = a.x - d.x, bdx = b.x - d.x, cdx = c.x - d.x;
    const double ady = a.y - d.y, bdy = b.y - d.y, cdy = c.y - d.y;
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double alift = adx * adx + ady * ady;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double blift = bdx * bdx + bdy * bdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double clift = cdx * cdx + cdy * cdy;
    const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    if (permanentOut != nullptr) {
      using expansion::absolute;
      *permanentOut = (absolute(bdxcdy) + absolute(cdxbdy)) * alift + (absolute(cdxady) + absolute(adxcdy)) * blift +
                      (absolute(adxbdy) + absolute(bdxady)) * clift;
    }
    return det;
  }

  __device__ __forceinline__ static int infinityIndexOf(const Tri& t, int infIdx) {
    return t.v[0] == infIdx ? 0 : (t.v[1] == infIdx ? 1 : (t.v[2] == infIdx ? 2 : -1));
  }

  __device__ inline Side inCircleFast(const Tri& t, int d) const {
    if (d == _infIdx) return SideOut;
    const int k = infinityIndexOf(t, _infIdx);
    if (k >= 0) {
      const Orient o = orientFast(t.v[(k + 1) % 3], t.v[(k + 2) % 3], d);
      return o == OrientPos ? SideIn : (o == OrientNeg ? SideOut : SideZero);
    }
    double permanent;
    const double det = inCircleDet(getPoint(t.v[0]), getPoint(t.v[1]), getPoint(t.v[2]), getPoint(d), &permanent);
    const double errbound = _predConsts[expansion::kIccErrBoundA] * permanent;
    if (det > errbound) return SideIn;
    if (-det > errbound) return SideOut;
    return SideZero;
  }

  // Simulation of simplicity for an exactly cocircular quadruple: the first
  // non-zero coefficient of the perturbed lifted 4x4 orientation.
  __device__ inline Side inCircleSoS(const int* v) const {
    int idx[4] = {v[0], v[1], v[2], v[3]};
    int key[4] = {getKey(v[0]), getKey(v[1]), getKey(v[2]), getKey(v[3])};
    const int swaps = sortByKey<4>(idx, key);
    const double s = _predConsts[expansion::kSplitter];
    Point2 q[4];
    double lift[4][4];
    for (int i = 0; i < 4; ++i) {
      q[i] = getPoint(idx[i]);
      expansion::liftExact(s, q[i].x, q[i].y, lift[i]);
    }
    auto xy = [&](int a, int b, int c) {
      return expansion::orient2dExactSign(s, q[a].x, q[a].y, q[b].x, q[b].y, q[c].x, q[c].y);
    };
    auto xl = [&](int a, int b, int c) {
      const double u[3] = {q[a].x, q[b].x, q[c].x};
      const double l[3][4] = {{lift[a][0], lift[a][1], lift[a][2], lift[a][3]},
                              {lift[b][0], lift[b][1], lift[b][2], lift[b][3]},
                              {lift[c][0], lift[c][1], lift[c][2], lift[c][3]}};
      return expansion::liftDet3Sign(s, u, l);
    };
    auto yl = [&](int a, int b, int c) {
      const double u[3] = {q[a].y, q[b].y, q[c].y};
      const double l[3][4] = {{lift[a][0], lift[a][1], lift[a][2], lift[a][3]},
                              {lift[b][0], lift[b][1], lift[b][2], lift[b][3]},
                              {lift[c][0], lift[c][1], lift[c][2], lift[c][3]}};
      return expansion::liftDet3Sign(s, u, l);
    };
    auto sgn = [](double x) { return expansion::signOf(x); };
    int term = xy(1, 2, 3);
    if (term == 0) term = -xl(1, 2, 3);
    if (term == 0) term = yl(1, 2, 3);
    if (term == 0) term = -xy(0, 2, 3);
    if (term == 0) term = sgn(q[2].x - q[3].x);
    if (term == 0) term = -sgn(q[2].y - q[3].y);
    if (term == 0) term = xl(0, 2, 3);
    if (term == 0) term = expansion::liftDiffSign(lift[2], lift[3]);
    if (term == 0) term = -yl(0, 2, 3);
    if (term == 0) term = xy(0, 1, 3);
    if (term == 0) term = -sgn(q[1].x - q[3].x);
    if (term == 0) term = sgn(q[1].y - q[3].y);
    if (term == 0) term = sgn(q[0].x - q[3].x);
    if (term == 0) term = 1;
    if (swaps & 1) term = -term;
    return term > 0 ? SideIn : SideOut;
  }

  __device__ inline Side inCircleExactSoS(const Tri& t, int d) const {
    if (d == _infIdx) return SideOut;
    const int k = infinityIndexOf(t, _infIdx);
    if (k >= 0) return orientExactFinite(t.v[(k + 1) % 3], t.v[(k + 2) % 3], d) == OrientPos ? SideIn : SideOut;
    const Point2 a = getPoint(t.v[0]), b = getPoint(t.v[1]), c = getPoint(t.v[2]), p = getPoint(d);
    double permanent;
    const double det = inCircleDet(a, b, c, p, &permanent);
    const double errbound = _predConsts[expansion::kIccErrBoundA] * permanent;
    if (det > errbound) return SideIn;
    if (-det > errbound) return SideOut;
    const double pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y}, pc[2] = {c.x, c.y}, pd[2] = {p.x, p.y};
    const int sign = expansion::calc_det_adapt(_predConsts, pa, pb, pc, pd, permanent);
    if (sign != 0) return sign > 0 ? SideIn : SideOut;
    const int v[4] = {t.v[0], t.v[1], t.v[2], d};
    return inCircleSoS(v);
  }
};

// Fills the constants array: machine epsilon, the splitter and the error bounds. One thread.
__global__ void kerInitPredicate(double* predConsts);
