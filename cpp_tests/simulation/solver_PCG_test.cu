// The PCG solver's linear system against dense references in double: the
// block product equals the dense matrix assembled from the blocks, that
// matrix is symmetric, CG matches a dense solve, the preconditioner's zero
// rule, and a broken-down system stops with finite velocities.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gpu_startup.h"
#include "mesh_scene.h"
#include "simulation/simulator.h"
#include "simulation/implicit_system.cuh"
#include "simulation/solver_PCG.h"

namespace {

using test_scene::host;

using Dense = std::vector<std::vector<double>>;

class PcgSystem : public testing::Test {
 protected:
  void SetUp() override {
    init_gpu_once();
    sim.set_solver("PCG");
    test_scene::Mesh sheet = test_scene::grid(3, 3, 0.1f, 0.0f);
    sheet.fixed.assign(sheet.vertices.size(), 0.0f);
    sheet.fixed[0] = 1.0f;
    testing::internal::CaptureStdout();
    sim.input_data(test_scene::pack({sheet}));
    testing::internal::GetCapturedStdout();
    solver = dynamic_cast<SolverPCG*>(sim.current_solver());
    ASSERT_NE(solver, nullptr);
    n = solver->sizes.num_cloth_vertices;
  }

  // Moves the cloth off its rest shape (stretch, compression and folds) and
  // builds the system at step dt with random velocities.
  void build(float dt, float jitter, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float3> x = host(solver->world_positions);
    for (int i = 0; i < n; ++i) x[i] += jitter * make_float3(u(rng), u(rng), u(rng));
    std::vector<float3> v(solver->velocities.size(), make_float3(0, 0, 0));
    for (int i = 0; i < n; ++i) v[i] = make_float3(u(rng), u(rng), u(rng));
    solver->world_positions = thrust::device_vector<float3>(x.begin(), x.end());
    solver->velocities = thrust::device_vector<float3>(v.begin(), v.end());
    solver->dt = dt;
    solver->assemble_system();
    solver->build_system();
  }

  // The dense 3n x 3n matrix of the stored blocks: diagonal, edge blocks and
  // their transposes, hinge blocks and their transposes.
  Dense dense_matrix() const {
    Dense A(3 * n, std::vector<double>(3 * n, 0.0));
    const auto add = [&](int r, int c, const Mat3& m, bool transposed) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) A[3 * r + i][3 * c + j] += transposed ? m.m[j][i] : m.m[i][j];
    };
    const std::vector<Mat3> d = host(solver->diagonal_blocks), e = host(solver->edge_blocks),
                            h = host(solver->hinge_blocks);
    const std::vector<int2> edges = host(solver->edges), opposite = host(solver->edge_opposite_vertices);
    for (int i = 0; i < n; ++i) add(i, i, d[i], false);
    for (int k = 0; k < solver->sizes.num_cloth_edges; ++k) {
      add(edges[k].x, edges[k].y, e[k], false);
      add(edges[k].y, edges[k].x, e[k], true);
      if (opposite[k].x == -1 || opposite[k].y == -1) continue;
      add(opposite[k].x, opposite[k].y, h[k], false);
      add(opposite[k].y, opposite[k].x, h[k], true);
    }
    return A;
  }

  static std::vector<double> solve_dense(Dense A, std::vector<double> b) {
    const std::size_t m = b.size();
    for (std::size_t c = 0; c < m; ++c) {
      std::size_t pivot = c;
      for (std::size_t r = c + 1; r < m; ++r)
        if (std::fabs(A[r][c]) > std::fabs(A[pivot][c])) pivot = r;
      std::swap(A[c], A[pivot]);
      std::swap(b[c], b[pivot]);
      for (std::size_t r = c + 1; r < m; ++r) {
        const double f = A[r][c] / A[c][c];
        for (std::size_t k = c; k < m; ++k) A[r][k] -= f * A[c][k];
        b[r] -= f * b[c];
      }
    }
    std::vector<double> x(m);
    for (std::size_t r = m; r-- > 0;) {
      double s = b[r];
      for (std::size_t k = r + 1; k < m; ++k) s -= A[r][k] * x[k];
      x[r] = s / A[r][r];
    }
    return x;
  }

  static double largest_entry(const Dense& A) {
    double largest = 0.0;
    for (const auto& row : A)
      for (double a : row) largest = std::max(largest, std::fabs(a));
    return largest;
  }

  // The solver's product against A x for `trials` random x.
  void expect_product_matches(const Dense& A, unsigned seed, int trials) {
    const double largest = largest_entry(A);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < trials; ++trial) {
      std::vector<float3> x(n);
      for (auto& p : x) p = make_float3(u(rng), u(rng), u(rng));
      const thrust::device_vector<float3> in(x.begin(), x.end());
      thrust::device_vector<float3> out(n);
      solver->multiply_A(thrust::raw_pointer_cast(out.data()), thrust::raw_pointer_cast(in.data()));
      const std::vector<double> got = flatten(host(out), n), xd = flatten(x, n);
      for (int r = 0; r < 3 * n; ++r) {
        double expected = 0.0;
        for (int c = 0; c < 3 * n; ++c) expected += A[r][c] * xd[c];
        EXPECT_NEAR(got[r], expected, 1e-5 * largest) << "trial " << trial << ", row " << r;
      }
    }
  }

  static std::vector<double> flatten(const std::vector<float3>& v, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) out.insert(out.end(), {v[i].x, v[i].y, v[i].z});
    return out;
  }

  Simulator sim;
  SolverPCG* solver = nullptr;
  int n = 0;
};

TEST_F(PcgSystem, ProductEqualsTheDenseMatrixOfTheBlocksAndThatMatrixIsSymmetric) {
  build(1.0f / 30.0f, 0.03f, 7);
  const Dense A = dense_matrix();
  const double largest = largest_entry(A);
  ASSERT_GT(largest, 0.0);
  for (int r = 0; r < 3 * n; ++r)
    for (int c = 0; c < r; ++c) EXPECT_NEAR(A[r][c], A[c][r], 1e-5 * largest) << r << ", " << c;
  expect_product_matches(A, 3, 3);
}

// Welding rewrites edges and hinges onto the representatives; the product,
// which lists each vertex's blocks, must follow. Two 2 x 2 panels whose
// touching sides are stitched, welded by force on frame 2.
TEST_F(PcgSystem, ProductEqualsTheDenseMatrixOfTheBlocksAfterWelding) {
  test_scene::Mesh left = test_scene::grid(2, 2, 0.1f, 0.0f);
  test_scene::Mesh right = test_scene::grid(2, 2, 0.1f, 0.0f);
  for (float3& v : right.vertices) v.x += 0.2f;
  PackedScene scene = test_scene::pack({left, right});
  const int base = static_cast<int>(left.vertices.size());
  for (int j = 0; j <= 2; ++j) scene.stitches.push_back(make_int2(j * 3 + 2, base + j * 3));
  scene.sewings.push_back(SewingData{0, 3, 0.0f, 0.0f});
  sim.set_parameter("sewing_forced_connect_frame", 1.0f);
  testing::internal::CaptureStdout();
  sim.input_data(scene);
  solver = dynamic_cast<SolverPCG*>(sim.current_solver());
  for (int frame = 0; frame < 3; ++frame) sim.update(1.0f / 30.0f);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(printed.find("stitches: 3/3"), std::string::npos) << printed;
  n = solver->sizes.num_cloth_vertices;
  solver->assemble_system();
  solver->build_system();
  expect_product_matches(dense_matrix(), 9, 1);
}

TEST_F(PcgSystem, ConjugateGradientsMatchADenseSolveOfAPositiveDefiniteSystem) {
  // A small step keeps A = M - dt^2 J dominated by the masses.
  build(1.0f / 240.0f, 0.002f, 11);
  const Dense A = dense_matrix();
  const std::vector<double> b = flatten(host(solver->residual), n);
  const std::vector<double> v0 = flatten(host(solver->velocities), n);
  const std::vector<double> expected = solve_dense(A, b);
  // r . z of the warm start, with the block-Jacobi preconditioner in double.
  const auto preconditioned_norm = [&](const std::vector<double>& v) {
    std::vector<double> r(b);
    for (int i = 0; i < 3 * n; ++i)
      for (int j = 0; j < 3 * n; ++j) r[i] -= A[i][j] * v[j];
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      Dense block(3, std::vector<double>(3));
      for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) block[a][c] = A[3 * i + a][3 * i + c];
      const std::vector<double> z = solve_dense(block, {r[3 * i], r[3 * i + 1], r[3 * i + 2]});
      for (int a = 0; a < 3; ++a) sum += r[3 * i + a] * z[a];
    }
    return sum;
  };
  const double first = preconditioned_norm(v0);
  const SolverPCG::SolveReport report = solver->solve_velocities();
  // The stop is relative: r . z below 1e-4 of its first value.
  EXPECT_LT(report.delta, 1e-4 * first * 1.01);
  EXPECT_GE(report.delta, 0.0f);
  EXPECT_GT(report.iterations, 0);
  EXPECT_LT(report.iterations, 1000);
  const std::vector<double> got = flatten(host(solver->velocities), n);
  EXPECT_LT(preconditioned_norm(got), 2e-4 * first);  // the true residual, not only the recursive one
  // CG shrinks the error in the A-norm; at the stop it is a small part of
  // the warm start's.
  const auto energy_norm = [&](const std::vector<double>& v) {
    double sum = 0.0;
    for (int i = 0; i < 3 * n; ++i)
      for (int j = 0; j < 3 * n; ++j) sum += (v[i] - expected[i]) * A[i][j] * (v[j] - expected[j]);
    return std::sqrt(sum);
  };
  EXPECT_LT(energy_norm(got), 0.05 * energy_norm(v0));
}

struct BlockCase {
  const char* name;
  Mat3 block;
  bool zero;
};

TEST(PcgPreconditioner, InverseAboveTheDeterminantThresholdZeroBelow) {
  const Mat3 tiny = mat3_identity(0.0099f);  // det 9.7e-7
  const Mat3 small = mat3_identity(0.0101f);  // det 1.03e-6
  Mat3 skew = mat3_identity(2.0f);
  skew.m[0][1] = 1.0f;
  skew.m[2][0] = -0.5f;
  Mat3 singular = mat3_identity(1.0f);
  singular.m[2][2] = 0.0f;
  Mat3 nan_block = mat3_identity(1.0f);
  nan_block.m[1][1] = NAN;
  const BlockCase cases[] = {{"det below 1e-6", tiny, true}, {"det above 1e-6", small, false},
                             {"general", skew, false},       {"singular", singular, true},
                             {"NaN entry", nan_block, true}, {"negative det", mat3_identity(-1.0f), false}};
  for (const BlockCase& c : cases) {
    const Mat3 P = preconditioner_block(c.block);
    const Mat3 product = P * c.block;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        if (c.zero)
          EXPECT_EQ(P.m[i][j], 0.0f) << c.name;
        else
          EXPECT_NEAR(product.m[i][j], i == j ? 1.0 : 0.0, 1e-5) << c.name;
      }
  }
}

TEST_F(PcgSystem, ABrokenDownSolveStopsWithFiniteVelocitiesAndOneReportLine) {
  // Velocities of 1e20 overflow r . z: the step size is inf / inf.
  std::vector<float3> v(solver->velocities.size(), make_float3(0, 0, 0));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < n; ++i) v[i] = 1e20f * make_float3(u(rng), u(rng), u(rng));
  solver->velocities = thrust::device_vector<float3>(v.begin(), v.end());
  testing::internal::CaptureStdout();
  sim.update(1.0f / 30.0f);
  const std::string printed = testing::internal::GetCapturedStdout();
  int reports = 0;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("iter = ", 0) == 0) ++reports;
  EXPECT_EQ(reports, 1) << printed;
  for (const float3 w : host(solver->velocities)) {
    EXPECT_TRUE(std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.z));
    EXPECT_LE(std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z), 20.0f * 1.0001f);
  }
  for (const float3 p : host(solver->local_positions))
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
}

}  // namespace
