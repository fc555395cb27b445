// The PNCG solver's pieces against references in double: the residual force
// equals -grad Phi by central differences of Phi (springs, a stitch,
// inertia, a barrier record), the Hessian product equals finite differences
// of the gradient along p where the blocks are exact plus the contact cross
// terms of the stored record blocks, and the conjugate-direction beta with its
// restart.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gpu_startup.h"
#include "mesh_scene.h"
#include "simulation/cloth_forces.h"
#include "simulation/contact_barrier.h"
#include "simulation/implicit_system.cuh"
#include "simulation/simulator.h"
#include "simulation/solver_PNCG.h"

namespace {

using test_scene::host;

constexpr double kGranularity = 10.0;  // barrier distance 1 cm
constexpr float kDt = 1.0f / 30.0f;

template <class T>
T* raw(thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}

double norm(const double a[3]) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

class PncgPotential : public testing::Test {
 protected:
  void SetUp() override {
    init_gpu_once();
    sim.set_solver("PNCG");
    PackedScene scene = test_scene::pack({test_scene::grid(2, 2, 0.1f, 0.0f)});
    scene.objects[0].granularity = static_cast<float>(kGranularity);
    testing::internal::CaptureStdout();
    sim.input_data(scene);
    testing::internal::GetCapturedStdout();
    s = dynamic_cast<SolverPNCG*>(sim.current_solver());
    ASSERT_NE(s, nullptr);
    n = s->sizes.num_cloth_vertices;
    s->dt = kDt;
    mass = host(s->vertex_mass);
    density = host(s->objects)[0].mass;
    rest = host(s->rest_lengths);
    edges = host(s->edges);
    thrust::fill(s->inv_mass.begin(), s->inv_mass.end(), 1.0f);
  }

  // x: the grid stretched by `stretch` and jittered; x~ nearby.
  void place(float stretch, float jitter, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    x = host(s->world_positions);
    for (auto& p : x) p = stretch * p + jitter * make_float3(u(rng), u(rng), u(rng));
    target = x;
    for (auto& p : target) p += 0.01f * make_float3(u(rng), u(rng), u(rng));
  }

  // A stitch between vertices 0 and 4 (the grid's middle), short of its
  // stiffness cap.
  void add_stitch() {
    s->stitches = std::vector<int2>{make_int2(0, 4)};
    s->sizes.num_stitches = 1;
    s->all_sewn = false;
  }

  // A point-point barrier record between vertices 0 and 8, placed 4 mm apart.
  void add_contact() {
    x[8] = x[0] + make_float3(0.003f, -0.002f, 0.0015f);
    UnifiedNormalConstraint c{};
    c.vertices[0] = 0;
    c.vertices[1] = c.vertices[2] = c.vertices[3] = 8;
    c.weights[0] = 1.0f;
    c.weights[1] = -1.0f;
    records = {c};
  }

  // g at x by the solver's gradient, then the barrier terms as the step adds them.
  std::vector<float3> gradient(const std::vector<float3>& at) {
    s->world_positions = thrust::device_vector<float3>(at.begin(), at.end());
    thrust::device_vector<float3> xt(target.begin(), target.end());
    s->compute_gradient(raw(s->world_positions), raw(xt), raw(s->forces));
    if (!records.empty()) {
      s->normal_constraints = thrust::device_vector<UnifiedNormalConstraint>(records.begin(), records.end());
      const int count = static_cast<int>(records.size());
      PORT_LAUNCH(implicit_contact_terms, 1, 256)(raw(s->diagonal_blocks), raw(s->forces), nullptr,
                                                  raw(s->normal_constraints), raw(s->world_positions), raw(s->inv_mass),
                                                  raw(s->objects), raw(s->vertex_object), 1.0f, count, count);
    }
    std::vector<float3> g = host(s->forces);
    g.resize(n);
    return g;
  }

  // Phi in double.
  double phi(const std::vector<double>& p) const {
    const auto at = [&](int i, int k) { return p[3 * i + k]; };
    double inertia = 0.0;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        const double d = at(i, k) - (&target[i].x)[k];
        inertia += 0.5 * mass[i] * d * d;
      }
    double elastic = 0.0;
    for (int e = 0; e < s->sizes.num_cloth_edges; ++e) {
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = at(edges[e].x, k) - at(edges[e].y, k);
      const double c = norm(d) - rest[e];
      elastic += 0.5 * (4000.0 / rest[e]) * c * c;
    }
    if (s->sizes.num_stitches > 0) {
      // A spring of stiffness granularity x 0.05 x 1e6 whose pull is bounded
      // by the weight of a 1.6 m strip of cloth as wide as the stitch's share
      // of the seam and by the barrier's force a quarter of its distance
      // inside (its quadratic continuation below the core 0.05 d_hat), the
      // energy linear beyond the bound.
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = at(0, k) - at(4, k);
      const double c = norm(d) - 0.002;
      const double stiffness = kGranularity * 0.05 * 1e6;
      const double weight = 1.6 * 9.8 * std::sqrt(density * (mass[0] + mass[4]));
      const double dhat = 0.001 * kGranularity, core = 0.05 * dhat, t = 0.05;
      const double core_force = (core - dhat) * (2.0 * std::log(t) + 1.0 - 1.0 / t);
      const double core_curvature = 1.0 / (t * t) + 2.0 / t - 3.0 - 2.0 * std::log(t);
      const double barrier_hold = core_force - core_curvature * (-0.25 * dhat - core);
      const double bound = std::min(weight, barrier_hold), reach = bound / stiffness;
      elastic += std::fabs(c) <= reach ? 0.5 * stiffness * c * c
                                       : 0.5 * stiffness * reach * reach + bound * (std::fabs(c) - reach);
    }
    double barrier = 0.0;
    for (const UnifiedNormalConstraint& r : records) {
      double y[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 3; ++k) y[k] += r.weights[j] * at(r.vertices[j], k);
      const double dist = norm(y), dhat = 0.001 * kGranularity;
      if (dist < dhat) barrier += -(dist - dhat) * (dist - dhat) * std::log(dist / dhat);
    }
    return inertia + double(kDt) * double(kDt) * elastic + barrier;
  }

  static std::vector<double> flatten(const std::vector<float3>& v) {
    std::vector<double> out;
    for (const float3& p : v) out.insert(out.end(), {p.x, p.y, p.z});
    return out;
  }

  Simulator sim;
  SolverPNCG* s = nullptr;
  int n = 0;
  std::vector<float> mass, rest;
  double density = 0.0;
  std::vector<int2> edges;
  std::vector<float3> x, target;
  std::vector<UnifiedNormalConstraint> records;
};

TEST_F(PncgPotential, ResidualForceIsMinusTheGradientOfThePotential) {
  for (const bool with_terms : {false, true}) {
    records.clear();
    s->sizes.num_stitches = 0;
    s->all_sewn = true;
    place(1.05f, 0.01f, with_terms ? 2 : 1);
    if (with_terms) {
      add_stitch();
      add_contact();
    }
    const std::vector<float3> x_cloth(x.begin(), x.begin() + n);
    const std::vector<double> g = flatten(gradient(x));
    std::vector<double> p = flatten(x_cloth);
    double scale = 0.0;
    for (double v : g) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double h = 1e-7, keep = p[i];
      p[i] = keep + h;
      const double up = phi(p);
      p[i] = keep - h;
      const double down = phi(p);
      p[i] = keep;
      EXPECT_NEAR(g[i], -(up - down) / (2 * h), 2e-3 * scale) << "entry " << i << (with_terms ? " with terms" : "");
    }
  }
}

TEST_F(PncgPotential, HessianProductMatchesGradientDifferencesAndTheStoredContactBlocks) {
  // Stretched springs and inertia: the stored blocks are the exact Hessian.
  place(1.1f, 0.005f, 4);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float3> dir(n);
  for (auto& d : dir) d = make_float3(u(rng), u(rng), u(rng));
  gradient(x);
  thrust::device_vector<float3> p(dir.begin(), dir.end()), q(n);
  s->multiply_hessian(raw(q), raw(p), 0);
  const std::vector<double> got = flatten(host(q));
  const float h = 1e-3f;
  std::vector<float3> plus = x, minus = x;
  for (int i = 0; i < n; ++i) {
    plus[i] += h * dir[i];
    minus[i] -= h * dir[i];
  }
  const std::vector<double> gp = flatten(gradient(plus)), gm = flatten(gradient(minus));
  double scale = 0.0;
  for (double v : got) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], (gp[i] - gm[i]) / (2 * h), 1e-2 * scale) << i;

  // A contact record: the cross terms -w_k w_l H p_l of its stored block.
  add_contact();
  gradient(x);
  s->max_step = 0.08f;
  thrust::device_vector<float3> q_without(n), q_with(n);
  const std::vector<UnifiedNormalConstraint> stored = host(s->normal_constraints);
  s->multiply_hessian(raw(q_without), raw(p), 0);
  s->multiply_hessian(raw(q_with), raw(p), 1);
  const std::vector<float3> a = host(q_without), b = host(q_with);
  const Mat3 H = stored[0].hessian;
  ASSERT_GT(std::fabs(H.m[0][0]) + std::fabs(H.m[1][1]) + std::fabs(H.m[2][2]), 0.0f);
  const float3 cross_0 = (H * dir[8]);           // -w0 w1 H p8 with w0 w1 = -1
  const float3 cross_8 = (H * dir[0]);
  const float3 d0 = b[0] - a[0], d8 = b[8] - a[8];
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR((&d0.x)[k], (&cross_0.x)[k], 1e-4f * (1 + std::fabs((&cross_0.x)[k])));
    EXPECT_NEAR((&d8.x)[k], (&cross_8.x)[k], 1e-4f * (1 + std::fabs((&cross_8.x)[k])));
  }
  for (int i = 1; i < 8; ++i) EXPECT_EQ(a[i].x, b[i].x);
}

struct BetaCase {
  float g_s, p_g, y_s, y_p, expected;
};

TEST(PncgBeta, FormulaAndRestarts) {
  const float inf = std::numeric_limits<float>::infinity();
  const BetaCase cases[] = {
      {1.0f, 2.0f, 3.0f, 4.0f, (-1.0f + 2.0f * 3.0f / 4.0f) / 4.0f},
      {-0.5f, 0.25f, 2.0f, -1.0f, (0.5f + 0.25f * 2.0f / -1.0f) / -1.0f},
      {1.0f, 2.0f, 3.0f, 0.0f, 0.0f},   // vanished direction: restart
      {inf, 1.0f, 1.0f, 1.0f, 0.0f},    // not finite: restart
      {1.0f, 1e30f, 1e30f, 1e-30f, 0.0f},
      {NAN, 1.0f, 1.0f, 1.0f, 0.0f},
  };
  for (const BetaCase& c : cases) EXPECT_FLOAT_EQ(conjugate_direction_beta(c.g_s, c.p_g, c.y_s, c.y_p), c.expected);
}

}  // namespace
