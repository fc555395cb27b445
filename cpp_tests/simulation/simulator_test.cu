// The facade over hand-packed scenes: parameters, solver creation, reuse and
// replacement, the upload copy rule, read-backs, argument checks, on_exit,
// the undoing of a frame that ends non-finite, and the solver's device dot
// product.
#include "port/device.cuh"
#include "simulation/simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_startup.h"
#include "simulation/solver_Chebyshev.h"
#include "simulation/solver_PCG.h"
#include "simulation/solver_PNCG.h"
#include "simulation/solver_base.h"

namespace {

Mat4 matrix(std::initializer_list<float> rows) {
  Mat4 m{};
  auto it = rows.begin();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = *it++;
  return m;
}

const Mat4 kIdentity = matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
const Mat4 kShift = matrix({0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1});

// A cloth square (4 vertices, 5 edges, 2 triangles; moved by kShift) and,
// when `collider`, a triangle collider after it; `sewn` adds one sewing of
// two stitches.
PackedScene square_scene(bool collider = true, bool sewn = true) {
  PackedScene s;
  s.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  s.edges = {0, 1, 0, 2, 1, 2, 1, 3, 2, 3};
  s.triangles = {0, 1, 2, 1, 3, 2};
  s.face_normals = {0, 0, 1, 0, 0, 1};
  s.object_types = {0};
  s.objects.resize(1);
  s.objects[0].mass = 0.5f;
  s.world_matrices = {kShift};
  s.vertex_offsets = {0};
  s.triangle_offsets = {0};
  s.cloth_vertex_values = 12;
  s.cloth_edge_values = 10;
  s.cloth_triangle_values = 6;
  if (collider) {
    s.vertices.insert(s.vertices.end(), {0, 0, -1, 2, 0, -1, 0, 2, -1});
    s.edges.insert(s.edges.end(), {4, 5, 5, 6, 4, 6});
    s.triangles.insert(s.triangles.end(), {4, 5, 6});
    s.face_normals.insert(s.face_normals.end(), {0, 0, 1});
    s.object_types.push_back(1);
    s.objects.emplace_back();
    s.objects[1].mass = 1.0f;
    s.world_matrices.push_back(kIdentity);
    s.vertex_offsets.push_back(4);
    s.triangle_offsets.push_back(2);
  }
  s.vertices_sim = s.vertices;
  s.fixed_weights.assign(s.vertices.size(), 0.0f);
  s.attached_weights.assign(s.vertices.size(), 0.0f);
  if (sewn) {
    s.sewings = {SewingData{0, 2, 0.0f, 1.0f}};
    s.stitches = {int2{0, 3}, int2{1, 2}};
  }
  return s;
}

template <class T>
std::vector<T> host(const thrust::device_vector<T>& v) {
  std::vector<T> out(v.size());
  if (!out.empty()) {
    EXPECT_EQ(cudaMemcpy(out.data(), thrust::raw_pointer_cast(v.data()), out.size() * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  return out;
}

std::vector<float> read_back(Simulator& sim, bool world) {
  std::vector<float> out;
  sim.get_simulation_data(
      [&out](int rows) {
        out.assign(3 * static_cast<std::size_t>(rows), -1.0f);
        return out.data();
      },
      world);
  return out;
}

// The bindings run the GPU start-up before every facade call; so do these tests.
class Facade : public testing::Test {
 protected:
  void SetUp() override { init_gpu_once(); }
};

TEST_F(Facade, ParametersByKeyWithDefaults) {
  Simulator sim;
  EXPECT_EQ(sim.get_parameter("IPC_k", 1500.0f), 1500.0f);
  sim.set_parameter("IPC_k", 10.0f);
  sim.set_parameter("IPC_K", 20.0f);
  sim.set_parameter("IPC_k", 30.0f);
  EXPECT_EQ(sim.get_parameter("IPC_k", 1500.0f), 30.0f);
  EXPECT_EQ(sim.get_parameter("IPC_K", 0.0f), 20.0f);
  EXPECT_EQ(sim.get_parameter(" IPC_k", 7.0f), 7.0f);
  sim.input_data(square_scene());
  EXPECT_EQ(sim.current_solver()->get_parameter("IPC_k", 0.0f), 30.0f);
  EXPECT_EQ(sim.current_solver()->get_parameter("never set", 2.5f), 2.5f);
  EXPECT_EQ(Simulator::get_all_solver(), (std::vector<std::string>{"Explicit", "PCG", "Chebyshev", "PNCG"}));
}

TEST_F(Facade, SolverIsReusedForTheSameTypeAndReplacedForAnother) {
  Simulator sim;
  EXPECT_EQ(sim.current_solver(), nullptr);
  sim.input_data(square_scene());
  SolverBase* first = sim.current_solver();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sim.current_solver_type(), "Explicit");
  sim.set_solver("Explicit");
  sim.input_data(square_scene());
  EXPECT_EQ(sim.current_solver(), first);

  sim.set_solver("Chebyshev");
  EXPECT_EQ(sim.current_solver(), first);  // only the next upload acts on it
  sim.input_data(square_scene());
  auto* chebyshev = dynamic_cast<SolverChebyshev*>(sim.current_solver());
  ASSERT_NE(chebyshev, nullptr);
  EXPECT_EQ(chebyshev->previous_velocities.size(), 7u);
  EXPECT_EQ(chebyshev->diagonal_blocks.size(), 4u);
  EXPECT_EQ(chebyshev->step_scale, 0.7f);
  const auto colors = host(chebyshev->debug_colors);
  EXPECT_EQ(colors[3].y, 0.5f);

  sim.set_solver("PCG");
  sim.input_data(square_scene());
  auto* pcg = dynamic_cast<SolverPCG*>(sim.current_solver());
  ASSERT_NE(pcg, nullptr);
  EXPECT_EQ(pcg->edge_blocks.size(), 5u);
  EXPECT_EQ(pcg->residual.size(), 4u);

  sim.set_solver("PNCG");
  sim.input_data(square_scene());
  auto* pncg = dynamic_cast<SolverPNCG*>(sim.current_solver());
  ASSERT_NE(pncg, nullptr);
  EXPECT_EQ(pncg->forces.size(), 4u);
  EXPECT_EQ(pncg->search_direction.size(), 7u);
}

TEST_F(Facade, UnknownSolverNameIsRefusedAndTheSceneStays) {
  Simulator sim;
  sim.set_solver("Chebyshev");
  sim.input_data(square_scene());
  SolverBase* loaded = sim.current_solver();
  for (const char* name : {"Implicit", "explicit", "PCG ", ""}) {
    try {
      sim.set_solver(name);
      FAIL() << "expected the unknown type to be refused: " << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unknown solver type: ") + name + " (valid: Explicit, PCG, Chebyshev, PNCG)");
    }
  }
  sim.input_data(square_scene());  // the last valid request still holds
  EXPECT_EQ(sim.current_solver(), loaded);
  EXPECT_EQ(sim.current_solver_type(), "Chebyshev");
}

TEST_F(Facade, UploadSetsCountsAndDerivesWorldPositions) {
  Simulator sim;
  sim.input_data(square_scene());
  const SimulationSizes n = sim.get_sizes();
  EXPECT_EQ(n.num_objects, 2);
  EXPECT_EQ(n.num_vertices, 7);
  EXPECT_EQ(n.num_edges, 8);
  EXPECT_EQ(n.num_triangles, 3);
  EXPECT_EQ(n.num_stitches, 2);
  EXPECT_EQ(n.num_cloth_vertices, 4);
  EXPECT_EQ(n.num_cloth_edges, 5);
  EXPECT_EQ(n.num_cloth_triangles, 2);

  SolverBase& s = *sim.current_solver();
  EXPECT_EQ(host(s.vertex_object), (std::vector<int>{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(s.velocities.size(), 7u);
  EXPECT_EQ(s.vertex_flags.size(), 7u);
  EXPECT_EQ(s.counter_pool.size(), 1024u);
  EXPECT_EQ(s.frame, 0);

  const std::vector<float> local = read_back(sim, false);
  EXPECT_EQ(local, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}));
  // kShift maps (x, y, z) to (1 - y, 2 + x, 3 + z); only the cloth rows come back.
  const std::vector<float> world = read_back(sim, true);
  EXPECT_EQ(world, (std::vector<float>{1, 2, 3, 1, 3, 3, 0, 2, 3, 0, 3, 3}));
  const auto all_world = host(s.world_positions);
  EXPECT_EQ(all_world[5].x, 2.0f);
  EXPECT_EQ(all_world[5].z, -1.0f);
}

TEST_F(Facade, EmptyHostArraysKeepTheDeviceArrays) {
  Simulator sim;
  sim.input_data(square_scene());
  SolverBase& s = *sim.current_solver();
  sim.input_data(square_scene(/*collider=*/false, /*sewn=*/false));
  EXPECT_EQ(sim.current_solver(), &s);
  EXPECT_EQ(s.sizes.num_stitches, 0);
  EXPECT_EQ(s.sizes.num_vertices, 4);
  // No sewing arrays in the second scene: the first scene's stay.
  const auto stitches = host(s.stitches);
  ASSERT_EQ(stitches.size(), 2u);
  EXPECT_EQ(stitches[1].x, 1);
  EXPECT_EQ(s.sewings.size(), 1u);
  // Per-vertex arrays shrink to the new scene, keeping the leading rows.
  EXPECT_EQ(s.rest_positions.size(), 4u);
  EXPECT_EQ(s.local_positions.size(), 4u);
  EXPECT_EQ(s.world_positions.size(), 4u);
  EXPECT_EQ(host(s.rest_positions)[3].y, 1.0f);
  EXPECT_EQ(s.objects.size(), 1u);
}

TEST_F(Facade, ObjectUpdatesCheckIndexAndLength) {
  Simulator sim;
  EXPECT_THROW(sim.update_world_matrix(0, std::vector<float>(16)), std::runtime_error);
  sim.input_data(square_scene());
  sim.update_world_matrix(1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  EXPECT_THROW(sim.update_world_matrix(1, std::vector<float>(16)), std::invalid_argument);  // no inverse
  sim.update_local_vertices(0, std::vector<float>(12));
  sim.update_local_vertices(1, std::vector<float>(9));
  EXPECT_THROW(sim.update_world_matrix(2, std::vector<float>(16)), std::out_of_range);
  EXPECT_THROW(sim.update_world_matrix(-1, std::vector<float>(16)), std::out_of_range);
  EXPECT_THROW(sim.update_world_matrix(0, std::vector<float>(15)), std::invalid_argument);
  EXPECT_THROW(sim.update_local_vertices(0, std::vector<float>(9)), std::invalid_argument);
  EXPECT_THROW(sim.update_local_vertices(1, std::vector<float>(12)), std::invalid_argument);
}

TEST_F(Facade, OnExitReleasesTheSolver) {
  // Every binding runs the start-up before it reaches the facade.
  Simulator sim;
  sim.on_exit();
  init_gpu_once();
  sim.input_data(square_scene());
  sim.on_exit();
  EXPECT_EQ(sim.current_solver(), nullptr);
  EXPECT_THROW(read_back(sim, false), std::runtime_error);
  sim.on_exit();  // a second call finds no recorded start-up and does nothing
  init_gpu_once();
  sim.input_data(square_scene());
  EXPECT_EQ(read_back(sim, true).size(), 12u);
}

TEST_F(Facade, OnExitWithoutTheDeviceDropsTheSolverUntouched) {
  Simulator sim;
  sim.input_data(square_scene());
  ASSERT_EQ(setenv("CUDA_VISIBLE_DEVICES", "-1", 1), 0);
  testing::internal::CaptureStdout();
  sim.on_exit();
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("CUDA_VISIBLE_DEVICES");
  EXPECT_EQ(out, "[Sorvel] The CUDA context has been destroyed; skip releasing the solver. \n");
  EXPECT_EQ(sim.current_solver(), nullptr);
  // The failed device switch leaves no pending error behind.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  sim.input_data(square_scene());
  EXPECT_NE(sim.current_solver(), nullptr);
}

constexpr const char* kUndoneFrame =
    "[Sorvel] A frame left non-finite cloth positions; the cloth keeps its state from before that frame.\n";

// The cloth and its velocities as a frame leaves them.
struct ClothState {
  std::vector<float> local, world;
  std::vector<float3> velocities;
};

ClothState cloth_state(Simulator& sim) {
  ClothState c{read_back(sim, false), read_back(sim, true), host(sim.current_solver()->velocities)};
  c.velocities.resize(4);  // the cloth rows
  return c;
}

bool same(const ClothState& a, const ClothState& b) {
  if (a.local != b.local || a.world != b.world) return false;
  for (int i = 0; i < 4; ++i)
    if (a.velocities[i].x != b.velocities[i].x || a.velocities[i].y != b.velocities[i].y ||
        a.velocities[i].z != b.velocities[i].z)
      return false;
  return true;
}

bool finite(const ClothState& c) {
  for (const float v : c.local)
    if (!std::isfinite(v)) return false;
  for (const float v : c.world)
    if (!std::isfinite(v)) return false;
  return true;
}

// Every solver maps the cloth through its world matrix at the start of a
// frame; an infinite entry written behind the facade's checks makes the frame
// end non-finite, whatever the solver does with it.
void set_cloth_matrix(SolverBase& s, const Mat4& m) {
  ASSERT_EQ(cudaMemcpy(thrust::raw_pointer_cast(s.world_matrices.data()), &m, sizeof(Mat4), cudaMemcpyHostToDevice),
            cudaSuccess);
}

TEST_F(Facade, FrameEndingNonFiniteIsUndoneAndSaidEveryTime) {
  Mat4 broken = kShift;
  broken.m[0][0] = INFINITY;
  for (const std::string& solver : Simulator::get_all_solver()) {
    SCOPED_TRACE(solver);
    Simulator sim;
    sim.set_solver(solver);
    sim.input_data(square_scene());
    SolverBase& s = *sim.current_solver();
    sim.update(1.0f / 30);  // the cloth is moving
    const ClothState moving = cloth_state(sim);
    ASSERT_TRUE(finite(moving));

    set_cloth_matrix(s, broken);
    for (int k = 0; k < 2; ++k) {  // a cause that persists is said every frame
      testing::internal::CaptureStderr();
      sim.update(1.0f / 30);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), kUndoneFrame);
      EXPECT_TRUE(same(cloth_state(sim), moving));
      EXPECT_EQ(s.frame, 1);  // the frame counter is undone too
    }

    // The scene goes on from the kept state once the fault is gone.
    set_cloth_matrix(s, kShift);
    testing::internal::CaptureStderr();
    sim.update(1.0f / 30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const ClothState next = cloth_state(sim);
    EXPECT_TRUE(finite(next));
    EXPECT_NE(next.world, moving.world);

    // A new scene is told again.
    sim.input_data(square_scene());
    set_cloth_matrix(*sim.current_solver(), broken);
    testing::internal::CaptureStderr();
    sim.update(1.0f / 30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kUndoneFrame);
    EXPECT_TRUE(finite(cloth_state(sim)));
  }
}

TEST_F(Facade, DotProductCoversTheClothVertices) {
  Simulator sim;
  sim.input_data(square_scene());
  SolverBase& s = *sim.current_solver();
  std::vector<float3> a(7), b(7);
  double expected = 0.0;
  for (int i = 0; i < 7; ++i) {
    a[i] = make_float3(i + 1.0f, -0.5f * i, 2.0f);
    b[i] = make_float3(0.25f, i * 1.0f, -1.0f + i);
    if (i < 4) expected += a[i].x * b[i].x + a[i].y * b[i].y + a[i].z * b[i].z;
  }
  thrust::device_vector<float3> da(a.begin(), a.end()), db(b.begin(), b.end());
  EXPECT_FLOAT_EQ(s.dot_product(da, db), static_cast<float>(expected));
  thrust::device_vector<float3> short_array(3);
  EXPECT_THROW(s.dot_product(short_array, db), std::length_error);
}

}  // namespace
