// Brute-force references for a collider mesh's shape, in double, by exact
// positions and over all pairs of faces: whether it is closed (every side,
// by position, shared by exactly two faces), whether a winding runs every
// shared side once in each direction, the volume it encloses, and how thick
// it is at each vertex (the shortest inward ray from four points of each
// face at the vertex to another face).
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "port/device.cuh"

namespace collider_oracle {

using P = std::array<double, 3>;

inline P at(const std::vector<float3>& x, int v) { return {x[v].x, x[v].y, x[v].z}; }
inline P sub(P a, P b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(P a, P b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline P cross(P a, P b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Per vertex: an id shared by exactly the vertices at its position.
inline std::vector<int> position_ids(const std::vector<float3>& x) {
  std::map<std::tuple<float, float, float>, int> ids;
  std::vector<int> id(x.size());
  for (std::size_t v = 0; v < x.size(); ++v)
    id[v] = ids.emplace(std::make_tuple(x[v].x, x[v].y, x[v].z), static_cast<int>(ids.size())).first->second;
  return id;
}

// Directed sides by position id: (from, to) -> how many faces run along it.
inline std::map<std::pair<int, int>, int> directed_sides(const std::vector<float3>& x, const std::vector<int3>& faces) {
  const std::vector<int> id = position_ids(x);
  std::map<std::pair<int, int>, int> count;
  for (const int3 f : faces) {
    const int c[3] = {id[f.x], id[f.y], id[f.z]};
    for (int k = 0; k < 3; ++k) ++count[{c[k], c[(k + 1) % 3]}];
  }
  return count;
}

inline bool closed_by_position(const std::vector<float3>& x, const std::vector<int3>& faces) {
  if (faces.empty()) return false;
  std::map<std::pair<int, int>, int> undirected;
  for (const auto& [side, n] : directed_sides(x, faces))
    undirected[{std::min(side.first, side.second), std::max(side.first, side.second)}] += n;
  for (const auto& [side, n] : undirected)
    if (n != 2) return false;
  return true;
}

// Every side run once in each direction.
inline bool wound_consistently(const std::vector<float3>& x, const std::vector<int3>& faces) {
  const auto count = directed_sides(x, faces);
  for (const auto& [side, n] : count) {
    const auto back = count.find({side.second, side.first});
    if (n != 1 || back == count.end() || back->second != 1) return false;
  }
  return true;
}

inline double enclosed_volume(const std::vector<float3>& x, const std::vector<int3>& faces) {
  double v = 0.0;
  for (const int3 f : faces) v += dot(at(x, f.x), cross(at(x, f.y), at(x, f.z)));
  return v / 6.0;
}

// Distance along unit dir from o to the triangle, infinity when missed.
inline double ray_hit(P o, P dir, P a, P b, P c) {
  const P e1 = sub(b, a), e2 = sub(c, a), p = cross(dir, e2);
  const double det = dot(e1, p);
  if (std::fabs(det) < 1e-30) return INFINITY;
  const P s = sub(o, a);
  const double u = dot(s, p) / det;
  if (u < 0.0 || u > 1.0) return INFINITY;
  const P q = cross(s, e1);
  const double v = dot(dir, q) / det;
  if (v < 0.0 || u + v > 1.0) return INFINITY;
  const double t = dot(e2, q) / det;
  return t > 0.0 ? t : INFINITY;
}

// Per vertex (faces wound outwards): the shortest inward ray from the
// centroid and the points (0.6, 0.2, 0.2), (0.2, 0.6, 0.2), (0.2, 0.2, 0.6)
// of any face at its position to any other face; infinity where none.
inline std::vector<double> thickness_by_rays(const std::vector<float3>& x, const std::vector<int3>& faces) {
  const std::vector<int> id = position_ids(x);
  std::map<int, double> by_position;
  const double w[4][3] = {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.6, 0.2, 0.2}, {0.2, 0.6, 0.2}, {0.2, 0.2, 0.6}};
  for (std::size_t t = 0; t < faces.size(); ++t) {
    const P a = at(x, faces[t].x), b = at(x, faces[t].y), c = at(x, faces[t].z);
    P n = cross(sub(b, a), sub(c, a));
    const double len = std::sqrt(dot(n, n));
    double nearest = INFINITY;
    if (len > 0.0) {
      const P in{-n[0] / len, -n[1] / len, -n[2] / len};
      for (const auto& s : w) {
        const P o{s[0] * a[0] + s[1] * b[0] + s[2] * c[0], s[0] * a[1] + s[1] * b[1] + s[2] * c[1],
                  s[0] * a[2] + s[1] * b[2] + s[2] * c[2]};
        for (std::size_t u = 0; u < faces.size(); ++u)
          if (u != t) nearest = std::min(nearest, ray_hit(o, in, at(x, faces[u].x), at(x, faces[u].y), at(x, faces[u].z)));
      }
    }
    for (const int v : {faces[t].x, faces[t].y, faces[t].z}) {
      auto it = by_position.emplace(id[v], INFINITY).first;
      it->second = std::min(it->second, nearest);
    }
  }
  std::vector<double> out(x.size(), INFINITY);
  for (std::size_t v = 0; v < x.size(); ++v) {
    const auto it = by_position.find(id[v]);
    if (it != by_position.end()) out[v] = it->second;
  }
  return out;
}

}  // namespace collider_oracle
