// Where the time of an explicit frame goes. Runs frames of a scene read from
// a file (bench_cloth.py writes it from the test scene builders) with the
// host layer's profile on, sorts every launch, copy, fill and
// synchronisation of the frame into the phases of the step by the kernel's
// name, and gives each phase the host time that follows its calls (library
// algorithms such as the hash sorts and the stable-substep reduction run
// there). Copies to the host and synchronisations belong to the phase of the
// launch before them (they read its results), fills and other copies to the
// launch after them (they prepare it). Also measures an empty launch in
// isolation, at one block and at the cloth-vertex grid.
//
// Prints one JSON line:
//   {"vertices", "cloth_vertices", "threads", "frames", "substeps", "frame_ms",
//    "outside_ms", "empty_launch_us", "empty_grid_launch_us", "grid_blocks",
//    "phases": [{"phase", "ms", "launches", "pooled", "fills", "to_host",
//                "to_device", "on_device", "syncs", "host_ms"}],
//    "kernels": [{"name", "phase", "count", "ms", "blocks", "pooled"}]}
// with every count and time per frame; "outside_ms" is the frame time before
// the first and after the last call (the facade's checkpoint and finiteness
// check), "host_ms" the share of "ms" spent between calls.
//
//     bench_cloth_phases <scene file> [frames] [warm-up frames]
//
// Scene file (text, whitespace separated):
//   meshes M, then per mesh: type nv ne nt mass granularity friction thickness,
//   16 world-matrix values, 3 nv vertices, 3 nv simulation vertices, 2 ne
//   edges, 3 nt triangles, then for cloth nv fixed and nv attached weights
//   and 3 x 3 stretch, shear, bending values, for colliders 3 nt normals;
//   sewings S, then per sewing: pattern_a pattern_b k and 2 k stitch indices.
#include "port/device.cuh"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_startup.h"
#include "simulation/simulator.h"

namespace {

__global__ void empty_kernel() {}

template <class T>
void read_values(std::istream& in, std::vector<T>& out, std::size_t count) {
  const std::size_t first = out.size();
  out.resize(first + count);
  for (std::size_t k = 0; k < count; ++k)
    if (!(in >> out[first + k])) throw std::runtime_error("scene file ends early");
}

// The scene the way the module's input packer lays it out: one global
// numbering, cloth meshes first, cloth face normals (0, 0, 1).
PackedScene read_scene(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  PackedScene s;
  std::string word;
  std::size_t meshes = 0;
  in >> word >> meshes;
  std::vector<int> first_vertex;
  bool cloth_closed = false;
  for (std::size_t m = 0; m < meshes; ++m) {
    int type = 0;
    std::size_t nv = 0, ne = 0, nt = 0;
    ObjectDataInput record;
    std::memset(&record, 0, sizeof record);
    in >> type >> nv >> ne >> nt >> record.mass >> record.granularity >> record.friction >> record.thickness;
    if (type != 0 && !cloth_closed) {
      cloth_closed = true;
      s.cloth_vertex_values = static_cast<int>(s.vertices.size());
      s.cloth_edge_values = static_cast<int>(s.edges.size());
      s.cloth_triangle_values = static_cast<int>(s.triangles.size());
    }
    if (type != 0) record.mass = 1.0f;
    Mat4 matrix;
    for (int k = 0; k < 16; ++k) in >> matrix.m[k / 4][k % 4];
    const int offset = static_cast<int>(s.vertices.size() / 3);
    first_vertex.push_back(offset);
    s.vertex_offsets.push_back(offset);
    s.triangle_offsets.push_back(static_cast<int>(s.triangles.size() / 3));
    s.object_types.push_back(type);
    s.world_matrices.push_back(matrix);
    read_values(in, s.vertices, 3 * nv);
    read_values(in, s.vertices_sim, 3 * nv);
    const std::size_t e0 = s.edges.size(), t0 = s.triangles.size();
    read_values(in, s.edges, 2 * ne);
    read_values(in, s.triangles, 3 * nt);
    for (std::size_t k = e0; k < s.edges.size(); ++k) s.edges[k] += offset;
    for (std::size_t k = t0; k < s.triangles.size(); ++k) s.triangles[k] += offset;
    if (type == 0) {
      read_values(in, s.fixed_weights, nv);
      read_values(in, s.attached_weights, nv);
      float v[9];
      for (float& x : v) in >> x;
      record.stretch = make_float3(v[0], v[1], v[2]);
      record.shear = make_float3(v[3], v[4], v[5]);
      record.bending = make_float3(v[6], v[7], v[8]);
      for (std::size_t k = 0; k < nt; ++k) s.face_normals.insert(s.face_normals.end(), {0.0f, 0.0f, 1.0f});
    } else {
      s.fixed_weights.resize(s.fixed_weights.size() + nv, 0.0f);
      s.attached_weights.resize(s.attached_weights.size() + nv, 0.0f);
      read_values(in, s.face_normals, 3 * nt);
    }
    s.objects.push_back(record);
  }
  if (!cloth_closed) {
    s.cloth_vertex_values = static_cast<int>(s.vertices.size());
    s.cloth_edge_values = static_cast<int>(s.edges.size());
    s.cloth_triangle_values = static_cast<int>(s.triangles.size());
  }
  std::size_t sewings = 0;
  in >> word >> sewings;
  for (std::size_t j = 0; j < sewings; ++j) {
    int a = 0, b = 0;
    std::size_t k = 0;
    in >> a >> b >> k;
    s.sewings.push_back(SewingData{static_cast<int>(s.stitches.size()), static_cast<int>(k), 0.0f, 1.0f});
    for (std::size_t i = 0; i < k; ++i) {
      int p = 0, q = 0;
      in >> p >> q;
      s.stitches.push_back(int2{first_vertex.at(a) + p, first_vertex.at(b) + q});
    }
  }
  if (!in) throw std::runtime_error("malformed scene file");
  return s;
}

// The phase of the explicit step each kernel belongs to.
const std::map<std::string, std::string>& kernel_phases() {
  static const std::map<std::string, std::string> table = {
      {"update_begin", "object update"},
      {"update_attached_vertices_kernel", "object update"},
      {"update_begin_obj", "object update"},
      {"fill_inv_mass", "object update"},
      {"check_sewing_kernel", "sewing"},
      {"update_proxy_mask", "sewing"},
      {"update_proxy_edge", "sewing"},
      {"update_proxy_dir_edges", "sewing"},
      {"update_proxy_triangles", "sewing"},
      {"accumulate_membrane_stiffness", "stable substep"},
      {"accumulate_bending_stiffness", "stable substep"},
      {"accumulate_stitch_stiffness", "stable substep"},
      {"update_interpolated_position", "collider motion"},
      {"record_point_hash", "detection"},
      {"record_hash_table_lookup", "detection"},
      {"record_edge_hashes", "detection"},
      {"points_query_points_by_point_hash", "detection"},
      {"triangles_query_points_by_point_hash", "detection"},
      {"record_collider_vertex_hash", "detection"},
      {"collider_vertices_query_triangles", "detection"},
      {"detect_edge_edge_constraints", "detection"},
      {"compute_normal_constraint_IPC_force", "contact forces"},
      {"apply_weight_force", "contact forces"},
      {"compute_BW_FEM", "membrane"},
      {"compute_quadratic_Bending_IBM", "bending"},
      {"compute_membrane_bending_slots", "membrane+bending"},
      {"gather_membrane_bending", "membrane+bending"},
      {"compute_stitch_constraint", "stitches"},
      {"update_pick_triangles", "picks"},
      {"clear_hash_table", "picks"},
      {"insert_points_to_grid", "picks"},
      {"triangles_query_points", "picks"},
      {"attach_pickers_kernel", "picks"},
      {"reset_pick_mask_kernel", "picks"},
      {"update_substep_velocity", "clamp/integration"},
      {"limit_collider_rates", "clamp/integration"},
      {"apply_velocity_corrections", "clamp/integration"},
      {"update_substep_position", "clamp/integration"},
      {"update_substep_end", "clamp/integration"},
      {"update_end", "write-back"},
      {"laplacian_smoothing<float3>", "smoothing"},
  };
  return table;
}

const std::vector<std::string>& phase_order() {
  static const std::vector<std::string> order = {
      "object update", "sewing",  "stable substep", "collider motion", "detection", "contact forces",
      "membrane",      "bending", "membrane+bending", "stitches",       "picks",           "clamp/integration", "write-back",
      "smoothing",     "other"};
  return order;
}

std::string phase_of_kernel(const char* name) {
  const auto& table = kernel_phases();
  const auto it = table.find(name);
  return it == table.end() ? "other" : it->second;
}

struct PhaseTotals {
  double ns = 0, host_ns = 0;
  long long launches = 0, pooled = 0, fills = 0, to_host = 0, to_device = 0, on_device = 0, syncs = 0;
};

struct KernelTotals {
  std::string phase;
  double ns = 0;
  long long count = 0, blocks = 0, pooled = 0;
};

struct Totals {
  std::map<std::string, PhaseTotals> phases;
  std::map<std::string, KernelTotals> kernels;
  double span_ns = 0;
};

void add_frame(const std::vector<port::host::ProfileEvent>& events, Totals& totals) {
  using port::host::ProfileEventKind;
  const std::size_t n = events.size();
  if (n == 0) return;
  // Phase of every event: launches by name; copies to the host and waits
  // after the launch before them, the rest before the launch after them.
  std::vector<std::string> phase(n);
  std::string last = "other";
  for (std::size_t k = 0; k < n; ++k) {
    const auto kind = events[k].kind;
    if (kind == ProfileEventKind::launch) last = phase_of_kernel(events[k].name);
    if (kind == ProfileEventKind::launch || kind == ProfileEventKind::copy_to_host ||
        kind == ProfileEventKind::synchronize)
      phase[k] = last;
  }
  std::string next = last;
  for (std::size_t k = n; k-- > 0;) {
    if (events[k].kind == ProfileEventKind::launch) next = phase[k];
    if (phase[k].empty()) phase[k] = next;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const auto& e = events[k];
    PhaseTotals& p = totals.phases[phase[k]];
    const double gap = k + 1 < n ? static_cast<double>(events[k + 1].begin_ns - e.end_ns) : 0.0;
    p.ns += static_cast<double>(e.end_ns - e.begin_ns) + gap;
    p.host_ns += gap;
    switch (e.kind) {
      case ProfileEventKind::launch: {
        ++p.launches;
        p.pooled += e.pooled;
        KernelTotals& kt = totals.kernels[e.name];
        kt.phase = phase[k];
        kt.ns += static_cast<double>(e.end_ns - e.begin_ns);
        ++kt.count;
        kt.blocks += e.size;
        kt.pooled += e.pooled;
        break;
      }
      case ProfileEventKind::fill: ++p.fills; break;
      case ProfileEventKind::copy_to_host: ++p.to_host; break;
      case ProfileEventKind::copy_to_device: ++p.to_device; break;
      case ProfileEventKind::copy_on_device:
      case ProfileEventKind::copy_on_host: ++p.on_device; break;
      case ProfileEventKind::synchronize: ++p.syncs; break;
    }
  }
  totals.span_ns += static_cast<double>(events.back().end_ns - events.front().begin_ns);
}

template <class F>
double microseconds_per_call(F&& call, int repeats) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; ++i) call();
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < repeats; ++i) call();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / repeats);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scene file> [frames] [warm-up frames]\n", argv[0]);
    return 2;
  }
  const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int warm_up = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1;
  const PackedScene scene = read_scene(argv[1]);
  init_gpu_once();
  Simulator sim;
  sim.set_solver("Explicit");
  sim.input_data(scene);
  const SimulationSizes sizes = sim.get_sizes();

  // The module's per-frame lines go to a file, read back for the substep
  // counts; the result goes to the original standard output.
  std::fflush(stdout);
  const int result_fd = dup(1);
  std::FILE* log = std::tmpfile();
  if (log == nullptr || result_fd < 0) return 1;
  dup2(fileno(log), 1);
  for (int f = 0; f < warm_up; ++f) sim.update(1.0f / 30);
  std::fflush(stdout);
  const long timed_from = std::ftell(log);

  Totals totals;
  double frame_ns = 0;
  for (int f = 0; f < frames; ++f) {
    port::host::start_profile();
    const long long t0 = port::host::profile_clock_ns();
    sim.update(1.0f / 30);
    const long long t1 = port::host::profile_clock_ns();
    add_frame(port::host::stop_profile(), totals);
    frame_ns += static_cast<double>(t1 - t0);
  }
  std::fflush(stdout);
  long long substeps = 0;
  {
    std::fseek(log, timed_from, SEEK_SET);
    char line[512];
    while (std::fgets(line, sizeof line, log))
      if (std::strncmp(line, "substeps: ", 10) == 0) substeps += std::atoll(line + 10);
  }
  const unsigned grid = port::blocks_for(static_cast<std::size_t>(std::max(1, sizes.num_cloth_vertices)), 256);
  const double empty = microseconds_per_call([] { PORT_LAUNCH(empty_kernel, 1, 1)(); }, 20000);
  const double empty_grid = microseconds_per_call([&] { PORT_LAUNCH(empty_kernel, grid, 256)(); }, 2000);
  std::fflush(stdout);
  dup2(result_fd, 1);

  const double per = 1.0 / frames;
  std::printf("{\"vertices\": %d, \"cloth_vertices\": %d, \"threads\": %d, \"frames\": %d, \"substeps\": %.1f, "
              "\"frame_ms\": %.4f, \"outside_ms\": %.4f, \"empty_launch_us\": %.4f, \"empty_grid_launch_us\": %.4f, "
              "\"grid_blocks\": %u, \"phases\": [",
              sizes.num_vertices, sizes.num_cloth_vertices, omp_get_max_threads(), frames, substeps * per,
              frame_ns * per * 1e-6, (frame_ns - totals.span_ns) * per * 1e-6, empty, empty_grid, grid);
  bool first = true;
  for (const std::string& name : phase_order()) {
    const auto it = totals.phases.find(name);
    if (it == totals.phases.end()) continue;
    const PhaseTotals& p = it->second;
    std::printf("%s{\"phase\": \"%s\", \"ms\": %.4f, \"host_ms\": %.4f, \"launches\": %.2f, \"pooled\": %.2f, "
                "\"fills\": %.2f, \"to_host\": %.2f, \"to_device\": %.2f, \"on_device\": %.2f, \"syncs\": %.2f}",
                first ? "" : ", ", name.c_str(), p.ns * per * 1e-6, p.host_ns * per * 1e-6, p.launches * per,
                p.pooled * per, p.fills * per, p.to_host * per, p.to_device * per, p.on_device * per, p.syncs * per);
    first = false;
  }
  std::printf("], \"kernels\": [");
  first = true;
  for (const auto& [name, k] : totals.kernels) {
    std::printf("%s{\"name\": \"%s\", \"phase\": \"%s\", \"count\": %.2f, \"ms\": %.4f, \"blocks\": %.1f, "
                "\"pooled\": %.2f}",
                first ? "" : ", ", name.c_str(), k.phase.c_str(), k.count * per, k.ns * per * 1e-6,
                k.count ? static_cast<double>(k.blocks) / k.count : 0.0, k.pooled * per);
    first = false;
  }
  std::printf("]}\n");
  std::fflush(stdout);
  return 0;
}
