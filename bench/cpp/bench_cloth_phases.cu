// Per-phase split of the explicit substep on a sheet of n x n vertices hung
// by two corners (4 cm edges, 0.5 kg/m^2): each phase's launches are repeated
// and timed on their own, next to the cost of an empty launch and of a whole
// frame. Prints one line:
//   bench_cloth_phases n=.. frame_ms=.. substep_us=.. detect_us=.. forces_clear_us=..
//   membrane_us=.. bending_us=.. integrate_us=.. picks_us=.. empty_launch_us=..
//   launches_per_substep=.. launch_share=..
// where substep_us sums the phases run every substep and launch_share is the
// empty-launch cost of those launches over substep_us.
//
//     bench_cloth_phases <n> [repeats]
#include "port/device.cuh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "gpu_startup.h"
#include "simulation/cloth_forces.h"
#include "simulation/explicit_step.h"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

__global__ void empty_kernel() {}

template <class T>
T* raw(thrust::device_vector<T>& v) {
  return thrust::raw_pointer_cast(v.data());
}

template <class F>
double microseconds(F&& call, int repeats) {
  using Clock = std::chrono::steady_clock;
  call();
  (void)cudaDeviceSynchronize();
  const auto t0 = Clock::now();
  for (int i = 0; i < repeats; ++i) call();
  (void)cudaDeviceSynchronize();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / repeats;
}

PackedScene hung_sheet(int n) {
  const float spacing = 0.04f;
  PackedScene s;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) s.vertices.insert(s.vertices.end(), {i * spacing, j * spacing, 0.0f});
  for (int j = 0; j + 1 < n; ++j)
    for (int i = 0; i + 1 < n; ++i) {
      const int a = j * n + i, b = a + 1, c = a + n, d = c + 1;
      s.triangles.insert(s.triangles.end(), {a, b, d, a, d, c});
      s.face_normals.insert(s.face_normals.end(), {0, 0, 1, 0, 0, 1});
      s.edges.insert(s.edges.end(), {a, b, a, c, a, d});
    }
  for (int j = 0; j + 1 < n; ++j) s.edges.insert(s.edges.end(), {j * n + n - 1, (j + 1) * n + n - 1});
  for (int i = 0; i + 1 < n; ++i) s.edges.insert(s.edges.end(), {(n - 1) * n + i, (n - 1) * n + i + 1});
  s.vertices_sim = s.vertices;
  s.object_types = {0};
  s.objects.resize(1);
  s.objects[0].mass = 0.5f;
  s.objects[0].granularity = 3.0f;
  s.world_matrices = {mat4_identity()};
  s.vertex_offsets = {0};
  s.triangle_offsets = {0};
  s.fixed_weights.assign(static_cast<std::size_t>(n) * n, 0.0f);
  s.fixed_weights[static_cast<std::size_t>(n) * (n - 1)] = 1.0f;
  s.fixed_weights[static_cast<std::size_t>(n) * n - 1] = 1.0f;
  s.attached_weights.assign(static_cast<std::size_t>(n) * n, 0.0f);
  s.cloth_vertex_values = static_cast<int>(s.vertices.size());
  s.cloth_edge_values = static_cast<int>(s.edges.size());
  s.cloth_triangle_values = static_cast<int>(s.triangles.size());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <n> [repeats]\n", argv[0]);
    return 2;
  }
  const int n = std::max(2, std::atoi(argv[1]));
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  init_gpu_once();
  Simulator sim;
  sim.input_data(hung_sheet(n));
  SolverBase& s = *sim.current_solver();
  // The module's per-pass lines would swamp the one result line: they go to
  // /dev/null, the result to the original standard output.
  std::fflush(stdout);
  const int result_fd = dup(1);
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  const auto t0 = std::chrono::steady_clock::now();
  sim.update(1.0f / 30);
  const double frame_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  const int n_cv = s.sizes.num_cloth_vertices, n_ce = s.sizes.num_cloth_edges, n_ct = s.sizes.num_cloth_triangles;
  float3* x = raw(s.world_positions);
  const unsigned b = 256;
  const double detect = microseconds(
      [&] { s.collision_collect_near_pairs(x, s.average_edge_length, true, true, true, true); },
      std::max(1, repeats / 20));
  const double clear = microseconds(
      [&] { (void)cudaMemsetAsync(raw(s.forces), 0, static_cast<std::size_t>(n_cv) * sizeof(float3)); }, repeats);
  const double membrane = microseconds(
      [&] {
        PORT_LAUNCH(compute_BW_FEM, port::blocks_for(n_ct, b), b)(nullptr, nullptr, raw(s.forces), nullptr, x,
                                                                  raw(s.triangles), raw(s.edges),
                                                                  raw(s.vertex_object), nullptr,
                                                                  raw(s.triangle_rest), n_ct);
      },
      repeats);
  const double bending = microseconds(
      [&] {
        PORT_LAUNCH(compute_quadratic_Bending_IBM, port::blocks_for(n_ce, b), b)(
            nullptr, nullptr, nullptr, raw(s.forces), nullptr, raw(s.ibm_q), x, raw(s.edges), raw(s.edge_triangles),
            raw(s.triangles), raw(s.edge_opposite_vertices), n_ce, kBendingStiffness);
      },
      repeats);
  thrust::device_vector<float3> x_copy(s.world_positions), v_copy(s.velocities);
  const double integrate = microseconds(
      [&] {
        PORT_LAUNCH(update_substep_end, port::blocks_for(n_cv, b), b)(raw(x_copy), raw(v_copy), raw(s.forces),
                                                                      raw(s.vertex_mass), raw(s.vertex_flags),
                                                                      1e-4f, 1000.0f, n_cv);
      },
      repeats);
  const double picks = microseconds([&] { s.apply_picks(); }, repeats);
  const double empty = microseconds([&] { PORT_LAUNCH(empty_kernel, 1, 1)(); }, repeats * 10);
  if (quiet) std::fflush(quiet);
  std::FILE* out = result_fd >= 0 ? fdopen(result_fd, "w") : stderr;

  // Every substep: clear, membrane, bending, integrate; detection every 20
  // substeps, picks every 10.
  const double substep = clear + membrane + bending + integrate + detect / 20.0 + picks / 10.0;
  const int launches = 4;
  std::fprintf(out,
               "bench_cloth_phases n=%d frame_ms=%.3f substep_us=%.3f detect_us=%.3f forces_clear_us=%.3f "
               "membrane_us=%.3f bending_us=%.3f integrate_us=%.3f picks_us=%.3f empty_launch_us=%.3f "
               "launches_per_substep=%d launch_share=%.4f\n",
               n, frame_ms, substep, detect, clear, membrane, bending, integrate, picks, empty, launches,
               launches * empty / substep);
  std::fflush(out);
  return 0;
}
