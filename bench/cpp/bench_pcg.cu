// Assembles the first PCG frame of a hanging sheet (m x m vertices over
// 1 m x 1 m at 20 kg/m^2, two corners of one side fixed, at rest, dt = 1/30)
// and times its conjugate-gradient solve. (The solve's tolerance is absolute:
// at a light cloth's masses the first r . z is already below it.)
//
//   bench_pcg <m> <repeats> [output directory]
//
// Threads follow OMP_NUM_THREADS. Prints one line "bench_pcg key=value ..."
// with the best solve time in milliseconds, the iterations, the final r . z
// and the final residual norm |b - A v|. With an output directory, writes the
// system there as float32/int32 arrays: diagonal.f32 (n x 9), edge_blocks.f32
// and hinge_blocks.f32 (n_e x 9, row-major), edges.i32 and opposite.i32
// (n_e x 2), b.f32 and v0.f32 (n x 3, right-hand side and warm start).
#include "port/device.cuh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <thrust/host_vector.h>

#include "simulation/packed_scene.h"
#include "simulation/simulator.h"
#include "simulation/solver_PCG.h"

namespace {

PackedScene hanging_sheet(int m) {
  PackedScene s;
  const float h = 1.0f / static_cast<float>(m - 1);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) s.vertices.insert(s.vertices.end(), {i * h, j * h, 0.0f});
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
  object.mass = 20.0f;
  object.granularity = 2.0f;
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
  s.fixed_weights[0] = s.fixed_weights[m - 1] = 1.0f;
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

double residual_norm(SolverPCG& s) {
  const int n = s.sizes.num_cloth_vertices;
  thrust::device_vector<float3> product(n);
  s.multiply_A(thrust::raw_pointer_cast(product.data()), thrust::raw_pointer_cast(s.velocities.data()));
  const thrust::host_vector<float3> av = product;
  const thrust::host_vector<float3> b = s.spare_vectors;  // holds b, see main
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double r[3] = {b[i].x - av[i].x, b[i].y - av[i].y, b[i].z - av[i].z};
    sum += r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  }
  return std::sqrt(sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pcg <m> <repeats> [output directory]\n");
    return 2;
  }
  const int m = std::max(2, std::atoi(argv[1]));
  const int repeats = std::max(1, std::atoi(argv[2]));
  const std::string out = argc > 3 ? argv[3] : "";

  Simulator sim;
  sim.set_solver("PCG");
  sim.input_data(hanging_sheet(m));
  auto& s = *dynamic_cast<SolverPCG*>(sim.current_solver());
  const int n = s.sizes.num_cloth_vertices;
  const int n_e = s.sizes.num_cloth_edges;
  s.dt = 1.0f / 30.0f;

  double best = std::numeric_limits<double>::infinity();
  SolverPCG::SolveReport report{};
  for (int r = 0; r < repeats; ++r) {
    thrust::fill(s.velocities.begin(), s.velocities.end(), make_float3(0.0f, 0.0f, 0.0f));
    s.assemble_system();
    s.build_system();
    if (r == 0 && !out.empty()) {
      write(out + "/diagonal.f32", s.diagonal_blocks, n);
      write(out + "/edge_blocks.f32", s.edge_blocks, n_e);
      write(out + "/hinge_blocks.f32", s.hinge_blocks, n_e);
      write(out + "/edges.i32", s.edges, n_e);
      write(out + "/opposite.i32", s.edge_opposite_vertices, n_e);
      write(out + "/b.f32", s.residual, n);
      write(out + "/v0.f32", s.velocities, n);
    }
    thrust::device_vector<float3> b(s.residual.begin(), s.residual.begin() + n);
    const auto t0 = std::chrono::steady_clock::now();
    report = s.solve_velocities();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    thrust::copy(b.begin(), b.end(), s.spare_vectors.begin());
  }
  std::printf("bench_pcg vertices=%d edges=%d solve_ms=%.3f iterations=%d delta=%g residual=%.9g\n", n, n_e, best,
              report.iterations, static_cast<double>(report.delta), residual_norm(s));
  return 0;
}
