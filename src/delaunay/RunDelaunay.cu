#include "port/device.cuh"

#include "delaunay/RunDelaunay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "delaunay/GPU/ExactArithmetic.h"
#include "delaunay/GPU/GpuDelaunay.h"

namespace {

// Triangle and constraint indices must fit the adjacency and constraint-code
// bit fields (below 2^27 each); two triangles per point.
constexpr long long kMaxPoints = (1LL << 26) - 2;
constexpr long long kMaxConstraints = (1LL << 27) - 1;

// The triangulation is checked exact while the largest coordinate magnitude
// is at most this many times the smallest distance between two distinct
// points; wider inputs are refused rather than triangulated wrongly.
constexpr double kMaxRangeRatio = 281474976710656.0;  // 2^48

std::uint64_t pointKey(float x, float y) {
  // -0 and +0 are the same coordinate.
  x += 0.0f;
  y += 0.0f;
  std::uint32_t bx, by;
  std::memcpy(&bx, &x, 4);
  std::memcpy(&by, &y, 4);
  return (static_cast<std::uint64_t>(bx) << 32) | by;
}

// Below this many points the front end's sort runs on the host: a device
// sort costs two copies and, on the host backend, a parallel region.
constexpr std::size_t kDeviceSortPoints = 1 << 16;

// Sorts (key, index) pairs by key, then index: on the host for small inputs,
// else on the device (as a stable sort by key of pairs given in index order).
void sortKeys(std::vector<std::pair<std::uint64_t, int>>& keys) {
  if (keys.size() < kDeviceSortPoints) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const port::AlgorithmScope algorithms(static_cast<long long>(keys.size()));
  std::vector<std::uint64_t> hostKeys(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) hostKeys[i] = keys[i].first;
  thrust::device_vector<std::uint64_t> k(hostKeys.begin(), hostKeys.end());
  thrust::device_vector<int> idx(keys.size());
  thrust::sequence(idx.begin(), idx.end());
  thrust::stable_sort_by_key(k.begin(), k.end(), idx.begin());
  std::vector<int> order(keys.size());
  thrust::copy(idx.begin(), idx.end(), order.begin());
  thrust::copy(k.begin(), k.end(), hostKeys.begin());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {hostKeys[i], order[i]};
}

// Smallest distance between two of the (distinct) points: a sweep in x with
// the points of the current strip ordered by y.
double closestDistance(const std::vector<Point2>& pts) {
  if (pts.size() < 2) return INFINITY;
  std::vector<int> byX(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) byX[i] = static_cast<int>(i);
  std::sort(byX.begin(), byX.end(), [&](int a, int b) { return pts[a].x < pts[b].x; });
  double best = INFINITY;
  std::set<std::pair<double, int>> strip;
  std::size_t left = 0;
  for (const int i : byX) {
    const Point2 p = pts[i];
    while (left < byX.size() && pts[byX[left]].x < p.x - best) {
      strip.erase({pts[byX[left]].y, byX[left]});
      ++left;
    }
    for (auto it = strip.lower_bound({p.y - best, -1}); it != strip.end() && it->first <= p.y + best; ++it) {
      const double dx = pts[it->second].x - p.x, dy = it->first - p.y;
      best = std::min(best, std::sqrt(dx * dx + dy * dy));
    }
    strip.insert({p.y, i});
  }
  return best;
}

// Replaces the constraint (a, b) by its pieces between the input points that
// lie exactly on it (exact orientation, betweenness by coordinate order), so
// no segment handed to the driver passes through a point.
void appendPieces(const std::vector<Point2>& pts, const std::vector<int>& byX, const std::vector<int>& byY, int a,
                  int b, std::vector<Segment>& out) {
  const Point2 pa = pts[a], pb = pts[b];
  const bool alongX = pa.x != pb.x;
  const std::vector<int>& order = alongX ? byX : byY;
  const auto coord = [&](int i) { return alongX ? pts[i].x : pts[i].y; };
  const double lo = std::min(coord(a), coord(b)), hi = std::max(coord(a), coord(b));
  const auto first =
      std::upper_bound(order.begin(), order.end(), lo, [&](double v, int i) { return v < coord(i); });
  std::vector<int> on;
  for (auto it = first; it != order.end() && coord(*it) < hi; ++it) {
    const Point2 p = pts[*it];
    if (expansion::orient2dExactSign(134217729.0, pa.x, pa.y, pb.x, pb.y, p.x, p.y) == 0) on.push_back(*it);
  }
  // `order` runs from lo to hi; walk from a to b.
  if (coord(a) > coord(b)) std::reverse(on.begin(), on.end());
  int from = a;
  on.push_back(b);
  for (const int to : on) {
    out.push_back(Segment{{std::min(from, to), std::max(from, to)}});
    from = to;
  }
}

// Builds the driver's input from n points and m pairs read through the two
// accessors, runs it, and returns the triangles in the caller's indices.
template <class GetPoint, class GetPair>
std::vector<Tri> triangulate(int n, long long m, GetPoint getPoint, GetPair getPair) {
  if (n > kMaxPoints)
    throw std::runtime_error("pointVecIn: too many points for the triangulator (at most " +
                             std::to_string(kMaxPoints) + ")");
  if (m > kMaxConstraints)
    throw std::runtime_error("constraintVec: too many constraints for the triangulator (at most " +
                             std::to_string(kMaxConstraints) + ")");

  // Merge exact duplicates into their first occurrence.
  std::vector<std::pair<std::uint64_t, int>> keys(n);
  for (int i = 0; i < n; ++i) {
    const float2 p = getPoint(i);
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      throw std::runtime_error("pointVecIn: point " + std::to_string(i) + " has a coordinate that is not finite");
    keys[i] = {pointKey(p.x, p.y), i};
  }
  sortKeys(keys);
  std::vector<int> toUnique(n);
  std::vector<char> isFirst(n, 0);
  for (int i = 0; i < n; ++i) {
    if (i == 0 || keys[i].first != keys[i - 1].first) isFirst[keys[i].second] = 1;
  }
  std::vector<int> uniqueToInput;
  uniqueToInput.reserve(n);
  for (int i = 0; i < n; ++i)
    if (isFirst[i]) {
      toUnique[i] = static_cast<int>(uniqueToInput.size());
      uniqueToInput.push_back(i);
    }
  for (int i = 0; i < n; ++i) {
    if (i == 0 || keys[i].first != keys[i - 1].first) continue;
    // Same key as the previous entry; the run's first entry is the smallest index.
    int j = i - 1;
    while (!isFirst[keys[j].second]) --j;
    toUnique[keys[i].second] = toUnique[keys[j].second];
  }

  DelaunayInput input;
  input.points.resize(uniqueToInput.size());
  for (std::size_t k = 0; k < uniqueToInput.size(); ++k) {
    const float2 p = getPoint(uniqueToInput[k]);
    input.points[k] = Point2{static_cast<double>(p.x), static_cast<double>(p.y)};
  }
  if (input.points.size() >= 2) {
    double magnitude = 0.0;
    for (const Point2& p : input.points) magnitude = std::max({magnitude, std::fabs(p.x), std::fabs(p.y)});
    // Two float values a != b of which one has magnitude s or more differ by
    // more than s * 2^-25. So a pair of distinct points closer than
    // magnitude / 2^48 differs only in coordinates below magnitude * 2^-23,
    // and both of its points have such a coordinate: the closest pair among
    // the points with a coordinate below magnitude * 2^-22 decides the test.
    const double small = magnitude * 0x1p-22;
    std::vector<Point2> candidates;
    for (const Point2& p : input.points)
      if (std::fabs(p.x) < small || std::fabs(p.y) < small) candidates.push_back(p);
    const double closest = closestDistance(candidates);
    if (magnitude > kMaxRangeRatio * closest)
      throw std::runtime_error(
          "pointVecIn: coordinates span too wide a range for an exact triangulation (supported: the largest "
          "coordinate magnitude at most 2^48 times the smallest distance between two distinct points)");
  }

  std::vector<int> byX(input.points.size()), byY(input.points.size());
  for (std::size_t i = 0; i < byX.size(); ++i) byX[i] = byY[i] = static_cast<int>(i);
  if (m > 0) {
    std::sort(byX.begin(), byX.end(), [&](int a, int b) { return input.points[a].x < input.points[b].x; });
    std::sort(byY.begin(), byY.end(), [&](int a, int b) { return input.points[a].y < input.points[b].y; });
  }
  input.constraints.reserve(m);
  for (long long j = 0; j < m; ++j) {
    const int2 c = getPair(j);
    if (c.x < 0 || c.x >= n || c.y < 0 || c.y >= n)
      throw std::runtime_error("constraintVec: constraint " + std::to_string(j) + " (" + std::to_string(c.x) + ", " +
                               std::to_string(c.y) + ") has an index outside [0, " + std::to_string(n) + ")");
    const int a = toUnique[c.x], b = toUnique[c.y];
    if (a == b) continue;
    appendPieces(input.points, byX, byY, a, b, input.constraints);
  }
  // Duplicate and reversed constraints are one constraint.
  std::sort(input.constraints.begin(), input.constraints.end(), [](const Segment& p, const Segment& q) {
    return p.v[0] < q.v[0] || (p.v[0] == q.v[0] && p.v[1] < q.v[1]);
  });
  input.constraints.erase(std::unique(input.constraints.begin(), input.constraints.end(),
                                      [](const Segment& p, const Segment& q) {
                                        return p.v[0] == q.v[0] && p.v[1] == q.v[1];
                                      }),
                          input.constraints.end());

  if (input.points.size() < 3) {
    std::cout << "Input too degenerate!!!\n" << std::endl;
    throw std::runtime_error("Input too degenerate!!!");
  }

  DelaunayOutput output;
  {
    GpuDelaunay gpuDel;
    try {
      gpuDel.compute(input, output);
    } catch (...) {
      std::fflush(stdout);
      throw;
    }
  }
  std::cout << "TIME: " << output.totalMs << "(" << output.initMs << ", " << output.splitMs << ", " << output.flipMs
            << ", " << output.relocateMs << ", " << output.sortMs << ", " << output.constraintMs << ", "
            << output.outputMs << ")" << std::endl;
  std::fflush(stdout);

  for (Tri& t : output.triangles)
    for (int& v : t.v) v = uniqueToInput[v];
  return std::move(output.triangles);
}

}  // namespace

std::vector<int3> run_delaunay(const std::vector<float2>& points, const std::vector<int2>& constraints) {
  const std::vector<Tri> tris = triangulate(
      static_cast<int>(std::min<std::size_t>(points.size(), kMaxPoints + 1)),
      static_cast<long long>(constraints.size()), [&](int i) { return points[i]; },
      [&](long long j) { return constraints[j]; });
  std::vector<int3> result(tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) result[i] = make_int3(tris[i].v[0], tris[i].v[1], tris[i].v[2]);
  return result;
}

std::vector<int> run_delaunay_flat(const std::vector<float>& xy, const std::vector<int>& pairs) {
  const std::vector<Tri> tris = triangulate(
      static_cast<int>(std::min<std::size_t>(xy.size() / 2, kMaxPoints + 1)), static_cast<long long>(pairs.size() / 2),
      [&](int i) { return make_float2(xy[2 * i], xy[2 * i + 1]); },
      [&](long long j) { return make_int2(pairs[2 * j], pairs[2 * j + 1]); });
  std::vector<int> result(3 * tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i)
    for (int k = 0; k < 3; ++k) result[3 * i + k] = tris[i].v[k];
  return result;
}
