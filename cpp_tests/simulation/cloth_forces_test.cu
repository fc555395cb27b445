// The cloth force kernels against serial double-precision references written
// here: element energies differentiated by central differences (forces,
// exact Jacobian blocks), Gauss-Newton blocks from finite-difference angle
// gradients, rest and rigid-motion invariance, per-element conservation of
// force and torque, optional outputs, and the per-vertex kernels.
#include "port/device.cuh"
#include "simulation/cloth_forces.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <thrust/copy.h>
#include <thrust/device_vector.h>

#include "simulation/device_math.cuh"
#include "simulation/scene_init.h"
#include "simulation/simulation_sizes.h"

namespace {

// ---- double-precision vectors for the references --------------------------------------

using V3 = std::array<double, 3>;
using M3 = std::array<std::array<double, 3>, 3>;

V3 operator+(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 operator-(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 operator*(double s, const V3& a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const V3& a) { return std::sqrt(dot(a, a)); }
V3 unit_or_zero(const V3& a, double threshold) {
  const double l = norm(a);
  return l > threshold ? (1.0 / l) * a : V3{0, 0, 0};
}

M3 zero_m3() { return M3{}; }
M3 outer(const V3& a, const V3& b) {
  M3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i] * b[j];
  return r;
}
M3& operator+=(M3& a, const M3& b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] += b[i][j];
  return a;
}
M3 operator*(double s, const M3& a) {
  M3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = s * a[i][j];
  return r;
}
M3 identity_m3() {
  M3 r{};
  r[0][0] = r[1][1] = r[2][2] = 1.0;
  return r;
}

V3 to_v3(float3 v) { return {v.x, v.y, v.z}; }
float3 to_f3(const V3& v) {
  return make_float3(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}
M3 to_m3(const Mat3& m) {
  M3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m.m[i][j];
  return r;
}
std::vector<V3> to_v3(const std::vector<float3>& v) {
  std::vector<V3> r;
  for (float3 p : v) r.push_back(to_v3(p));
  return r;
}
std::vector<float3> to_f3(const std::vector<V3>& v) {
  std::vector<float3> r;
  for (const V3& p : v) r.push_back(to_f3(p));
  return r;
}

// ---- device transfer ------------------------------------------------------------------

template <class T>
thrust::device_vector<T> upload(const std::vector<T>& h) {
  return thrust::device_vector<T>(h.begin(), h.end());
}
template <class T>
std::vector<T> download(const thrust::device_vector<T>& d) {
  std::vector<T> h(d.size());
  if (!h.empty()) thrust::copy(d.begin(), d.end(), h.begin());  // an empty vector's begin() is null
  return h;
}
template <class T>
T* ptr(thrust::device_vector<T>& d) {
  return d.empty() ? nullptr : thrust::raw_pointer_cast(d.data());
}
template <class T>
const T* ptr(const thrust::device_vector<T>& d) {
  return d.empty() ? nullptr : thrust::raw_pointer_cast(d.data());
}

unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kClothThreadsPerBlock); }

// ---- scenes ---------------------------------------------------------------------------

constexpr float kBendingK = 0.7f;

// The mesh arrays the kernels read, built here with the scene conventions
// (edges stored (lower, higher), working triangles (A, B, C) with A the
// smallest index and counter-clockwise about +z at rest, edge triples, slot-x
// triangle running along its edge from the lower to the higher index), plus
// the stitch inputs.
struct Scene {
  std::vector<V3> rest;
  std::vector<std::array<int, 3>> corners;  // (A, B, C) per triangle
  std::vector<int2> edges;
  std::map<std::pair<int, int>, int> edge_id;
  std::vector<int3> triangles;  // (e_AB, e_AC, e_BC)
  std::vector<int2> edge_triangles;
  std::vector<int2> opposite;
  std::vector<Mat2> triangle_rest;
  std::vector<float> rest_lengths;
  std::vector<float4> ibm_q;

  std::vector<int2> stitches;
  std::vector<int> vertex_object;
  std::vector<ObjectDataInput> objects;
  std::vector<std::uint8_t> flags;
  std::vector<int> proxy;
  float stitch_rest = 0.002f;
  float stitch_factor = 2000.0f;

  int vertex_count() const { return static_cast<int>(rest.size()); }
  int edge_count() const { return static_cast<int>(edges.size()); }
  int triangle_count() const { return static_cast<int>(triangles.size()); }
  int stitch_count() const { return static_cast<int>(stitches.size()); }
  int edge(int p, int q) const { return edge_id.at({std::min(p, q), std::max(p, q)}); }
};

ObjectDataInput object_with_granularity(float g) {
  ObjectDataInput o{};
  o.granularity = g;
  o.mass = 1.0f;
  return o;
}

void set_single_object(Scene& s) {
  s.objects = {object_with_granularity(1.0f)};
  s.vertex_object.assign(s.rest.size(), 0);
  s.flags.assign(s.rest.size(), 0);
  s.proxy.resize(s.rest.size());
  std::iota(s.proxy.begin(), s.proxy.end(), 0);
}

// Builds the mesh arrays of `tris` (vertex triples, any order) over planar
// rest positions; the bending coefficients come from the scene set-up kernel.
Scene mesh_scene(std::vector<V3> rest, const std::vector<std::array<int, 3>>& tris) {
  Scene s;
  s.rest = std::move(rest);
  const V3 up{0, 0, 1};
  for (const auto& t : tris) {
    const int A = std::min({t[0], t[1], t[2]});
    int B = -1, C = -1;
    for (int v : t)
      if (v != A) (B < 0 ? B : C) = v;
    if (dot(cross(s.rest[B] - s.rest[A], s.rest[C] - s.rest[A]), up) < 0) std::swap(B, C);
    s.corners.push_back({A, B, C});
    for (auto [p, q] : {std::pair{A, B}, std::pair{A, C}, std::pair{B, C}})
      s.edge_id.emplace(std::pair{std::min(p, q), std::max(p, q)}, 0);
  }
  for (auto& [key, id] : s.edge_id) {
    id = static_cast<int>(s.edges.size());
    s.edges.push_back(make_int2(key.first, key.second));
  }
  s.edge_triangles.assign(s.edges.size(), make_int2(-1, -1));
  for (int t = 0; t < static_cast<int>(s.corners.size()); ++t) {
    const auto [A, B, C] = s.corners[t];
    const int eAB = s.edge(A, B), eAC = s.edge(A, C), eBC = s.edge(B, C);
    s.triangles.push_back(make_int3(eAB, eAC, eBC));
    s.edge_triangles[eAB].x = t;
    s.edge_triangles[eAC].y = t;
    const int lo = std::min(B, C), hi = std::max(B, C);
    if (dot(up, cross(s.rest[hi] - s.rest[lo], s.rest[A] - s.rest[lo])) > 0)
      s.edge_triangles[eBC].x = t;
    else
      s.edge_triangles[eBC].y = t;

    const V3 u = s.rest[B] - s.rest[A], v = s.rest[C] - s.rest[A];
    const V3 uh = unit_or_zero(u, 1e-8), nh = unit_or_zero(cross(u, v), 1e-8), wh = cross(nh, uh);
    Mat2 m{};
    m.m[0][0] = static_cast<float>(norm(u));
    m.m[0][1] = static_cast<float>(dot(v, uh));
    m.m[1][1] = static_cast<float>(dot(v, wh));
    s.triangle_rest.push_back(m);
  }
  for (int e = 0; e < s.edge_count(); ++e) {
    const int2 pq = s.edges[e];
    int o[2] = {-1, -1};
    const int slots[2] = {s.edge_triangles[e].x, s.edge_triangles[e].y};
    for (int k = 0; k < 2; ++k)
      if (slots[k] >= 0)
        for (int v : s.corners[slots[k]])
          if (v != pq.x && v != pq.y) o[k] = v;
    s.opposite.push_back(make_int2(o[0], o[1]));
    s.rest_lengths.push_back(static_cast<float>(norm(s.rest[pq.x] - s.rest[pq.y])));
  }
  set_single_object(s);

  thrust::device_vector<float4> q(s.edges.size(), make_float4(0, 0, 0, 0));
  const auto edges = upload(s.edges);
  const auto edge_triangles = upload(s.edge_triangles);
  const auto opposite = upload(s.opposite);
  const auto rest_f = upload(to_f3(s.rest));
  const auto triangle_rest = upload(s.triangle_rest);
  PORT_LAUNCH(precompute_IBM_Q, blocks(s.edge_count()), kClothThreadsPerBlock)(
      ptr(q), ptr(edges), ptr(edge_triangles), ptr(rest_f), ptr(opposite), ptr(triangle_rest), s.edge_count());
  s.ibm_q = download(q);
  return s;
}

// A jittered nx x ny grid of spacing 0.1 with alternating diagonals and
// shuffled vertex indices, so that both orders of B and C occur. Large enough
// that every kernel runs several blocks.
Scene grid_scene(int nx = 20, int ny = 20, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.02, 0.02);
  const int n = nx * ny;
  std::vector<int> id(n);
  std::iota(id.begin(), id.end(), 0);
  std::shuffle(id.begin(), id.end(), rng);
  std::vector<V3> rest(n);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) rest[id[j * nx + i]] = {0.1 * i + jitter(rng), 0.1 * j + jitter(rng), 0.0};
  std::vector<std::array<int, 3>> tris;
  for (int j = 0; j + 1 < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i) {
      const int a = id[j * nx + i], b = id[j * nx + i + 1], c = id[(j + 1) * nx + i], d = id[(j + 1) * nx + i + 1];
      if ((i + j) % 2 == 0) {
        tris.push_back({a, b, d});
        tris.push_back({a, d, c});
      } else {
        tris.push_back({a, b, c});
        tris.push_back({b, d, c});
      }
    }
  return mesh_scene(rest, tris);
}

// Two objects of granularity 2 and 3; stitches join vertex pairs whose rest
// positions lie exactly the stitch rest length apart, within one object and
// across both.
Scene stitch_scene(unsigned seed = 11) {
  Scene s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(-1.0, 1.0);
  const int pairs = 300;
  for (int i = 0; i < pairs; ++i) {
    const V3 a{coord(rng), coord(rng), coord(rng)};
    const V3 dir = unit_or_zero(V3{coord(rng), coord(rng), coord(rng)}, 1e-3);
    s.rest.push_back(a);
    s.rest.push_back(a + (0.002 / std::max(norm(dir), 1e-12)) * dir);
  }
  set_single_object(s);
  s.objects = {object_with_granularity(2.0f), object_with_granularity(3.0f)};
  for (int v = 0; v < s.vertex_count(); ++v) s.vertex_object[v] = (v % 4 < 3) ? 0 : 1;
  for (int i = 0; i < pairs; ++i) s.stitches.push_back(i % 2 ? make_int2(2 * i, 2 * i + 1) : make_int2(2 * i + 1, 2 * i));
  return s;
}

// ---- the kernels under test --------------------------------------------------------------

enum class Model { Membrane, QuadraticBending, DihedralBending, Springs, Stitches };

const char* name_of(Model m) {
  switch (m) {
    case Model::Membrane: return "Membrane";
    case Model::QuadraticBending: return "QuadraticBending";
    case Model::DihedralBending: return "DihedralBending";
    case Model::Springs: return "Springs";
    case Model::Stitches: return "Stitches";
  }
  return "";
}

enum Output : unsigned { kForces = 1, kEnergy = 2, kDiagonal = 4, kOffDiagonal = 8, kPair = 16 };
constexpr unsigned kOutputKinds[] = {kForces, kEnergy, kDiagonal, kOffDiagonal, kPair};

// Outputs each kernel produces (kPair: pair blocks for bending, stitch blocks
// for stitches) and those it cannot decline.
unsigned produced(Model m) {
  switch (m) {
    case Model::Membrane: return kForces | kEnergy | kDiagonal | kOffDiagonal;
    case Model::QuadraticBending: return kForces | kEnergy | kDiagonal;
    case Model::DihedralBending: return kForces | kDiagonal | kOffDiagonal | kPair;
    case Model::Springs: return kForces | kEnergy | kDiagonal | kOffDiagonal;
    case Model::Stitches: return kForces | kEnergy | kDiagonal | kPair;
  }
  return 0;
}
unsigned required(Model m) {
  return m == Model::QuadraticBending || m == Model::DihedralBending ? 0u : unsigned(kForces);
}

Scene scene_for(Model m) { return m == Model::Stitches ? stitch_scene() : grid_scene(); }

int element_count(Model m, const Scene& s) {
  switch (m) {
    case Model::Membrane: return s.triangle_count();
    case Model::Stitches: return s.stitch_count();
    default: return s.edge_count();
  }
}

struct Result {
  std::vector<float3> forces;
  std::vector<float> energy;
  std::vector<Mat3> diagonal, off_diagonal, pair;
};

// The scene's arrays and positions on the device, uploaded once, with one
// set of output arrays for the requested outputs.
struct DeviceRun {
  DeviceRun(Model model, const Scene& scene, const std::vector<float3>& x, unsigned request,
            SpringCurvature spring_curvature = SpringCurvature::floored)
      : m(model),
        curvature(spring_curvature),
        s(scene),
        xd(upload(x)),
        edges(upload(s.edges)),
        triangles(upload(s.triangles)),
        edge_triangles(upload(s.edge_triangles)),
        opposite(upload(s.opposite)),
        triangle_rest(upload(s.triangle_rest)),
        rest_lengths(upload(s.rest_lengths)),
        ibm_q(upload(s.ibm_q)),
        stitches(upload(s.stitches)),
        vertex_object(upload(s.vertex_object)),
        objects(upload(s.objects)),
        flags(upload(s.flags)),
        proxy(upload(s.proxy)) {
    const int nv = s.vertex_count();
    const int pair_count = m == Model::Stitches ? s.stitch_count() : s.edge_count();
    forces.resize(request & kForces ? nv : 0);
    energy.resize(request & kEnergy ? nv : 0);
    diagonal.resize(request & kDiagonal ? nv : 0);
    off_diagonal.resize(request & kOffDiagonal ? s.edge_count() : 0);
    pair.resize(request & kPair ? pair_count : 0);
    clear();
  }

  void clear() {
    clear(forces);
    clear(energy);
    clear(diagonal);
    clear(off_diagonal);
    clear(pair);
  }

  // Launches the kernel over elements [first, first + count). A sub-range
  // is only meaningful for per-vertex outputs, since element-indexed arrays
  // are offset with it.
  void launch(int first, int count, unsigned grid = 0) {
    if (count <= 0) return;
    const unsigned g = grid ? grid : blocks(count);
    switch (m) {
      case Model::Membrane:
        PORT_LAUNCH(compute_BW_FEM, g, kClothThreadsPerBlock)(
            ptr(off_diagonal), ptr(diagonal), ptr(forces), ptr(energy), ptr(xd), ptr(triangles) + first,
            ptr(edges), ptr(vertex_object), static_cast<const float*>(nullptr), ptr(triangle_rest) + first, count);
        break;
      case Model::QuadraticBending:
        PORT_LAUNCH(compute_quadratic_Bending_IBM, g, kClothThreadsPerBlock)(
            ptr(off_diagonal), ptr(diagonal), ptr(pair), ptr(forces), ptr(energy), ptr(ibm_q) + first, ptr(xd),
            ptr(edges) + first, ptr(edge_triangles) + first, ptr(triangles), ptr(opposite) + first, count, kBendingK);
        break;
      case Model::DihedralBending:
        PORT_LAUNCH(compute_dihedral_bending_Fizt, g, kClothThreadsPerBlock)(
            ptr(off_diagonal), ptr(diagonal), ptr(pair), ptr(forces), ptr(xd), ptr(edges) + first,
            ptr(edge_triangles) + first, ptr(triangles), ptr(opposite) + first, count, kBendingK);
        break;
      case Model::Springs:
        PORT_LAUNCH(compute_spring_forces, g, kClothThreadsPerBlock)(
            ptr(off_diagonal), ptr(diagonal), ptr(forces), ptr(energy), ptr(xd), ptr(edges) + first,
            ptr(rest_lengths) + first, count, curvature);
        break;
      case Model::Stitches:
        PORT_LAUNCH(compute_stitch_constraint, g, kClothThreadsPerBlock)(
            ptr(pair), ptr(diagonal), ptr(forces), ptr(energy), ptr(xd), ptr(vertex_object), ptr(objects),
            ptr(flags), ptr(stitches) + first, ptr(proxy), s.stitch_rest, s.stitch_factor, count);
        break;
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }

  Result result() const {
    return Result{download(forces), download(energy), download(diagonal), download(off_diagonal), download(pair)};
  }

  // The forces alone, read with one plain copy.
  std::vector<float3> forces_now() const {
    std::vector<float3> f(forces.size());
    if (!f.empty()) cudaMemcpy(f.data(), ptr(forces), f.size() * sizeof(float3), cudaMemcpyDeviceToHost);
    return f;
  }

  template <class T>
  static void clear(thrust::device_vector<T>& v) {
    if (!v.empty()) cudaMemset(ptr(v), 0, v.size() * sizeof(T));
  }

  Model m;
  SpringCurvature curvature;
  const Scene& s;
  thrust::device_vector<float3> xd;
  thrust::device_vector<int2> edges;
  thrust::device_vector<int3> triangles;
  thrust::device_vector<int2> edge_triangles, opposite;
  thrust::device_vector<Mat2> triangle_rest;
  thrust::device_vector<float> rest_lengths;
  thrust::device_vector<float4> ibm_q;
  thrust::device_vector<int2> stitches;
  thrust::device_vector<int> vertex_object;
  thrust::device_vector<ObjectDataInput> objects;
  thrust::device_vector<std::uint8_t> flags;
  thrust::device_vector<int> proxy;
  thrust::device_vector<float3> forces;
  thrust::device_vector<float> energy;
  thrust::device_vector<Mat3> diagonal, off_diagonal, pair;
};

// Runs one kernel over all its elements with the requested outputs,
// `repeats` times into the same arrays, on `grid` blocks (default: one
// thread per element); springs with the given curvature.
Result run(Model m, const Scene& s, const std::vector<float3>& x, unsigned request, int repeats = 1,
           unsigned grid = 0, SpringCurvature curvature = SpringCurvature::floored) {
  DeviceRun r(m, s, x, request, curvature);
  for (int k = 0; k < repeats; ++k) r.launch(0, element_count(m, s), grid);
  return r.result();
}

// ---- references --------------------------------------------------------------------------

// One element's energy as a function of the positions of its vertices; v[0]
// is the vertex the kernel books the energy at.
struct RefElement {
  std::vector<int> v;
  std::function<double(const std::vector<V3>&)> energy;
};

// The membrane's three measures of a triangle (A, B, C) = y: stretch of the
// two deformation-gradient columns, lu - 1 and lv - 1, and the shear, the
// cosine between them; and its area weight 0.5 |det D|.
struct MembraneMeasures {
  double Cu, Cv, c, area;
};
MembraneMeasures membrane_measures(const Mat2& D, const std::vector<V3>& y) {
  const double d00 = D.m[0][0], d01 = D.m[0][1], d10 = D.m[1][0], d11 = D.m[1][1];
  const double det = d00 * d11 - d01 * d10;
  if (std::fabs(det) < 1e-6) return {0, 0, 0, 0};
  const double G00 = d11 / det, G01 = -d01 / det, G10 = -d10 / det, G11 = d00 / det;
  const V3 e1 = y[1] - y[0], e2 = y[2] - y[0];
  const V3 wu = G00 * e1 + G10 * e2, wv = G01 * e1 + G11 * e2;
  const double lu = norm(wu), lv = norm(wv);
  return {lu - 1, lv - 1, dot(wu, wv) / (lu * lv), 0.5 * std::fabs(det)};
}

double membrane_energy(const Mat2& D, const std::vector<V3>& y) {
  const MembraneMeasures m = membrane_measures(D, y);
  return 0.5 * 8000.0 * m.area * (m.Cu * m.Cu + m.Cv * m.Cv + m.c * m.c);
}

// The hinge angle with the kernel's orientation: y = (a, b, o0, o1).
double hinge_angle(const std::vector<V3>& y) {
  const V3 n0 = unit_or_zero(cross(y[0] - y[2], y[1] - y[2]), 1e-12);
  const V3 n1 = unit_or_zero(cross(y[1] - y[3], y[0] - y[3]), 1e-12);
  const V3 e = unit_or_zero(y[1] - y[0], 1e-12);
  return std::atan2(dot(cross(n0, n1), e), dot(n0, n1));
}

// Spring-law stitch stiffness with the kernel's rules, or 0 when the stitch
// acts on nothing: ends through their representatives, skipped when they
// share one, when both are flagged or when they coincide.
struct RefStitch {
  int a = -1, b = -1;
  double k = 0, rest = 0;
};
RefStitch reference_stitch(const Scene& s, const std::vector<V3>& x, int i) {
  RefStitch r;
  const int a = s.proxy[s.stitches[i].x], b = s.proxy[s.stitches[i].y];
  if (a == b || (s.flags[a] && s.flags[b])) return r;
  const double L = norm(x[a] - x[b]);
  if (L <= 1e-7) return r;
  r.rest = std::max(static_cast<double>(s.stitch_rest), 1e-6);
  const double C = L - r.rest;
  const double g = std::min(s.objects[s.vertex_object[a]].granularity, s.objects[s.vertex_object[b]].granularity);
  r.k = std::min(g * 0.05 * s.stitch_factor, std::fabs(100000.0 / C));
  r.a = a;
  r.b = b;
  return r;
}

// The elements of a kernel at positions x (stitch stiffness held at its value
// there, as the kernel treats it).
std::vector<RefElement> reference_elements(Model m, const Scene& s, const std::vector<V3>& x) {
  std::vector<RefElement> out;
  switch (m) {
    case Model::Membrane:
      for (int t = 0; t < s.triangle_count(); ++t) {
        const Mat2 D = s.triangle_rest[t];
        const auto [A, B, C] = s.corners[t];
        out.push_back({{A, B, C}, [D](const std::vector<V3>& y) { return membrane_energy(D, y); }});
      }
      break;
    case Model::QuadraticBending:
      for (int e = 0; e < s.edge_count(); ++e) {
        if (s.opposite[e].x < 0 || s.opposite[e].y < 0) continue;
        const float4 q4 = s.ibm_q[e];
        const std::array<double, 4> q{q4.x, q4.y, q4.z, q4.w};
        out.push_back({{s.edges[e].x, s.edges[e].y, s.opposite[e].x, s.opposite[e].y},
                       [q](const std::vector<V3>& y) {
                         V3 sum{0, 0, 0};
                         for (int j = 0; j < 4; ++j) sum = sum + q[j] * y[j];
                         return 0.5 * kBendingK * dot(sum, sum);
                       }});
      }
      break;
    case Model::DihedralBending:
      for (int e = 0; e < s.edge_count(); ++e) {
        if (s.opposite[e].x < 0 || s.opposite[e].y < 0) continue;
        out.push_back({{s.edges[e].x, s.edges[e].y, s.opposite[e].x, s.opposite[e].y},
                       [](const std::vector<V3>& y) {
                         const double theta = hinge_angle(y);
                         return 0.5 * kBendingK * theta * theta;
                       }});
      }
      break;
    case Model::Springs:
      for (int e = 0; e < s.edge_count(); ++e) {
        const double L0 = s.rest_lengths[e];
        if (!(L0 > 0)) continue;
        out.push_back({{s.edges[e].x, s.edges[e].y}, [L0](const std::vector<V3>& y) {
                         const double C = norm(y[0] - y[1]) - L0;
                         return 0.5 * (4000.0 / L0) * C * C;
                       }});
      }
      break;
    case Model::Stitches:
      for (int i = 0; i < s.stitch_count(); ++i) {
        const RefStitch r = reference_stitch(s, x, i);
        if (r.a < 0) continue;
        out.push_back({{r.a, r.b}, [r](const std::vector<V3>& y) {
                         const double C = norm(y[0] - y[1]) - r.rest;
                         return 0.5 * r.k * C * C;
                       }});
      }
      break;
  }
  return out;
}

std::vector<V3> gather(const RefElement& el, const std::vector<V3>& x) {
  std::vector<V3> y;
  for (int v : el.v) y.push_back(x[v]);
  return y;
}

std::vector<double> reference_energy(const std::vector<RefElement>& els, const std::vector<V3>& x) {
  std::vector<double> e(x.size(), 0.0);
  for (const auto& el : els) e[el.v[0]] += el.energy(gather(el, x));
  return e;
}

// Central differences of every element's energy, summed per vertex.
std::vector<V3> fd_gradient(const std::vector<RefElement>& els, const std::vector<V3>& x, double h = 1e-6) {
  std::vector<V3> g(x.size(), V3{0, 0, 0});
  for (const auto& el : els) {
    std::vector<V3> y = gather(el, x);
    for (std::size_t j = 0; j < y.size(); ++j)
      for (int c = 0; c < 3; ++c) {
        const double keep = y[j][c];
        y[j][c] = keep + h;
        const double ep = el.energy(y);
        y[j][c] = keep - h;
        const double em = el.energy(y);
        y[j][c] = keep;
        g[el.v[j]][c] += (ep - em) / (2 * h);
      }
  }
  return g;
}

using BlockMap = std::map<std::pair<int, int>, M3>;

// Four-point central differences of every element's energy: the Hessian
// block (p, q) holds d^2 E / dx_p dx_q^T.
BlockMap fd_hessian(const std::vector<RefElement>& els, const std::vector<V3>& x, double h = 1e-4) {
  BlockMap H;
  for (const auto& el : els) {
    std::vector<V3> y = gather(el, x);
    const std::size_t n = y.size();
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t l = 0; l < n; ++l) {
        M3& block = H[{el.v[j], el.v[l]}];
        for (int c = 0; c < 3; ++c)
          for (int d = 0; d < 3; ++d) {
            double sum = 0;
            for (int sj : {1, -1})
              for (int sl : {1, -1}) {
                const double kj = y[j][c], kl = y[l][d];
                y[j][c] += sj * h;
                y[l][d] += sl * h;
                sum += sj * sl * el.energy(y);
                y[j][c] = kj;
                y[l][d] = kl;
              }
            block[c][d] += sum / (4 * h * h);
          }
      }
  }
  return H;
}

M3 block_or_zero(const BlockMap& H, int p, int q) {
  const auto it = H.find({p, q});
  return it == H.end() ? zero_m3() : it->second;
}

// The force-Jacobian blocks -H arranged as the kernels store them.
void jacobian_from_hessian(const Scene& s, const BlockMap& H, std::vector<M3>& diagonal, std::vector<M3>& off) {
  diagonal.assign(s.vertex_count(), zero_m3());
  off.assign(s.edge_count(), zero_m3());
  for (int v = 0; v < s.vertex_count(); ++v) diagonal[v] = -1.0 * block_or_zero(H, v, v);
  for (int e = 0; e < s.edge_count(); ++e) off[e] = -1.0 * block_or_zero(H, s.edges[e].x, s.edges[e].y);
}

// ---- comparisons -------------------------------------------------------------------------

double max_norm(const std::vector<V3>& v) {
  double m = 0;
  for (const V3& p : v) m = std::max(m, norm(p));
  return m;
}
double max_entry(const std::vector<M3>& v) {
  double m = 0;
  for (const M3& b : v)
    for (const auto& r : b)
      for (double e : r) m = std::max(m, std::fabs(e));
  return m;
}

// Each vector within `rel` of the largest expected one.
void expect_vectors_near(const std::vector<float3>& got, const std::vector<V3>& want, double rel,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double tol = rel * std::max(max_norm(want), 1e-12);
  int bad = 0;
  for (std::size_t i = 0; i < got.size() && bad < 5; ++i)
    if (norm(to_v3(got[i]) - want[i]) > tol) {
      ++bad;
      ADD_FAILURE() << what << " at " << i << ": got (" << got[i].x << ", " << got[i].y << ", " << got[i].z
                    << "), want (" << want[i][0] << ", " << want[i][1] << ", " << want[i][2] << "), tol " << tol;
    }
}

void expect_blocks_near(const std::vector<Mat3>& got, const std::vector<M3>& want, double rel,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double tol = rel * std::max(max_entry(want), 1e-12);
  int bad = 0;
  for (std::size_t i = 0; i < got.size() && bad < 5; ++i)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if (std::fabs(got[i].m[r][c] - want[i][r][c]) > tol && bad < 5) {
          ++bad;
          ADD_FAILURE() << what << " block " << i << " (" << r << ", " << c << "): got " << got[i].m[r][c]
                        << ", want " << want[i][r][c] << ", tol " << tol;
        }
}

std::vector<V3> negated(const std::vector<V3>& v) {
  std::vector<V3> r;
  for (const V3& p : v) r.push_back(-1.0 * p);
  return r;
}

// Rest positions moved by noise of the given amplitude after scaling.
std::vector<float3> deformed(const Scene& s, double amplitude, double scale = 1.0, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-amplitude, amplitude);
  std::vector<float3> x;
  for (const V3& p : s.rest) x.push_back(to_f3(scale * p + V3{noise(rng), noise(rng), noise(rng)}));
  return x;
}

std::vector<float3> rigidly_moved(const std::vector<float3>& x) {
  const V3 axis = unit_or_zero(V3{1, 2, 3}, 0);
  const double angle = 0.7, c = std::cos(angle), s = std::sin(angle);
  const V3 shift{0.3, -1.2, 0.8};
  std::vector<float3> out;
  for (float3 pf : x) {
    const V3 p = to_v3(pf);
    // Rodrigues' rotation.
    const V3 r = c * p + s * cross(axis, p) + ((1 - c) * dot(axis, p)) * axis;
    out.push_back(to_f3(r + shift));
  }
  return out;
}

// Positions for the per-model deformation used by most tests: folded,
// stretched and sheared mesh; stitches pulled apart or together.
std::vector<float3> working_positions(Model m, const Scene& s) {
  return m == Model::Stitches ? deformed(s, 0.02) : deformed(s, 0.015, 1.05);
}

void PrintTo(Model m, std::ostream* os) { *os << name_of(m); }

class EveryForceKernel : public ::testing::TestWithParam<Model> {};

std::string model_name(const ::testing::TestParamInfo<Model>& info) { return name_of(info.param); }

const auto kAllModels = ::testing::Values(Model::Membrane, Model::QuadraticBending, Model::DihedralBending,
                                          Model::Springs, Model::Stitches);

// ---- invariance, conservation, gradients ---------------------------------------------------

TEST_P(EveryForceKernel, NoForceAtRestOrUnderRigidMotion) {
  const Model m = GetParam();
  const Scene s = scene_for(m);
  const std::vector<float3> rest = to_f3(s.rest);
  const double scale = max_norm(to_v3(run(m, s, working_positions(m, s), kForces).forces));
  ASSERT_GT(scale, 0.0);
  const std::vector<V3> zero(s.vertex_count(), V3{0, 0, 0});
  for (const auto& [label, x] : {std::pair{"rest", rest}, std::pair{"rigid", rigidly_moved(rest)}}) {
    const std::vector<float3> f = run(m, s, x, kForces).forces;
    EXPECT_LT(max_norm(to_v3(f)), 1e-4 * scale) << label;
  }
}

TEST_P(EveryForceKernel, EachElementConservesForceAndTorque) {
  const Model m = GetParam();
  const Scene s = m == Model::Stitches ? stitch_scene() : grid_scene(8, 7);
  const std::vector<float3> x = working_positions(m, s);
  DeviceRun run_one(m, s, x, kForces);
  int active = 0;
  for (int i = 0; i < element_count(m, s); ++i) {
    run_one.clear();
    run_one.launch(i, 1);
    const std::vector<V3> f = to_v3(run_one.forces_now());
    V3 force{0, 0, 0}, torque{0, 0, 0};
    double force_scale = 0, torque_scale = 0;
    for (int v = 0; v < s.vertex_count(); ++v) {
      force = force + f[v];
      torque = torque + cross(to_v3(x[v]), f[v]);
      force_scale += norm(f[v]);
      torque_scale += norm(to_v3(x[v])) * norm(f[v]);
    }
    if (force_scale > 0) ++active;
    ASSERT_LE(norm(force), 1e-5 * force_scale) << "element " << i;
    ASSERT_LE(norm(torque), 1e-5 * torque_scale) << "element " << i;
  }
  EXPECT_GT(active, element_count(m, s) / 2);
}

TEST_P(EveryForceKernel, ForcesAreTheNegatedEnergyGradient) {
  const Model m = GetParam();
  const Scene s = scene_for(m);
  const std::vector<float3> x = working_positions(m, s);
  const std::vector<V3> xd = to_v3(x);
  const auto elements = reference_elements(m, s, xd);
  const Result r = run(m, s, x, kForces | (produced(m) & kEnergy));
  expect_vectors_near(r.forces, negated(fd_gradient(elements, xd)), 2e-4, "forces");
  if (produced(m) & kEnergy) {
    const std::vector<double> want = reference_energy(elements, xd);
    const double total = std::accumulate(want.begin(), want.end(), 0.0);
    ASSERT_GT(total, 0.0);
    double sum = 0;
    for (int v = 0; v < s.vertex_count(); ++v) {
      sum += r.energy[v];
      ASSERT_NEAR(r.energy[v], want[v], 1e-4 * total) << "energy at vertex " << v;
    }
    EXPECT_NEAR(sum, total, 1e-5 * total);
  }
}

// Declining any output leaves the others as they are with all requested (bit
// for bit when the order of the atomic additions is fixed, with one thread);
// a second launch into the same arrays adds the same amounts again.
TEST_P(EveryForceKernel, DecliningOutputsLeavesTheOthersAndOutputsAccumulate) {
  const Model m = GetParam();
  const Scene s = scene_for(m);
  const std::vector<float3> x = working_positions(m, s);
  const unsigned all = produced(m);
  const Result full = run(m, s, x, all);
  bool exact = omp_get_max_threads() == 1;
  auto compare_floats = [&](const float* got, const float* want, std::size_t count, const std::string& what) {
    float scale = 0;
    for (std::size_t i = 0; i < count; ++i) scale = std::max(scale, std::fabs(want[i]));
    for (std::size_t i = 0; i < count; ++i) {
      if (exact)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << what << " entry " << i;
      else
        ASSERT_NEAR(got[i], want[i], 1e-5f * scale) << what << " entry " << i;
    }
  };
  auto compare = [&](const Result& got, const Result& want, unsigned outputs, const std::string& label) {
    if (outputs & kForces)
      compare_floats(&got.forces[0].x, &want.forces[0].x, 3 * want.forces.size(), label + " forces");
    if (outputs & kEnergy) compare_floats(got.energy.data(), want.energy.data(), want.energy.size(), label + " energy");
    if (outputs & kDiagonal)
      compare_floats(&got.diagonal[0].m[0][0], &want.diagonal[0].m[0][0], 9 * want.diagonal.size(), label + " diagonal");
    if (outputs & kOffDiagonal)
      compare_floats(&got.off_diagonal[0].m[0][0], &want.off_diagonal[0].m[0][0], 9 * want.off_diagonal.size(),
                     label + " off-diagonal");
    if (outputs & kPair)
      compare_floats(&got.pair[0].m[0][0], &want.pair[0].m[0][0], 9 * want.pair.size(), label + " pair");
  };
  for (unsigned subset = 1; subset <= all; ++subset) {
    if ((subset & ~all) || (subset & required(m)) != required(m)) continue;
    compare(run(m, s, x, subset), full, subset, "outputs " + std::to_string(subset));
  }
  for (unsigned kind : kOutputKinds)
    if (all & kind) {
      const Result twice = run(m, s, x, kind | required(m), 2);
      Result doubled = full;
      for (auto& f : doubled.forces) f = f + f;
      for (auto& e : doubled.energy) e = e + e;
      for (auto* blocks : {&doubled.diagonal, &doubled.off_diagonal, &doubled.pair})
        for (auto& b : *blocks) b = b + b;
      const bool was_exact = exact;
      exact = false;  // x + x and two atomic additions onto zero may round differently
      compare(twice, doubled, kind, "accumulated twice");
      exact = was_exact;
    }
  if (m == Model::QuadraticBending) {  // its constant off-diagonal and pair blocks are never written
    const Result r = run(m, s, x, kForces | kOffDiagonal | kPair);
    EXPECT_EQ(max_entry([&] {
                std::vector<M3> v;
                for (const Mat3& b : r.off_diagonal) v.push_back(to_m3(b));
                for (const Mat3& b : r.pair) v.push_back(to_m3(b));
                return v;
              }()),
              0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(ClothForces, EveryForceKernel, kAllModels, model_name);

// ---- Jacobian blocks ------------------------------------------------------------------------

std::vector<M3> to_m3(const std::vector<Mat3>& v) {
  std::vector<M3> r;
  for (const Mat3& b : v) r.push_back(to_m3(b));
  return r;
}

// Where the blocks are the exact negated Hessian: quadratic bending
// (diagonal only), stretched springs.
struct ExactJacobianCase {
  const char* name;
  Model model;
  unsigned outputs;
  double scale, amplitude;
};

void PrintTo(const ExactJacobianCase& c, std::ostream* os) { *os << c.name; }

class ExactJacobian : public ::testing::TestWithParam<ExactJacobianCase> {};

TEST_P(ExactJacobian, BlocksMatchDifferencedForces) {
  const ExactJacobianCase& c = GetParam();
  const Scene s = grid_scene(8, 7);
  const std::vector<float3> x = deformed(s, c.amplitude, c.scale);
  const std::vector<V3> xd = to_v3(x);
  if (c.model == Model::Springs) {
    for (int e = 0; e < s.edge_count(); ++e) {
      ASSERT_GT(norm(xd[s.edges[e].x] - xd[s.edges[e].y]), s.rest_lengths[e]) << "spring " << e << " not stretched";
    }
  }
  std::vector<M3> diagonal, off;
  jacobian_from_hessian(s, fd_hessian(reference_elements(c.model, s, xd), xd), diagonal, off);
  const Result r = run(c.model, s, x, kForces | c.outputs);
  if (c.outputs & kDiagonal) expect_blocks_near(r.diagonal, diagonal, 1e-3, "diagonal");
  if (c.outputs & kOffDiagonal) expect_blocks_near(r.off_diagonal, off, 1e-3, "off-diagonal");
}

INSTANTIATE_TEST_SUITE_P(
    ClothForces, ExactJacobian,
    ::testing::Values(ExactJacobianCase{"QuadraticBendingDiagonal", Model::QuadraticBending, kDiagonal, 1.05, 0.015},
                      ExactJacobianCase{"StretchedSprings", Model::Springs, kDiagonal | kOffDiagonal, 1.3, 0.005}),
    [](const ::testing::TestParamInfo<ExactJacobianCase>& info) { return std::string(info.param.name); });

// Membrane blocks: -k area (gu gu^T + gv gv^T + gc gc^T + max(Cu, 0) Hu +
// max(Cv, 0) Hv) per triangle, with g the differenced gradients of the three
// measures and H the differenced Hessians of the two stretch measures: the
// Gauss-Newton form of stretch and shear, with the stretch measures'
// curvature only where a column is stretched. Stretched, compressed (where
// the curvature terms would make the system indefinite) and mixed states.
struct MembraneBlockCase {
  const char* name;
  double scale, amplitude;
};

void PrintTo(const MembraneBlockCase& c, std::ostream* os) { *os << c.name; }

class MembraneBlocks : public ::testing::TestWithParam<MembraneBlockCase> {};

TEST_P(MembraneBlocks, AreGaussNewtonWithTheStretchedCurvature) {
  const Scene s = grid_scene(8, 7);
  const std::vector<float3> x = deformed(s, GetParam().amplitude, GetParam().scale);
  const std::vector<V3> xd = to_v3(x);
  std::vector<M3> diagonal(s.vertex_count(), zero_m3()), off(s.edge_count(), zero_m3());
  const auto add = [&](int p, int q, const M3& b) {
    if (p == q) diagonal[p] += b;
    else if (p < q) off[s.edge(p, q)] += b;
  };
  for (int t = 0; t < s.triangle_count(); ++t) {
    const Mat2 D = s.triangle_rest[t];
    const auto [A, B, C] = s.corners[t];
    const std::vector<int> v = {A, B, C};
    const MembraneMeasures m = membrane_measures(D, gather(RefElement{v, {}}, xd));
    const double k = 8000.0 * m.area;
    using Measure = double (*)(const MembraneMeasures&);
    const Measure measures[3] = {[](const MembraneMeasures& q) { return q.Cu; },
                                 [](const MembraneMeasures& q) { return q.Cv; },
                                 [](const MembraneMeasures& q) { return q.c; }};
    const double curvature_weights[3] = {std::max(m.Cu, 0.0), std::max(m.Cv, 0.0), 0.0};
    for (int j = 0; j < 3; ++j) {
      const RefElement el{v, [D, f = measures[j]](const std::vector<V3>& y) { return f(membrane_measures(D, y)); }};
      const std::vector<V3> g = fd_gradient({el}, xd);
      for (int p : v)
        for (int q : v) add(p, q, -k * outer(g[p], g[q]));
      if (curvature_weights[j] == 0.0) continue;
      const BlockMap H = fd_hessian({el}, xd);
      for (int p : v)
        for (int q : v) add(p, q, -k * curvature_weights[j] * block_or_zero(H, p, q));
    }
  }
  const Result r = run(Model::Membrane, s, x, kForces | kDiagonal | kOffDiagonal);
  expect_blocks_near(r.diagonal, diagonal, 1e-3, "diagonal");
  expect_blocks_near(r.off_diagonal, off, 1e-3, "off-diagonal");
}

INSTANTIATE_TEST_SUITE_P(ClothForces, MembraneBlocks,
                         ::testing::Values(MembraneBlockCase{"Stretched", 1.05, 0.001},
                                           MembraneBlockCase{"Compressed", 0.95, 0.001},
                                           MembraneBlockCase{"Mixed", 1.0, 0.02}),
                         [](const ::testing::TestParamInfo<MembraneBlockCase>& info) {
                           return std::string(info.param.name);
                         });

// Dihedral blocks in Gauss-Newton form -k g g^T with g the differenced
// gradient of the hinge angle.
TEST(ClothForcesJacobian, DihedralBlocksAreGaussNewton) {
  const Scene s = grid_scene(8, 7);
  const std::vector<float3> x = deformed(s, 0.015, 1.05);
  const std::vector<V3> xd = to_v3(x);
  std::vector<M3> diagonal(s.vertex_count(), zero_m3()), off(s.edge_count(), zero_m3()), pair(s.edge_count(), zero_m3());
  for (int e = 0; e < s.edge_count(); ++e) {
    if (s.opposite[e].x < 0 || s.opposite[e].y < 0) continue;
    const RefElement angle{{s.edges[e].x, s.edges[e].y, s.opposite[e].x, s.opposite[e].y}, hinge_angle};
    std::vector<V3> g_all = fd_gradient({angle}, xd);
    std::vector<V3> g;
    for (int v : angle.v) g.push_back(g_all[v]);
    const double k = kBendingK;
    for (int j = 0; j < 4; ++j) diagonal[angle.v[j]] += -k * outer(g[j], g[j]);
    // (a, b), (o0, a), (o0, b), (o1, a), (o1, b): stored with rows of the lower index.
    for (auto [j, l] : {std::pair{0, 1}, std::pair{2, 0}, std::pair{2, 1}, std::pair{3, 0}, std::pair{3, 1}}) {
      const int p = angle.v[j], q = angle.v[l];
      off[s.edge(p, q)] += p < q ? -k * outer(g[j], g[l]) : -k * outer(g[l], g[j]);
    }
    pair[e] += -k * outer(g[2], g[3]);
  }
  const Result r = run(Model::DihedralBending, s, x, kDiagonal | kOffDiagonal | kPair);
  expect_blocks_near(r.diagonal, diagonal, 1e-3, "diagonal");
  expect_blocks_near(r.off_diagonal, off, 1e-3, "off-diagonal");
  expect_blocks_near(r.pair, pair, 1e-3, "pair");
}

// Spring blocks K = k (n n^T + sigma (I - n n^T)) with k = 4000 / L0 and the
// transverse sigma of the chosen curvature: floored, max(1 - L0 / L, -0.001)
// (half compressed: the floor); absolute, |1 - L0 / L| (half compressed:
// 1). Stretched, both are 1 - L0 / L and the two kernels agree.
struct SpringBlockCase {
  const char* name;
  SpringCurvature curvature;
  double scale, amplitude;
};

void PrintTo(const SpringBlockCase& c, std::ostream* os) { *os << c.name; }

class SpringBlocks : public ::testing::TestWithParam<SpringBlockCase> {};

TEST_P(SpringBlocks, AreAxialPlusTheCurvatureAcross) {
  const SpringBlockCase& c = GetParam();
  const Scene s = grid_scene(8, 7);
  std::vector<float3> x;
  if (c.amplitude > 0) {
    x = deformed(s, c.amplitude, c.scale);
  } else {
    for (const V3& p : s.rest) x.push_back(to_f3(c.scale * p));
  }
  std::vector<M3> diagonal(s.vertex_count(), zero_m3()), off(s.edge_count(), zero_m3());
  for (int e = 0; e < s.edge_count(); ++e) {
    const int a = s.edges[e].x, b = s.edges[e].y;
    const V3 d = to_v3(x[b]) - to_v3(x[a]);
    const V3 n = unit_or_zero(d, 0);
    const double strain = 1.0 - s.rest_lengths[e] / norm(d);
    const double sigma = c.curvature == SpringCurvature::floored ? std::max(strain, -0.001) : std::fabs(strain);
    const M3 nn = outer(n, n);
    M3 K = nn;
    K += sigma * identity_m3();
    K += -sigma * nn;
    K = (4000.0 / s.rest_lengths[e]) * K;
    diagonal[a] += -1.0 * K;
    diagonal[b] += -1.0 * K;
    off[e] = K;
  }
  const unsigned outputs = kForces | kDiagonal | kOffDiagonal;
  const Result r = run(Model::Springs, s, x, outputs, 1, 0, c.curvature);
  expect_blocks_near(r.diagonal, diagonal, 1e-5, "diagonal");
  expect_blocks_near(r.off_diagonal, off, 1e-5, "off-diagonal");
  if (c.scale > 1) {
    const Result floored = run(Model::Springs, s, x, outputs, 1, 0, SpringCurvature::floored);
    expect_blocks_near(r.diagonal, to_m3(floored.diagonal), 1e-6, "diagonal against floored");
    expect_blocks_near(r.off_diagonal, to_m3(floored.off_diagonal), 1e-6, "off-diagonal against floored");
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClothForces, SpringBlocks,
    ::testing::Values(SpringBlockCase{"HalfCompressedFloored", SpringCurvature::floored, 0.5, 0.0},
                      SpringBlockCase{"HalfCompressedAbsolute", SpringCurvature::absolute, 0.5, 0.0},
                      SpringBlockCase{"JitteredHalfCompressedAbsolute", SpringCurvature::absolute, 0.5, 0.002},
                      SpringBlockCase{"MixedFloored", SpringCurvature::floored, 1.0, 0.02},
                      SpringBlockCase{"MixedAbsolute", SpringCurvature::absolute, 1.0, 0.02},
                      SpringBlockCase{"StretchedAbsolute", SpringCurvature::absolute, 1.3, 0.005}),
    [](const ::testing::TestParamInfo<SpringBlockCase>& info) { return std::string(info.param.name); });

// The negated diagonal blocks of both bending models, of stretched springs
// and of the membrane, compressed or stretched, are symmetric positive
// semidefinite (all principal minors non-negative).
TEST(ClothForcesJacobian, NegatedDiagonalBlocksArePositiveSemidefinite) {
  const Scene s = grid_scene(8, 7);
  const std::vector<float3> folded = deformed(s, 0.015, 1.05), stretched = deformed(s, 0.005, 1.3);
  const std::vector<float3> compressed = deformed(s, 0.01, 0.9);
  for (const auto& [m, x] : {std::pair{Model::QuadraticBending, folded}, std::pair{Model::DihedralBending, folded},
                             std::pair{Model::Springs, stretched}, std::pair{Model::Membrane, compressed},
                             std::pair{Model::Membrane, folded}}) {
    const std::vector<M3> blocks = to_m3(run(m, s, x, kForces | kDiagonal).diagonal);
    const double scale = max_entry(blocks);
    ASSERT_GT(scale, 0.0) << name_of(m);
    for (std::size_t v = 0; v < blocks.size(); ++v) {
      const M3 M = -1.0 * blocks[v];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ASSERT_NEAR(M[i][j], M[j][i], 1e-6 * scale) << name_of(m) << " vertex " << v;
      for (int i = 0; i < 3; ++i) ASSERT_GE(M[i][i], -1e-6 * scale) << name_of(m) << " vertex " << v;
      for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
          ASSERT_GE(M[i][i] * M[j][j] - M[i][j] * M[j][i], -1e-5 * scale * scale) << name_of(m) << " vertex " << v;
      const double det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                         M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                         M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
      ASSERT_GE(det, -1e-4 * scale * scale * scale) << name_of(m) << " vertex " << v;
    }
  }
}

// ---- edge cases of the mesh kernels -------------------------------------------------------------

TEST(ClothForcesEdgeCases, DegenerateRestTriangleGivesNothing) {
  Scene s = mesh_scene({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1, 2}});
  ASSERT_LT(std::fabs(determinant(s.triangle_rest[0])), 1e-6f);
  const Result r = run(Model::Membrane, s, {make_float3(0, 0, 0), make_float3(1, 1, 0), make_float3(0, 2, 1)},
                       kForces | kEnergy | kDiagonal | kOffDiagonal);
  for (float3 f : r.forces) EXPECT_EQ(norm(to_v3(f)), 0.0);
  for (float e : r.energy) EXPECT_EQ(e, 0.0f);
  EXPECT_EQ(max_entry(to_m3(r.diagonal)), 0.0);
  EXPECT_EQ(max_entry(to_m3(r.off_diagonal)), 0.0);
}

// Every edge of a lone triangle is a boundary edge: neither bending model
// acts, whatever the coefficients hold.
TEST(ClothForcesEdgeCases, BoundaryHingesGetNoBending) {
  Scene s = mesh_scene({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  s.ibm_q.assign(s.edges.size(), make_float4(1, 2, 3, 4));
  const std::vector<float3> x = {make_float3(0, 0, 0.3f), make_float3(1, 0.2f, 0), make_float3(0, 1, -0.4f)};
  for (Model m : {Model::QuadraticBending, Model::DihedralBending}) {
    const Result r = run(m, s, x, produced(m) | kPair | kOffDiagonal);
    for (float3 f : r.forces) EXPECT_EQ(norm(to_v3(f)), 0.0) << name_of(m);
    for (float e : r.energy) EXPECT_EQ(e, 0.0f) << name_of(m);
    EXPECT_EQ(max_entry(to_m3(r.diagonal)), 0.0) << name_of(m);
    EXPECT_EQ(max_entry(to_m3(r.off_diagonal)), 0.0) << name_of(m);
    EXPECT_EQ(max_entry(to_m3(r.pair)), 0.0) << name_of(m);
  }
}

// The unit square folded about its diagonal (1, 2) either way: both bending
// models push it back toward flat, and a flat hinge has angle 0.
TEST(ClothForcesEdgeCases, FoldedHingeIsPushedBackTowardFlat) {
  const Scene s = mesh_scene({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
  const int hinge = s.edge(1, 2);
  ASSERT_EQ(s.opposite[hinge].x, 0);
  ASSERT_EQ(s.opposite[hinge].y, 3);
  auto angle_of = [&](const std::vector<V3>& x) { return hinge_angle({x[1], x[2], x[0], x[3]}); };
  EXPECT_NEAR(angle_of(s.rest), 0.0, 1e-12);
  for (double fold : {0.6, -0.6}) {
    // Vertex 3 rotated about the hinge axis through vertices 1 and 2.
    const V3 axis = unit_or_zero(s.rest[2] - s.rest[1], 0);
    const V3 p = s.rest[3] - s.rest[1];
    const V3 r = std::cos(fold) * p + std::sin(fold) * cross(axis, p) + ((1 - std::cos(fold)) * dot(axis, p)) * axis;
    std::vector<V3> x = s.rest;
    x[3] = s.rest[1] + r;
    const double theta = angle_of(x);
    EXPECT_NEAR(std::fabs(theta), 0.6, 1e-9);
    for (Model m : {Model::QuadraticBending, Model::DihedralBending}) {
      const std::vector<V3> f = to_v3(run(m, s, to_f3(x), kForces).forces);
      ASSERT_GT(max_norm(f), 0.0) << name_of(m);
      std::vector<V3> moved = x;
      for (int v = 0; v < 4; ++v) moved[v] = x[v] + (1e-3 / max_norm(f)) * f[v];
      EXPECT_LT(std::fabs(angle_of(moved)), std::fabs(theta)) << name_of(m) << " fold " << fold;
    }
  }
}

// Any grid covers every spring: the kernel strides over the edges.
TEST(ClothForcesEdgeCases, SpringsCoverAllEdgesWithOneBlock) {
  const Scene s = grid_scene();
  ASSERT_GT(s.edge_count(), 2 * static_cast<int>(kClothThreadsPerBlock));
  const std::vector<float3> x = deformed(s, 0.015, 1.05);
  const Result one = run(Model::Springs, s, x, kForces | kEnergy, 1, 1);
  const Result full = run(Model::Springs, s, x, kForces | kEnergy);
  expect_vectors_near(one.forces, to_v3(full.forces), 1e-6, "forces");
  for (int v = 0; v < s.vertex_count(); ++v) EXPECT_NEAR(one.energy[v], full.energy[v], 1e-5f * full.energy[v]);
}

TEST(ClothForcesEdgeCases, SpringWithoutPositiveRestLengthIsSkipped) {
  Scene s = mesh_scene({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  s.rest_lengths[s.edge(0, 1)] = 0.0f;
  s.rest_lengths[s.edge(0, 2)] = -1.0f;
  const Result r = run(Model::Springs, s, {make_float3(0, 0, 0), make_float3(2, 0, 0), make_float3(0, 1, 0)},
                       kForces | kEnergy | kDiagonal | kOffDiagonal);
  for (float3 f : r.forces) EXPECT_TRUE(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z));
  // Only the (1, 2) spring acts, stretched from sqrt 2 to sqrt 5.
  const double L0 = std::sqrt(2.0), L = std::sqrt(5.0), k = 4000.0 / L0;
  const V3 dir = {-2 / L, 1 / L, 0};  // from 1 toward 2
  expect_vectors_near(r.forces, {V3{0, 0, 0}, (k * (L - L0)) * dir, (-k * (L - L0)) * dir}, 1e-5, "forces");
  EXPECT_NEAR(r.energy[1], 0.5 * k * (L - L0) * (L - L0), 1e-3);
  EXPECT_EQ(max_entry({to_m3(r.diagonal[0])}), 0.0);
}

// ---- stitches ---------------------------------------------------------------------------------

struct StitchCase {
  const char* name;
  std::vector<V3> x;
  std::vector<std::uint8_t> flags;
  std::vector<int> proxy;
  float factor;
  std::vector<int> moved;  // vertices that get a force; none when the stitch does nothing
};

void PrintTo(const StitchCase& c, std::ostream* os) { *os << c.name; }

class StitchRules : public ::testing::TestWithParam<StitchCase> {};

// One stitch (0, 1) between objects of granularity 2 and 3 (vertex 2 belongs
// to the second): forces, diagonal and stitch blocks and energy against the
// serial reference, and exactly the expected vertices moved.
TEST_P(StitchRules, ActsOnRepresentativesWithTheFlagRulesAndTheCap) {
  const StitchCase& c = GetParam();
  Scene s;
  s.rest = c.x;
  set_single_object(s);
  s.objects = {object_with_granularity(2.0f), object_with_granularity(3.0f)};
  s.vertex_object = {0, 1, 1};
  s.flags = c.flags;
  s.proxy = c.proxy;
  s.stitches = {make_int2(0, 1)};
  s.stitch_factor = c.factor;
  const Result r = run(Model::Stitches, s, to_f3(c.x), kForces | kEnergy | kDiagonal | kPair);

  const RefStitch ref = reference_stitch(s, c.x, 0);
  std::vector<V3> want(3, V3{0, 0, 0});
  std::vector<M3> diagonal(3, zero_m3());
  std::vector<double> energy(3, 0.0);
  M3 block = zero_m3();
  if (ref.a >= 0) {
    const V3 d = c.x[ref.a] - c.x[ref.b];
    const double L = norm(d), C = L - ref.rest;
    want[ref.a] = (-ref.k * C / L) * d;
    want[ref.b] = (ref.k * C / L) * d;
    diagonal[ref.a] = -ref.k * identity_m3();
    diagonal[ref.b] = -ref.k * identity_m3();
    energy[ref.a] = 0.5 * ref.k * C * C;
    block = ref.k * identity_m3();
  }
  for (int v = 0; v < 3; ++v) {
    const bool expected_to_move = std::find(c.moved.begin(), c.moved.end(), v) != c.moved.end();
    EXPECT_EQ(norm(want[v]) > 0, expected_to_move) << "reference, vertex " << v;
    EXPECT_EQ(norm(to_v3(r.forces[v])) > 0, expected_to_move) << "vertex " << v;
    EXPECT_NEAR(r.energy[v], energy[v], 1e-5 * std::max(1.0, energy[v])) << "energy at " << v;
  }
  expect_vectors_near(r.forces, want, 1e-5, "forces");
  expect_blocks_near(r.diagonal, diagonal, 1e-6, "diagonal");
  expect_blocks_near(r.pair, {block}, 1e-6, "stitch block");
}

const std::vector<V3> kApart = {{0, 0, 0}, {0.3, 0.4, 0}, {1, 1, 1}};

INSTANTIATE_TEST_SUITE_P(
    ClothForces, StitchRules,
    ::testing::Values(
        StitchCase{"Free", kApart, {0, 0, 0}, {0, 1, 2}, 2000, {0, 1}},
        StitchCase{"OneFlaggedEndPushesBoth", kApart, {VERTEX_FIXED, 0, 0}, {0, 1, 2}, 2000, {0, 1}},
        StitchCase{"BothFlagged", kApart, {VERTEX_FIXED, VERTEX_PICKED, 0}, {0, 1, 2}, 2000, {}},
        StitchCase{"CoincidentEnds", {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {1, 1, 1}}, {0, 0, 0}, {0, 1, 2}, 2000, {}},
        StitchCase{"EndsShareARoot", kApart, {0, VERTEX_WELDED, 0}, {0, 0, 2}, 2000, {}},
        // Vertex 1 is welded into 2: the stitch pulls vertex 0 and vertex 2.
        StitchCase{"WeldedEndActsOnItsRoot", kApart, {0, VERTEX_WELDED, 0}, {0, 2, 2}, 2000, {0, 2}},
        // k = min(2 x 0.05 x 1e7, |1e5 / C|) = 1e5 / C with C = 0.5 - 0.002.
        StitchCase{"StiffnessCap", kApart, {0, 0, 0}, {0, 1, 2}, 1e7f, {0, 1}},
        StitchCase{"ShorterThanRestPushesApart", {{0, 0, 0}, {0.001, 0, 0}, {1, 1, 1}}, {0, 0, 0}, {0, 1, 2}, 2000,
                   {0, 1}}),
    [](const ::testing::TestParamInfo<StitchCase>& info) { return std::string(info.param.name); });

TEST(ClothForcesStitches, CapAndDirectionOfTheForce) {
  Scene s;
  s.rest = kApart;
  set_single_object(s);
  s.objects = {object_with_granularity(2.0f), object_with_granularity(3.0f)};
  s.stitches = {make_int2(0, 1)};
  s.stitch_factor = 1e7f;
  const Result capped = run(Model::Stitches, s, to_f3(kApart), kForces);
  // Force magnitude k C = 1e5 whatever the gap once the cap binds; it pulls 0 toward 1.
  EXPECT_NEAR(norm(to_v3(capped.forces[0])), 1e5, 1.0);
  EXPECT_GT(dot(to_v3(capped.forces[0]), kApart[1] - kApart[0]), 0.0);
  s.stitch_factor = 2000.0f;
  const std::vector<V3> close = {{0, 0, 0}, {0.001, 0, 0}, {1, 1, 1}};
  const Result pushed = run(Model::Stitches, s, to_f3(close), kForces);
  EXPECT_LT(pushed.forces[0].x, 0.0f);  // vertex 0 pushed away from vertex 1
  EXPECT_NEAR(pushed.forces[0].x, -2.0 * 0.05 * 2000 * 0.001, 1e-5);
}

// ---- per-vertex kernels -------------------------------------------------------------------------

TEST(ClothForcesPerVertex, InverseMassesOfFreeFlaggedMasslessAndColliderVertices) {
  // Vertices 0-3 cloth (object 0), 4-5 collider (object 1); masses exist for cloth only.
  const std::vector<int> vertex_object = {0, 0, 0, 0, 1, 1};
  const std::vector<int> object_types = {0, 1};
  const std::vector<float> mass = {2.0f, 0.0f, 2.0f, 0.25f};
  const std::vector<std::uint8_t> flags = {0, 0, VERTEX_ATTACHED, 0, 0, VERTEX_FIXED};
  const std::vector<float> want = {0.5f, 0.0f, 0.0f, 4.0f, 0.0f, 0.0f};
  thrust::device_vector<float> inv(6, -1.0f);
  const auto vo = upload(vertex_object);
  const auto types = upload(object_types);
  const auto m = upload(mass);
  const auto f = upload(flags);
  PORT_LAUNCH(fill_inv_mass, blocks(6), kClothThreadsPerBlock)(ptr(inv), ptr(vo), ptr(types), ptr(m), ptr(f), 6);
  EXPECT_EQ(download(inv), want);
}

TEST(ClothForcesPerVertex, WeightDivisionOnlyWherePositive) {
  const std::vector<float3> forces = {make_float3(1, 2, 3), make_float3(4, 6, 8), make_float3(1, 1, 1),
                                      make_float3(-2, 0, 2)};
  const std::vector<float> weights = {0.0f, 2.0f, -1.0f, 0.5f};
  auto f = upload(forces);
  const auto w = upload(weights);
  PORT_LAUNCH(apply_weight_force, blocks(4), kClothThreadsPerBlock)(ptr(f), ptr(w), 4);
  const auto got = download(f);
  expect_vectors_near(got, {V3{1, 2, 3}, V3{2, 3, 4}, V3{1, 1, 1}, V3{-4, 0, 4}}, 0, "forces");
}

// The one-ring of every vertex of a mesh, sorted by (from, to), as the
// scene set-up lays it out.
void one_rings(const Scene& s, std::vector<int2>& ranges, std::vector<int2>& directed) {
  std::vector<std::array<int, 3>> entries;  // from, to, edge
  for (int e = 0; e < s.edge_count(); ++e) {
    entries.push_back({s.edges[e].x, s.edges[e].y, e});
    entries.push_back({s.edges[e].y, s.edges[e].x, e});
  }
  std::sort(entries.begin(), entries.end());
  ranges.assign(s.vertex_count(), make_int2(0, 0));
  directed.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int from = entries[i][0];
    if (ranges[from].y == 0) ranges[from].x = static_cast<int>(i);
    ++ranges[from].y;
    directed.push_back(make_int2(entries[i][1], entries[i][2]));
  }
  for (int v = 1; v < s.vertex_count(); ++v)
    if (ranges[v].y == 0) ranges[v].x = ranges[v - 1].x + ranges[v - 1].y;
}

std::vector<float3> smooth(const std::vector<float3>& input, const std::vector<std::uint8_t>* flags,
                           const std::vector<int2>& ranges, const std::vector<int2>& directed, float w) {
  const int n = static_cast<int>(input.size());
  const auto in = upload(input);
  const auto r = upload(ranges);
  const auto d = upload(directed);
  const thrust::device_vector<std::uint8_t> f = flags ? upload(*flags) : thrust::device_vector<std::uint8_t>();
  thrust::device_vector<float3> out(n, make_float3(-7, -7, -7));
  PORT_LAUNCH(laplacian_smoothing<float3>, blocks(n), kClothThreadsPerBlock)(ptr(out), ptr(in), ptr(f), ptr(r),
                                                                            ptr(d), w, n);
  return download(out);
}

TEST(ClothForcesPerVertex, SmoothingMovesTowardTheNeighboursAndKeepsFlaggedVertices) {
  const Scene s = grid_scene();
  std::vector<int2> ranges, directed;
  one_rings(s, ranges, directed);
  const std::vector<float3> values = deformed(s, 0.5, 1.0, 19);
  std::vector<std::uint8_t> flags(s.vertex_count(), 0);
  for (int v = 0; v < s.vertex_count(); v += 7) flags[v] = VERTEX_FIXED;
  const float w = 0.02f;
  for (const bool flagged : {false, true}) {
    std::vector<V3> want;
    for (int v = 0; v < s.vertex_count(); ++v) {
      const V3 u = to_v3(values[v]);
      V3 sum{0, 0, 0};
      for (int j = ranges[v].x; j < ranges[v].x + ranges[v].y; ++j) sum = sum + (to_v3(values[directed[j].x]) - u);
      want.push_back(flagged && flags[v] ? u : u + static_cast<double>(w) * sum);
    }
    expect_vectors_near(smooth(values, flagged ? &flags : nullptr, ranges, directed, w), want, 1e-6,
                        flagged ? "with flags" : "without flags");
  }
}

// A vertex whose k neighbours all hold v moves from u to u + w k (v - u); a
// vertex without edges keeps its value.
TEST(ClothForcesPerVertex, SmoothingOfAStar) {
  // Vertex 0 joined to 1, 2, 3; vertex 4 isolated.
  const std::vector<int2> ranges = {make_int2(0, 3), make_int2(3, 1), make_int2(4, 1), make_int2(5, 1),
                                    make_int2(6, 0)};
  const std::vector<int2> directed = {make_int2(1, 0), make_int2(2, 1), make_int2(3, 2),
                                      make_int2(0, 0), make_int2(0, 1), make_int2(0, 2)};
  const float3 u = make_float3(1, 0, -2), v = make_float3(3, 4, 0);
  const std::vector<float3> got = smooth({u, v, v, v, make_float3(5, 5, 5)}, nullptr, ranges, directed, 0.1f);
  expect_vectors_near(got, {to_v3(u) + 0.1 * 3 * (to_v3(v) - to_v3(u)), to_v3(v) + 0.1 * (to_v3(u) - to_v3(v)),
                            to_v3(v) + 0.1 * (to_v3(u) - to_v3(v)), to_v3(v) + 0.1 * (to_v3(u) - to_v3(v)),
                            V3{5, 5, 5}},
                      1e-6, "smoothed");
}

// ---- membrane and bending gathered per vertex ------------------------------------------

// The gathered membrane and bending forces (k = kBendingK) of scene s at x,
// added to `initial` divided by `weights` where positive (no division
// when `weights` is empty), run with `threads` launch threads. `pooled`
// counts the launches that reached the worker pool.
std::vector<float3> run_gathered(const Scene& s, const std::vector<float3>& x, const std::vector<float3>& initial,
                                 const std::vector<float>& weights, int threads, int* pooled = nullptr) {
  const int nv = s.vertex_count(), nt = s.triangle_count(), ne = s.edge_count();
  const auto xd = upload(x);
  const auto triangles = upload(s.triangles);
  const auto edges = upload(s.edges);
  const auto opposite = upload(s.opposite);
  const auto triangle_rest = upload(s.triangle_rest);
  const auto ibm_q = upload(s.ibm_q);
  auto forces = upload(initial);
  const auto w = upload(weights);
  ClothForceGather g;
  build_cloth_force_gather(g, triangles, edges, opposite, triangle_rest, nv, nt, ne, 0);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  port::host::start_profile();
  {
    // HOST: both launches reach the worker pool after their first block.
    const port::host::InlineBudgetScope pool_at_once(0);
    const int elements = std::max(nt, ne);
    PORT_LAUNCH(compute_membrane_bending_slots, blocks(elements), kClothThreadsPerBlock)(
        ptr(g.slot_forces), ptr(xd), ptr(triangles), ptr(edges), ptr(triangle_rest), ptr(ibm_q), ptr(opposite),
        kBendingK, nt, ne);
    PORT_LAUNCH(gather_membrane_bending, blocks(nv), kClothThreadsPerBlock)(
        ptr(forces), ptr(w), ptr(g.slot_forces), ptr(g.vertex_slot_start), ptr(g.vertex_slots), nv);
  }
  const auto events = port::host::stop_profile();
  omp_set_num_threads(saved);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  if (pooled) {
    *pooled = 0;
    for (const auto& e : events) *pooled += e.pooled ? 1 : 0;
  }
  return download(forces);
}

// Contact forces and weights as the barrier leaves them: some vertices
// touched (weights 1 to 3), the rest untouched (weight 0).
void contact_like(int nv, std::vector<float3>& initial, std::vector<float>& weights) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> f(-2.0f, 2.0f);
  initial.assign(nv, make_float3(0, 0, 0));
  weights.assign(nv, 0.0f);
  for (int v = 0; v < nv; v += 3) {
    initial[v] = make_float3(f(rng), f(rng), f(rng));
    weights[v] = static_cast<float>(1 + v % 3);
  }
}

// The same bits for any thread count, and the forces of the energies: the
// double-precision reference differentiates the membrane and bending
// energies of every element and adds them per vertex in its own order.
TEST(ClothForcesGathered, SameBitsForAnyThreadCountAndTheEnergiesForces) {
  const Scene s = grid_scene(90, 90, 13);
  const std::vector<float3> x = deformed(s, 0.015, 1.05);
  std::vector<float3> initial;
  std::vector<float> weights;
  contact_like(s.vertex_count(), initial, weights);

  const std::vector<float3> one = run_gathered(s, x, initial, weights, 1);
  const int many_threads = std::max(4, omp_get_num_procs());
  for (int repeat = 0; repeat < 3; ++repeat) {
    int pooled = 0;
    const std::vector<float3> many = run_gathered(s, x, initial, weights, many_threads, &pooled);
    EXPECT_EQ(pooled, 2);
    ASSERT_EQ(many.size(), one.size());
    EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float3)), 0) << "repeat " << repeat;
  }

  const std::vector<V3> xd = to_v3(x);
  const std::vector<V3> membrane = fd_gradient(reference_elements(Model::Membrane, s, xd), xd);
  const std::vector<V3> bending = fd_gradient(reference_elements(Model::QuadraticBending, s, xd), xd);
  std::vector<V3> want, internal;
  for (int v = 0; v < s.vertex_count(); ++v) {
    const double scale = weights[v] > 0 ? 1.0 / weights[v] : 1.0;
    internal.push_back(-1.0 * (membrane[v] + bending[v]));
    want.push_back(scale * to_v3(initial[v]) + internal.back());
  }
  expect_vectors_near(one, want, 2e-4, "gathered forces");

  // Without weights the contact part is added as it is.
  const std::vector<float3> unweighted = run_gathered(s, x, initial, {}, 1);
  std::vector<V3> plain;
  for (int v = 0; v < s.vertex_count(); ++v) plain.push_back(to_v3(initial[v]) + internal[v]);
  expect_vectors_near(unweighted, plain, 2e-4, "unweighted");
}

// The gather gives what the atomic scatter kernels give, up to the order of
// the float sums, on a mesh with a degenerate rest triangle and boundary
// hinges (neither of which gets a slot).
TEST(ClothForcesGathered, AgreesWithTheScatterKernels) {
  Scene s = grid_scene(30, 30, 17);
  s.triangle_rest[7] = Mat2{};  // degenerate rest shape: no membrane force
  const std::vector<float3> x = deformed(s, 0.015, 1.05);
  std::vector<float3> initial;
  std::vector<float> weights;
  contact_like(s.vertex_count(), initial, weights);

  DeviceRun membrane(Model::Membrane, s, x, kForces), bending(Model::QuadraticBending, s, x, kForces);
  membrane.launch(0, s.triangle_count());
  bending.launch(0, s.edge_count());
  const std::vector<float3> fm = membrane.forces_now(), fb = bending.forces_now();
  std::vector<V3> want;
  for (int v = 0; v < s.vertex_count(); ++v) {
    const double scale = weights[v] > 0 ? 1.0 / weights[v] : 1.0;
    want.push_back(scale * to_v3(initial[v]) + to_v3(fm[v]) + to_v3(fb[v]));
  }
  expect_vectors_near(run_gathered(s, x, initial, weights, 1), want, 1e-5, "gather vs scatter");
}

// Every cloth vertex gets exactly the slots of its elements: 3 per
// non-degenerate triangle corner, 4 per interior hinge, none for vertices
// at or beyond the cloth count, and each list ascends.
TEST(ClothForcesGathered, SlotListsCoverEachElementVertexOnce) {
  Scene s = grid_scene(12, 9, 19);
  s.triangle_rest[3] = Mat2{};
  const int nv = s.vertex_count(), nt = s.triangle_count(), ne = s.edge_count();
  const int cloth = nv - 5;  // the last five vertices counted as collider vertices
  std::multiset<std::pair<int, int>> want;
  for (int t = 0; t < nt; ++t) {
    if (t == 3) continue;
    const auto [A, B, C] = s.corners[t];
    const int corner[3] = {A, B, C};
    for (int j = 0; j < 3; ++j)
      if (corner[j] < cloth) want.insert({corner[j], 3 * t + j});
  }
  for (int e = 0; e < ne; ++e) {
    if (s.opposite[e].x < 0 || s.opposite[e].y < 0) continue;
    const int v[4] = {s.edges[e].x, s.edges[e].y, s.opposite[e].x, s.opposite[e].y};
    for (int j = 0; j < 4; ++j)
      if (v[j] < cloth) want.insert({v[j], 3 * nt + 4 * e + j});
  }
  ClothForceGather g;
  build_cloth_force_gather(g, upload(s.triangles), upload(s.edges), upload(s.opposite), upload(s.triangle_rest),
                           cloth, nt, ne, 4);
  const std::vector<int> start = download(g.vertex_slot_start), slots = download(g.vertex_slots);
  ASSERT_EQ(static_cast<int>(start.size()), cloth + 1);
  std::multiset<std::pair<int, int>> got;
  for (int v = 0; v < cloth; ++v)
    for (int k = start[v]; k < start[v + 1]; ++k) {
      got.insert({v, slots[k]});
      if (k > start[v]) {
        EXPECT_LT(slots[k - 1], slots[k]) << "vertex " << v;
      }
    }
  EXPECT_EQ(got, want);
  EXPECT_EQ(g.slot_forces.size(), static_cast<std::size_t>(3 * nt + 4 * ne));
  EXPECT_FALSE(cloth_force_gather_stale(g, cloth, nt, ne, 4));
  EXPECT_TRUE(cloth_force_gather_stale(g, cloth, nt, ne, 5));  // a weld since
  EXPECT_TRUE(cloth_force_gather_stale(g, cloth + 1, nt, ne, 4));
}

}  // namespace
