// The Chebyshev solver's pieces against serial references written here: the
// weight schedule, the loop bookkeeping (checks, restarts, budget, printed
// lines), the descent, mixing and end-of-frame kernels, and whole frames
// that keep the step scale finite.
#include "port/device.cuh"
#include "simulation/solver_Chebyshev.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <thrust/device_vector.h>

#include "gpu_startup.h"
#include "mesh_scene.h"
#include "simulation/device_math.cuh"
#include "simulation/simulator.h"

namespace {

using test_scene::host;
using V3 = std::array<double, 3>;
using M3 = std::array<std::array<double, 3>, 3>;

constexpr unsigned kThreads = 256;
unsigned blocks(int n) { return port::blocks_for(static_cast<std::size_t>(n), kThreads); }

template <class T>
T* ptr(thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}

V3 v3(float3 a) { return {a.x, a.y, a.z}; }

void expect_near(float3 got, const V3& want, double tol, const std::string& what) {
  EXPECT_NEAR(got.x, want[0], tol) << what;
  EXPECT_NEAR(got.y, want[1], tol) << what;
  EXPECT_NEAR(got.z, want[2], tol) << what;
}

double det(const M3& a) {
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// Solution of a x = b by determinant ratios in double.
V3 solve(const M3& a, const V3& b) {
  const double d = det(a);
  V3 x{};
  for (int c = 0; c < 3; ++c) {
    M3 m = a;
    for (int r = 0; r < 3; ++r) m[r][c] = b[r];
    x[c] = det(m) / d;
  }
  return x;
}

// ---- weight schedule ---------------------------------------------------------------------

const std::vector<int> kStarts{1, 7, 10};
const std::vector<float> kRhos{0.96f, 0.991f, 0.999f};

TEST(ChebyshevSchedule, MatchesTheStageTableAndTheRecurrence) {
  const double table[] = {1, 1.8546, 1.74611, 1.67309, 1.62729, 1.59981, 1, 1.96479, 1.93198, 1, 1.99601};
  const double rho[] = {0, 0.96, 0.96, 0.96, 0.96, 0.96, 0, 0.991, 0.991, 0, 0.999};
  ChebyshevWeight w;
  double omega = 0.0;
  float last = 2.0f;
  for (int i = 0; i < 97; ++i) {
    w = chebyshev_weight(i, w, kStarts, kRhos);
    if (i < 11) {
      omega = table[i];
      EXPECT_NEAR(w.omega, table[i], 1e-5) << "i = " << i;
      EXPECT_NEAR(w.rho, rho[i], 1e-7) << "i = " << i;
    } else {
      omega = 4.0 / (4.0 - 0.998001 * omega);
      EXPECT_NEAR(w.omega, omega, 1e-5) << "i = " << i;
      // Falls monotonically, towards the recurrence's fixed point near 1.9144.
      EXPECT_LT(w.omega, last) << "i = " << i;
      EXPECT_GT(w.omega, 1.914f) << "i = " << i;
      last = w.omega;
    }
    // Only iterations 0, 6 and 9 skip the mixing (omega exactly 1).
    EXPECT_EQ(w.omega == 1.0f, i == 0 || i == 6 || i == 9) << "i = " << i;
  }
}

TEST(ChebyshevSchedule, IterationZeroRestartsWhateverCameBefore) {
  const ChebyshevWeight stale{0.999f, 1.9f};
  const ChebyshevWeight w = chebyshev_weight(0, stale, kStarts, kRhos);
  EXPECT_EQ(w.rho, 0.0f);
  EXPECT_EQ(w.omega, 1.0f);
}

// ---- loop bookkeeping ------------------------------------------------------------------------

using Check = ChebyshevLoopControl::Check;

// Runs the control to iteration `to` (a check iteration) without checks in between.
void advance_to(ChebyshevLoopControl& c, int to) {
  while (c.i < to) {
    ASSERT_TRUE(c.can_iterate());
    c.advance();
  }
}

TEST(ChebyshevLoop, RiseAtTheEighthIterationRestartsWithTheSameBudget) {
  ChebyshevLoopControl c;
  c.alpha = 1.0f;
  EXPECT_EQ(c.check(10.0f), Check::accept);
  advance_to(c, 8);
  EXPECT_EQ(c.check(11.0f), Check::restart);
  EXPECT_EQ(c.i, 0);
  EXPECT_EQ(c.budget, 97);
  EXPECT_FLOAT_EQ(c.alpha, 0.7f);
  EXPECT_TRUE(c.restarted);
  EXPECT_FLOAT_EQ(c.last_energy, 10.0f);  // a restart keeps the last accepted energy
  // A rise at iteration 16 costs 8 iterations of budget.
  EXPECT_EQ(c.check(9.0f), Check::accept);
  advance_to(c, 16);
  EXPECT_EQ(c.check(9.5f), Check::restart);
  EXPECT_EQ(c.budget, 89);
}

TEST(ChebyshevLoop, SeventhRestartFromTheFloorEndsTheLoop) {
  ChebyshevLoopControl c;
  c.alpha = 0.1f;
  int restarts = 0;
  while (c.can_iterate()) {
    if (c.is_check()) {
      const Check r = c.check(c.i == 0 ? 1.0f : 2.0f);
      if (r == Check::restart) {
        ++restarts;
        continue;
      }
    }
    c.advance();
  }
  EXPECT_EQ(restarts, 7);
  EXPECT_LT(c.alpha, 0.01f);
  EXPECT_EQ(c.budget, 97);
}

TEST(ChebyshevLoop, NanEnergyRestartsAndBudgetCanRunOut) {
  ChebyshevLoopControl c;
  EXPECT_EQ(c.check(1.0f), Check::accept);
  advance_to(c, 8);
  EXPECT_EQ(c.check(std::numeric_limits<float>::quiet_NaN()), Check::restart);
  // Accepted checks up to 96, then a rise: 97 + 8 - 96 leaves 9 iterations.
  EXPECT_EQ(c.check(1.0f), Check::accept);
  for (int at = 8; at <= 88; at += 8) {
    advance_to(c, at);
    EXPECT_EQ(c.check(1.0f - 0.02f * at), Check::accept) << at;
  }
  advance_to(c, 96);
  EXPECT_EQ(c.check(5.0f), Check::restart);
  EXPECT_EQ(c.budget, 9);
  EXPECT_TRUE(c.can_iterate());
  ChebyshevLoopControl d;
  d.budget = 8;
  d.i = 16;
  d.last_energy = 1.0f;
  EXPECT_EQ(d.check(2.0f), Check::restart);
  EXPECT_EQ(d.budget, 0);
  EXPECT_FALSE(d.can_iterate());
}

TEST(ChebyshevLoop, PrintedLines) {
  testing::internal::CaptureStdout();
  ChebyshevLoopControl c;
  c.stop_decrease = 0.01f;
  EXPECT_EQ(c.check(1.0f), Check::accept);
  advance_to(c, 8);
  EXPECT_EQ(c.check(0.5f), Check::accept);  // a fall of 0.5
  advance_to(c, 16);
  EXPECT_EQ(c.check(0.4999f), Check::early_break);  // a fall below stop_decrease
  ChebyshevLoopControl r;
  r.restarted = true;
  r.last_energy = 2.0f;
  EXPECT_EQ(r.check(250.0f), Check::accept);
  // No line before a restart, nor from a previous energy of 0.
  ChebyshevLoopControl q;
  q.last_energy = 2.0f;
  EXPECT_EQ(q.check(250.0f), Check::accept);
  ChebyshevLoopControl z;
  z.restarted = true;
  EXPECT_EQ(z.check(250.0f), Check::accept);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "early break: 16\nenergy > 100*last_energy 250\\2\n");
}

// ---- kernels ------------------------------------------------------------------------------------

Mat3 mat3(const M3& a) {
  Mat3 m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m.m[r][c] = static_cast<float>(a[r][c]);
  return m;
}

TEST(ChebyshevKernels, DescentSolvesFreeBlocksAndHoldsFlaggedWeldedAndSingularVertices) {
  // 0, 4 free; 1 fixed; 2 welded to 0; 3 massless with no block (singular).
  const int n = 5;
  const float dt = 0.05f, alpha = 0.75f;
  const std::vector<float3> x{{0.1f, 0.2f, 0.3f}, {1, 0, 0.5f}, {0.4f, 0.4f, 0.4f}, {2, 1, 0}, {-1, 0.5f, 2}};
  const std::vector<float3> target{{0.12f, 0.18f, 0.25f}, {1, 0, 0.4f}, {0, 0, 0}, {2, 1, -0.1f}, {-1.1f, 0.5f, 2}};
  const std::vector<float3> start{{0, 0, 0}, {0.9f, 0.1f, 0.5f}, {0, 0, 0}, {2, 1, 0}, {-1, 0.4f, 2.1f}};
  const std::vector<float3> f{{1, -2, 0.5f}, {3, 3, 3}, {5, 5, 5}, {1, 1, 1}, {-0.5f, 0.25f, 4}};
  const std::vector<M3> h{{{{-300, 20, -5}, {20, -250, 10}, {-5, 10, -400}}},
                          {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}},
                          {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}},
                          {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
                          {{{-50, -30, 0}, {-30, -90, 15}, {0, 15, -20}}}};
  const std::vector<float> mass{0.02f, 0.03f, 0.01f, 0.0f, 0.05f};
  const std::vector<int> proxy{0, 1, 0, 3, 4};
  const std::vector<std::uint8_t> flags{0, VERTEX_FIXED, VERTEX_WELDED, 0, 0};
  std::vector<Mat3> blocks_h;
  for (const M3& m : h) blocks_h.push_back(mat3(m));

  thrust::device_vector<float3> dx(x.begin(), x.end()), dtarget(target.begin(), target.end()),
      dstart(start.begin(), start.end()), df(f.begin(), f.end());
  thrust::device_vector<float3> out(n, make_float3(-7, -7, -7));
  thrust::device_vector<float> energies(n, 0.25f), dmass(mass.begin(), mass.end());
  thrust::device_vector<Mat3> dblocks(blocks_h.begin(), blocks_h.end());
  thrust::device_vector<int> dproxy(proxy.begin(), proxy.end());
  thrust::device_vector<std::uint8_t> dflags(flags.begin(), flags.end());
  PORT_LAUNCH(chebyshev::perform_descent_iterate, blocks(n), kThreads)(
      ptr(dx), ptr(out), ptr(energies), ptr(dtarget), ptr(dstart), ptr(df), ptr(dblocks), ptr(dproxy), ptr(dflags),
      ptr(dmass), alpha, dt, n);
  const std::vector<float3> got = host(out);
  const std::vector<float> e = host(energies);

  for (int i = 0; i < n; ++i) {
    const double m = mass[i], k = m / (double(dt) * dt);
    const V3 xi = v3(x[i]), d = {xi[0] - target[i].x, xi[1] - target[i].y, xi[2] - target[i].z};
    // Heights count from the frame start.
    double energy = 0.25 + 0.5 * k * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 9.8 * m * (xi[2] - start[i].z);
    V3 want = xi;
    if (proxy[i] != i) {
      energy = 0.25;
    } else if (flags[i] != 0) {
      const V3 s = v3(start[i]);
      energy += 0.5 * ((xi[0] - s[0]) * (xi[0] - s[0]) + (xi[1] - s[1]) * (xi[1] - s[1]) +
                       (xi[2] - s[2]) * (xi[2] - s[2]));
      want = s;
    } else {
      M3 a{};
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[r][c] = (r == c ? k : 0.0) - h[i][r][c];
      if (std::fabs(det(a)) >= 1e-6) {
        const V3 b{f[i].x - k * d[0], f[i].y - k * d[1], f[i].z - k * d[2]};
        const V3 delta = solve(a, b);
        for (int c = 0; c < 3; ++c) want[c] = xi[c] + alpha * delta[c];
      }
    }
    expect_near(got[i], want, 1e-4 * (1.0 + std::fabs(want[0]) + std::fabs(want[1]) + std::fabs(want[2])),
                "vertex " + std::to_string(i));
    EXPECT_NEAR(e[i], energy, 1e-5 * (1.0 + std::fabs(energy))) << "vertex " << i;
  }
  // The singular vertex stays exactly, the welded one and the fixed one too.
  EXPECT_EQ(got[3].x, x[3].x);
  EXPECT_EQ(got[2].z, x[2].z);
  EXPECT_EQ(got[1].y, start[1].y);
}

TEST(ChebyshevKernels, MixingExtrapolatesFromThePreviousIterate) {
  const int n = 300;  // more than one block
  std::vector<float3> p(n), c(n);
  for (int i = 0; i < n; ++i) {
    p[i] = make_float3(i * 0.5f, -1.0f, 2.0f);
    c[i] = make_float3(i * 0.5f + 1.0f, 1.0f, 2.0f - 0.25f * i);
  }
  thrust::device_vector<float3> dp(p.begin(), p.end()), dc(c.begin(), c.end());
  PORT_LAUNCH(chebyshev::perform_chebyshev_iterate, blocks(n), kThreads)(ptr(dp), ptr(dc), 1.75f, n);
  const std::vector<float3> got = host(dc);
  for (int i = 0; i < n; ++i)
    expect_near(got[i], {p[i].x + 1.75 * 1.0, -1.0 + 1.75 * 2.0, 2.0 - 1.75 * 0.25 * i}, 1e-4,
                "vertex " + std::to_string(i));
}

TEST(ChebyshevKernels, EndOfFrameDampsCapsHoldsFlaggedAndCarriesWelded) {
  // 0 free, 1 fixed, 2 welded to 0, 3 too fast, 4 welded to the fixed 1.
  const int n = 5;
  const float dt = 0.04f;
  const std::vector<float3> start{{0, 0, 1}, {1, 1, 1}, {9, 9, 9}, {0, 0, 0}, {7, 7, 7}};
  const std::vector<float3> final_x{{0.01f, -0.02f, 0.97f}, {5, 5, 5}, {3, 3, 3}, {0, 3, 4}, {8, 8, 8}};
  const std::vector<int> proxy{0, 1, 0, 3, 1};
  const std::vector<std::uint8_t> flags{0, VERTEX_FIXED, VERTEX_WELDED, 0, VERTEX_WELDED};

  thrust::device_vector<float3> dstart(start.begin(), start.end()), dfinal(final_x.begin(), final_x.end());
  thrust::device_vector<float3> end(n), vel(n, make_float3(4, 4, 4));
  thrust::device_vector<int> dproxy(proxy.begin(), proxy.end());
  thrust::device_vector<std::uint8_t> dflags(flags.begin(), flags.end());
  PORT_LAUNCH(chebyshev::update_end, 1, 1)(ptr(end), ptr(vel), ptr(dstart), ptr(dfinal), ptr(dflags), ptr(dproxy),
                                           dt, n);
  const std::vector<float3> pv = host(end), vv = host(vel);
  const double damp = std::exp(-0.5 * dt);
  for (int i = 0; i < n; ++i) {
    const int r = proxy[i];
    const V3 s = v3(start[r]), x = v3(final_x[r]);
    V3 v{0, 0, 0}, p = s;
    if (flags[r] == 0) {
      for (int c = 0; c < 3; ++c) v[c] = (x[c] - s[c]) / dt * damp;
      const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (speed > 20.0)
        for (double& c : v) c *= 20.0 / speed;
      for (int c = 0; c < 3; ++c) p[c] = s[c] + dt * v[c];
    }
    const std::string what = "vertex " + std::to_string(i);
    expect_near(vv[i], v, 1e-3, what + " velocity");
    expect_near(pv[i], p, 1e-5, what + " position");
  }
  EXPECT_NEAR(length(vv[3]), 20.0f, 1e-4f);
  EXPECT_EQ(pv[1].x, start[1].x);
}

// ---- whole frames --------------------------------------------------------------------------

class ChebyshevFrames : public testing::Test {
 protected:
  void SetUp() override { init_gpu_once(); }

  SolverChebyshev& load(const test_scene::Mesh& mesh) {
    sim.set_solver("Chebyshev");
    sim.input_data(test_scene::pack({mesh}));
    return *dynamic_cast<SolverChebyshev*>(sim.current_solver());
  }

  void frames(int count, float dt) {
    testing::internal::CaptureStdout();
    for (int f = 0; f < count; ++f) sim.update(dt);
    lines = testing::internal::GetCapturedStdout();
  }

  Simulator sim;
  std::string lines;
};

bool all_finite(const std::vector<float3>& v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(v[i].x) || !std::isfinite(v[i].y) || !std::isfinite(v[i].z)) return false;
  return true;
}

TEST_F(ChebyshevFrames, InfiniteStepScaleIsCappedAndTheFrameEnds) {
  SolverChebyshev& s = load(test_scene::grid(6, 6, 0.1f, 0.0f));
  s.step_scale = std::numeric_limits<float>::infinity();
  frames(3, 1.0f / 30.0f);
  EXPECT_TRUE(std::isfinite(s.step_scale));
  EXPECT_LE(s.step_scale, kChebyshevMaxStepScale);
  EXPECT_GE(s.step_scale, 0.01f * 0.7f);
  EXPECT_EQ(s.frame, 3);
  EXPECT_TRUE(all_finite(host(s.local_positions), 49));
  EXPECT_TRUE(all_finite(host(s.velocities), 49));
}

TEST_F(ChebyshevFrames, HeldClothKeepsAFiniteScaleOverManyFrames) {
  test_scene::Mesh mesh = test_scene::grid(2, 2, 0.1f, 0.0f);
  mesh.fixed.assign(mesh.vertices.size(), 1.0f);
  SolverChebyshev& s = load(mesh);
  frames(30, 1.0f / 30.0f);  // uncapped, 1 / 0.7^29: about 3e4
  EXPECT_EQ(s.step_scale, kChebyshevMaxStepScale);
  const std::vector<float3> local = host(s.local_positions);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    EXPECT_EQ(local[i].x, mesh.vertices[i].x) << i;
    EXPECT_EQ(local[i].y, mesh.vertices[i].y) << i;
    EXPECT_EQ(local[i].z, mesh.vertices[i].z) << i;
  }
}

TEST_F(ChebyshevFrames, RisingEnergyRestoresTheBackupUntilTheScaleRunsOut) {
  // A stage estimate just below sqrt(2) makes omega about 3300 at iteration
  // 1: every pass overshoots and its check at iteration 8 finds the energy
  // risen, so each restart restores the iterate of the check at iteration 0
  // (the first guess: the rest shape moved by one frame's fall, the held
  // corner in place) until alpha drops below 0.01.
  test_scene::Mesh mesh = test_scene::grid(4, 4, 0.1f, 0.0f);
  mesh.fixed.assign(mesh.vertices.size(), 0.0f);
  mesh.fixed[0] = 1.0f;
  SolverChebyshev& s = load(mesh);
  s.stage_rhos = {1.414f, 1.414f, 1.414f};
  const float dt = 1.0f / 30.0f;
  frames(1, dt);
  EXPECT_LT(s.step_scale, 0.01f);
  EXPECT_GT(s.step_scale, 0.01f * 0.7f);  // 0.7^13: thirteen restarts from 1
  EXPECT_EQ(lines.find("early break: "), std::string::npos) << lines;
  const std::vector<float3> local = host(s.local_positions);
  const std::vector<float3> v = host(s.velocities);
  const float damping = std::exp(-0.5f * dt);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const float fall = i == 0 ? 0.0f : 9.8f * dt * dt;
    EXPECT_EQ(local[i].x, mesh.vertices[i].x) << i;
    EXPECT_EQ(local[i].y, mesh.vertices[i].y) << i;
    EXPECT_NEAR(local[i].z, mesh.vertices[i].z - damping * fall, 1e-6f) << i;
    EXPECT_NEAR(length(v[i]), damping * fall / dt, 1e-4f) << i;
  }
}

TEST_F(ChebyshevFrames, CollidersKeepTheirUploadedPose) {
  sim.set_solver("Chebyshev");
  sim.input_data(test_scene::pack({test_scene::grid(3, 3, 0.1f, 0.0f), test_scene::grid(2, 2, 0.2f, -0.5f, false)}));
  SolverChebyshev& s = *dynamic_cast<SolverChebyshev*>(sim.current_solver());
  const std::vector<float3> before = host(s.world_positions);
  std::vector<float> lifted{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1};
  sim.update_world_matrix(1, lifted);
  frames(3, 1.0f / 30.0f);
  const std::vector<float3> after = host(s.world_positions);
  for (std::size_t i = 16; i < before.size(); ++i) {
    EXPECT_EQ(after[i].x, before[i].x) << i;
    EXPECT_EQ(after[i].y, before[i].y) << i;
    EXPECT_EQ(after[i].z, before[i].z) << i;
  }
  EXPECT_EQ(host(s.world_matrices)[1].m[2][3], 0.0f);
}

TEST_F(ChebyshevFrames, FreeFallEndsEachFrameWithOneTimeLine) {
  SolverChebyshev& s = load(test_scene::grid(4, 4, 0.1f, 0.0f));
  frames(5, 1.0f / 30.0f);
  int time_lines = 0;
  for (std::size_t at = lines.find("dynamic time: "); at != std::string::npos;
       at = lines.find("dynamic time: ", at + 1))
    ++time_lines;
  EXPECT_EQ(time_lines, 5);
  // Unconstrained cloth falls: every vertex moved down, all by about the same.
  const std::vector<float3> local = host(s.local_positions);
  for (int i = 0; i < 25; ++i) {
    EXPECT_LT(local[i].z, -0.01f) << i;
    EXPECT_NEAR(local[i].z, local[0].z, 1e-3f) << i;
  }
}

}  // namespace
