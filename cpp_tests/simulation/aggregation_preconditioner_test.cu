// The aggregation preconditioner against oracles written here: aggregates of
// a few graphs checked by brute force (every node covered, none empty, each
// connected, fewer than the nodes), the V-cycle on a stiff spring grid as a
// linear operator (symmetric, positive, linear, also with couplings the
// hierarchy was not built from), block-Jacobi against 3x3 inverses in
// double, and conjugate gradients in double that converge in far fewer
// iterations with the coarse levels than with block-Jacobi alone.
#include "port/device.cuh"
#include "simulation/aggregation_preconditioner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <thrust/copy.h>
#include <thrust/device_vector.h>

#include "simulation/device_math.cuh"
#include "simulation/implicit_system.cuh"

namespace {

// ---- aggregation ----------------------------------------------------------------------

// Edges of an nx x ny vertex grid, each quad split along one diagonal as
// the cloth meshes are (alternating, so both diagonals occur).
std::vector<int2> triangulated_grid(int nx, int ny) {
  std::vector<int2> edges;
  const auto id = [nx](int i, int j) { return j * nx + i; };
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      if (i + 1 < nx) edges.push_back(make_int2(id(i, j), id(i + 1, j)));
      if (j + 1 < ny) edges.push_back(make_int2(id(i, j), id(i, j + 1)));
      if (i + 1 < nx && j + 1 < ny) {
        if ((i + j) % 2 == 0) edges.push_back(make_int2(id(i, j), id(i + 1, j + 1)));
        else edges.push_back(make_int2(id(i + 1, j), id(i, j + 1)));
      }
    }
  return edges;
}

// The triangles of triangulated_grid, each (a, b, c) with every pair among
// its edges in the orientation stored there.
std::vector<std::array<int, 3>> grid_triangles(int nx, int ny) {
  std::vector<std::array<int, 3>> tris;
  const auto id = [nx](int i, int j) { return j * nx + i; };
  for (int j = 0; j + 1 < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i, j + 1), d = id(i + 1, j + 1);
      if ((i + j) % 2 == 0) {
        tris.push_back({a, b, d});
        tris.push_back({a, c, d});
      } else {
        tris.push_back({a, b, c});
        tris.push_back({b, d, c});
      }
    }
  return tris;
}

struct AggregationCase {
  const char* name;
  int n;
  std::vector<int2> edges;
};

std::vector<AggregationCase> aggregation_cases() {
  std::vector<AggregationCase> cases;
  cases.push_back({"TriangulatedGrid", 9 * 7, triangulated_grid(9, 7)});
  std::vector<int2> path;
  for (int v = 0; v + 1 < 11; ++v) path.push_back(v % 2 ? make_int2(v + 1, v) : make_int2(v, v + 1));
  cases.push_back({"Path", 11, path});
  // Nodes 3, 4 and 7 have no usable edge: a self-loop, out-of-range ends.
  cases.push_back({"IsolatedNodesSelfLoopOutOfRange",
                   8,
                   {make_int2(0, 1), make_int2(1, 2), make_int2(3, 3), make_int2(2, 9), make_int2(-1, 4),
                    make_int2(4, 8), make_int2(6, 5), make_int2(5, 6), make_int2(1, 0)}});
  std::vector<int2> star;
  for (int v = 1; v < 9; ++v) star.push_back(make_int2(0, v));
  cases.push_back({"Star", 9, star});
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> node(0, 39);
  std::vector<int2> random;
  for (int k = 0; k < 70; ++k) random.push_back(make_int2(node(rng), node(rng)));
  cases.push_back({"RandomWithRepeats", 40, random});
  cases.push_back({"NoEdges", 5, {}});
  return cases;
}

TEST(AggregationNodes, AggregatesCoverTheNodesAndAreConnected) {
  for (const AggregationCase& c : aggregation_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int>> adjacent(c.n);
    for (const int2 e : c.edges)
      if (e.x != e.y && e.x >= 0 && e.y >= 0 && e.x < c.n && e.y < c.n) {
        adjacent[e.x].push_back(e.y);
        adjacent[e.y].push_back(e.x);
      }
    const bool has_edge = std::any_of(adjacent.begin(), adjacent.end(), [](const auto& a) { return !a.empty(); });

    int count = -1;
    const std::vector<int> aggregate = aggregate_nodes(c.edges, c.n, count);
    ASSERT_EQ(static_cast<int>(aggregate.size()), c.n);
    ASSERT_GE(count, 1);
    ASSERT_LE(count, c.n);
    if (has_edge) {
      EXPECT_LT(count, c.n);
    }
    std::vector<std::vector<int>> members(count);
    for (int v = 0; v < c.n; ++v) {
      ASSERT_GE(aggregate[v], 0) << "node " << v;
      ASSERT_LT(aggregate[v], count) << "node " << v;
      members[aggregate[v]].push_back(v);
    }
    for (int a = 0; a < count; ++a) {
      ASSERT_FALSE(members[a].empty()) << "aggregate " << a;
      // Breadth-first from the first member through members only.
      std::vector<char> seen(c.n, 0);
      std::queue<int> open;
      open.push(members[a][0]);
      seen[members[a][0]] = 1;
      int reached = 1;
      while (!open.empty()) {
        const int v = open.front();
        open.pop();
        for (int w : adjacent[v])
          if (!seen[w] && aggregate[w] == a) {
            seen[w] = 1;
            ++reached;
            open.push(w);
          }
      }
      EXPECT_EQ(reached, static_cast<int>(members[a].size())) << "aggregate " << a << " is not connected";
    }
    for (int v = 0; v < c.n; ++v)
      if (adjacent[v].empty()) {
        EXPECT_EQ(members[aggregate[v]].size(), 1u) << "isolated node " << v;
      }
  }
  // The levels only pay off when a mesh shrinks severalfold per level.
  int count = 0;
  aggregate_nodes(triangulated_grid(20, 20), 400, count);
  EXPECT_LE(count, 200);
}

// ---- a stiff spring grid ------------------------------------------------------------------

using Vec = std::vector<double>;  // 3 entries per vertex

constexpr float kDt = 1.0f / 30.0f;
constexpr int kSide = 20;
constexpr double kSpacing = 0.04;

// The blocks of N = -(M + K) for a gently waved triangulated sheet: masses
// about 1e-3 (held vertices 1e6, as the solvers enter them), per spring
// dt^2 k n n^T with k = 4000 / L0, and per triangle a membrane-like term
// dt^2 k' g g^T (g: three random gradients summing to zero, so translations
// cost nothing), whose edge blocks g_p g_q^T are unsymmetric as the
// membrane's are. `edges` are those the hierarchy is built from,
// `system_edges` those of the blocks (the same plus any extras).
struct SpringSystem {
  int n = 0;
  std::vector<float3> x;
  std::vector<int2> edges, system_edges;
  std::vector<Mat3> diagonal, edge_blocks;
  std::vector<std::uint8_t> flags;
  std::vector<float> mass;

  double stiffness(int a, int b) const { return double(kDt) * kDt * 4000.0 / length(x[b] - x[a]); }

  // A spring between a and b, `stiffness_scale` times the cloth's.
  void add_spring(int a, int b, double stiffness_scale) {
    const float3 d = x[b] - x[a];
    const double l = length(d), k = stiffness_scale * stiffness(a, b);
    const double n3[3] = {d.x / l, d.y / l, d.z / l};
    Mat3 K;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) K.m[i][j] = static_cast<float>(k * n3[i] * n3[j]);
    system_edges.push_back(make_int2(a, b));
    edge_blocks.push_back(K);
    diagonal[a] -= K;
    diagonal[b] -= K;
  }

  // The membrane-like term of triangle (a, b, c) onto its edges, which
  // add_spring stored in `system_edges` beforehand.
  void add_triangle(const int t[3], std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double g[3][3];
    for (int k = 0; k < 3; ++k) {
      g[0][k] = u(rng);
      g[1][k] = u(rng);
      g[2][k] = -g[0][k] - g[1][k];
    }
    const double c = 0.3 * stiffness(t[0], t[1]);
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) {
        Mat3 block;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) block.m[i][j] = static_cast<float>(-c * g[p][i] * g[q][j]);
        if (p == q) {
          diagonal[t[p]] += block;
          continue;
        }
        const int a = t[p], b = t[q];
        for (std::size_t e = 0; e < system_edges.size(); ++e)
          if (system_edges[e].x == a && system_edges[e].y == b) edge_blocks[e] += block;
      }
    for (int p = 0; p < 3; ++p) {
      const int a = t[p], b = t[(p + 1) % 3];
      const auto found = std::count_if(system_edges.begin(), system_edges.end(), [&](int2 e) {
        return (e.x == a && e.y == b) || (e.x == b && e.y == a);
      });
      EXPECT_EQ(found, 1) << "triangle side " << a << ", " << b;
    }
  }
};

SpringSystem spring_grid(unsigned seed = 3) {
  SpringSystem s;
  s.n = kSide * kSide;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i) {
      const double px = kSpacing * i + 0.004 * u(rng), py = kSpacing * j + 0.004 * u(rng);
      const double pz = 0.03 * std::sin(4.0 * px) * std::cos(3.0 * py) + 0.002 * u(rng);
      s.x.push_back(make_float3(static_cast<float>(px), static_cast<float>(py), static_cast<float>(pz)));
    }
  s.edges = triangulated_grid(kSide, kSide);
  s.flags.assign(s.n, 0);
  s.mass.resize(s.n);
  for (float& m : s.mass) m = static_cast<float>(1e-3 * (1.0 + 0.4 * u(rng)));
  // Two pinned corners and a pinned middle vertex; one vertex without mass.
  for (int v : {0, kSide - 1, kSide * (kSide / 2) + kSide / 2}) s.flags[v] = 1;
  s.mass[kSide * 3 + 7] = 0.0f;
  s.diagonal.resize(s.n);
  for (int v = 0; v < s.n; ++v) s.diagonal[v] = mat3_identity(-system_mass(s.flags[v], s.mass[v]));
  for (const int2 e : s.edges) s.add_spring(e.x, e.y, 1.0);
  for (const auto& t : grid_triangles(kSide, kSide)) s.add_triangle(t.data(), rng);
  return s;
}

// y := A x = -N x in double from the stored float blocks.
Vec multiply_A(const SpringSystem& s, const Vec& x) {
  Vec y(x.size(), 0.0);
  const auto add = [&](int row, const Mat3& m, int col, bool transposed) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) y[3 * row + i] -= double(transposed ? m.m[j][i] : m.m[i][j]) * x[3 * col + j];
  };
  for (int v = 0; v < s.n; ++v) add(v, s.diagonal[v], v, false);
  for (std::size_t e = 0; e < s.system_edges.size(); ++e) {
    const int2 ab = s.system_edges[e];
    add(ab.x, s.edge_blocks[e], ab.y, false);
    add(ab.y, s.edge_blocks[e], ab.x, true);
  }
  return y;
}

double dot(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }

Vec random_vector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Vec v(3 * n);
  for (double& e : v) e = g(rng);
  return v;
}

// The system's arrays on the device and a preconditioner built from the
// grid's edges and assembled from the system's blocks.
class Preconditioned {
 public:
  Preconditioned(const SpringSystem& s, bool multilevel)
      : n_(s.n),
        diagonal_(s.diagonal.begin(), s.diagonal.end()),
        edge_blocks_(s.edge_blocks.begin(), s.edge_blocks.end()),
        edges_(s.system_edges.begin(), s.system_edges.end()),
        flags_(s.flags.begin(), s.flags.end()),
        mass_(s.mass.begin(), s.mass.end()),
        in_(s.n),
        out_(s.n) {
    p_.build(thrust::host_vector<int2>(s.edges.begin(), s.edges.end()), s.n);
    assemble(multilevel);
  }

  void assemble(bool multilevel) {
    p_.assemble(raw(diagonal_), raw(edge_blocks_), raw(edges_), static_cast<int>(edges_.size()), raw(flags_),
                raw(mass_), multilevel);
  }

  // P r, in float on the device, returned in double.
  Vec apply(const Vec& r) {
    std::vector<float3> h(n_);
    for (int v = 0; v < n_; ++v)
      h[v] = make_float3(static_cast<float>(r[3 * v]), static_cast<float>(r[3 * v + 1]),
                         static_cast<float>(r[3 * v + 2]));
    thrust::copy(h.begin(), h.end(), in_.begin());
    p_.apply(raw(out_), raw(in_));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    thrust::copy(out_.begin(), out_.end(), h.begin());
    Vec z(3 * n_);
    for (int v = 0; v < n_; ++v) {
      z[3 * v] = h[v].x;
      z[3 * v + 1] = h[v].y;
      z[3 * v + 2] = h[v].z;
    }
    return z;
  }

  int levels() const { return p_.levels(); }

 private:
  template <class T>
  static T* raw(thrust::device_vector<T>& v) {
    return thrust::raw_pointer_cast(v.data());
  }

  int n_;
  thrust::device_vector<Mat3> diagonal_, edge_blocks_;
  thrust::device_vector<int2> edges_;  // read again by every apply
  thrust::device_vector<std::uint8_t> flags_;
  thrust::device_vector<float> mass_;
  thrust::device_vector<float3> in_, out_;
  AggregationPreconditioner p_;
};

// ---- the cycle as an operator -------------------------------------------------------------------

struct OperatorCase {
  const char* name;
  bool multilevel;
  bool extra_edges;
};

void PrintTo(const OperatorCase& c, std::ostream* os) { *os << c.name; }

// Welds join vertices that were never neighbours: opposite corners, vertices
// two rows apart, a free vertex and a pinned one, stiffer than the cloth.
void add_weld_edges(SpringSystem& s) {
  const auto id = [](int i, int j) { return j * kSide + i; };
  s.add_spring(id(0, 0), id(kSide - 1, kSide - 1), 5.0);
  s.add_spring(id(3, 12), id(16, 2), 5.0);
  s.add_spring(id(6, 6), id(6, 8), 5.0);
  s.add_spring(id(9, 4), id(11, 4), 5.0);
  s.add_spring(id(kSide - 1, 0), id(kSide - 2, 5), 5.0);
}

class CycleOperator : public ::testing::TestWithParam<OperatorCase> {};

TEST_P(CycleOperator, IsSymmetricPositiveAndLinear) {
  const OperatorCase& c = GetParam();
  SpringSystem s = spring_grid();
  if (c.extra_edges) add_weld_edges(s);
  Preconditioned p(s, c.multilevel);
  if (c.multilevel) {
    ASSERT_GE(p.levels(), 3);
  }

  std::vector<Vec> probes;
  for (unsigned seed = 1; seed <= 4; ++seed) probes.push_back(random_vector(s.n, seed));
  Vec translation(3 * s.n), checkerboard(3 * s.n);
  for (int v = 0; v < s.n; ++v)
    for (int k = 0; k < 3; ++k) {
      translation[3 * v + k] = k == 0 ? 1.0 : 0.5;
      checkerboard[3 * v + k] = ((v % kSide + v / kSide + k) % 2) ? 1.0 : -1.0;
    }
  probes.push_back(translation);
  probes.push_back(checkerboard);
  std::vector<Vec> images;
  for (const Vec& v : probes) images.push_back(p.apply(v));

  for (std::size_t i = 0; i < probes.size(); ++i) {
    const double vpv = dot(probes[i], images[i]);
    EXPECT_GT(vpv, 0.0) << "probe " << i;
    for (std::size_t j = i + 1; j < probes.size(); ++j) {
      const double upv = dot(probes[i], images[j]), vpu = dot(probes[j], images[i]);
      const double scale = std::max(norm(probes[i]) * norm(images[j]), norm(probes[j]) * norm(images[i]));
      EXPECT_NEAR(upv, vpu, 1e-6 * scale) << "probes " << i << ", " << j;
    }
  }

  const double a = 0.7, b = -2.3;
  Vec combined(probes[0].size());
  for (std::size_t k = 0; k < combined.size(); ++k) combined[k] = a * probes[0][k] + b * probes[1][k];
  const Vec got = p.apply(combined);
  Vec want(got.size());
  for (std::size_t k = 0; k < want.size(); ++k) want[k] = a * images[0][k] + b * images[1][k];
  Vec diff(got.size());
  for (std::size_t k = 0; k < got.size(); ++k) diff[k] = got[k] - want[k];
  EXPECT_LT(norm(diff), 1e-6 * (std::fabs(a) * norm(images[0]) + std::fabs(b) * norm(images[1])));
}

INSTANTIATE_TEST_SUITE_P(Aggregation, CycleOperator,
                         ::testing::Values(OperatorCase{"Multilevel", true, false},
                                           OperatorCase{"MultilevelWithWelds", true, true},
                                           OperatorCase{"BlockJacobi", false, false},
                                           OperatorCase{"BlockJacobiWithWelds", false, true}),
                         [](const ::testing::TestParamInfo<OperatorCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- block-Jacobi --------------------------------------------------------------------------------

using M3d = std::array<std::array<double, 3>, 3>;

M3d inverse_3x3(const Mat3& f) {
  M3d a, c;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = f.m[i][j];
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cofactor of (j, i), by cyclic indices.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      c[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
    }
  return c;
}

TEST(AggregationBlockJacobi, WithoutLevelsAppliesTheNegatedDiagonalInverses) {
  SpringSystem s = spring_grid();
  // Unsymmetric blocks as well, so that a transposed inverse shows; one
  // block singular, whose vertex gets nothing.
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int v = 0; v < s.n; v += 7) {
    Mat3 m = mat3_identity(-3.0f);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.m[i][j] += u(rng);
    s.diagonal[v] = m;
  }
  const int singular = 45;
  s.diagonal[singular] = mat3_zero();
  s.diagonal[singular].m[0][0] = -1.0f;

  const Vec in = random_vector(s.n, 11);
  Preconditioned p(s, true);
  const Vec multilevel = p.apply(in);
  p.assemble(false);
  const Vec out = p.apply(in);
  double moved = 0.0;
  for (int v = 0; v < s.n; ++v) {
    const M3d inv = inverse_3x3(s.diagonal[v]);
    double want[3], scale = 0.0;
    for (int i = 0; i < 3; ++i) {
      want[i] = 0.0;
      for (int j = 0; j < 3; ++j) {
        want[i] -= inv[i][j] * in[3 * v + j];
        scale += std::fabs(inv[i][j] * in[3 * v + j]);
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (v == singular) {
        EXPECT_EQ(out[3 * v + i], 0.0) << "vertex " << v;
      } else {
        EXPECT_NEAR(out[3 * v + i], want[i], 1e-4 * scale) << "vertex " << v << " component " << i;
      }
      moved = std::max(moved, std::fabs(multilevel[3 * v + i] - out[3 * v + i]));
    }
  }
  // The multilevel cycle before it was a different map.
  EXPECT_GT(moved, 0.0);
}

// ---- effectiveness ----------------------------------------------------------------------------------

// Preconditioned conjugate gradients for A x = b in double; the number of
// iterations until |r| <= 1e-6 |b| (or the cap).
int pcg_iterations(const SpringSystem& s, Preconditioned& p, const Vec& b, int cap) {
  Vec x(b.size(), 0.0), r = b, z = p.apply(r), d = z;
  double rz = dot(r, z);
  const double target = 1e-6 * norm(b);
  for (int k = 0; k < cap; ++k) {
    if (norm(r) <= target) return k;
    const Vec q = multiply_A(s, d);
    const double alpha = rz / dot(d, q);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] += alpha * d[i];
      r[i] -= alpha * q[i];
    }
    z = p.apply(r);
    const double rz_next = dot(r, z);
    const double beta = rz_next / rz;
    rz = rz_next;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = z[i] + beta * d[i];
  }
  return norm(r) <= target ? cap : cap + 1;
}


TEST(AggregationEffectiveness, CoarseLevelsCutConjugateGradientIterationsFourfold) {
  const SpringSystem s = spring_grid();
  // A smooth load, as gravity and inertia give, plus noise.
  Vec b = random_vector(s.n, 21);
  for (int v = 0; v < s.n; ++v) b[3 * v + 2] += 5.0;
  for (int v = 0; v < s.n; ++v)
    if (s.flags[v] || !(s.mass[v] > 0.0f))
      for (int k = 0; k < 3; ++k) b[3 * v + k] = 0.0;
  const int cap = 3000;
  Preconditioned multilevel(s, true), jacobi(s, false);
  const int with_levels = pcg_iterations(s, multilevel, b, cap);
  const int block_jacobi = pcg_iterations(s, jacobi, b, cap);
  RecordProperty("multilevel_iterations", with_levels);
  RecordProperty("block_jacobi_iterations", block_jacobi);
  ASSERT_LE(with_levels, cap) << "multilevel did not converge";
  ASSERT_LE(block_jacobi, cap) << "block-Jacobi did not converge";
  EXPECT_LE(4 * with_levels, block_jacobi) << with_levels << " vs " << block_jacobi;
}

}  // namespace

// ---- rebuilt ---------------------------------------------------------------------------------------

// A weld rewrites edge ends in the same array (same address, same count):
// rebuilt on the new graph, the preconditioner acts as one built on it
// afresh, not with the transfers of the old graph.
TEST(AggregationRebuild, OnEdgesRewrittenInTheSameArrayItActsAsAFreshOne) {
  const SpringSystem before = spring_grid(3);
  SpringSystem after = spring_grid(5);
  // Vertex 21 welded onto 42 (two rows up): its edges now end at 42.
  for (std::vector<int2>* list : {&after.edges, &after.system_edges})
    for (int2& e : *list) {
      if (e.x == 21) e.x = 42;
      if (e.y == 21) e.y = 42;
    }
  ASSERT_EQ(before.system_edges.size(), after.system_edges.size());
  thrust::device_vector<int2> edges(before.system_edges.begin(), before.system_edges.end());
  const auto device_apply = [&](AggregationPreconditioner& p, const SpringSystem& s, const Vec& r) {
    const thrust::device_vector<Mat3> diagonal(s.diagonal.begin(), s.diagonal.end());
    const thrust::device_vector<Mat3> blocks(s.edge_blocks.begin(), s.edge_blocks.end());
    const thrust::device_vector<std::uint8_t> flags(s.flags.begin(), s.flags.end());
    const thrust::device_vector<float> mass(s.mass.begin(), s.mass.end());
    p.assemble(thrust::raw_pointer_cast(diagonal.data()), thrust::raw_pointer_cast(blocks.data()),
               thrust::raw_pointer_cast(edges.data()), static_cast<int>(edges.size()),
               thrust::raw_pointer_cast(flags.data()), thrust::raw_pointer_cast(mass.data()), true);
    std::vector<float3> h(s.n);
    for (int v = 0; v < s.n; ++v)
      h[v] = make_float3(static_cast<float>(r[3 * v]), static_cast<float>(r[3 * v + 1]),
                         static_cast<float>(r[3 * v + 2]));
    thrust::device_vector<float3> in(h.begin(), h.end()), out(s.n);
    p.apply(thrust::raw_pointer_cast(out.data()), thrust::raw_pointer_cast(in.data()));
    thrust::copy(out.begin(), out.end(), h.begin());
    return h;
  };
  const Vec r = random_vector(before.n, 17);
  AggregationPreconditioner reused;
  reused.build(thrust::host_vector<int2>(before.edges.begin(), before.edges.end()), before.n);
  device_apply(reused, before, r);
  thrust::copy(after.system_edges.begin(), after.system_edges.end(), edges.begin());
  reused.build(thrust::host_vector<int2>(after.edges.begin(), after.edges.end()), after.n);
  const std::vector<float3> got = device_apply(reused, after, r);
  AggregationPreconditioner fresh;
  fresh.build(thrust::host_vector<int2>(after.edges.begin(), after.edges.end()), after.n);
  const std::vector<float3> want = device_apply(fresh, after, r);
  ASSERT_GE(fresh.levels(), 3);
  for (int v = 0; v < after.n; ++v) {
    EXPECT_EQ(got[v].x, want[v].x) << "vertex " << v;
    EXPECT_EQ(got[v].y, want[v].y) << "vertex " << v;
    EXPECT_EQ(got[v].z, want[v].z) << "vertex " << v;
  }
}

// ---- the V-cycle against a dense reference -----------------------------------------------------------

// One level of the reference: blocks of N in double, each node's parent on
// the next level (-1: held or none).
struct DenseLevel {
  int n = 0;
  std::vector<M3d> diagonal;
  std::map<std::pair<int, int>, M3d> off;  // (row, col), both orders
  std::vector<int> parent;
};

M3d to_double(const Mat3& m) {
  M3d d;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) d[i][j] = m.m[i][j];
  return d;
}

void add_to(M3d& a, const M3d& b, bool transposed) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] += transposed ? b[j][i] : b[i][j];
}

// D^-1 in double, zero when |det(D / size)| is below 1e-6 (size: the
// largest entry, or 1 on the fine level).
M3d dense_inverse(const M3d& a, bool relative) {
  double size = 1.0;
  if (relative) {
    size = 0.0;
    for (const auto& row : a)
      for (double v : row) size = std::max(size, std::fabs(v));
  }
  M3d z{}, c{};
  if (!(size > 0.0)) return z;
  const auto at = [&](int i, int j) { return a[i][j] / size; };
  const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                     at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                     at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  if (!(std::fabs(det) >= 1e-6)) return z;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      c[i][j] = (at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0)) / det / size;
    }
  return c;
}

// The hierarchy as the class documents it, built independently: pairwise
// aggregates (aggregate_nodes), held vertices out of the coarse levels,
// Galerkin blocks P^T N P of the piecewise-constant transfer P, levels
// until the coarsest has no couplings.
std::vector<DenseLevel> dense_hierarchy(const SpringSystem& s) {
  std::vector<DenseLevel> levels(1);
  DenseLevel& fine = levels[0];
  fine.n = s.n;
  for (const Mat3& d : s.diagonal) fine.diagonal.push_back(to_double(d));
  for (std::size_t e = 0; e < s.system_edges.size(); ++e) {
    const int2 ab = s.system_edges[e];
    add_to(fine.off[{ab.x, ab.y}], to_double(s.edge_blocks[e]), false);
    add_to(fine.off[{ab.y, ab.x}], to_double(s.edge_blocks[e]), true);
  }
  std::vector<int2> graph = s.edges;
  for (;;) {
    DenseLevel& from = levels.back();
    if (graph.empty() || from.n <= 1) break;
    int count = 0;
    std::vector<int> parent = aggregate_nodes(graph, from.n, count);
    if (count >= from.n) break;
    std::set<std::pair<int, int>> coarse_graph;
    for (const int2 e : graph)
      if (parent[e.x] != parent[e.y])
        coarse_graph.insert({std::min(parent[e.x], parent[e.y]), std::max(parent[e.x], parent[e.y])});
    if (levels.size() == 1)
      for (int v = 0; v < from.n; ++v)
        if (is_held_vertex(s.flags[v], s.mass[v])) parent[v] = -1;
    from.parent = parent;
    DenseLevel to;
    to.n = count;
    to.diagonal.assign(count, M3d{});
    for (int v = 0; v < from.n; ++v)
      if (parent[v] >= 0) add_to(to.diagonal[parent[v]], from.diagonal[v], false);
    for (const auto& [rc, block] : from.off) {
      const int A = parent[rc.first], B = parent[rc.second];
      if (A < 0 || B < 0) continue;
      if (A == B) add_to(to.diagonal[A], block, false);
      else if (coarse_graph.count({std::min(A, B), std::max(A, B)})) add_to(to.off[{A, B}], block, false);
    }
    graph.clear();
    for (const auto& [a, b] : coarse_graph) graph.push_back(make_int2(a, b));
    levels.push_back(std::move(to));
  }
  return levels;
}

Vec dense_multiply(const DenseLevel& l, const Vec& p) {
  Vec q(3 * l.n, 0.0);
  for (int v = 0; v < l.n; ++v)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) q[3 * v + i] += l.diagonal[v][i][j] * p[3 * v + j];
  for (const auto& [rc, b] : l.off)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) q[3 * rc.first + i] += b[i][j] * p[3 * rc.second + j];
  return q;
}

// e := e + w (-D^-1 (r + N e)), or from zero.
void dense_jacobi(const DenseLevel& l, const Vec& r, Vec& e, double w, bool from_zero, bool coarse) {
  const Vec q = from_zero ? Vec(3 * l.n, 0.0) : dense_multiply(l, e);
  for (int v = 0; v < l.n; ++v) {
    const M3d inv = dense_inverse(l.diagonal[v], coarse);
    for (int i = 0; i < 3; ++i) {
      double step = 0.0;
      for (int j = 0; j < 3; ++j) step -= inv[i][j] * (r[3 * v + j] + q[3 * v + j]);
      e[3 * v + i] = (from_zero ? 0.0 : e[3 * v + i]) + w * step;
    }
  }
}

// The symmetric V-cycle: two damped (0.6) Jacobi sweeps, the coarse
// correction, two sweeps; the coarsest level solved block by block.
Vec dense_cycle(const std::vector<DenseLevel>& levels, std::size_t l, const Vec& r) {
  const DenseLevel& level = levels[l];
  Vec e(3 * level.n, 0.0);
  if (l + 1 == levels.size()) {
    dense_jacobi(level, r, e, 1.0, true, l > 0);
    return e;
  }
  dense_jacobi(level, r, e, 0.6, true, l > 0);
  dense_jacobi(level, r, e, 0.6, false, l > 0);
  const Vec q = dense_multiply(level, e);
  Vec coarse_r(3 * levels[l + 1].n, 0.0);
  for (int v = 0; v < level.n; ++v)
    if (level.parent[v] >= 0)
      for (int i = 0; i < 3; ++i) coarse_r[3 * level.parent[v] + i] += r[3 * v + i] + q[3 * v + i];
  const Vec correction = dense_cycle(levels, l + 1, coarse_r);
  for (int v = 0; v < level.n; ++v)
    if (level.parent[v] >= 0)
      for (int i = 0; i < 3; ++i) e[3 * v + i] += correction[3 * level.parent[v] + i];
  dense_jacobi(level, r, e, 0.6, false, l > 0);
  dense_jacobi(level, r, e, 0.6, false, l > 0);
  return e;
}

TEST(AggregationCycle, OneApplicationEqualsTheDenseVCycle) {
  // Two sheets, the second with other vertices held (its rebuild in place
  // is AggregationRebuild's).
  SpringSystem first = spring_grid(3), second = spring_grid(9);
  for (int v : {5, 77, 200}) {
    second.flags[v] = 1;
    second.diagonal[v] = second.diagonal[v] + mat3_identity(-1e6f);
  }
  for (const SpringSystem* s : {&first, &second}) {
    Preconditioned p(*s, true);
    const std::vector<DenseLevel> levels = dense_hierarchy(*s);
    ASSERT_EQ(static_cast<int>(levels.size()), p.levels());
    for (unsigned seed : {31u, 32u}) {
      const Vec r = random_vector(s->n, seed);
      const Vec want = dense_cycle(levels, 0, r);
      const Vec got = p.apply(r);
      Vec diff(got.size());
      for (std::size_t k = 0; k < got.size(); ++k) diff[k] = got[k] - want[k];
      EXPECT_LT(norm(diff), 1e-4 * norm(want)) << (s == &first ? "first" : "second") << " sheet, seed " << seed;
    }
  }
}
