// The log-barrier kernels against the barrier k b(d) = -k (d - d_hat)^2
// ln(d / d_hat) differentiated numerically in double, and the Jacobian
// product against a dense assembly.
#include "port/device.cuh"
#include "simulation/contact_barrier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

#include "simulation/collider_side.cuh"
#include "simulation/contact_barrier.h"
#include "simulation/device_math.cuh"
#include "simulation/implicit_system.cuh"

namespace {

constexpr float kGranularity = 2.0f;  // d_hat = 0.002
constexpr double kDHat = 0.001 * kGranularity;

double barrier(double d, double stiffness) {
  return d < kDHat ? -stiffness * (d - kDHat) * (d - kDHat) * std::log(d / kDHat) : 0.0;
}

// -k b'(d) and k b''(d) by central differences.
double force_magnitude(double d, double k) {
  const double h = 1e-6 * d;
  return -(barrier(d + h, k) - barrier(d - h, k)) / (2 * h);
}
double curvature(double d, double k) {
  const double h = 1e-4 * d;
  return (barrier(d + h, k) - 2 * barrier(d, k) + barrier(d - h, k)) / (h * h);
}

template <class T>
T* raw(thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}

UnifiedNormalConstraint record(int4 v, float4 w, float3 normal = make_float3(0, 0, 0)) {
  UnifiedNormalConstraint r{};
  r.vertices[0] = v.x;
  r.vertices[1] = v.y;
  r.vertices[2] = v.z;
  r.vertices[3] = v.w;
  r.weights[0] = w.x;
  r.weights[1] = w.y;
  r.weights[2] = w.z;
  r.weights[3] = w.w;
  r.normal = normal;
  return r;
}

// Device state of one launch: records, positions, masses, one cloth object.
struct BarrierFixture {
  thrust::device_vector<UnifiedNormalConstraint> records;
  thrust::device_vector<float3> x;
  thrust::device_vector<float> inv_mass;
  thrust::device_vector<ObjectDataInput> objects;
  thrust::device_vector<int> vertex_object;
  thrust::device_vector<float3> forces;
  thrust::device_vector<float> weights;
  thrust::device_vector<Mat3> blocks;

  BarrierFixture(const std::vector<UnifiedNormalConstraint>& r, const std::vector<float3>& pos,
                 const std::vector<float>& im, float granularity = kGranularity)
      : records(r), x(pos), inv_mass(im), vertex_object(pos.size(), 0) {
    ObjectDataInput o{};
    o.granularity = granularity;
    objects = std::vector<ObjectDataInput>{o};
    forces.assign(pos.size(), make_float3(0, 0, 0));
    weights.assign(pos.size(), 0.0f);
    blocks.assign(pos.size(), Mat3{});
  }
  int count() const { return static_cast<int>(records.size()); }
  unsigned grid() const { return port::blocks_for(records.size(), 256); }
  float hs = 0.0f;  // substep of the force kernel: 0 holds any curvature
  int first = -1;   // first collider record, -1: none
  void force(float k) {
    PORT_LAUNCH(compute_normal_constraint_IPC_force, grid(), 256)(raw(forces), raw(weights), raw(records), raw(x),
                                                                  raw(inv_mass), raw(objects), raw(vertex_object), k,
                                                                  hs, first < 0 ? count() : first, count(), nullptr);
  }
  // The implicit solvers' barrier terms (implicit_contact_terms).
  void energy(float k) {
    PORT_LAUNCH(implicit_contact_terms, grid(), 256)(raw(blocks), raw(forces), nullptr, raw(records), raw(x),
                                                     raw(inv_mass), raw(objects), raw(vertex_object), k,
                                                     first < 0 ? count() : first, count());
  }
};

// Two free cloth vertices a gap of t d_hat apart along a fixed direction.
struct PairCase {
  float t;
};

class BarrierAtRatio : public testing::TestWithParam<PairCase> {};

TEST_P(BarrierAtRatio, ForcesAndBlockMatchNumericalDerivatives) {
  const float t = GetParam().t;
  const float k = 3.0f;
  const float3 n = make_float3(0.6f, 0.0f, 0.8f);
  const float dist = t * static_cast<float>(kDHat);
  const std::vector<float3> pos = {n * dist, make_float3(0, 0, 0)};
  const std::vector<UnifiedNormalConstraint> r = {record(make_int4(0, 1, 1, 1), make_float4(1, -1, 0, 0))};
  BarrierFixture f(r, pos, {1.0f, 1.0f});
  f.energy(k);
  const double d = length(pos[0] - pos[1]);
  const double g = force_magnitude(d, k), h = curvature(d, k);
  thrust::host_vector<float3> force = f.forces;
  thrust::host_vector<Mat3> blocks = f.blocks;
  const UnifiedNormalConstraint stored = f.records[0];
  EXPECT_NEAR(stored.distance, d, 1e-6 * d);
  const double tol = 2e-3 * std::fabs(g);
  EXPECT_NEAR(force[0].x, g * n.x, tol);
  EXPECT_NEAR(force[0].z, g * n.z, tol);
  EXPECT_NEAR(force[1].x, -g * n.x, tol);
  EXPECT_NEAR(force[1].y, 0.0, tol);
  // Hessian of k b(|y|) = (k b' / d) I + (k b'' - k b' / d) n n^T, with
  // k b' = -g; the block clamps both coefficients at zero.
  const double alpha = std::max(0.0, -g / d);
  const double beta = std::max(0.0, h + g / d);
  const double nv[3] = {n.x, n.y, n.z};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double expected = (i == j ? alpha : 0.0) + beta * nv[i] * nv[j];
      const double scale = 2e-3 * (alpha + beta) + 1e-6;
      EXPECT_NEAR(stored.hessian.m[i][j], expected, scale) << i << j;
      EXPECT_EQ(stored.hessian.m[i][j], stored.hessian.m[j][i]);
      EXPECT_EQ(blocks[0].m[i][j], -stored.hessian.m[i][j]);
      EXPECT_EQ(blocks[1].m[i][j], -stored.hessian.m[i][j]);
    }
  // Positive semidefinite: the block is alpha I + beta n n^T with both >= 0.
  EXPECT_GE(stored.hessian.m[0][0] + stored.hessian.m[1][1] + stored.hessian.m[2][2], 0.0f);

  // Force kernel: weight -ln t on both vertices, force scaled by it.
  BarrierFixture w(r, pos, {1.0f, 1.0f});
  w.force(k);
  thrust::host_vector<float> weights = w.weights;
  thrust::host_vector<float3> wf = w.forces;
  const double L = std::log(d / kDHat);
  EXPECT_NEAR(weights[0], -L, 1e-5 * std::fabs(L) + 1e-6);
  EXPECT_NEAR(weights[1], -L, 1e-5 * std::fabs(L) + 1e-6);
  EXPECT_NEAR(wf[0].z / weights[0], g * n.z, tol);
  EXPECT_NEAR(wf[1].x / weights[1], -g * n.x, tol);
}

// Above the implicit barrier's core (kImplicitBarrierCore d_hat), where it is the log barrier itself.
INSTANTIATE_TEST_SUITE_P(Ratios, BarrierAtRatio,
                         testing::Values(PairCase{0.06f}, PairCase{0.1f}, PairCase{0.5f}, PairCase{0.9f}));

TEST(Barrier, NothingAtOrBeyondActivationOrForCoincidentPrimitives) {
  const float dh = static_cast<float>(kDHat);
  // Gap lengths: d_hat, beyond it, coincident, too short for a direction
  // (the implicit terms' floor only), and a record of an object with
  // granularity 0.
  const float gaps[] = {dh, 1.5f * dh, 0.0f, 5e-7f};
  for (float gap : gaps) {
    const std::vector<float3> pos = {make_float3(0, 0, gap), make_float3(0, 0, 0)};
    const std::vector<UnifiedNormalConstraint> r = {record(make_int4(0, 1, 1, 1), make_float4(1, -1, 0, 0))};
    BarrierFixture e(r, pos, {1.0f, 1.0f});
    e.energy(1.0f);
    thrust::host_vector<float3> force = e.forces;
    thrust::host_vector<Mat3> blocks = e.blocks;
    const UnifiedNormalConstraint stored = e.records[0];
    EXPECT_FLOAT_EQ(stored.distance, gap);
    EXPECT_EQ(force[0].z, 0.0f) << gap;
    EXPECT_EQ(blocks[0].m[2][2], 0.0f) << gap;
    EXPECT_EQ(stored.hessian.m[2][2], 0.0f) << gap;
    BarrierFixture w(r, pos, {1.0f, 1.0f});
    w.force(1.0f);
    thrust::host_vector<float> weights = w.weights;
    if (gap == 5e-7f)
      EXPECT_GT(weights[0], 0.0f) << "the force kernel acts down to 1e-8";
    else
      EXPECT_EQ(weights[0], 0.0f) << gap;
  }
  const std::vector<float3> pos = {make_float3(0, 0, 1e-4f), make_float3(0, 0, 0)};
  BarrierFixture g0({record(make_int4(0, 1, 1, 1), make_float4(1, -1, 0, 0))}, pos, {1.0f, 1.0f}, 0.0f);
  g0.force(1.0f);
  g0.energy(1.0f);
  thrust::host_vector<float> weights = g0.weights;
  thrust::host_vector<float3> force = g0.forces;
  EXPECT_EQ(weights[0], 0.0f);
  EXPECT_EQ(force[0].z, 0.0f);
}

TEST(Barrier, ForceKernelAveragesByLogWeightsAlongTheFaceNormal) {
  // Cloth vertex 0 in front of a collider face (vertices 2..4, normal +z)
  // and near cloth vertex 1; vertex 1 is fixed (zero inverse mass).
  const float dh = static_cast<float>(kDHat);
  const float3 p = make_float3(0.2f, 0.2f, 0.3f * dh);
  const std::vector<float3> pos = {p, p + make_float3(0.6f * dh, 0, 0), make_float3(0, 0, 0), make_float3(1, 0, 0),
                                   make_float3(0, 1, 0)};
  const std::vector<UnifiedNormalConstraint> r = {
      record(make_int4(0, 2, 3, 4), make_float4(1, -0.6f, -0.2f, -0.2f), make_float3(0, 0, 1)),
      record(make_int4(1, 0, 0, 0), make_float4(1, -1, 0, 0))};
  const float k = 2.0f;
  BarrierFixture f(r, pos, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  f.force(k);
  thrust::host_vector<float> weights = f.weights;
  thrust::host_vector<float3> force = f.forces;
  const double d1 = 0.3 * dh, d2 = 0.6 * dh;
  const double w1 = -std::log(d1 / kDHat), w2 = -std::log(d2 / kDHat);
  EXPECT_NEAR(weights[0], w1 + w2, 1e-4);
  for (int v = 1; v < 5; ++v) {
    EXPECT_EQ(weights[v], 0.0f) << v;
    EXPECT_EQ(force[v].x, 0.0f) << v;
    EXPECT_EQ(force[v].z, 0.0f) << v;
  }
  // The face record pushes +z, away from the face; the pair record pushes
  // vertex 0 away from vertex 1 (-x), weight -1.
  const double fz = force_magnitude(d1, k) * w1;
  const double fx = -force_magnitude(d2, k) * w2;
  EXPECT_NEAR(force[0].z / weights[0], fz / (w1 + w2), 2e-3 * std::fabs(fz));
  EXPECT_NEAR(force[0].x / weights[0], fx / (w1 + w2), 2e-3 * std::fabs(fx));

  // With k = 0 the force kernel still adds its weights, and nothing else.
  BarrierFixture z(r, pos, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  z.force(0.0f);
  const float w0 = z.weights[0];
  const float3 f0 = z.forces[0];
  EXPECT_NEAR(w0, w1 + w2, 1e-4);
  EXPECT_EQ(f0.z, 0.0f);
}

// A collider record with a side whose cloth is behind the collider: the
// energy kernel pushes the gap back out by the barrier's continuation on the
// signed gap (contact_barrier, its core at kImplicitBarrierCore d_hat), with
// the curvature of that same energy in its block; the explicit force kernel
// leaves inside records to the velocity limits (nothing here).
struct BehindCase {
  const char* name;
  std::vector<float3> pos;  // cloth vertices first (movable), then the collider's
  int4 v;
  float4 w;
  float3 normal;  // the record's side
  int cloth;      // cloth vertices of the record (its first ones)
  float3 out;     // the outward direction the cloth must be pushed along
  double depth;   // |y| / d_hat
};

class BarrierBehind : public testing::TestWithParam<BehindCase> {};

TEST_P(BarrierBehind, EnergyKernelPushesTheClothOutWithAgreeingCurvature) {
  const BehindCase& c = GetParam();
  std::vector<UnifiedNormalConstraint> r = {record(c.v, c.w, c.normal)};
  r[0].color = static_cast<std::int32_t>(ColliderSide::kBehind);
  std::vector<float> inv_mass(c.pos.size(), 0.0f);
  for (int k = 0; k < c.cloth; ++k) inv_mass[k] = 1.0f;
  const float k = 2.0f;
  const float core = static_cast<float>(kImplicitBarrierCore * kDHat);
  const BarrierValue b = contact_barrier(static_cast<float>(-c.depth * kDHat), static_cast<float>(kDHat), k, core);
  // The continuation is the barrier's own: force grows by its curvature.
  const BarrierValue at_core = contact_barrier(core, static_cast<float>(kDHat), k, core);
  EXPECT_NEAR(b.force, at_core.force + at_core.curvature * (core + c.depth * kDHat), 1e-3 * b.force);
  BarrierFixture f(r, c.pos, inv_mass);
  f.first = 0;
  f.force(k);
  BarrierFixture e(r, c.pos, inv_mass);
  e.first = 0;
  e.energy(k);
  thrust::host_vector<float3> ff = f.forces, fe = e.forces;
  const float weights_at[4] = {c.w.x, c.w.y, c.w.z, c.w.w};
  for (int v = 0; v < c.cloth; ++v) {
    EXPECT_EQ(length(ff[v]), 0.0f) << v;
    if (weights_at[v] == 0.0f) continue;
    const double share = std::fabs(weights_at[v]);
    EXPECT_NEAR(dot(fe[v], c.out), b.force * share, 2e-3 * b.force * share) << v;
    EXPECT_NEAR(length(fe[v] - c.out * dot(fe[v], c.out)), 0.0, 1e-3 * b.force) << v;
  }
  const UnifiedNormalConstraint stored = e.records[0];
  const float3 Hn = stored.hessian * c.out;
  EXPECT_NEAR(dot(Hn, c.out), b.curvature, 1e-3 * b.curvature);
  EXPECT_NEAR(length(Hn - c.out * dot(Hn, c.out)), 0.0, 1e-3 * dot(Hn, c.out));
}

TEST_P(BarrierBehind, NothingActsBeyondTheReach) {
  BehindCase c = GetParam();
  // Move the cloth further behind: its gap grows past kBehindReach d_hat.
  const float3 shift = c.out * static_cast<float>(-2.0 * kBehindReach * kDHat);
  for (int k = 0; k < c.cloth; ++k) c.pos[k] = c.pos[k] + shift;
  std::vector<float> inv_mass(c.pos.size(), 0.0f);
  for (int k = 0; k < c.cloth; ++k) inv_mass[k] = 1.0f;
  BarrierFixture f({record(c.v, c.w, c.normal)}, c.pos, inv_mass);
  f.force(2.0f);
  f.energy(2.0f);
  thrust::host_vector<float3> forces = f.forces;
  for (int v = 0; v < c.cloth; ++v) EXPECT_EQ(length(forces[v]), 0.0f) << v;
}

const float kD = static_cast<float>(kDHat);
const BehindCase kBehindCases[] = {
    // A cloth vertex 0.3 d_hat under a face facing +z.
    {"vertex_under_face", {make_float3(0.2f, 0.2f, -0.3f * kD), make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0)},
     make_int4(0, 1, 2, 3), make_float4(1, -0.6f, -0.2f, -0.2f), make_float3(0, 0, 1), 1, make_float3(0, 0, 1), 0.3},
    // A collider vertex (outward normal +z) 0.4 d_hat above a cloth
    // triangle: it has come through from below.
    {"collider_vertex_through_cloth", {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0), make_float3(0.25f, 0.25f, 0.4f * kD)},
     make_int4(0, 1, 2, 3), make_float4(-0.5f, -0.25f, -0.25f, 1), make_float3(0, 0, -1), 3, make_float3(0, 0, 1), 0.4},
    // A cloth edge 0.2 d_hat under a collider edge whose outward side is +z.
    {"cloth_edge_under_collider_edge", {make_float3(0.5f, -1, -0.2f * kD), make_float3(0.5f, 1, -0.2f * kD), make_float3(0, 0, 0), make_float3(1, 0, 0)},
     make_int4(0, 1, 2, 3), make_float4(-0.5f, -0.5f, 0.5f, 0.5f), make_float3(0, 0, -1), 2, make_float3(0, 0, 1), 0.2},
};

INSTANTIATE_TEST_SUITE_P(Records, BarrierBehind, testing::ValuesIn(kBehindCases),
                         [](const testing::TestParamInfo<BehindCase>& info) { return info.param.name; });

// Random records of all three kinds around a cluster of vertices, some with
// zero inverse mass.
struct RandomContacts {
  std::vector<float3> pos;
  std::vector<float> inv_mass;
  std::vector<UnifiedNormalConstraint> records;
};

RandomContacts random_contacts(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  RandomContacts c;
  const int n = 12;
  const float dh = static_cast<float>(kDHat);
  for (int i = 0; i < n; ++i) {
    c.pos.push_back(make_float3(unit(rng) * dh, unit(rng) * dh, unit(rng) * dh) * 0.5f);
    c.inv_mass.push_back(i % 4 == 3 ? 0.0f : 1.0f);
  }
  auto pick = [&] { return static_cast<int>(rng() % n); };
  for (int r = 0; r < 30; ++r) {
    int v[4];
    do {
      for (int& x : v) x = pick();
    } while (v[0] == v[1] || v[0] == v[2] || v[0] == v[3] || v[1] == v[2] || v[1] == v[3] || v[2] == v[3]);
    const float s = unit(rng), t = unit(rng);
    switch (r % 3) {
      case 0:
        c.records.push_back(record(make_int4(v[0], v[1], v[1], v[1]), make_float4(1, -1, 0, 0)));
        break;
      case 1: {
        const float u = 0.5f * s, w = 0.5f * t;
        c.records.push_back(record(make_int4(v[0], v[1], v[2], v[3]), make_float4(1, -(1 - u - w), -u, -w),
                                   make_float3(0, 0, 1)));
        break;
      }
      default:
        c.records.push_back(record(make_int4(v[0], v[1], v[2], v[3]), make_float4(t - 1, -t, 1 - s, s)));
    }
  }
  return c;
}

TEST(Barrier, JacobianProductPlusDiagonalEqualsDenseAssembly) {
  const RandomContacts c = random_contacts(11);
  const int n = static_cast<int>(c.pos.size());
  BarrierFixture f(c.records, c.pos, c.inv_mass);
  f.energy(1.0f);
  thrust::host_vector<UnifiedNormalConstraint> stored = f.records;
  thrust::host_vector<Mat3> diag = f.blocks;
  thrust::host_vector<float3> forces = f.forces;
  int active = 0;
  for (const auto& r : stored) active += r.distance > 1e-6f && r.distance < kDHat;
  ASSERT_GT(active, 10);

  // Dense -sum w_k w_l H over movable pairs, in double.
  std::vector<double> dense(9 * n * n, 0.0);
  for (const auto& r : stored) {
    if (!(r.distance > 1e-6f && r.distance < kDHat)) continue;
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) {
        const int va = r.vertices[a], vb = r.vertices[b];
        if (c.inv_mass[va] <= 0 || c.inv_mass[vb] <= 0) continue;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j)
            dense[(3 * va + i) * 3 * n + 3 * vb + j] -=
                static_cast<double>(r.weights[a]) * r.weights[b] * r.hessian.m[i][j];
      }
  }
  // Applied to unit vectors, Hp_neg plus the diagonal blocks gives each
  // column of the dense matrix.
  std::vector<double> applied(9 * n * n, 0.0);
  for (int col = 0; col < 3 * n; ++col) {
    std::vector<float3> p(n, make_float3(0, 0, 0));
    float* pc = &p[col / 3].x;
    pc[col % 3] = 1.0f;
    thrust::device_vector<float3> pd = p, qd(n, make_float3(0, 0, 0));
    PORT_LAUNCH(compute_collision_Hp_neg, f.grid(), 256)(raw(qd), raw(pd), raw(f.records), raw(f.inv_mass), 1.0f,
                                                         f.count(), nullptr);
    thrust::host_vector<float3> q = qd;
    for (int v = 0; v < n; ++v) {
      const float3 dp = diag[v] * p[v];
      const float out[3] = {q[v].x + dp.x, q[v].y + dp.y, q[v].z + dp.z};
      for (int i = 0; i < 3; ++i) applied[(3 * v + i) * 3 * n + col] = out[i];
    }
  }
  double scale = 0;
  for (double v : dense) scale = std::max(scale, std::fabs(v));
  for (int a = 0; a < 3 * n; ++a)
    for (int b = 0; b < 3 * n; ++b) {
      EXPECT_NEAR(applied[a * 3 * n + b], dense[a * 3 * n + b], 1e-5 * scale) << a << " " << b;
      EXPECT_NEAR(applied[a * 3 * n + b], applied[b * 3 * n + a], 1e-5 * scale) << a << " " << b;
    }
  // Vertices with zero inverse mass receive nothing.
  for (int v = 0; v < n; ++v)
    if (c.inv_mass[v] == 0.0f) {
      EXPECT_EQ(forces[v].x, 0.0f);
      EXPECT_EQ(forces[v].y, 0.0f);
      EXPECT_EQ(diag[v].m[0][0], 0.0f);
      for (int b = 0; b < 3 * n; ++b) EXPECT_EQ(applied[(3 * v) * 3 * n + b], 0.0);
    }

  // A cutoff below every distance turns the product off.
  thrust::device_vector<float3> ones(n, make_float3(1, 1, 1)), q(n, make_float3(0, 0, 0));
  PORT_LAUNCH(compute_collision_Hp_neg, f.grid(), 256)(raw(q), raw(ones), raw(f.records), raw(f.inv_mass), 1e-6f,
                                                       f.count(), nullptr);
  thrust::host_vector<float3> qh = q;
  for (int v = 0; v < n; ++v) EXPECT_EQ(qh[v].x, 0.0f);
}

}  // namespace
