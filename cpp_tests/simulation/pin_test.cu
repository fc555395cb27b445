// Pinning: flags from the weights, the attachment of each attached vertex
// to its nearest collider triangle (checked against a brute-force nearest
// triangle and a host reconstruction), the printed lines, the released
// weights, and the update that carries attached vertices with rigid motions.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "gpu_startup.h"
#include "mesh_scene.h"
#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

using test_scene::host;
using test_scene::Mesh;

class Pinning : public testing::Test {
 protected:
  void SetUp() override { init_gpu_once(); }

  // Uploads the meshes and returns the solver; the printed output of the
  // upload goes to `printed`.
  SolverBase& upload(const std::vector<Mesh>& meshes) {
    testing::internal::CaptureStdout();
    sim.input_data(test_scene::pack(meshes));
    printed = testing::internal::GetCapturedStdout();
    return *sim.current_solver();
  }

  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  Simulator sim;
  std::string printed;
};

// One cloth triangle whose first vertex is attached and sits at `p`; the
// other two are far away and free.
Mesh attached_vertex_at(float3 p) {
  Mesh m;
  m.vertices = {p, p + make_float3(50, 0, 0), p + make_float3(50, 1, 0)};
  m.triangles = {make_int3(0, 1, 2)};
  m.attached = {1.0f, 0.0f, 0.0f};
  return m;
}

Mesh collider_triangle() {
  Mesh m;
  m.cloth = false;
  m.vertices = {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0)};
  m.triangles = {make_int3(0, 1, 2)};
  return m;
}

// a + u e1 + v e2 + d n_hat of triangle t in positions x.
float3 reconstruct(const SolverBase& s, const std::vector<float3>& x, const AttachInfo& info) {
  const int3 t = host(s.sim_triangles)[info.tri_id];
  const float3 e1 = x[t.y] - x[t.x], e2 = x[t.z] - x[t.x];
  const float3 n = cross(e1, e2);
  return x[t.x] + e1 * info.u + e2 * info.v + n * (info.d / length(n));
}

void expect_near(float3 a, float3 b, float tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

TEST_F(Pinning, VertexAboveTheCentroidGetsThirdsAndItsHeight) {
  SolverBase& s = upload({attached_vertex_at(make_float3(1.0f / 3, 1.0f / 3, 0.1f)), collider_triangle()});
  const AttachInfo info = host(s.attach_infos)[0];
  EXPECT_EQ(info.tri_id, 1) << "the collider face, as a global triangle index";
  EXPECT_NEAR(info.u, 1.0f / 3, 1e-6);
  EXPECT_NEAR(info.v, 1.0f / 3, 1e-6);
  EXPECT_NEAR(info.d, 0.1f, 1e-6);
  EXPECT_EQ(host(s.vertex_flags)[0], VERTEX_ATTACHED);
  const auto lines = lines_starting("vert_idx:");
  ASSERT_EQ(lines.size(), 1u) << printed;
  EXPECT_EQ(lines[0], "vert_idx:0,tri_id:1,u:0.333333,v:0.333333,d:0.100000");
  EXPECT_EQ(s.fixed_weights.size(), 0u);
  EXPECT_EQ(s.attached_weights.size(), 0u);
}

TEST_F(Pinning, VertexBesideItsTriangleKeepsAnOutsideFootPointThroughRigidMotions) {
  const float3 start = make_float3(1.5f, -0.4f, 0.3f);
  SolverBase& s = upload({attached_vertex_at(start), collider_triangle()});
  const AttachInfo info = host(s.attach_infos)[0];
  ASSERT_EQ(info.tri_id, 1);
  EXPECT_TRUE(info.u < 0 || info.v < 0 || info.u + info.v > 1) << info.u << " " << info.v;
  std::vector<float3> x = host(s.world_positions);
  expect_near(reconstruct(s, x, info), start, 1e-5f, "the record reproduces the vertex");

  // Rotations about z, then x, with translations, applied to the collider
  // corners; the vertex must land where the same motion takes its start.
  const float angles[] = {0.0f, 0.7f, -2.1f, 3.0f};
  for (const float angle : angles) {
    const float c = std::cos(angle), sn = std::sin(angle);
    const auto motion = [&](float3 p) {
      const float3 r = make_float3(c * p.x - sn * p.y, sn * p.x + c * p.y, p.z);
      const float3 q = make_float3(r.x, c * r.y - sn * r.z, sn * r.y + c * r.z);
      return q + make_float3(2.0f * angle, -1.0f, 0.5f);
    };
    std::vector<float3> moved = x;
    for (int v = 3; v < 6; ++v) moved[v] = motion(x[v]);
    thrust::copy(moved.begin(), moved.end(), s.world_positions.begin());
    s.update_attached_vertices(thrust::raw_pointer_cast(s.world_positions.data()));
    expect_near(host(s.world_positions)[0], motion(start), 1e-4f, "angle " + std::to_string(angle));
    EXPECT_EQ(host(s.world_positions)[1].x, x[1].x) << "free cloth vertices are not written";
  }
}

TEST_F(Pinning, WeightsGiveFlagsAttachedBeforeFixedAndOnlyAboveOneHundredth) {
  // (fixed, attached) per cloth vertex and the flag it must get.
  struct Row {
    float fixed, attached;
    std::uint8_t flag;
  };
  const std::vector<Row> rows = {{0.5f, 0.5f, VERTEX_ATTACHED}, {0.01f, 0.01f, 0},    {0.02f, 0.0f, VERTEX_FIXED},
                                 {0.0f, 0.011f, VERTEX_ATTACHED}, {1.0f, 0.01f, VERTEX_FIXED}, {0.0f, 0.0f, 0}};
  Mesh cloth = test_scene::grid(2, 1, 0.1f, 0.2f);  // 6 vertices above the collider
  for (const Row& r : rows) {
    cloth.fixed.push_back(r.fixed);
    cloth.attached.push_back(r.attached);
  }
  Mesh collider = test_scene::grid(4, 4, 0.1f, 0.0f, false);
  SolverBase& s = upload({cloth, collider});
  const auto flags = host(s.vertex_flags);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(flags[i], rows[i].flag) << "vertex " << i;
  EXPECT_EQ(lines_starting("vert_idx:").size(), 2u) << printed;
  EXPECT_EQ(lines_starting("vert_idx:0,").size(), 1u);
  EXPECT_EQ(lines_starting("vert_idx:3,").size(), 1u);
}

TEST_F(Pinning, EveryAttachedVertexGetsTheNearestColliderTriangle) {
  // A bumpy collider grid and a cloth grid above it, every cloth vertex attached.
  Mesh collider = test_scene::grid(12, 12, 0.1f, 0.0f, false);
  for (std::size_t i = 0; i < collider.vertices.size(); ++i) collider.vertices[i].z = 0.03f * std::sin(1.7f * i);
  Mesh cloth = test_scene::grid(9, 7, 0.13f, 0.05f);
  cloth.attached.assign(cloth.vertices.size(), 1.0f);
  SolverBase& s = upload({cloth, collider});
  const auto infos = host(s.attach_infos);
  const auto x = host(s.world_positions);
  const auto tris = host(s.sim_triangles);
  const int n_ct = s.sizes.num_cloth_triangles;
  EXPECT_EQ(lines_starting("vert_idx:").size(), cloth.vertices.size());
  for (std::size_t v = 0; v < cloth.vertices.size(); ++v) {
    const float3 p = x[v];
    float best = 1e30f;
    for (int t = n_ct; t < s.sizes.num_triangles; ++t)
      best = std::fmin(best, squared_length(p - closest_point_on_triangle(p, x[tris[t].x], x[tris[t].y], x[tris[t].z])));
    const AttachInfo info = infos[v];
    ASSERT_GE(info.tri_id, n_ct) << "vertex " << v;
    const int3 t = tris[info.tri_id];
    const float got = squared_length(p - closest_point_on_triangle(p, x[t.x], x[t.y], x[t.z]));
    EXPECT_NEAR(got, best, 1e-7f) << "vertex " << v;
    expect_near(reconstruct(s, x, info), p, 1e-5f, "vertex " + std::to_string(v));
  }
}

TEST_F(Pinning, WithoutColliderAttachedVerticesStayPutAndStayAttached) {
  SolverBase& s = upload({attached_vertex_at(make_float3(0.2f, 0.3f, 0.4f))});
  EXPECT_EQ(host(s.vertex_flags)[0], VERTEX_ATTACHED);
  EXPECT_EQ(host(s.attach_infos)[0].tri_id, -1);
  EXPECT_TRUE(lines_starting("vert_idx:").empty()) << printed;
  EXPECT_EQ(s.attached_weights.size(), 0u);
  s.update_attached_vertices(thrust::raw_pointer_cast(s.world_positions.data()));
  expect_near(host(s.world_positions)[0], make_float3(0.2f, 0.3f, 0.4f), 0.0f, "unmoved");
}

TEST_F(Pinning, DegenerateTargetIsReportedAndLeavesTheVertexUnmoved) {
  Mesh collider = collider_triangle();
  collider.vertices = {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(2, 0, 0)};
  SolverBase& s = upload({attached_vertex_at(make_float3(0.5f, 0.2f, 0.0f)), collider});
  const AttachInfo info = host(s.attach_infos)[0];
  EXPECT_EQ(info.tri_id, 1);
  EXPECT_EQ(info.u, 0.0f);
  EXPECT_EQ(info.d, 0.0f);
  ASSERT_EQ(lines_starting("ERROR: tri:1,  [").size(), 1u) << printed;
  EXPECT_EQ(lines_starting("vert_idx:0,tri_id:1,u:0.000000,v:0.000000,d:0.000000").size(), 1u);
  testing::internal::CaptureStdout();
  s.update_attached_vertices(thrust::raw_pointer_cast(s.world_positions.data()));
  (void)cudaDeviceSynchronize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in update_attached_vertices_kernel\n");
  expect_near(host(s.world_positions)[0], make_float3(0.5f, 0.2f, 0.0f), 0.0f, "unmoved");
}

}  // namespace
