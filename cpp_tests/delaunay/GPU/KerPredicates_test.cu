// The predicate constants and the tests of the kernels against exact integer
// references, including the simulation-of-simplicity tie rules and the point
// at infinity.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "delaunay/GPU/KerPredWrapper.h"

namespace {

using i128 = __int128;

i128 orientRef(const Point2& a, const Point2& b, const Point2& c) {
  const i128 ax = (i128)a.x, ay = (i128)a.y, bx = (i128)b.x, by = (i128)b.y, cx = (i128)c.x, cy = (i128)c.y;
  return (ax - cx) * (by - cy) - (ay - cy) * (bx - cx);
}
i128 inCircleRef(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const i128 adx = (i128)a.x - (i128)d.x, ady = (i128)a.y - (i128)d.y;
  const i128 bdx = (i128)b.x - (i128)d.x, bdy = (i128)b.y - (i128)d.y;
  const i128 cdx = (i128)c.x - (i128)d.x, cdy = (i128)c.y - (i128)d.y;
  return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) + (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
         (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
}

// A context over host-side points (device memory is host memory here); the
// last point stands for infinity.
struct Context {
  std::vector<Point2> pts;
  PredWrapper pw{};
  explicit Context(std::vector<Point2> p, Point2 inf = {0, 0}) : pts(std::move(p)) {
    pts.push_back(inf);
    pw.init(pts.data(), static_cast<int>(pts.size()), nullptr, static_cast<int>(pts.size()) - 1);
  }
  ~Context() { pw.cleanup(); }
};

TEST(PredicateConstants, ComputedOnTheDevice) {
  Context ctx({{0, 0}});
  const double* c = ctx.pw._predConsts;
  EXPECT_EQ(c[expansion::kSplitter], 134217729.0);
  EXPECT_EQ(c[expansion::kEpsilon], 0x1p-53);
  EXPECT_EQ(c[expansion::kCcwErrBoundA], 3.3306690738754716e-16);
  EXPECT_EQ(c[expansion::kIccErrBoundA], 1.1102230246251577e-15);
  EXPECT_EQ(c[expansion::kResultErrBound], (3.0 + 8.0 * 0x1p-53) * 0x1p-53);
  EXPECT_EQ(c[expansion::kIccErrBoundB], (4.0 + 48.0 * 0x1p-53) * 0x1p-53);
  EXPECT_EQ(c[expansion::kIccErrBoundC], (44.0 + 576.0 * 0x1p-53) * 0x1p-53 * 0x1p-53);
}

TEST(Predicates, OrientationAndInCircleMatchIntegerReferences) {
  // Coordinates up to 2^25 make many nearly degenerate cases the filters
  // cannot decide; the exact tests must agree with the integer sign always.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> small(0, 6);
  std::uniform_int_distribution<int> big(0, 1 << 25);
  std::vector<Point2> pts;
  for (int i = 0; i < 400; ++i) {
    const int base = big(rng);
    pts.push_back({double(base + small(rng)), double(base + 3 * small(rng))});
  }
  for (int i = 0; i < 200; ++i) pts.push_back({double(small(rng)), double(small(rng))});
  Context ctx(pts);
  const int n = static_cast<int>(pts.size());
  std::uniform_int_distribution<int> pick(0, n - 1);
  int undecidedOrient = 0, undecidedCircle = 0;
  for (int it = 0; it < 20000; ++it) {
    const int a = pick(rng), b = pick(rng), c = pick(rng), d = pick(rng);
    if (a == b || b == c || a == c || d == a || d == b || d == c) continue;
    const i128 o = orientRef(pts[a], pts[b], pts[c]);
    const Orient fast = ctx.pw.orientFast(a, b, c);
    if (fast == OrientZero) {
      ++undecidedOrient;
    } else {
      EXPECT_EQ(fast, o > 0 ? OrientPos : OrientNeg);
    }
    const Orient exact = ctx.pw.orientExactSoS(a, b, c);
    if (o != 0) {
      EXPECT_EQ(exact, o > 0 ? OrientPos : OrientNeg);
    }
    if (o <= 0) continue;
    const Tri t{{a, b, c}};
    const i128 ic = inCircleRef(pts[a], pts[b], pts[c], pts[d]);
    const Side sf = ctx.pw.inCircleFast(t, d);
    if (sf == SideZero) {
      ++undecidedCircle;
    } else {
      EXPECT_EQ(sf, ic > 0 ? SideIn : SideOut);
    }
    if (ic != 0) {
      EXPECT_EQ(ctx.pw.inCircleExactSoS(t, d), ic > 0 ? SideIn : SideOut);
    }
  }
  EXPECT_GT(undecidedOrient, 0);
  EXPECT_GT(undecidedCircle, 0);
}

TEST(Predicates, CollinearTieFollowsTheKeyOrder) {
  Context ctx({{0, 0}, {1, 0}, {2, 0}, {0, 5}, {0, 7}});
  EXPECT_EQ(ctx.pw.orientFast(0, 1, 2), OrientZero);
  // Keys increase from left to right: (P0, P1, P2) is positive; an odd
  // permutation flips it.
  EXPECT_EQ(ctx.pw.orientExactSoS(0, 1, 2), OrientPos);
  EXPECT_EQ(ctx.pw.orientExactSoS(1, 0, 2), OrientNeg);
  EXPECT_EQ(ctx.pw.orientExactSoS(2, 0, 1), OrientPos);
  // Vertical line: T1 = 0, T2 = P1.y - P2.y decides.
  EXPECT_EQ(ctx.pw.orientExactSoS(0, 3, 4), OrientNeg);
}

TEST(Predicates, CocircularTieIsConsistentAcrossTheDiagonal) {
  // Rectangle corners: the exact determinant is zero. Under the perturbation
  // exactly one diagonal is Delaunay: both triangles of a diagonal agree, and
  // the other diagonal gets the opposite answer.
  Context ctx({{0, 0}, {4, 0}, {4, 2}, {0, 2}});
  for (int r = 0; r < 4; ++r) {
    const int a = r, b = (r + 1) % 4, c = (r + 2) % 4, d = (r + 3) % 4;
    EXPECT_EQ(ctx.pw.inCircleFast(Tri{{a, b, c}}, d), SideZero);
    const Side s1 = ctx.pw.inCircleExactSoS(Tri{{a, b, c}}, d);
    const Side s2 = ctx.pw.inCircleExactSoS(Tri{{c, d, a}}, b);
    EXPECT_EQ(s1, s2) << "rotation " << r;
    EXPECT_NE(ctx.pw.inCircleExactSoS(Tri{{b, c, d}}, a), s1) << "rotation " << r;
    // Rotating the triangle's vertices does not change the answer.
    EXPECT_EQ(ctx.pw.inCircleExactSoS(Tri{{b, c, a}}, d), s1);
  }
}

TEST(Predicates, InfinityRule) {
  Context ctx({{0, 0}, {4, 0}, {0, 4}, {1, -3}}, Point2{4.0 / 3.0, 4.0 / 3.0});
  const int inf = 4;
  // A fourth point equal to the infinity point is always outside.
  EXPECT_EQ(ctx.pw.inCircleFast(Tri{{0, 1, 2}}, inf), SideOut);
  EXPECT_EQ(ctx.pw.inCircleExactSoS(Tri{{0, 1, 2}}, inf), SideOut);
  // The infinite triangle (1, 0, inf) is the half-plane beyond edge 0-1.
  EXPECT_EQ(ctx.pw.inCircleFast(Tri{{1, 0, inf}}, 3), SideIn);
  EXPECT_EQ(ctx.pw.inCircleExactSoS(Tri{{0, inf, 1}}, 3), SideIn);
  EXPECT_EQ(ctx.pw.inCircleExactSoS(Tri{{1, 0, inf}}, 2), SideOut);
  // Orientations with the infinity point are reversed.
  EXPECT_EQ(ctx.pw.orientFast(0, 1, inf), OrientNeg);
  EXPECT_EQ(ctx.pw.orientExactSoS(0, 1, inf), OrientNeg);
}

}  // namespace
