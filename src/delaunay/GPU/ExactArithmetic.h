// Adaptive exact predicates on floating-point expansions:
// error-free sums and products, expansion sums and scaling with zero
// elimination, and the exact and adaptive determinants of the orientation and
// in-circle tests. Correct only when every product is rounded on its own
// (no fused multiply-add), round-to-nearest and no flush-to-zero.
#pragma once

#include "port/device.cuh"

namespace expansion {

// The constants the tests read (slots of the predicate constants array).
enum ConstSlot {
  // Slot numbers index the array that PredWrapper keeps in _predConsts, so a reordering here has
  // to be matched wherever that array is filled.
  kSplitter = 0,
  kEpsilon = 1,
  kResultErrBound = 2,
  kCcwErrBoundA = 3,
  kCcwErrBoundB = 4,
  kCcwErrBoundC = 5,
  kO3dErrBoundA = 6,
  kO3dErrBoundB = 7,
  kO3dErrBoundC = 8,
  kIccErrBoundA = 9,
  kIccErrBoundB = 10,
  kIccErrBoundC = 11,
  kIspErrBoundA = 12,
  kIspErrBoundB = 13,
  kIspErrBoundC = 14,
  // The named slots end at 14 while the count is 18, so size the array by this value and not by
  // the last named slot.
  kConstCount = 18,
};

__host__ __device__ __forceinline__ double absolute(double a) { return a >= 0.0 ? a : -a; }

// Gives x + y == a + b exactly in three operations, but only if |a| >= |b| or a is zero with b the
// whole sum. With a = 1 and b = 2^-60, x is 1 and y is 2^-60; swapped, bvirt rounds to 1 and the
// tail is lost as 0.
__host__ __device__ __forceinline__ void fastTwoSum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bvirt = x - a;
  y = b - bvirt;
}

// Same exact result as fastTwoSum without any demand on which operand is larger; the three extra
// operations recover the part of a that was rounded away as well as the part of b.
__host__ __device__ __forceinline__ void twoSum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bvirt = x - a;
  const double avirt = x - bvirt;
  const double bround = b - bvirt;
  const double around = a - avirt;
  y = around + bround;
}

// Recovers the rounding error of a difference computed earlier. x must be exactly the rounded a -
// b; calc_det relies on this to find out afterwards whether its coordinate differences were exact,
// which is when y is 0.
__host__ __device__ __forceinline__ void twoDiffTail(double a, double b, double x, double& y) {
  const double bvirt = a - x;
  const double avirt = x + bvirt;
  const double bround = bvirt - b;
  const double around = a - avirt;
  y = around + bround;
}

__host__ __device__ __forceinline__ void twoDiff(double a, double b, double& x, double& y) {
  x = a - b;
  twoDiffTail(a, b, x, y);
}

// Cuts a into two non-overlapping halves with ahi + alo == a, each short enough for products of
// halves to be exact. The seemingly redundant c - (c - a) does the rounding, so algebraic
// simplification would destroy it. splitter * a must not overflow, or the halves become NaN.
__host__ __device__ __forceinline__ void split(double splitter, double a, double& ahi, double& alo) {
  const double c = splitter * a;
  const double abig = c - a;
  ahi = c - abig;
  alo = a - ahi;
}

// Gives x + y == a * b exactly, barring overflow and underflow. The partial products are taken off
// x from the largest to the smallest, which keeps each subtraction exact. The caller supplies the
// halves of b so that one split can serve many products.
__host__ __device__ __forceinline__ void twoProductPresplit(double splitter, double a, double b, double bhi,
                                                              double blo, double& x, double& y) {
  x = a * b;
  double ahi, alo;
  split(splitter, a, ahi, alo);
  const double err1 = x - (ahi * bhi);
  const double err2 = err1 - (alo * bhi);
  const double err3 = err2 - (ahi * blo);
  y = (alo * blo) - err3;
}

__host__ __device__ __forceinline__ void twoProduct(double splitter, double a, double b, double& x, double& y) {
  double bhi, blo;
  split(splitter, b, bhi, blo);
  twoProductPresplit(splitter, a, b, bhi, blo, x, y);
}

// Needs one split instead of two; the cross product ahi * alo occurs twice in the square, hence
// the doubled ahi.
__host__ __device__ __forceinline__ void square(double splitter, double a, double& x, double& y) {
  x = a * a;
  double ahi, alo;
  split(splitter, a, ahi, alo);
  const double err1 = x - (ahi * ahi);
  const double err3 = err1 - ((ahi + ahi) * alo);
  y = (alo * alo) - err3;
}

// Adds b to the low component first and carries the rounded sum i into a1. The result runs from
// x2, the largest, down to x0.
__host__ __device__ __forceinline__ void twoOneSum(double a1, double a0, double b, double& x2, double& x1,
                                                     double& x0) {
  double i;
  twoSum(a0, b, i, x0);
  twoSum(a1, i, x2, x1);
}

// Adds b0 and then b1, so x[0] is final after the first step. The output is in ascending order,
// the order the expansion routines below read, and may contain zero components.
__host__ __device__ __forceinline__ void twoTwoSum(double a1, double a0, double b1, double b0, double* x) {
  double j, z;
  twoOneSum(a1, a0, b0, j, z, x[0]);
  twoOneSum(j, z, b1, x[3], x[2], x[1]);
}

// Only the first step subtracts: i already carries the sign of a0 - b, so it is added to a1.
__host__ __device__ __forceinline__ void twoOneDiff(double a1, double a0, double b, double& x2, double& x1,
                                                      double& x0) {
  double i;
  twoDiff(a0, b, i, x0);
  twoSum(a1, i, x2, x1);
}

// x[3..0] = (a1 + a0) - (b1 + b0), exactly.
__host__ __device__ __forceinline__ void twoTwoDiff(double a1, double a0, double b1, double b0, double* x) {
  // j and z hold what is left above x[0] once b0 is taken off; b1 is then subtracted from that
  // pair. Zeros are kept, so callers can pass a fixed length of 4.
  double j, z;
  twoOneDiff(a1, a0, b0, j, z, x[0]);
  twoOneDiff(j, z, b1, x[3], x[2], x[1]);
}

// h = e + f; returns the length of h (at least 1).
__host__ __device__ inline int fastExpansionSumZeroelim(int elen, const double* e, int flen, const double* f,
                                                        double* h) {
  // Merges both inputs by ascending magnitude while Q carries the running sum and each roundoff
  // goes to h. Both inputs need at least one component, since e[0] and f[0] are read at once. h
  // needs room for elen + flen values and must not overlap e or f, which are still being read
  // while it is written.
  double Q, Qnew, hh;
  int eindex = 0, findex = 0, hindex = 0;
  double enow = e[0];
  double fnow = f[0];
  // True when enow is the smaller in magnitude, without calling absolute. For enow = 2, fnow = -5
  // both comparisons are false, so e is taken; for enow = 2, fnow = 1 they differ, so f is taken.
  if ((fnow > enow) == (fnow > -enow)) {
    Q = enow;
    ++eindex;
    // The bound check avoids reading past the end; the 0.0 is only a filler, as the loops stop on
    // the indices and not on the value.
    enow = eindex < elen ? e[eindex] : 0.0;
  } else {
    Q = fnow;
    ++findex;
    fnow = findex < flen ? f[findex] : 0.0;
  }
  // The second component in merge order is at least as large as Q, so the cheaper fastTwoSum is
  // enough for this one step. Later Q is an accumulated sum that may exceed the next component, so
  // the loop needs twoSum.
  if (eindex < elen && findex < flen) {
    if ((fnow > enow) == (fnow > -enow)) {
      fastTwoSum(enow, Q, Qnew, hh);
      ++eindex;
      enow = eindex < elen ? e[eindex] : 0.0;
    } else {
      fastTwoSum(fnow, Q, Qnew, hh);
      ++findex;
      fnow = findex < flen ? f[findex] : 0.0;
    }
    Q = Qnew;
    if (hh != 0.0) h[hindex++] = hh;
    while (eindex < elen && findex < flen) {
      if ((fnow > enow) == (fnow > -enow)) {
        twoSum(Q, enow, Qnew, hh);
        ++eindex;
        enow = eindex < elen ? e[eindex] : 0.0;
      } else {
        twoSum(Q, fnow, Qnew, hh);
        ++findex;
        fnow = findex < flen ? f[findex] : 0.0;
      }
      Q = Qnew;
      if (hh != 0.0) h[hindex++] = hh;
    }
  }
  // At most one of the two remaining loops has work, because the merge stops when either input
  // runs out.
  while (eindex < elen) {
    twoSum(Q, enow, Qnew, hh);
    ++eindex;
    enow = eindex < elen ? e[eindex] : 0.0;
    Q = Qnew;
    if (hh != 0.0) h[hindex++] = hh;
  }
  while (findex < flen) {
    twoSum(Q, fnow, Qnew, hh);
    ++findex;
    fnow = findex < flen ? f[findex] : 0.0;
    Q = Qnew;
    if (hh != 0.0) h[hindex++] = hh;
  }
  // Q is the largest component and goes last, so the sign of h[length - 1] is the sign of the
  // whole sum. A total of zero still stores one 0: e = {3}, f = {-3} leaves Q = 0 with nothing
  // written, giving h = {0} and length 1. Callers index the last entry without checking the
  // length.
  if (Q != 0.0 || hindex == 0) h[hindex++] = Q;
  return hindex;
}

// h = b * e; returns the length of h (at least 1).
__host__ __device__ inline int scaleExpansionZeroelim(double splitter, int elen, const double* e, double b,
                                                      double* h) {
  double Q, sum, hh, product1, product0, bhi, blo;
  // b is split once for all components. h must be separate from e and hold 2 * elen values: one
  // from the first product, two per later component and the final Q.
  split(splitter, b, bhi, blo);
  twoProductPresplit(splitter, e[0], b, bhi, blo, Q, hh);
  int hindex = 0;
  if (hh != 0.0) h[hindex++] = hh;
  for (int eindex = 1; eindex < elen; ++eindex) {
    twoProductPresplit(splitter, e[eindex], b, bhi, blo, product1, product0);
    twoSum(Q, product0, sum, hh);
    if (hh != 0.0) h[hindex++] = hh;
    // product1 dominates the sum of the carry and the lower product, which allows the short form
    // here; the line above cannot assume that order.
    fastTwoSum(product1, sum, Q, hh);
    if (hh != 0.0) h[hindex++] = hh;
  }
  if (Q != 0.0 || hindex == 0) h[hindex++] = Q;
  return hindex;
}

// Adds from the smallest component up, with rounding, so the result is an approximation. Compare
// it with an error bound; for an exact sign read the last component instead.
__host__ __device__ __forceinline__ double estimate(int elen, const double* e) {
  double Q = e[0];
  for (int i = 1; i < elen; ++i) Q += e[i];
  return Q;
}

// NaN fails both comparisons and so gives 0, just like a true zero.
__host__ __device__ __forceinline__ int signOf(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

// Stage A of orient2d: the determinant when its sign is certain, else 0.
__host__ __device__ __forceinline__ double orient2dFilter(double ccwerrboundA, double ax, double ay, double bx,
                                                          double by, double cx, double cy) {
  // Positive for counter-clockwise a, b, c. For (0,0), (1,0), (0,1) detleft is zero and detright
  // is -1, so det is 1.
  const double detleft = (ax - cx) * (by - cy);
  const double detright = (ay - cy) * (bx - cx);
  const double det = detleft - detright;
  double detsum;
  if (detleft > 0.0) {
    // The products differ in sign or detright is zero, so the subtraction cannot cancel and the
    // sign of det holds without an error bound.
    if (detright <= 0.0) return det;
    detsum = detleft + detright;
  } else if (detleft < 0.0) {
    if (detright >= 0.0) return det;
    detsum = -detleft - detright;
  } else {
    return det;
  }
  // detsum is |detleft| + |detright|, the scale of the possible rounding error. Below the bound
  // the function answers 0, which means undecided and not collinear; orientExactFinite then goes
  // on to the exact sign.
  const double errbound = ccwerrboundA * detsum;
  if (det >= errbound || -det >= errbound) return det;
  return 0.0;
}

// Sign of the exact orientation determinant from the raw coordinates.
__host__ __device__ inline int orient2dExactSign(double splitter, double ax, double ay, double bx, double by,
                                                 double cx, double cy) {
  // Multiplies the determinant out into six products of raw coordinates, since differences such as
  // ax - cx could already be rounded. Each product is a high and a low part, and the sums grow
  // from 4 to 8 to 12 components.
  double axby1, axby0, axcy1, axcy0, bxcy1, bxcy0, bxay1, bxay0, cxay1, cxay0, cxby1, cxby0;
  double aterms[4], bterms[4], cterms[4], v[8], w[12];
  twoProduct(splitter, ax, by, axby1, axby0);
  twoProduct(splitter, ax, cy, axcy1, axcy0);
  twoTwoDiff(axby1, axby0, axcy1, axcy0, aterms);
  twoProduct(splitter, bx, cy, bxcy1, bxcy0);
  twoProduct(splitter, bx, ay, bxay1, bxay0);
  twoTwoDiff(bxcy1, bxcy0, bxay1, bxay0, bterms);
  twoProduct(splitter, cx, ay, cxay1, cxay0);
  twoProduct(splitter, cx, by, cxby1, cxby0);
  twoTwoDiff(cxay1, cxay0, cxby1, cxby0, cterms);
  const int vlen = fastExpansionSumZeroelim(4, aterms, 4, bterms, v);
  const int wlen = fastExpansionSumZeroelim(vlen, v, 4, cterms, w);
  return signOf(w[wlen - 1]);
}

// The exact lift x^2 + y^2 as a four-component expansion.
__host__ __device__ __forceinline__ void liftExact(double splitter, double x, double y, double* l) {
  double x1, x0, y1, y0;
  square(splitter, x, x1, x0);
  square(splitter, y, y1, y0);
  twoTwoSum(x1, x0, y1, y0, l);
}

// Sign of det | A.u L_A 1 ; B.u L_B 1 ; C.u L_C 1 | with L = x^2 + y^2, exactly.
__host__ __device__ inline int liftDet3Sign(double splitter, const double* u, const double (*l)[4]) {
  // u[i] * (L_j - L_k) over the cyclic triples, as six scaled lifts.
  double terms[6][8];
  // Each scaled lift has up to 8 components. The minus signs are put on u because negating a
  // double is exact, so the lifts can be shared unchanged.
  int lens[6];
  lens[0] = scaleExpansionZeroelim(splitter, 4, l[1], u[0], terms[0]);
  lens[1] = scaleExpansionZeroelim(splitter, 4, l[2], -u[0], terms[1]);
  lens[2] = scaleExpansionZeroelim(splitter, 4, l[2], u[1], terms[2]);
  lens[3] = scaleExpansionZeroelim(splitter, 4, l[0], -u[1], terms[3]);
  lens[4] = scaleExpansionZeroelim(splitter, 4, l[0], u[2], terms[4]);
  lens[5] = scaleExpansionZeroelim(splitter, 4, l[1], -u[2], terms[5]);
  // Sizes are the worst case of each merge: 8 + 8, 16 + 16, then 32 + 16.
  double s16a[16], s16b[16], s16c[16], s32[32], s48[48];
  const int la = fastExpansionSumZeroelim(lens[0], terms[0], lens[1], terms[1], s16a);
  const int lb = fastExpansionSumZeroelim(lens[2], terms[2], lens[3], terms[3], s16b);
  const int lc = fastExpansionSumZeroelim(lens[4], terms[4], lens[5], terms[5], s16c);
  const int lab = fastExpansionSumZeroelim(la, s16a, lb, s16b, s32);
  const int labc = fastExpansionSumZeroelim(lab, s32, lc, s16c, s48);
  return signOf(s48[labc - 1]);
}

// Sign of L(A) - L(B), exactly.
__host__ __device__ inline int liftDiffSign(const double* la, const double* lb) {
  // Negation is exact, so the difference becomes an ordinary expansion sum of at most 8
  // components.
  double nb[4] = {-lb[0], -lb[1], -lb[2], -lb[3]};
  double h[8];
  const int n = fastExpansionSumZeroelim(4, la, 4, nb, h);
  return signOf(h[n - 1]);
}

// Sign of the exact in-circle determinant of (a, b, c, d) from the raw
// coordinates, by exact expansion arithmetic throughout.
__host__ __device__ inline int incircleExactSign(double splitter, const double* pa, const double* pb,
                                                 const double* pc, const double* pd) {
  double axby1, bxcy1, cxdy1, dxay1, axcy1, bxdy1;
  double bxay1, cxby1, dxcy1, axdy1, cxay1, dxby1;
  double axby0, bxcy0, cxdy0, dxay0, axcy0, bxdy0;
  double bxay0, cxby0, dxcy0, axdy0, cxay0, dxby0;
  // Array sizes are worst-case expansion lengths, each following from the step that fills it.
  // Together they take about 11 KB per thread, which matters for the device stack limit.
  double ab[4], bc[4], cd[4], da[4], ac[4], bd[4];
  double temp8[8];
  double abc[12], bcd[12], cda[12], dab[12];
  double det24x[24], det24y[24], det48x[48], det48y[48];
  double adet[96], bdet[96], cdet[96], ddet[96];
  double abdet[192], cddet[192], deter[384];
  const double s = splitter;

  // Each two-letter array is a 2x2 minor, here ab = ax * by - bx * ay, and the three-point sums
  // below reuse these six.
  twoProduct(s, pa[0], pb[1], axby1, axby0);
  twoProduct(s, pb[0], pa[1], bxay1, bxay0);
  twoTwoDiff(axby1, axby0, bxay1, bxay0, ab);
  twoProduct(s, pb[0], pc[1], bxcy1, bxcy0);
  twoProduct(s, pc[0], pb[1], cxby1, cxby0);
  twoTwoDiff(bxcy1, bxcy0, cxby1, cxby0, bc);
  twoProduct(s, pc[0], pd[1], cxdy1, cxdy0);
  twoProduct(s, pd[0], pc[1], dxcy1, dxcy0);
  twoTwoDiff(cxdy1, cxdy0, dxcy1, dxcy0, cd);
  twoProduct(s, pd[0], pa[1], dxay1, dxay0);
  twoProduct(s, pa[0], pd[1], axdy1, axdy0);
  twoTwoDiff(dxay1, dxay0, axdy1, axdy0, da);
  twoProduct(s, pa[0], pc[1], axcy1, axcy0);
  twoProduct(s, pc[0], pa[1], cxay1, cxay0);
  twoTwoDiff(axcy1, axcy0, cxay1, cxay0, ac);
  twoProduct(s, pb[0], pd[1], bxdy1, bxdy0);
  twoProduct(s, pd[0], pb[1], dxby1, dxby0);
  twoTwoDiff(bxdy1, bxdy0, dxby1, dxby0, bd);

  int templen = fastExpansionSumZeroelim(4, cd, 4, da, temp8);
  const int cdalen = fastExpansionSumZeroelim(templen, temp8, 4, ac, cda);
  templen = fastExpansionSumZeroelim(4, da, 4, ab, temp8);
  const int dablen = fastExpansionSumZeroelim(templen, temp8, 4, bd, dab);
  // cda and dab need ac and bd as computed, while abc and bcd need ca and db. The sign flip must
  // therefore stay between the two pairs of sums.
  for (int i = 0; i < 4; ++i) {
    bd[i] = -bd[i];
    ac[i] = -ac[i];
  }
  templen = fastExpansionSumZeroelim(4, ab, 4, bc, temp8);
  const int abclen = fastExpansionSumZeroelim(templen, temp8, 4, ac, abc);
  templen = fastExpansionSumZeroelim(4, bc, 4, cd, temp8);
  const int bcdlen = fastExpansionSumZeroelim(templen, temp8, 4, bd, bcd);

  // Multiplying twice by the same coordinate applies its square without rounding: 12 components
  // become 24, then 48, and the x and y parts merge into 96.
  int xlen = scaleExpansionZeroelim(s, bcdlen, bcd, pa[0], det24x);
  int xxlen = scaleExpansionZeroelim(s, xlen, det24x, pa[0], det48x);
  int ylen = scaleExpansionZeroelim(s, bcdlen, bcd, pa[1], det24y);
  int yylen = scaleExpansionZeroelim(s, ylen, det24y, pa[1], det48y);
  const int alen = fastExpansionSumZeroelim(xxlen, det48x, yylen, det48y, adet);

  xlen = scaleExpansionZeroelim(s, cdalen, cda, pb[0], det24x);
  // The cofactors alternate in sign, so b and d are negated here, on the second factor only;
  // negating both factors would cancel out.
  xxlen = scaleExpansionZeroelim(s, xlen, det24x, -pb[0], det48x);
  ylen = scaleExpansionZeroelim(s, cdalen, cda, pb[1], det24y);
  yylen = scaleExpansionZeroelim(s, ylen, det24y, -pb[1], det48y);
  const int blen = fastExpansionSumZeroelim(xxlen, det48x, yylen, det48y, bdet);

  xlen = scaleExpansionZeroelim(s, dablen, dab, pc[0], det24x);
  xxlen = scaleExpansionZeroelim(s, xlen, det24x, pc[0], det48x);
  ylen = scaleExpansionZeroelim(s, dablen, dab, pc[1], det24y);
  yylen = scaleExpansionZeroelim(s, ylen, det24y, pc[1], det48y);
  const int clen = fastExpansionSumZeroelim(xxlen, det48x, yylen, det48y, cdet);

  xlen = scaleExpansionZeroelim(s, abclen, abc, pd[0], det24x);
  xxlen = scaleExpansionZeroelim(s, xlen, det24x, -pd[0], det48x);
  ylen = scaleExpansionZeroelim(s, abclen, abc, pd[1], det24y);
  yylen = scaleExpansionZeroelim(s, ylen, det24y, -pd[1], det48y);
  const int dlen = fastExpansionSumZeroelim(xxlen, det48x, yylen, det48y, ddet);

  const int ablen = fastExpansionSumZeroelim(alen, adet, blen, bdet, abdet);
  const int cdlen = fastExpansionSumZeroelim(clen, cdet, dlen, ddet, cddet);
  const int deterlen = fastExpansionSumZeroelim(ablen, abdet, cdlen, cddet, deter);
  return signOf(deter[deterlen - 1]);
}

// Stage B of incircleadapt: the determinant of the rounded differences,
// exactly, compared with iccerrboundB x permanent. Returns +1 / -1 when that
// decides the sign; when the differences were exact the stage-B expansion is
// the determinant itself and an exact zero gives 2; otherwise 0 (the exact
// stage must decide).
__host__ __device__ inline int calc_det(const double* c, const double* pa, const double* pb, const double* pc,
                                        const double* pd, double permanent) {
  const double s = c[kSplitter];
  // These differences may be rounded. Everything up to fin1 is exact for the rounded values, and
  // the tails computed further down tell whether they equal the true ones.
  const double adx = pa[0] - pd[0], bdx = pb[0] - pd[0], cdx = pc[0] - pd[0];
  const double ady = pa[1] - pd[1], bdy = pb[1] - pd[1], cdy = pc[1] - pd[1];
  double bdxcdy1, cdxbdy1, cdxady1, adxcdy1, adxbdy1, bdxady1;
  double bdxcdy0, cdxbdy0, cdxady0, adxcdy0, adxbdy0, bdxady0;
  double bc[4], ca[4], ab[4];
  double axbc[8], axxbc[16], aybc[8], ayybc[16], adet[32];
  double bxca[8], bxxca[16], byca[8], byyca[16], bdet[32];
  double cxab[8], cxxab[16], cyab[8], cyyab[16], cdet[32];
  double abdet[64], fin1[96];

  twoProduct(s, bdx, cdy, bdxcdy1, bdxcdy0);
  twoProduct(s, cdx, bdy, cdxbdy1, cdxbdy0);
  twoTwoDiff(bdxcdy1, bdxcdy0, cdxbdy1, cdxbdy0, bc);
  int axbclen = scaleExpansionZeroelim(s, 4, bc, adx, axbc);
  int axxbclen = scaleExpansionZeroelim(s, axbclen, axbc, adx, axxbc);
  int aybclen = scaleExpansionZeroelim(s, 4, bc, ady, aybc);
  int ayybclen = scaleExpansionZeroelim(s, aybclen, aybc, ady, ayybc);
  const int alen = fastExpansionSumZeroelim(axxbclen, axxbc, ayybclen, ayybc, adet);

  twoProduct(s, cdx, ady, cdxady1, cdxady0);
  twoProduct(s, adx, cdy, adxcdy1, adxcdy0);
  twoTwoDiff(cdxady1, cdxady0, adxcdy1, adxcdy0, ca);
  int bxcalen = scaleExpansionZeroelim(s, 4, ca, bdx, bxca);
  int bxxcalen = scaleExpansionZeroelim(s, bxcalen, bxca, bdx, bxxca);
  int bycalen = scaleExpansionZeroelim(s, 4, ca, bdy, byca);
  int byycalen = scaleExpansionZeroelim(s, bycalen, byca, bdy, byyca);
  const int blen = fastExpansionSumZeroelim(bxxcalen, bxxca, byycalen, byyca, bdet);

  twoProduct(s, adx, bdy, adxbdy1, adxbdy0);
  twoProduct(s, bdx, ady, bdxady1, bdxady0);
  twoTwoDiff(adxbdy1, adxbdy0, bdxady1, bdxady0, ab);
  int cxablen = scaleExpansionZeroelim(s, 4, ab, cdx, cxab);
  int cxxablen = scaleExpansionZeroelim(s, cxablen, cxab, cdx, cxxab);
  int cyablen = scaleExpansionZeroelim(s, 4, ab, cdy, cyab);
  int cyyablen = scaleExpansionZeroelim(s, cyablen, cyab, cdy, cyyab);
  const int clen = fastExpansionSumZeroelim(cxxablen, cxxab, cyyablen, cyyab, cdet);

  const int ablen = fastExpansionSumZeroelim(alen, adet, blen, bdet, abdet);
  const int finlength = fastExpansionSumZeroelim(ablen, abdet, clen, cdet, fin1);
  const double det = estimate(finlength, fin1);
  const double errbound = c[kIccErrBoundB] * permanent;
  // permanent must come from inCircleDet on the same points. If it is 0, then 0 >= 0 passes and
  // signOf gives 0, which sends the caller to the exact stage.
  if (det >= errbound || -det >= errbound) return signOf(det);

  double adxtail, bdxtail, cdxtail, adytail, bdytail, cdytail;
  twoDiffTail(pa[0], pd[0], adx, adxtail);
  twoDiffTail(pa[1], pd[1], ady, adytail);
  twoDiffTail(pb[0], pd[0], bdx, bdxtail);
  twoDiffTail(pb[1], pd[1], bdy, bdytail);
  twoDiffTail(pc[0], pd[0], cdx, cdxtail);
  twoDiffTail(pc[1], pd[1], cdy, cdytail);
  // Exact differences: the stage-B expansion is the determinant itself.
  if (adxtail == 0.0 && bdxtail == 0.0 && cdxtail == 0.0 && adytail == 0.0 && bdytail == 0.0 && cdytail == 0.0)
    return signOf(fin1[finlength - 1]) == 0 ? 2 : signOf(fin1[finlength - 1]);
  // At least one difference was rounded, so fin1 describes slightly moved points and its sign
  // proves nothing.
  return 0;
}

// The adaptive exact in-circle sign after a failed stage-A filter: stage B,
// then the exact determinant from the raw coordinates. Returns +1 (inside),
// -1 (outside) or 0 (exactly cocircular).
__host__ __device__ inline int calc_det_adapt(const double* c, const double* pa, const double* pb,
                                              const double* pc, const double* pd, double permanent) {
  // The code 2 means a proven zero and has to be mapped before the non-zero test, or it would be
  // returned as a sign. A final 0 makes inCircleExactSoS break the tie by input index.
  const int b = calc_det(c, pa, pb, pc, pd, permanent);
  if (b == 2) return 0;
  if (b != 0) return b;
  return incircleExactSign(c[kSplitter], pa, pb, pc, pd);
}

}  // namespace expansion
