// The explicit step's per-vertex kernels against serial references written
// here: the damped, speed-limited integration and its flag and mass rules,
// the collider blend over a frame's substeps, the start-of-frame poses, and a
// staged collider matrix reached within one frame through the facade.
#include "port/device.cuh"
#include "simulation/explicit_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <thrust/device_vector.h>

#include "gpu_startup.h"
#include "simulation/end_of_frame.h"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

template <class T>
std::vector<T> host(const thrust::device_vector<T>& v) {
  std::vector<T> out(v.size());
  if (!out.empty()) {
    EXPECT_EQ(cudaMemcpy(out.data(), thrust::raw_pointer_cast(v.data()), out.size() * sizeof(T),
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  return out;
}

template <class T>
T* raw(thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}

struct Substep {
  float3 x, v, force;
  float mass;
  std::uint8_t flags;
};

// The integration rule in double: the expected result of one substep.
void reference_substep(const Substep& in, double hs, double max_speed, double out_x[3], double out_v[3]) {
  if (in.flags != 0 || !(in.mass > 0.0f)) {
    out_x[0] = in.x.x, out_x[1] = in.x.y, out_x[2] = in.x.z;
    out_v[0] = out_v[1] = out_v[2] = 0.0;
    return;
  }
  const double f[3] = {in.force.x, in.force.y, in.force.z};
  const double v0[3] = {in.v.x, in.v.y, in.v.z};
  const double g[3] = {0.0, 0.0, -9.8};
  double w[3];
  for (int k = 0; k < 3; ++k) w[k] = v0[k] + hs * (f[k] / in.mass + g[k]);
  const double speed = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  if (speed > max_speed)
    for (double& c : w) c = speed > 1e-8 ? c / speed * max_speed : 0.0;
  const double x0[3] = {in.x.x, in.x.y, in.x.z};
  for (int k = 0; k < 3; ++k) {
    out_v[k] = w[k] * std::exp(-0.5 * hs);
    out_x[k] = x0[k] + hs * out_v[k];
  }
}

TEST(ExplicitIntegration, DampedSpeedLimitedStepAndItsExceptions) {
  const float hs = 1e-4f;
  const float max_speed = 2.0f;
  const std::vector<Substep> cases = {
      {{0, 0, 1}, {0, 0, 0}, {0, 0, 0}, 0.01f, 0},               // gravity only
      {{1, 2, 3}, {0.5f, -0.25f, 0}, {0.3f, 0, 0.1f}, 0.02f, 0},  // force and velocity
      {{0, 0, 0}, {5, 0, 0}, {0, 0, 0}, 0.01f, 0},                // above the limit: capped
      {{0, 0, 0}, {0, 3, 4}, {1, 1, 1}, 0.01f, 0},                // capped along its direction
      {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0.01f, VERTEX_FIXED},     // flagged: stopped, kept
      {{4, 4, 4}, {1, 1, 1}, {9, 9, 9}, 0.01f, VERTEX_WELDED},
      {{0, 1, 0}, {1, 0, 0}, {1, 0, 0}, 0.0f, 0},                 // no mass: stopped, kept
      {{0, 0, 0}, {0, 0, 0}, {1e6f, 0, 0}, 0.01f, 0},             // huge force: the cap holds
  };
  const int n = static_cast<int>(cases.size());
  std::vector<float3> x, v, f;
  std::vector<float> m;
  std::vector<std::uint8_t> flags;
  for (const auto& c : cases) {
    x.push_back(c.x), v.push_back(c.v), f.push_back(c.force), m.push_back(c.mass), flags.push_back(c.flags);
  }
  thrust::device_vector<float3> dx(x), dv(v), df(f);
  thrust::device_vector<float> dm(m);
  thrust::device_vector<std::uint8_t> dflags(flags);
  PORT_LAUNCH(update_substep_end, port::blocks_for(n, 256), 256)(raw(dx), raw(dv), raw(df), raw(dm), raw(dflags),
                                                                  hs, max_speed, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto hx = host(dx), hv = host(dv);
  for (int i = 0; i < n; ++i) {
    double ex[3], ev[3];
    reference_substep(cases[i], hs, max_speed, ex, ev);
    const float gx[3] = {hx[i].x, hx[i].y, hx[i].z};
    const float gv[3] = {hv[i].x, hv[i].y, hv[i].z};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(gv[k], ev[k], 1e-6 * (1.0 + std::fabs(ev[k]))) << "case " << i << " v" << k;
      EXPECT_NEAR(gx[k], ex[k], 1e-6 * (1.0 + std::fabs(ex[k]))) << "case " << i << " x" << k;
    }
    const double speed = std::sqrt(double(hv[i].x) * hv[i].x + double(hv[i].y) * hv[i].y + double(hv[i].z) * hv[i].z);
    EXPECT_LE(speed, max_speed * (1.0 + 1e-6)) << "case " << i;
  }
  // Kept positions are bit for bit the inputs.
  for (int i : {4, 5, 6}) {
    EXPECT_EQ(hx[i].x, x[i].x);
    EXPECT_EQ(hx[i].y, x[i].y);
    EXPECT_EQ(hx[i].z, x[i].z);
  }
}

TEST(ExplicitIntegration, ZeroSpeedLimitStopsEveryFreeVertex) {
  float3 p = make_float3(1, 2, 3), v = make_float3(3, 0, 0);
  integrate_free_vertex(p, v, make_float3(0, 0, 0), 0.1f, 1e-4f, 0.0f);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.z, 0.0f);
  EXPECT_EQ(p.x, 1.0f);
  EXPECT_EQ(p.z, 3.0f);
}

// The blends of the substeps of one frame, from a serial walk of the
// substep loop, and the positions update_interpolated_position gives.
// Colliders move in every substep, by the substep's share of the frame (no
// jump ahead of the clock), and reach the target with the last one.
struct BlendCase {
  float dt, h;
  int interval;
};

class ColliderBlend : public testing::TestWithParam<BlendCase> {};

TEST_P(ColliderBlend, EverySubstepMovesCollidersItsShareFromStartToTarget) {
  const BlendCase c = GetParam();
  const SubstepPlan plan = plan_substeps(c.dt, c.h);
  std::vector<float> blends;
  for (int i = 0; i < plan.count; ++i) {
    const float t = c.dt - static_cast<float>(i) * plan.length;  // time to go as the substep begins
    const double end = double(i + 1) * plan.length / c.dt;        // share of the frame at its end
    EXPECT_NEAR(collider_blend(t - plan.length, c.dt), end > 1 ? 1 : end, 1e-5) << "substep " << i;
    blends.push_back(collider_blend(t - plan.length, c.dt));
  }
  ASSERT_FALSE(blends.empty());
  EXPECT_NEAR(blends.front(), plan.length / c.dt, 1e-6);  // a substep's share, no lead
  EXPECT_NEAR(blends.back(), 1.0f, 1e-6);                 // the target is reached within the frame
  for (std::size_t k = 1; k < blends.size(); ++k) {
    EXPECT_GE(blends[k], blends[k - 1]);
    EXPECT_LE(blends[k] - blends[k - 1], 1.001f * plan.length / c.dt) << k;  // no jumps
  }

  // Vertices 0 .. 1 are cloth (untouched), 2 .. 4 colliders.
  const std::vector<float3> start = {{9, 9, 9}, {9, 9, 9}, {0, 0, 0}, {1, 2, 3}, {-1, 0, 5}};
  const std::vector<float3> target = {{7, 7, 7}, {7, 7, 7}, {1, 0, 0}, {1, 2, 4}, {3, 0, 1}};
  thrust::device_vector<float3> ds(start), dtarget(target);
  for (float alpha : {blends.front(), blends[blends.size() / 2], blends.back()}) {
    thrust::device_vector<float3> x(5, make_float3(-5, -5, -5));
    PORT_LAUNCH(update_interpolated_position, 1, 256)(raw(x), raw(ds), raw(dtarget), alpha, 2, 3);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto hx = host(x);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(hx[j].x, -5.0f);
    for (int j = 2; j < 5; ++j) {
      EXPECT_NEAR(hx[j].x, (1 - alpha) * start[j].x + alpha * target[j].x, 1e-6);
      EXPECT_NEAR(hx[j].y, (1 - alpha) * start[j].y + alpha * target[j].y, 1e-6);
      EXPECT_NEAR(hx[j].z, (1 - alpha) * start[j].z + alpha * target[j].z, 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ColliderBlend,
                         testing::Values(BlendCase{1.0f / 30, 1e-4f, 20}, BlendCase{1.0f / 60, 1e-4f, 20},
                                         BlendCase{1.0f / 30, 1e-4f, 1}, BlendCase{0.01f, 1e-3f, 3}));

TEST(ExplicitPoses, FrameStartUsesTheOldPoseForStartAndTheStagedOneForNow) {
  Mat4 old_pose = mat4_identity(), new_pose = mat4_identity();
  old_pose.m[0][3] = 1.0f;
  new_pose.m[2][3] = -2.0f;
  ObjectDataInput moved{}, staged_vertices{};
  moved.world_matrix_dirty = 1;
  moved.pending_world_matrix = new_pose;
  staged_vertices.local_vertices_dirty = 1;
  thrust::device_vector<ObjectDataInput> objects(std::vector<ObjectDataInput>{moved, staged_vertices});
  thrust::device_vector<Mat4> matrices(std::vector<Mat4>{old_pose, old_pose});
  thrust::device_vector<Mat4> inverses(2, mat4_identity());
  thrust::device_vector<int> vertex_object(std::vector<int>{0, 1});
  thrust::device_vector<float3> local(std::vector<float3>{{1, 1, 1}, {2, 2, 2}});
  thrust::device_vector<float3> pending(std::vector<float3>{{5, 5, 5}, {3, 3, 3}});
  thrust::device_vector<float3> start(2), now(2);
  PORT_LAUNCH(update_begin, 1, 256)(raw(start), raw(now), raw(local), raw(pending), raw(vertex_object),
                                    raw(matrices), raw(objects), 2);
  PORT_LAUNCH(update_begin_obj, 1, 256)(raw(matrices), raw(inverses), raw(objects), 2);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto s = host(start), w = host(now), l = host(local);
  EXPECT_EQ(s[0].x, 2.0f);  // old pose of the old local position
  EXPECT_EQ(w[0].x, 1.0f);
  EXPECT_EQ(w[0].z, -1.0f);  // new pose
  EXPECT_EQ(l[0].x, 1.0f);   // local vertices not staged: kept
  EXPECT_EQ(s[1].x, 3.0f);
  EXPECT_EQ(l[1].x, 3.0f);   // staged local vertices taken
  EXPECT_EQ(w[1].x, 4.0f);   // under the unchanged pose
  const auto m = host(matrices), inv = host(inverses);
  const auto o = host(objects);
  EXPECT_EQ(m[0].m[2][3], -2.0f);
  EXPECT_EQ(inv[0].m[2][3], 2.0f);
  EXPECT_EQ(m[1].m[0][3], 1.0f);
  EXPECT_EQ(inv[1].m[0][3], 0.0f);  // not staged: inverse untouched
  for (const auto& r : o) {
    EXPECT_EQ(r.world_matrix_dirty, 0);
    EXPECT_EQ(r.local_vertices_dirty, 0);
  }
}

// A cloth square far above a collider triangle that a staged matrix lifts
// by 1: within the frame the collider reaches its new pose exactly as the
// matrix maps it, and the frame counter counts the frame.
TEST(ExplicitStep, StagedColliderMatrixIsReachedWithinTheFrame) {
  init_gpu_once();
  PackedScene s;
  s.vertices = {0, 0, 5, 1, 0, 5, 0, 1, 5, 1, 1, 5, 0, 0, -1, 2, 0, -1, 0, 2, -1};
  s.vertices_sim = s.vertices;
  s.edges = {0, 1, 0, 2, 1, 2, 1, 3, 2, 3, 4, 5, 5, 6, 4, 6};
  s.triangles = {0, 1, 2, 1, 3, 2, 4, 5, 6};
  s.face_normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  s.object_types = {0, 1};
  s.objects.resize(2);
  s.objects[0].mass = 0.5f;
  s.objects[0].granularity = 3.0f;
  s.objects[1].mass = 1.0f;
  s.world_matrices = {mat4_identity(), mat4_identity()};
  s.vertex_offsets = {0, 4};
  s.triangle_offsets = {0, 2};
  s.fixed_weights.assign(7, 0.0f);
  s.attached_weights.assign(7, 0.0f);
  s.cloth_vertex_values = 12;
  s.cloth_edge_values = 10;
  s.cloth_triangle_values = 6;
  Simulator sim;
  sim.input_data(s);
  std::vector<float> lift = {1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1};
  sim.update_world_matrix(1, lift);
  sim.update(1.0f / 30);
  SolverBase& solver = *sim.current_solver();
  EXPECT_EQ(solver.frame, 1);
  const auto x = host(solver.world_positions);
  for (int j = 4; j < 7; ++j) {
    EXPECT_EQ(x[j].x, s.vertices[3 * j] + 0.5f);
    EXPECT_EQ(x[j].y, s.vertices[3 * j + 1]);
    EXPECT_EQ(x[j].z, 0.0f);
  }
  const auto start = host(solver.start_positions);
  EXPECT_EQ(start[4].z, -1.0f);  // the pose the frame began with
  EXPECT_FALSE(std::isnan(x[0].z));
  EXPECT_LT(x[0].z, 5.0f);  // the cloth fell
}

}  // namespace
