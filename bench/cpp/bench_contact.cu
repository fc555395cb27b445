// Times one contact detection pass (hashes, point-point, triangle-point,
// edge-edge) on a crumpled two-layer sheet draped over a tessellated sphere.
//
//   bench_contact <cloth vertices> <repeats> [points file]
//
// Threads follow OMP_NUM_THREADS. The detection distance is the sheet's edge
// length. Prints one line "bench_contact key=value ..." with the best time of
// each phase over the repeats, in milliseconds; when a points file is given,
// writes the cloth vertex positions to it as float32 triples.
#include "port/device.cuh"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <thrust/device_vector.h>

#include "simulation/device_math.cuh"
#include "simulation/solver_base.h"

namespace {

struct Scene {
  std::vector<float3> x;
  std::vector<int2> edges;
  std::vector<int3> triangles;
  int n_cv = 0, n_ce = 0, n_ct = 0;
  float d = 0.0f;
};

void add_edge_set(std::vector<std::pair<int, int>>& edges, int a, int b) {
  edges.emplace_back(std::min(a, b), std::max(a, b));
}

// Grid of m x m vertices on [-0.6, 0.6]^2 draped over the sphere, crumpled,
// lifted by `lift`.
void add_sheet(Scene& s, int m, float radius, float lift, std::mt19937& rng, std::vector<std::pair<int, int>>& e,
               std::vector<int3>& t) {
  const float h = 1.2f / static_cast<float>(m - 1);
  std::uniform_real_distribution<float> jitter(-0.3f * h, 0.3f * h);
  const int base = static_cast<int>(s.x.size());
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      const float px = -0.6f + i * h, py = -0.6f + j * h;
      const float r2 = px * px + py * py;
      const float dome = r2 < radius * radius ? std::sqrt(radius * radius - r2) : 0.0f;
      const float crumple = 4.0f * h * std::sin(37.0f * px) * std::sin(29.0f * py);
      s.x.push_back(make_float3(px + jitter(rng), py + jitter(rng), dome + lift + crumple + jitter(rng)));
    }
  auto id = [&](int i, int j) { return base + j * m + i; };
  for (int j = 0; j + 1 < m; ++j)
    for (int i = 0; i + 1 < m; ++i) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i + 1, j + 1), dd = id(i, j + 1);
      t.push_back(make_int3(a, b, c));
      t.push_back(make_int3(a, c, dd));
      add_edge_set(e, a, b);
      add_edge_set(e, a, c);
      add_edge_set(e, a, dd);
    }
  for (int j = 0; j + 1 < m; ++j) add_edge_set(e, id(m - 1, j), id(m - 1, j + 1));
  for (int i = 0; i + 1 < m; ++i) add_edge_set(e, id(i, m - 1), id(i + 1, m - 1));
}

// UV sphere at the origin with triangles about `size` across.
void add_sphere(Scene& s, float radius, float size, std::vector<std::pair<int, int>>& e, std::vector<int3>& t) {
  const int lon = std::max(8, static_cast<int>(2.0f * 3.14159265f * radius / size));
  const int lat = std::max(4, lon / 2);
  const int base = static_cast<int>(s.x.size());
  for (int j = 0; j <= lat; ++j)
    for (int i = 0; i < lon; ++i) {
      const float th = 3.14159265f * j / lat, ph = 2.0f * 3.14159265f * i / lon;
      s.x.push_back(make_float3(radius * std::sin(th) * std::cos(ph), radius * std::sin(th) * std::sin(ph),
                                radius * std::cos(th)));
    }
  auto id = [&](int i, int j) { return base + j * lon + (i % lon); };
  for (int j = 0; j < lat; ++j)
    for (int i = 0; i < lon; ++i) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i + 1, j + 1), dd = id(i, j + 1);
      auto tri = [&](int p, int q, int r) {
        int v[3] = {p, q, r};
        std::rotate(v, std::min_element(v, v + 3), v + 3);
        t.push_back(make_int3(v[0], v[1], v[2]));
      };
      if (j > 0) tri(a, b, c);
      if (j + 1 < lat) tri(a, c, dd);
      add_edge_set(e, a, b);
      add_edge_set(e, a, c);
      add_edge_set(e, a, dd);
    }
}

Scene make_scene(int cloth_vertices) {
  const int m = std::max(4, static_cast<int>(std::sqrt(cloth_vertices / 2.0)));
  const float radius = 0.35f;
  Scene s;
  std::mt19937 rng(1);
  std::vector<std::pair<int, int>> cloth_edges, collider_edges;
  std::vector<int3> cloth_tris, collider_tris;
  const float h = 1.2f / static_cast<float>(m - 1);
  add_sheet(s, m, radius, 0.5f * h, rng, cloth_edges, cloth_tris);
  add_sheet(s, m, radius, 1.2f * h, rng, cloth_edges, cloth_tris);
  s.n_cv = static_cast<int>(s.x.size());
  add_sphere(s, radius, 3.0f * h, collider_edges, collider_tris);
  for (auto* list : {&cloth_edges, &collider_edges}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    for (auto [a, b] : *list) s.edges.push_back(make_int2(a, b));
    if (list == &cloth_edges) s.n_ce = static_cast<int>(s.edges.size());
  }
  s.triangles = cloth_tris;
  s.n_ct = static_cast<int>(cloth_tris.size());
  s.triangles.insert(s.triangles.end(), collider_tris.begin(), collider_tris.end());
  s.d = h;
  return s;
}

void load(SolverBase& solver, const Scene& s) {
  const int n_v = static_cast<int>(s.x.size());
  solver.sizes = SimulationSizes{};
  solver.sizes.num_objects = 3;
  solver.sizes.num_vertices = n_v;
  solver.sizes.num_edges = static_cast<int>(s.edges.size());
  solver.sizes.num_triangles = static_cast<int>(s.triangles.size());
  solver.sizes.num_cloth_vertices = s.n_cv;
  solver.sizes.num_cloth_edges = s.n_ce;
  solver.sizes.num_cloth_triangles = s.n_ct;
  solver.edges = s.edges;
  solver.sim_triangles = s.triangles;
  solver.vertex_flags.assign(n_v, 0);
  std::vector<int> proxy(n_v);
  for (int i = 0; i < n_v; ++i) proxy[i] = i;
  solver.proxy_map = proxy;
  solver.debug_colors.assign(n_v, make_float3(0, 0, 0));
  std::vector<std::tuple<int, int, int>> directed;
  for (int e = 0; e < static_cast<int>(s.edges.size()); ++e) {
    directed.emplace_back(s.edges[e].x, s.edges[e].y, e);
    directed.emplace_back(s.edges[e].y, s.edges[e].x, e);
  }
  std::sort(directed.begin(), directed.end());
  std::vector<int2> de(directed.size()), ranges(n_v, make_int2(0, 0));
  for (std::size_t k = 0; k < directed.size(); ++k) {
    auto [from, to, e] = directed[k];
    if (ranges[from].y == 0) ranges[from].x = static_cast<int>(k);
    ++ranges[from].y;
    de[k] = make_int2(to, e);
  }
  solver.directed_edges = de;
  solver.vertex_edge_ranges = ranges;
  // The triangles beside each edge give collider edges and vertices their
  // outward side; any slot order serves the timing.
  std::vector<int2> beside(s.edges.size(), make_int2(-1, -1));
  for (int t = 0; t < static_cast<int>(s.triangles.size()); ++t) {
    const int3 tri = s.triangles[t];
    for (auto [a, b] : {std::pair{tri.x, tri.y}, std::pair{tri.y, tri.z}, std::pair{tri.z, tri.x}}) {
      const int from = std::min(a, b), to = std::max(a, b);
      for (int k = ranges[from].x; k < ranges[from].x + ranges[from].y; ++k) {
        if (de[k].x != to) continue;
        int2& slots = beside[de[k].y];
        (slots.x < 0 ? slots.x : slots.y) = t;
        break;
      }
    }
  }
  solver.edge_triangles = beside;
  solver.init_collision();
  solver.counter_pool.reset();
}

// Sum of the solver's "<label> time: <ms>" lines for the given labels.
double sum_timing(const std::string& text, std::initializer_list<const char*> labels) {
  double total = 0.0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    for (const char* label : labels) {
      const std::string prefix = std::string(label) + " time: ";
      if (line.rfind(prefix, 0) == 0) total += std::stod(line.substr(prefix.size()));
    }
  return total;
}

// Runs one pass with the solver's output captured; returns its text.
template <class F>
std::string captured(F&& pass, double& wall_ms) {
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  pass();
  wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::cout.rdbuf(old);
  return sink.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cloth vertices> <repeats> [points file]\n", argv[0]);
    return 2;
  }
  const int cloth_vertices = std::atoi(argv[1]);
  const int repeats = std::max(1, std::atoi(argv[2]));
  const Scene s = make_scene(cloth_vertices);
  if (argc > 3) {
    FILE* f = std::fopen(argv[3], "wb");
    if (!f) return 3;
    std::fwrite(s.x.data(), sizeof(float3), s.n_cv, f);
    std::fclose(f);
  }
  SolverBase solver(nullptr);
  load(solver, s);
  thrust::device_vector<float3> x = s.x;
  const float3* xp = thrust::raw_pointer_cast(x.data());
  // As inside a frame step: library algorithms on the caller, kernels parallel.
  const port::SerialAlgorithmScope algorithms;
  const double inf = std::numeric_limits<double>::infinity();
  double best_point_hash = inf, best_edge_hash = inf, best_pp = inf, best_tp = inf, best_ee = inf, best_total = inf;
  for (int r = 0; r < repeats; ++r) {
    double wall = 0.0, pp = 0.0, tp = 0.0, ee = 0.0;
    const std::string text = captured([&] { solver.collision_collect_near_pairs(xp, s.d, true, true, true, true); }, wall);
    // The two sort lines: the first belongs to the point hash, the second to the edge hash.
    const double record_point = sum_timing(text, {"record_point_hash"});
    const double sorts = sum_timing(text, {"sort_by_key"});
    const double record_edge = sum_timing(text, {"record_edge_hash"});
    const std::size_t second_sort = text.rfind("sort_by_key time: ");
    const double edge_sort = std::stod(text.substr(second_sort + 18));
    best_point_hash = std::min(best_point_hash, record_point + sorts - edge_sort);
    best_edge_hash = std::min(best_edge_hash, record_edge + edge_sort);
    best_total = std::min(best_total, wall);
    captured([&] { solver.collision_collect_near_pairs(xp, s.d, false, true, false, false); }, pp);
    captured([&] { solver.collision_collect_near_pairs(xp, s.d, false, false, true, false); }, tp);
    captured([&] { solver.collision_collect_near_pairs(xp, s.d, false, false, false, true); }, ee);
    best_pp = std::min(best_pp, pp);
    best_tp = std::min(best_tp, tp);
    best_ee = std::min(best_ee, ee);
  }
  double wall = 0.0;
  captured([&] { solver.collision_collect_near_pairs(xp, s.d, true, true, true, true); }, wall);
  std::printf(
      "bench_contact cloth_vertices=%d edges=%d triangles=%d threads=%d d=%.9g point_hash_ms=%.4f "
      "edge_hash_ms=%.4f pp_ms=%.4f tp_ms=%.4f ee_ms=%.4f total_ms=%.4f pp=%d tp=%d ee=%d\n",
      s.n_cv, static_cast<int>(s.edges.size()), static_cast<int>(s.triangles.size()), omp_get_max_threads(), s.d,
      best_point_hash, best_edge_hash, best_pp, best_tp, best_ee, best_total, solver.pp_result_size_h,
      solver.tp_result_size_h, solver.ee_result_size_h);
  return 0;
}
