// The end-of-frame velocity smoothing on a welded two-panel sheet of two
// densities: it keeps the momentum of free cloth, leaves a rigid motion of a
// free piece as it is, still smooths a field that is not rigid, and pulls a
// held piece towards its fixed vertex. Sums are taken here in double.
#include "port/device.cuh"
#include "simulation/end_of_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gpu_startup.h"
#include "mesh_scene.h"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

using test_scene::host;

constexpr int kRows = 4;  // vertices per panel column

// Panel A (4 x 3 cells of 0.1 m, 0.5 kg/m^2) and panel B (3 x 3 cells,
// 0.2 kg/m^2) beside it, their touching columns stitched row by row; the
// sheet is bent out of its plane so that no rotation axis is special.
PackedScene welded_pair_scene(bool fixed_corner) {
  test_scene::Mesh a = test_scene::grid(4, kRows - 1, 0.1f, 0.0f);
  test_scene::Mesh b = test_scene::grid(3, kRows - 1, 0.1f, 0.0f);
  for (float3& v : b.vertices) v.x += 0.4f;
  for (test_scene::Mesh* m : {&a, &b})
    for (float3& v : m->vertices) v.z = 0.05f * std::sin(7.0f * v.x + 3.0f * v.y) + 0.02f * v.x * v.y;
  if (fixed_corner) {
    a.fixed.assign(a.vertices.size(), 0.0f);
    a.fixed[0] = 1.0f;
  }
  PackedScene s = test_scene::pack({a, b});
  s.objects[1].mass = 0.2f;
  const int na = static_cast<int>(a.vertices.size());
  for (int j = 0; j < kRows; ++j) {
    s.stitches.push_back(int2{j * 5 + 4, na + j * 4});  // A's column 4, B's column 0
  }
  s.sewings = {SewingData{0, kRows, 0.0f, 1.0f}};
  return s;
}

struct WeldedPair {
  Simulator sim;
  SolverBase* s = nullptr;
  explicit WeldedPair(bool fixed_corner) {
    init_gpu_once();
    testing::internal::CaptureStdout();
    sim.input_data(welded_pair_scene(fixed_corner));
    s = sim.current_solver();
    s->update_sewing(true);
    (void)testing::internal::GetCapturedStdout();
  }
  // Free vertices: no flag and some mass (welded vertices gave theirs away).
  std::vector<int> free_vertices() const {
    const auto flags = host(s->vertex_flags);
    const auto mass = host(s->vertex_mass);
    std::vector<int> out;
    for (int i = 0; i < s->sizes.num_cloth_vertices; ++i)
      if (flags[i] == 0 && mass[i] > 0.0f) out.push_back(i);
    return out;
  }
  void set_velocities(const std::vector<float3>& v) { s->velocities.assign(v.begin(), v.end()); }
};

struct Sums {
  double p[3] = {0, 0, 0};  // momentum
  double scale = 0.0;       // sum of m |v|
  double kinetic = 0.0;
};

Sums sums(const SolverBase& s, const std::vector<int>& vertices) {
  const auto v = host(s.velocities);
  const auto mass = host(s.vertex_mass);
  Sums r;
  for (int i : vertices) {
    const double m = mass[i], u[3] = {v[i].x, v[i].y, v[i].z};
    for (int k = 0; k < 3; ++k) r.p[k] += m * u[k];
    const double speed2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    r.scale += m * std::sqrt(speed2);
    r.kinetic += 0.5 * m * speed2;
  }
  return r;
}

// v = V + w x (x - c) at every cloth vertex.
std::vector<float3> rigid_field(const SolverBase& s, float3 V, float3 w, float3 c) {
  const auto x = host(s.world_positions);
  std::vector<float3> v(x.size(), make_float3(0, 0, 0));
  for (int i = 0; i < s.sizes.num_cloth_vertices; ++i) {
    const float3 r = make_float3(x[i].x - c.x, x[i].y - c.y, x[i].z - c.z);
    v[i] = make_float3(V.x + w.y * r.z - w.z * r.y, V.y + w.z * r.x - w.x * r.z, V.z + w.x * r.y - w.y * r.x);
  }
  return v;
}

TEST(VelocitySmoothing, WeldedFreeClothKeepsItsMomentum) {
  WeldedPair pair(false);
  const std::vector<int> free = pair.free_vertices();
  ASSERT_EQ(static_cast<int>(free.size()), pair.s->sizes.num_cloth_vertices - kRows);  // the seam welded
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float3> v(pair.s->sizes.num_vertices, make_float3(0, 0, 0));
  for (int i = 0; i < pair.s->sizes.num_cloth_vertices; ++i) v[i] = make_float3(u(rng), u(rng) + 0.5f, u(rng));
  pair.set_velocities(v);
  const Sums before = sums(*pair.s, free);
  smooth_velocities(*pair.s, 10);
  const Sums after = sums(*pair.s, free);
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(after.p[k], before.p[k], 1e-6 * before.scale) << "momentum, axis " << k;
  // And it smooths: the random field loses a good share of its energy.
  EXPECT_LT(after.kinetic, 0.9 * before.kinetic);
}

struct RigidCase {
  const char* name;
  float3 V, w;
};

void PrintTo(const RigidCase& c, std::ostream* os) { *os << c.name; }

class RigidMotion : public testing::TestWithParam<RigidCase> {};

TEST_P(RigidMotion, FreePieceKeepsItUndamped) {
  const RigidCase& c = GetParam();
  WeldedPair pair(false);
  const std::vector<float3> v = rigid_field(*pair.s, c.V, c.w, make_float3(0.3f, 0.1f, 0.0f));
  pair.set_velocities(v);
  smooth_velocities(*pair.s, 10);
  const auto got = host(pair.s->velocities);
  double largest = 0.0;
  for (int i : pair.free_vertices())
    largest = std::fmax(largest, std::sqrt(v[i].x * v[i].x + v[i].y * v[i].y + v[i].z * v[i].z));
  for (int i : pair.free_vertices()) {
    EXPECT_NEAR(got[i].x, v[i].x, 1e-6 * largest) << c.name << " vertex " << i;
    EXPECT_NEAR(got[i].y, v[i].y, 1e-6 * largest) << c.name << " vertex " << i;
    EXPECT_NEAR(got[i].z, v[i].z, 1e-6 * largest) << c.name << " vertex " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Motions, RigidMotion,
                         testing::Values(RigidCase{"translation", {0.3f, -0.2f, 0.5f}, {0, 0, 0}},
                                         RigidCase{"spin_in_the_plane", {0, 0, 0}, {0, 0, 2.0f}},
                                         RigidCase{"spin_about_a_tilted_axis", {0.1f, 0, 0}, {1.0f, -2.0f, 0.5f}}),
                         [](const testing::TestParamInfo<RigidCase>& info) { return info.param.name; });

TEST(VelocitySmoothing, HeldPieceIsPulledTowardsItsFixedVertex) {
  // The same spin on a sheet held by one corner is no free motion: it is
  // smoothed, and the fixed corner keeps its velocity.
  WeldedPair pair(true);
  const std::vector<int> free = pair.free_vertices();
  pair.set_velocities(rigid_field(*pair.s, make_float3(0, 0, 0), make_float3(0, 0, 2.0f), make_float3(0.3f, 0.1f, 0)));
  const Sums before = sums(*pair.s, free);
  const float3 corner = host(pair.s->velocities)[0];
  smooth_velocities(*pair.s, 10);
  EXPECT_LT(sums(*pair.s, free).kinetic, 0.999 * before.kinetic);
  const float3 held = host(pair.s->velocities)[0];
  EXPECT_EQ(std::vector<float>({held.x, held.y, held.z}), std::vector<float>({corner.x, corner.y, corner.z}));
}

}  // namespace
