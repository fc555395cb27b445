// Frames of the PCG solver on a sheet of m x m vertices hung by two corners
// (edges of `spacing` metres, `mass` kg/m^2, granularity 3, frames of
// 1/30 s), and optionally of the explicit solver on the same scene; then the
// PCG system at the last frame's state, assembled and solved once more on
// its own.
//
//   bench_pcg <m> <frames> <spacing> <mass> <explicit 0|1> [output directory]
//
// Threads follow OMP_NUM_THREADS. The solvers' own lines (one "iter = k,
// delta=d" per PCG frame among the contact lines) go to standard output as
// they come; the last line is "bench_pcg key=value ...": the mean frame
// times in milliseconds, the lone solve's time, iterations, first and final
// r . z and final residual norm |b - A v|. With an output directory, writes
// that system there as float32/int32 arrays: diagonal.f32 (n x 9, the whole
// diagonal blocks), anchor.f32 (n x 9, their mass, stitch and contact part),
// edge_blocks.f32 and hinge_blocks.f32 (n_e x 9, row-major), edges.i32 and
// opposite.i32 (n_e x 2), b.f32 and v0.f32 (n x 3, right-hand side and warm
// start).
#include "port/device.cuh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <thrust/host_vector.h>

#include "simulation/packed_scene.h"
#include "simulation/simulator.h"
#include "simulation/solver_PCG.h"

namespace {

constexpr float kFrame = 1.0f / 30.0f;

PackedScene hanging_sheet(int m, float spacing, float mass) {
  PackedScene s;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) s.vertices.insert(s.vertices.end(), {i * spacing, j * spacing, 0.0f});
  std::set<std::pair<int, int>> edges;
  for (int j = 0; j + 1 < m; ++j)
    for (int i = 0; i + 1 < m; ++i) {
      const int a = j * m + i, b = a + 1, c = a + m, d = a + m + 1;
      for (const int3 t : {make_int3(a, b, d), make_int3(a, d, c)}) {
        s.triangles.insert(s.triangles.end(), {t.x, t.y, t.z});
        s.face_normals.insert(s.face_normals.end(), {0.0f, 0.0f, 1.0f});
        for (const auto& e : {std::pair{t.x, t.y}, std::pair{t.y, t.z}, std::pair{t.z, t.x}})
          edges.insert({std::min(e.first, e.second), std::max(e.first, e.second)});
      }
    }
  for (const auto& e : edges) s.edges.insert(s.edges.end(), {e.first, e.second});
  s.object_types = {0};
  ObjectDataInput object{};
  object.mass = mass;
  object.granularity = 3.0f;
  s.objects = {object};
  Mat4 identity{};
  for (int i = 0; i < 4; ++i) identity.m[i][i] = 1.0f;
  s.world_matrices = {identity};
  s.vertex_offsets = {0};
  s.triangle_offsets = {0};
  s.cloth_vertex_values = static_cast<int>(s.vertices.size());
  s.cloth_edge_values = static_cast<int>(s.edges.size());
  s.cloth_triangle_values = static_cast<int>(s.triangles.size());
  s.vertices_sim = s.vertices;
  s.fixed_weights.assign(s.vertices.size(), 0.0f);
  s.fixed_weights[m * (m - 1)] = s.fixed_weights[m * m - 1] = 1.0f;
  s.attached_weights.assign(s.vertices.size(), 0.0f);
  return s;
}

template <class T>
void write(const std::string& path, const thrust::device_vector<T>& v, std::size_t count) {
  const thrust::host_vector<T> h(v.begin(), v.begin() + count);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(h.data(), sizeof(T), count, f);
  std::fclose(f);
}

double residual_norm(SolverPCG& s, const thrust::device_vector<float3>& b) {
  const int n = s.sizes.num_cloth_vertices;
  thrust::device_vector<float3> product(n);
  s.multiply_A(thrust::raw_pointer_cast(product.data()), thrust::raw_pointer_cast(s.velocities.data()));
  const thrust::host_vector<float3> av = product;
  const thrust::host_vector<float3> bh = b;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double r[3] = {bh[i].x - av[i].x, bh[i].y - av[i].y, bh[i].z - av[i].z};
    sum += r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  }
  return std::sqrt(sum);
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Mean milliseconds per frame of `frames` frames of `solver` on the sheet.
double frame_ms(Simulator& sim, const char* solver, const PackedScene& scene, int frames) {
  sim.set_solver(solver);
  sim.input_data(scene);
  const auto t0 = Clock::now();
  for (int f = 0; f < frames; ++f) sim.update(kFrame);
  return ms_since(t0) / frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_pcg <m> <frames> <spacing> <mass> <explicit 0|1> [output directory]\n");
    return 2;
  }
  const int m = std::max(2, std::atoi(argv[1]));
  const int frames = std::max(1, std::atoi(argv[2]));
  const float spacing = static_cast<float>(std::atof(argv[3]));
  const float mass = static_cast<float>(std::atof(argv[4]));
  const bool explicit_too = std::atoi(argv[5]) != 0;
  const std::string out = argc > 6 ? argv[6] : "";
  const PackedScene scene = hanging_sheet(m, spacing, mass);

  Simulator sim;
  const double pcg_ms = frame_ms(sim, "PCG", scene, frames);

  // The system of the state the frames left, solved on its own, with the
  // reductions run as a frame runs them.
  const port::SerialAlgorithmScope algorithms;
  auto& s = *dynamic_cast<SolverPCG*>(sim.current_solver());
  const int n = s.sizes.num_cloth_vertices;
  const int n_e = s.sizes.num_cloth_edges;
  s.assemble_system();
  s.build_system();
  if (!out.empty()) {
    write(out + "/diagonal.f32", s.diagonal_blocks, n);
    write(out + "/anchor.f32", s.anchor_blocks, n);
    write(out + "/edge_blocks.f32", s.edge_blocks, n_e);
    write(out + "/hinge_blocks.f32", s.hinge_blocks, n_e);
    write(out + "/edges.i32", s.edges, n_e);
    write(out + "/opposite.i32", s.edge_opposite_vertices, n_e);
    write(out + "/b.f32", s.residual, n);
    write(out + "/v0.f32", s.velocities, n);
  }
  const thrust::device_vector<float3> b(s.residual.begin(), s.residual.begin() + n);
  const auto t0 = Clock::now();
  const SolverPCG::SolveReport report = s.solve_velocities();
  const double solve_ms = ms_since(t0);
  const double residual = residual_norm(s, b);

  const double explicit_ms = explicit_too ? frame_ms(sim, "Explicit", scene, frames) : 0.0;
  std::printf("bench_pcg vertices=%d edges=%d pcg_frame_ms=%.3f explicit_frame_ms=%.3f solve_ms=%.3f iterations=%d "
              "delta=%g residual=%.9g\n",
              n, n_e, pcg_ms, explicit_ms, solve_ms, report.iterations, static_cast<double>(report.delta), residual);
  return 0;
}
