// Progressive sewing: the weld of random stitch graphs against a serial
// union-find, the single-stitch rules, the per-frame protocol and its
// printed lines, the rewrite of a two-panel seam (connectivity, rest shapes,
// bending weights, orientation), the missing-edge report and the seam
// continuity check with the stitch-to-sewing index.
#include "port/device.cuh"
#include "simulation/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <thrust/copy.h>

#include "gpu_startup.h"
#include "simulation/explicit_solver.h"
#include "simulation/solver_base.h"

namespace {

template <class T>
std::vector<T> host(const thrust::device_vector<T>& v) {
  std::vector<T> out(v.size());
  if (!out.empty()) thrust::copy(v.begin(), v.end(), out.begin());  // an empty vector's begin() is null
  return out;
}

template <class T>
void upload(thrust::device_vector<T>& dst, const std::vector<T>& src) {
  if (src.empty()) dst.clear();  // no copy through an empty vector's null begin()
  else dst.assign(src.begin(), src.end());
}

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

constexpr std::uint8_t kImmovable = VERTEX_FIXED | VERTEX_PICKED | VERTEX_ATTACHED;

// A solver holding only vertices and stitches (no edges or triangles).
struct BareScene {
  SolverBase solver{nullptr};

  BareScene(int vertices, const std::vector<int2>& stitches, const std::vector<float3>& positions,
            const std::vector<std::uint8_t>& flags, const std::vector<int>& proxy) {
    solver.sizes.num_vertices = vertices;
    solver.sizes.num_cloth_vertices = vertices;
    solver.sizes.num_stitches = static_cast<int>(stitches.size());
    upload(solver.stitches, stitches);
    upload(solver.world_positions, positions);
    upload(solver.vertex_flags, flags);
    solver.sewn_counter.assign(1, 0);
    solver.stitch_states.assign(stitches.size(), std::uint8_t{0});
    upload(solver.proxy_map, proxy);
    solver.vertex_mass.assign(vertices, 1.0f);
    solver.velocities.assign(vertices, make_float3(0.0f, 0.0f, 0.0f));
    // Edges long enough that a forced weld reaches every pair here.
    solver.average_edge_length = 1000.0f;
  }
};

// ---- serial reference ---------------------------------------------------------

struct SerialForest {
  std::vector<int> parent;
  explicit SerialForest(int n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int find(int v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  }
};

// Joins the roots of a and b with the weld's priority: a root with any flag
// represents a free one, between free roots the smaller index; two flagged
// roots stay apart.
void serial_weld(SerialForest& f, const std::vector<std::uint8_t>& flags, int a, int b) {
  const int ra = f.find(a), rb = f.find(b);
  if (ra == rb || (flags[ra] != 0 && flags[rb] != 0)) return;
  const bool a_wins = (flags[ra] != 0) != (flags[rb] != 0) ? flags[ra] != 0 : ra < rb;
  if (a_wins)
    f.parent[rb] = ra;
  else
    f.parent[ra] = rb;
}

enum class Graph { Chains, Stars, Cycles, Junctions, Random };

struct GraphCase {
  const char* name;
  Graph graph;
  double immovable_share;  // vertices fixed, picked or attached
  double prewelded_share;  // share of extra stitches welded in an earlier pass
};

std::vector<int2> make_graph(Graph g, int n, std::mt19937& rng) {
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<int2> out;
  auto length = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto side = [&rng](int p, int q) { return (rng() & 1) ? int2{p, q} : int2{q, p}; };
  std::size_t at = 0;
  switch (g) {
    case Graph::Chains:
    case Graph::Cycles:
      while (at + 2 <= order.size()) {
        const std::size_t len = std::min<std::size_t>(length(2, 60), order.size() - at);
        for (std::size_t k = at; k + 1 < at + len; ++k) out.push_back(side(order[k], order[k + 1]));
        if (g == Graph::Cycles && len > 2) out.push_back(side(order[at + len - 1], order[at]));
        at += len;
      }
      break;
    case Graph::Stars:
      while (at + 2 <= order.size()) {
        const std::size_t len = std::min<std::size_t>(length(2, 40), order.size() - at);
        for (std::size_t k = at + 1; k < at + len; ++k) out.push_back(side(order[at], order[k]));
        at += len;
      }
      break;
    case Graph::Junctions:
      while (at + 3 <= order.size()) {
        const int a = order[at], b = order[at + 1], c = order[at + 2];
        out.push_back(side(a, b));
        out.push_back(side(b, c));
        out.push_back(side(c, a));
        at += 3;
      }
      break;
    case Graph::Random:
      for (int k = 0; k < n; ++k) out.push_back(int2{length(0, n - 1), length(0, n - 1)});
      break;
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

const GraphCase kGraphCases[] = {
    {"chains", Graph::Chains, 0.0, 0.0},
    {"stars", Graph::Stars, 0.0, 0.0},
    {"cycles", Graph::Cycles, 0.0, 0.0},
    {"junctions_after_earlier_welds", Graph::Junctions, 0.0, 0.5},
    {"random_with_flagged_ends", Graph::Random, 0.05, 0.0},
    {"stars_mostly_flagged", Graph::Stars, 0.3, 0.0},
    {"chains_flagged_and_prewelded", Graph::Chains, 0.05, 0.3},
    {"random_flagged_and_prewelded", Graph::Random, 0.1, 0.5},
};

class WeldGraph : public testing::TestWithParam<GraphCase> {};

TEST_P(WeldGraph, ForcedPassMatchesSerialUnionFind) {
  const GraphCase& c = GetParam();
  constexpr int n = 3000;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(c.graph));
    std::vector<std::uint8_t> flags(n, 0);
    std::bernoulli_distribution immovable(c.immovable_share);
    const std::uint8_t bits[] = {VERTEX_FIXED, VERTEX_PICKED, VERTEX_ATTACHED};
    for (auto& f : flags)
      if (immovable(rng)) f = bits[rng() % 3];

    // Earlier welds: a serial weld of some extra stitches, flattened and
    // marked the way a previous pass leaves them.
    SerialForest earlier(n);
    std::uniform_int_distribution<int> any(0, n - 1);
    for (int k = 0; k < static_cast<int>(c.prewelded_share * n); ++k) serial_weld(earlier, flags, any(rng), any(rng));
    std::vector<int> proxy(n);
    for (int v = 0; v < n; ++v) {
      proxy[v] = earlier.find(v);
      if (proxy[v] != v) flags[v] |= VERTEX_WELDED;
    }

    const std::vector<int2> stitches = make_graph(c.graph, n, rng);
    // Far apart: only the forced flag makes them weld.
    std::vector<float3> positions(n);
    for (int v = 0; v < n; ++v) positions[v] = make_float3(static_cast<float>(v), 0.0f, 0.0f);

    // Reference: the same priority in stitch order over the earlier forest.
    SerialForest reference = earlier;
    for (const int2 s : stitches) serial_weld(reference, flags, s.x, s.y);
    // Components of stitches and earlier welds, and their immovable counts.
    SerialForest component = earlier;
    for (const int2 s : stitches) {
      const int a = component.find(s.x), b = component.find(s.y);
      if (a != b) component.parent[std::max(a, b)] = std::min(a, b);
    }
    std::vector<int> immovable_in(n, 0);
    for (int v = 0; v < n; ++v)
      if (flags[v] & kImmovable) ++immovable_in[component.find(v)];

    BareScene scene(n, stitches, positions, flags, proxy);
    testing::internal::CaptureStdout();
    scene.solver.update_sewing(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "stitches: " + std::to_string(stitches.size()) + "/" + std::to_string(stitches.size()) + "\n");
    EXPECT_FALSE(scene.solver.all_sewn);

    const auto map = host(scene.solver.proxy_map);
    const auto new_flags = host(scene.solver.vertex_flags);
    const auto states = host(scene.solver.stitch_states);
    EXPECT_EQ(host(scene.solver.sewn_counter)[0], static_cast<int>(stitches.size()));
    EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](std::uint8_t s) { return s == 2; }));

    std::vector<int> smallest(n, n), immovable_member(n, -1), immovable_members(n, 0);
    for (int v = 0; v < n; ++v) {
      ASSERT_GE(map[v], 0);
      ASSERT_LT(map[v], n);
      ASSERT_EQ(map[map[v]], map[v]) << c.name << " seed " << seed << ": vertex " << v << " is not one step from a root";
      EXPECT_EQ((new_flags[v] & VERTEX_WELDED) != 0, map[v] != v) << "vertex " << v;
      EXPECT_EQ(new_flags[v] & kImmovable, flags[v] & kImmovable);
      EXPECT_EQ(component.find(map[v]), component.find(v)) << "vertex " << v << " joined across components";
      smallest[map[v]] = std::min(smallest[map[v]], v);
      if (flags[v] & kImmovable) {
        immovable_member[map[v]] = v;
        ++immovable_members[map[v]];
      }
      if (immovable_in[component.find(v)] <= 1) {
        EXPECT_EQ(map[v], reference.find(v)) << c.name << " seed " << seed << ": vertex " << v;
      }
    }
    for (int r = 0; r < n; ++r) {
      if (map[r] != r) continue;
      EXPECT_LE(immovable_members[r], 1) << "two immovable vertices share root " << r;
      EXPECT_EQ(r, immovable_member[r] >= 0 ? immovable_member[r] : smallest[r]) << "root " << r;
    }
    for (const int2 s : stitches) {
      const int ra = map[s.x], rb = map[s.y];
      EXPECT_TRUE(ra == rb || ((flags[ra] & kImmovable) && (flags[rb] & kImmovable)))
          << "stitch (" << s.x << ", " << s.y << ") left apart";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, WeldGraph, testing::ValuesIn(kGraphCases),
                         [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

// ---- one pass on a handful of vertices, not forced -----------------------------

struct SingleCase {
  const char* name;
  std::vector<int2> stitches;
  std::vector<std::pair<int, float3>> moved;       // positions differing from the default spread
  std::vector<std::pair<int, std::uint8_t>> flags;
  std::vector<std::pair<int, int>> earlier;        // entries welded in an earlier pass
  std::vector<std::pair<int, int>> expected;       // changed entries after the pass
  int sewn;
};

const float kNan = std::nanf("");

const SingleCase kSingleCases[] = {
    {"close_free_pair_takes_the_smaller_index", {{7, 3}}, {{7, {3.0f, 0.005f, 0.0f}}}, {}, {}, {{7, 3}}, 1},
    {"fixed_end_represents_whatever_the_index", {{2, 9}}, {{2, {9.0f, 0.0f, 0.001f}}}, {{9, VERTEX_FIXED}}, {},
     {{2, 9}}, 1},
    {"picked_end_represents", {{1, 4}}, {{4, {1.0f, 0.0f, 0.0f}}}, {{1, VERTEX_PICKED}}, {}, {{4, 1}}, 1},
    {"both_ends_immovable_sew_without_a_weld", {{1, 2}}, {}, {{1, VERTEX_FIXED}, {2, VERTEX_ATTACHED}}, {}, {}, 1},
    {"shared_representative_sews_however_far", {{5, 4}}, {}, {{5, VERTEX_WELDED}}, {{5, 4}}, {{5, 4}}, 1},
    {"far_pair_waits", {{3, 6}}, {}, {}, {}, {}, 0},
    {"nan_distance_waits", {{3, 6}}, {{3, {kNan, 0.0f, 0.0f}}, {6, {kNan, 0.0f, 0.0f}}}, {}, {}, {}, 0},
    {"ends_welded_into_two_free_roots_still_join", {{5, 6}}, {{2, {1.0f, 0.0f, 0.0f}}},
     {{5, VERTEX_WELDED}, {6, VERTEX_WELDED}}, {{5, 1}, {6, 2}}, {{5, 1}, {6, 1}, {2, 1}}, 1},
    {"welded_ends_with_fixed_roots_sew_without_a_weld", {{5, 6}}, {},
     {{5, VERTEX_WELDED}, {6, VERTEX_WELDED}, {1, VERTEX_FIXED}, {2, VERTEX_FIXED}}, {{5, 1}, {6, 2}},
     {{5, 1}, {6, 2}}, 1},
    {"vertex_stitched_to_a_fixed_root_and_its_welded_vertex", {{0, 8}, {0, 9}}, {{0, {9.0f, 0.0f, 0.0f}}},
     {{9, VERTEX_FIXED}, {8, VERTEX_WELDED}}, {{8, 9}}, {{0, 9}, {8, 9}}, 2},
};

class SingleStitch : public testing::TestWithParam<SingleCase> {};

TEST_P(SingleStitch, OnePassFollowsTheRules) {
  const SingleCase& c = GetParam();
  constexpr int n = 10;
  std::vector<float3> positions(n);
  for (int v = 0; v < n; ++v) positions[v] = make_float3(static_cast<float>(v), 0.0f, 0.0f);
  for (const auto& [v, p] : c.moved) positions[v] = p;
  std::vector<std::uint8_t> flags(n, 0);
  for (const auto& [v, f] : c.flags) flags[v] = f;
  std::vector<int> proxy(n);
  std::iota(proxy.begin(), proxy.end(), 0);
  for (const auto& [v, r] : c.earlier) proxy[v] = r;
  std::vector<int> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  for (const auto& [v, r] : c.expected) expected[v] = r;

  for (int repeat = 0; repeat < 3; ++repeat) {
    BareScene scene(n, c.stitches, positions, flags, proxy);
    testing::internal::CaptureStdout();
    scene.solver.update_sewing(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "stitches: " + std::to_string(c.sewn) + "/" + std::to_string(c.stitches.size()) + "\n");
    EXPECT_EQ(host(scene.solver.proxy_map), expected) << c.name;
    EXPECT_EQ(host(scene.solver.sewn_counter)[0], c.sewn);
    const auto new_flags = host(scene.solver.vertex_flags);
    for (int v = 0; v < n; ++v)
      EXPECT_EQ(new_flags[v], flags[v] | (expected[v] != v ? VERTEX_WELDED : 0)) << c.name << " vertex " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, SingleStitch, testing::ValuesIn(kSingleCases),
                         [](const testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

// ---- the per-frame protocol ----------------------------------------------------

TEST(SewingUpdate, ReportsEveryUnfinishedFrameAndTurnsAllSewnAfterTheLastWeld) {
  // Stitch 0 is close, stitch 1 comes close in the second frame, stitch 2
  // only welds when forced.
  std::vector<float3> positions = {{0, 0, 0}, {0, 0, 0.001f}, {1, 0, 0}, {1.5f, 0, 0}, {5, 0, 0}, {9, 0, 0}};
  BareScene scene(6, {{0, 1}, {2, 3}, {4, 5}}, positions, std::vector<std::uint8_t>(6, 0), {0, 1, 2, 3, 4, 5});
  struct Frame {
    bool forced;
    const char* line;
    bool all_sewn;
  };
  const Frame frames[] = {{false, "stitches: 1/3\n", false}, {false, "stitches: 2/3\n", false},
                          {false, "stitches: 2/3\n", false}, {true, "stitches: 3/3\n", false},
                          {false, "", true},                 {true, "", true}};
  int frame = 0;
  for (const Frame& f : frames) {
    if (frame == 1) scene.solver.world_positions[3] = make_float3(1.0f, 0.0f, 0.009f);
    testing::internal::CaptureStdout();
    scene.solver.update_sewing(f.forced);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), f.line) << "frame " << frame;
    EXPECT_EQ(scene.solver.all_sewn, f.all_sewn) << "frame " << frame;
    ++frame;
  }
  EXPECT_EQ(host(scene.solver.proxy_map), (std::vector<int>{0, 0, 2, 2, 4, 4}));
}

TEST(SewingUpdate, ForcedWeldJoinsOnlyEndsWithinReach) {
  // Edges of 2 cm: a forced weld reaches 6 cm. Stitch 0 spans 5 cm, stitch 1
  // 10 cm: it stays open, pulling, until its ends come within reach.
  std::vector<float3> positions = {{0, 0, 0}, {0.05f, 0, 0}, {1, 0, 0}, {1.1f, 0, 0}};
  BareScene scene(4, {{0, 1}, {2, 3}}, positions, std::vector<std::uint8_t>(4, 0), {0, 1, 2, 3});
  scene.solver.average_edge_length = 0.02f;
  testing::internal::CaptureStdout();
  scene.solver.update_sewing(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "stitches: 1/2\n");
  EXPECT_FALSE(scene.solver.all_sewn);
  EXPECT_EQ(host(scene.solver.proxy_map), (std::vector<int>{0, 0, 2, 3}));
  scene.solver.world_positions[3] = make_float3(1.04f, 0.0f, 0.0f);
  testing::internal::CaptureStdout();
  scene.solver.update_sewing(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "stitches: 2/2\n");
  EXPECT_EQ(host(scene.solver.proxy_map), (std::vector<int>{0, 0, 2, 2}));
}

// ---- what a weld carries to the representative ------------------------------------------

// Weld orders over vertices of different masses, positions and velocities:
// each pass welds some stitches (the others are 1 m apart, or it is
// forced). Whatever the order, a group's root must end with the group's
// summed mass and its mass-weighted mean velocity; a weld of near ends
// moves it to their mass-weighted mean position, a forced weld of far ends
// leaves it in place, and a fixed root keeps its place and its velocity.
struct WeldOrderCase {
  const char* name;
  std::vector<int2> stitches;
  std::vector<std::vector<int>> passes;  // stitches brought together per pass (empty: a forced pass)
  std::vector<int> fixed;                // fixed vertices
  std::vector<int> roots;                // expected root of every vertex at the end
};

const WeldOrderCase kWeldOrderCases[] = {
    {"a_b_then_b_c", {{0, 1}, {1, 2}}, {{0}, {1}}, {}, {0, 0, 0, 3}},
    {"b_c_then_a_b", {{0, 1}, {1, 2}}, {{1}, {0}}, {}, {0, 0, 0, 3}},
    {"a_b_and_b_c_in_one_pass", {{0, 1}, {1, 2}}, {{0, 1}}, {}, {0, 0, 0, 3}},
    {"a_b_then_forced_b_c", {{0, 1}, {1, 2}}, {{0}, {}}, {}, {0, 0, 0, 3}},
    // The root of the first weld is welded into a smaller index later: its
    // gathered mass and momentum move on.
    {"root_of_an_earlier_weld_moves_on", {{2, 3}, {3, 1}}, {{0}, {1}}, {}, {0, 1, 1, 1}},
    {"two_pairs_then_their_join", {{0, 1}, {2, 3}, {1, 2}}, {{0, 1}, {2}}, {}, {0, 0, 0, 0}},
    {"pair_then_a_fixed_vertex", {{1, 2}, {2, 3}}, {{0}, {1}}, {3}, {0, 3, 3, 3}},
};

void PrintTo(const WeldOrderCase& c, std::ostream* os) { *os << c.name; }

class WeldOrder : public testing::TestWithParam<WeldOrderCase> {};

TEST_P(WeldOrder, RootCarriesTheSummedMassMeanVelocityAndCentre) {
  const WeldOrderCase& c = GetParam();
  constexpr int n = 4;
  const std::vector<float> mass = {1.0f, 2.0f, 3.0f, 0.5f};
  const std::vector<float3> velocity = {{4, 0, 0}, {-1, 2, 0}, {0, 0, 8}, {1, -3, 1}};
  std::vector<std::uint8_t> flags(n, 0);
  for (int v : c.fixed) flags[v] = VERTEX_FIXED;
  // Every vertex starts 1 m from the others; before each pass the stitches
  // it names are brought within 1 mm (their second end moved next to the
  // first end's root).
  std::vector<float3> start(n);
  for (int v = 0; v < n; ++v) start[v] = make_float3(static_cast<float>(v), 0.1f * v, 0.0f);
  BareScene scene(n, c.stitches, start, flags, {0, 1, 2, 3});
  SolverBase& s = scene.solver;
  upload(s.vertex_mass, mass);
  std::vector<float3> v0 = velocity;
  for (int v : c.fixed) v0[v] = make_float3(0, 0, 0);  // a fixed vertex does not move
  upload(s.velocities, v0);

  // The oracle, pass by pass over groups of vertices: a group's position is
  // its mass-weighted centre when a pass joins it to near vertices, that of
  // the group holding the final root when a forced pass joins far ones, and
  // a fixed vertex's own where the group holds one.
  SerialForest group(n);
  std::vector<double> group_mass(mass.begin(), mass.end());
  std::vector<std::array<double, 3>> group_at(n);
  for (int u = 0; u < n; ++u) group_at[u] = {start[u].x, start[u].y, start[u].z};
  std::vector<bool> group_fixed(n, false);
  for (int u : c.fixed) group_fixed[u] = true;
  for (const auto& pass : c.passes) {
    // Bring the pass's stitches together: b's whole group (b and its
    // welded vertices) moves next to a's root.
    std::vector<float3> x = host(s.world_positions);
    const std::vector<int> proxy = host(s.proxy_map);
    for (int k : pass) {
      const int2 st = c.stitches[k];
      const int ra = proxy[st.x], rb = proxy[st.y];
      const float3 shift = make_float3(x[ra].x - x[rb].x + 0.0005f, x[ra].y - x[rb].y, x[ra].z - x[rb].z);
      for (int v = 0; v < n; ++v)
        if (proxy[v] == rb) x[v] = make_float3(x[v].x + shift.x, x[v].y + shift.y, x[v].z + shift.z);
      const int gb = group.find(st.y);
      group_at[gb] = {group_at[gb][0] + shift.x, group_at[gb][1] + shift.y, group_at[gb][2] + shift.z};
    }
    upload(s.world_positions, x);
    const bool forced = pass.empty();
    std::vector<int> joined = pass;
    if (forced)
      for (int k = 0; k < static_cast<int>(c.stitches.size()); ++k) joined.push_back(k);
    for (int k : joined) {
      const int ga = group.find(c.stitches[k].x), gb = group.find(c.stitches[k].y);
      if (ga == gb) continue;
      const double total = group_mass[ga] + group_mass[gb];
      const bool a_holds_root = group.find(c.roots[c.stitches[k].x]) == ga;
      std::array<double, 3> at;
      if (group_fixed[ga] || group_fixed[gb]) {
        at = group_fixed[ga] ? group_at[ga] : group_at[gb];
      } else if (forced) {
        at = a_holds_root ? group_at[ga] : group_at[gb];
      } else {
        for (int d = 0; d < 3; ++d) at[d] = (group_mass[ga] * group_at[ga][d] + group_mass[gb] * group_at[gb][d]) / total;
      }
      group.parent[gb] = ga;
      group_mass[ga] = total;
      group_at[ga] = at;
      group_fixed[ga] = group_fixed[ga] || group_fixed[gb];
    }
    testing::internal::CaptureStdout();
    s.update_sewing(forced);
    (void)testing::internal::GetCapturedStdout();
  }

  EXPECT_EQ(host(s.proxy_map), c.roots) << c.name;
  const std::vector<float> m = host(s.vertex_mass);
  const std::vector<float3> v = host(s.velocities), x = host(s.world_positions);
  for (int r = 0; r < n; ++r) {
    if (c.roots[r] != r) {
      EXPECT_EQ(m[r], 0.0f) << c.name << ": welded vertex " << r << " keeps mass";
      continue;
    }
    double total = 0.0, p[3] = {0, 0, 0};
    bool held = false;
    for (int u = 0; u < n; ++u) {
      if (c.roots[u] != r) continue;
      total += mass[u];
      held = held || flags[u] != 0;
      p[0] += mass[u] * v0[u].x, p[1] += mass[u] * v0[u].y, p[2] += mass[u] * v0[u].z;
    }
    EXPECT_NEAR(m[r], total, 1e-6 * total) << c.name << ": mass of root " << r;
    const float got_v[3] = {v[r].x, v[r].y, v[r].z}, got_x[3] = {x[r].x, x[r].y, x[r].z};
    const std::array<double, 3>& at = group_at[group.find(r)];
    for (int k = 0; k < 3; ++k) {
      if (held)
        EXPECT_EQ(got_v[k], 0.0f) << c.name << ": a fixed root stays still";
      else
        EXPECT_NEAR(got_v[k], p[k] / total, 1e-5) << c.name << ": velocity of root " << r << ", axis " << k;
      EXPECT_NEAR(got_x[k], at[k], 1e-5) << c.name << ": position of root " << r << ", axis " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, WeldOrder, testing::ValuesIn(kWeldOrderCases),
                         [](const testing::TestParamInfo<WeldOrderCase>& info) { return info.param.name; });

// A position-like array (an implicit solver's target) joins as the root's
// new position plus the mass-weighted mean offset; stitches 0-1, 1-2 weld 2
// vertices into 0, 3-4 welds 3 into the fixed 4.
TEST(SewingUpdate, PositionLikeStateJoinsAsTheCentrePlusTheMeanOffset) {
  const std::vector<float3> positions = {{0, 0, 0}, {0.001f, 0, 0}, {0.002f, 0, 0}, {1, 0, 0}, {1, 0, 0.001f}};
  std::vector<std::uint8_t> flags(5, 0);
  flags[4] = VERTEX_FIXED;
  BareScene scene(5, {{0, 1}, {1, 2}, {3, 4}}, positions, flags, {0, 1, 2, 3, 4});
  SolverBase& s = scene.solver;
  upload(s.vertex_mass, std::vector<float>{1.0f, 2.0f, 1.0f, 3.0f, 0.5f});
  upload(s.velocities, std::vector<float3>{{4, 0, 0}, {-1, 2, 0}, {0, 0, 8}, {1, 1, 1}, {0, 0, 0}});
  // Targets x + (velocity, as if dt were 1).
  std::vector<float3> target(5);
  const std::vector<float3> v = host(s.velocities);
  for (int i = 0; i < 5; ++i)
    target[i] = make_float3(positions[i].x + v[i].x, positions[i].y + v[i].y, positions[i].z + v[i].z);
  thrust::device_vector<float3> targets(target.begin(), target.end());
  WeldJoinedState joined;
  joined.position_like[0] = thrust::raw_pointer_cast(targets.data());
  testing::internal::CaptureStdout();
  s.update_sewing(false, joined);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "stitches: 3/3\n");
  EXPECT_EQ(host(s.proxy_map), (std::vector<int>{0, 0, 0, 4, 4}));
  // Centre (1 * 0 + 2 * 0.001 + 1 * 0.002) / 4 = 0.001 on x; mean velocity
  // (1 (4, 0, 0) + 2 (-1, 2, 0) + 1 (0, 0, 8)) / 4 = (0.5, 1, 2).
  const float3 t0 = host(targets)[0];
  EXPECT_NEAR(t0.x, 0.001f + 0.5f, 1e-6f);
  EXPECT_NEAR(t0.y, 1.0f, 1e-6f);
  EXPECT_NEAR(t0.z, 2.0f, 1e-6f);
  const float3 t4 = host(targets)[4];  // the fixed root keeps its own target
  EXPECT_EQ(std::vector<float>({t4.x, t4.y, t4.z}), std::vector<float>({1, 0, 0.001f}));
}

// ---- closing speed of pending stitches --------------------------------------------------

// One stitch (0, 1) along x, its ends `gap` apart with the given masses,
// velocities and flags, its closing speed 0.3 m/s. The pair may approach at
// most at the closing speed, and within the last stretch at most at its
// distance beyond the rest length (0.002) over the arrival time (0.005 s);
// the excess goes, split by inverse mass, and the pair keeps its momentum.
struct ClosingCase {
  const char* name;
  float gap;
  float m0, m1;
  float3 v0, v1;
  std::uint8_t f0, f1;
  double approach;  // expected relative approach speed (v0 - v1).x after the limit
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

const ClosingCase kClosingCases[] = {
    {"fast_pair_slows_to_the_limit", 0.05f, 1.0f, 3.0f, {2.0f, 0.5f, 0.0f}, {-1.0f, 0.0f, 0.2f}, 0, 0, 0.3},
    {"slow_pair_is_left_alone", 0.05f, 1.0f, 3.0f, {0.1f, 0.0f, 0.0f}, {-0.1f, 0.0f, 0.0f}, 0, 0, 0.2},
    {"receding_pair_is_left_alone", 0.05f, 1.0f, 1.0f, {-2.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0, 0, -3.0},
    {"fixed_end_leaves_the_other_to_slow", 0.05f, 1.0f, 2.0f, {0.0f, 0.0f, 0.0f}, {-4.0f, 1.0f, 0.0f}, VERTEX_FIXED,
     0, 0.3},
    {"pair_near_its_rest_length_slows_to_meet", 0.003f, 1.0f, 3.0f, {2.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 0, 0,
     0.2},
    {"pair_at_its_rest_length_stops_approaching", 0.0015f, 1.0f, 1.0f, {0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0,
     0, 0.0},
};

class StitchClosing : public testing::TestWithParam<ClosingCase> {};

TEST_P(StitchClosing, ApproachIsLimitedAndMomentumKept) {
  const ClosingCase& c = GetParam();
  const std::vector<float3> x = {{0, 0, 0}, {c.gap, 0, 0}};
  BareScene scene(2, {{0, 1}}, x, {c.f0, c.f1}, {0, 1});
  SolverBase& s = scene.solver;
  upload(s.vertex_mass, std::vector<float>{c.m0, c.m1});
  upload(s.inv_mass, std::vector<float>{c.f0 ? 0.0f : 1.0f / c.m0, c.f1 ? 0.0f : 1.0f / c.m1});
  upload(s.velocities, std::vector<float3>{c.v0, c.v1});
  upload(s.stitch_closing_speeds, std::vector<float>{0.3f});
  s.limit_stitch_closing(nullptr, 1e-4f);
  const std::vector<float3> v = host(s.velocities);
  EXPECT_NEAR(v[0].x - v[1].x, c.approach, 1e-6) << c.name;
  // Only the along-stitch part changes.
  EXPECT_FLOAT_EQ(v[0].y, c.v0.y);
  EXPECT_FLOAT_EQ(v[0].z, c.v0.z);
  EXPECT_FLOAT_EQ(v[1].y, c.v1.y);
  EXPECT_FLOAT_EQ(v[1].z, c.v1.z);
  if (c.f0) {
    EXPECT_EQ(v[0].x, c.v0.x) << "a fixed end is held";
  } else {
    EXPECT_NEAR(c.m0 * v[0].x + c.m1 * v[1].x, c.m0 * c.v0.x + c.m1 * c.v1.x, 1e-6) << "momentum";
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, StitchClosing, testing::ValuesIn(kClosingCases),
                         [](const testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

// With positions given, the substep's share of the change moves them too.
TEST(StitchClosing, MovedPositionsTakeTheSubstepShare) {
  const std::vector<float3> x = {{0, 0, 0}, {0.05f, 0, 0}};
  BareScene scene(2, {{0, 1}}, x, {0, 0}, {0, 1});
  SolverBase& s = scene.solver;
  upload(s.inv_mass, std::vector<float>{1.0f, 1.0f});
  upload(s.velocities, std::vector<float3>{{1.3f, 0, 0}, {0, 0, 0}});
  upload(s.stitch_closing_speeds, std::vector<float>{0.3f});
  s.limit_stitch_closing(thrust::raw_pointer_cast(s.world_positions.data()), 0.01f);
  const std::vector<float3> v = host(s.velocities), p = host(s.world_positions);
  EXPECT_NEAR(v[0].x, 0.8f, 1e-6f);
  EXPECT_NEAR(v[1].x, 0.5f, 1e-6f);
  EXPECT_NEAR(p[0].x, -0.005f, 1e-7f);  // 0.01 s x -0.5 m/s
  EXPECT_NEAR(p[1].x, 0.055f, 1e-7f);
}

TEST(SewingUpdate, NoStitchesPrintsNothingAndIsAllSewn) {
  BareScene scene(3, {}, std::vector<float3>(3, float3{0, 0, 0}), std::vector<std::uint8_t>(3, 0), {0, 1, 2});
  for (int k = 0; k < 2; ++k) {
    testing::internal::CaptureStdout();
    scene.solver.update_sewing(k == 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(scene.solver.all_sewn);
  }
}

// ---- rewrite of a triangle with a missing edge -----------------------------------

// Vertices 0..3; triangle (1, 2, 3); stitch (0, 3) forced, so the triangle
// becomes (0, 1, 2). `complete` supplies all three sides, otherwise (1, 2)
// is missing.
TEST(SewingRewrite, MissingEdgeIsReportedOnceAndLeavesTheAdjacency) {
  for (const bool complete : {true, false}) {
    BareScene scene(4, {{0, 3}}, std::vector<float3>(4, float3{0, 0, 0}), std::vector<std::uint8_t>(4, 0),
                    {0, 1, 2, 3});
    SolverBase& s = scene.solver;
    // Edges sorted: complete = (1,2) (1,3) (2,3); otherwise (1,3) (2,3).
    const std::vector<int2> edges = complete ? std::vector<int2>{{1, 2}, {1, 3}, {2, 3}}
                                             : std::vector<int2>{{1, 3}, {2, 3}};
    const int m = static_cast<int>(edges.size());
    std::vector<std::array<int, 3>> keyed;  // from, to, edge
    for (int e = 0; e < m; ++e) {
      keyed.push_back({edges[e].x, edges[e].y, e});
      keyed.push_back({edges[e].y, edges[e].x, e});
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<int2> directed, ranges(4, int2{0, 0});
    for (std::size_t k = 0; k < keyed.size(); ++k) {
      directed.push_back({keyed[k][1], keyed[k][2]});
      if (ranges[keyed[k][0]].y == 0) ranges[keyed[k][0]].x = static_cast<int>(k);
      ++ranges[keyed[k][0]].y;
    }
    s.sizes.num_edges = s.sizes.num_cloth_edges = m;
    s.sizes.num_triangles = s.sizes.num_cloth_triangles = 1;
    upload(s.edges, edges);
    upload(s.directed_edges, directed);
    upload(s.vertex_edge_ranges, ranges);
    s.edge_opposite_vertices.assign(m, int2{-1, -1});
    s.ibm_q.assign(m, float4{0, 0, 0, 0});
    const int3 old_triple = complete ? int3{1, 0, 2} : int3{-1, 0, 1};
    s.triangles.assign(1, old_triple);
    s.sim_triangles.assign(1, int3{1, 2, 3});
    std::vector<int2> adjacency(m, int2{-1, -1});
    upload(s.edge_triangles, adjacency);
    s.triangle_rest.assign(1, Mat2{{{1, 0}, {0, 1}}});
    s.debug_colors.assign(4, float3{0, 0, 0});

    testing::internal::CaptureStdout();
    s.update_sewing(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(out, "ERROR in reorder_triangle!\n"), complete ? 0 : 1) << out;
    const int3 tri = host(s.sim_triangles)[0];
    EXPECT_EQ(std::vector<int>({tri.x, tri.y, tri.z}), std::vector<int>({0, 1, 2}));
    const int3 triple = host(s.triangles)[0];
    const auto sides = host(s.edge_triangles);
    if (complete) {
      // (1,3) -> (0,1) is e1, (2,3) -> (0,2) is e2, (1,2) is e0.
      EXPECT_EQ(std::vector<int>({triple.x, triple.y, triple.z}), std::vector<int>({1, 2, 0}));
      EXPECT_EQ(sides[1].x, 0);  // 0 -> 1 runs upwards
      EXPECT_EQ(sides[2].y, 0);  // 2 -> 0 runs downwards
      EXPECT_EQ(sides[0].x, 0);  // 1 -> 2 runs upwards
    } else {
      EXPECT_EQ(std::vector<int>({triple.x, triple.y, triple.z}), std::vector<int>({-1, 0, 1}));
      // Only the edge reversal of update_proxy_edge touched the adjacency.
      for (const int2 side : sides) {
        EXPECT_EQ(side.x, -1);
        EXPECT_EQ(side.y, -1);
      }
    }
    const auto colors = host(s.debug_colors);
    for (int v = 0; v < 3; ++v) {
      EXPECT_EQ(colors[v].x, 1.0f);
      EXPECT_EQ(colors[v].y, 0.0f);
    }
    EXPECT_EQ(colors[3].x, 0.0f);
  }
}

// ---- the two-panel seam ---------------------------------------------------------------

constexpr int kGrid = 3;  // vertices per side of each panel

// Panel 0 covers about world [0, 2] x [0, 2]; panel 1 about [2, 4] x [0, 2]. Panel
// 1's pattern is turned by 90 degrees and moved to (10, 5), and its world
// matrix puts it back beside panel 0, so the seam x = 2 is coincident in 3D
// while the two patterns lie apart. Panel 1 numbers its vertices from the far
// corner, so its seam column does not hold its smallest indices.
struct TwoPanels {
  PackedScene scene;
  std::vector<int2> stitches;
};

int panel_index(int panel, int i, int j) {
  return panel == 0 ? i * kGrid + j : (kGrid - 1 - i) * kGrid + (kGrid - 1 - j);
}

TwoPanels two_panels(bool panel0_first, const std::vector<std::pair<int, int>>& seam_rows) {
  TwoPanels out;
  PackedScene& s = out.scene;
  const int nv = kGrid * kGrid;
  s.vertices.assign(2 * nv * 3, 0.0f);
  for (int panel = 0; panel < 2; ++panel)
    for (int i = 0; i < kGrid; ++i)
      for (int j = 0; j < kGrid; ++j) {
        const int v = panel * nv + panel_index(panel, i, j);
        // World position: a grid point of column X, jittered so that no hinge
        // is symmetric; the seam column X = 2 is the same for both panels.
        const int X = 2 * panel + i;
        const float x = static_cast<float>(X) + 0.15f * std::sin(1.7f * X + 2.3f * j + 0.5f);
        const float y = static_cast<float>(j) + 0.15f * std::cos(2.1f * X - 1.3f * j);
        // Panel 1: world (x, y) has pattern (10 - y, 5 + x).
        s.vertices[3 * v] = panel == 0 ? x : 10.0f - y;
        s.vertices[3 * v + 1] = panel == 0 ? y : 5.0f + x;
      }
  for (int panel = 0; panel < 2; ++panel) {
    const int o = panel * nv;
    for (int i = 0; i < kGrid; ++i)
      for (int j = 0; j < kGrid; ++j) {
        const int v = o + panel_index(panel, i, j);
        if (i + 1 < kGrid) s.edges.insert(s.edges.end(), {v, o + panel_index(panel, i + 1, j)});
        if (j + 1 < kGrid) s.edges.insert(s.edges.end(), {v, o + panel_index(panel, i, j + 1)});
        if (i + 1 < kGrid && j + 1 < kGrid) {
          const int a = v, b = o + panel_index(panel, i + 1, j), c = o + panel_index(panel, i + 1, j + 1),
                    d = o + panel_index(panel, i, j + 1);
          s.edges.insert(s.edges.end(), {a, c});
          s.triangles.insert(s.triangles.end(), {a, b, c, a, c, d});
        }
      }
  }
  const std::size_t nt = s.triangles.size() / 3;
  s.face_normals.clear();
  for (std::size_t t = 0; t < nt; ++t) s.face_normals.insert(s.face_normals.end(), {0, 0, 1});
  s.object_types = {0, 0};
  s.objects.resize(2);
  s.objects[0].mass = s.objects[1].mass = 0.3f;
  Mat4 identity{};
  for (int k = 0; k < 4; ++k) identity.m[k][k] = 1.0f;
  // world = M pattern: x_w = p_y - 5, y_w = 10 - p_x.
  Mat4 turn{};
  turn.m[0][1] = 1.0f;
  turn.m[0][3] = -5.0f;
  turn.m[1][0] = -1.0f;
  turn.m[1][3] = 10.0f;
  turn.m[2][2] = 1.0f;
  turn.m[3][3] = 1.0f;
  s.world_matrices = {identity, turn};
  s.vertex_offsets = {0, nv};
  s.triangle_offsets = {0, static_cast<int>(nt / 2)};
  s.cloth_vertex_values = static_cast<int>(s.vertices.size());
  s.cloth_edge_values = static_cast<int>(s.edges.size());
  s.cloth_triangle_values = static_cast<int>(s.triangles.size());
  s.vertices_sim = s.vertices;
  s.fixed_weights.assign(s.vertices.size(), 0.0f);
  s.attached_weights.assign(s.vertices.size(), 0.0f);
  // Seam rows: (row j on panel 0's column x = 2, row j' on panel 1's x = 0).
  for (const auto& [j0, j1] : seam_rows) {
    const int a = panel_index(0, kGrid - 1, j0), b = nv + panel_index(1, 0, j1);
    out.stitches.push_back(panel0_first ? int2{a, b} : int2{b, a});
  }
  s.stitches = out.stitches;
  s.sewings = {SewingData{0, static_cast<int>(out.stitches.size()), 0.0f, 1.0f}};
  return out;
}

class Seam : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_gpu_once(); }
};

// Rest shape of corners (a, b, c) in double, as the scene initialisation defines it.
std::array<double, 4> reference_rest(const std::vector<float3>& x, int a, int b, int c) {
  const double u[3] = {x[b].x - x[a].x, x[b].y - x[a].y, x[b].z - x[a].z};
  const double v[3] = {x[c].x - x[a].x, x[c].y - x[a].y, x[c].z - x[a].z};
  const double lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  const double uh[3] = {u[0] / lu, u[1] / lu, u[2] / lu};
  double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (double& k : n) k /= ln;
  const double w[3] = {n[1] * uh[2] - n[2] * uh[1], n[2] * uh[0] - n[0] * uh[2], n[0] * uh[1] - n[1] * uh[0]};
  return {lu, v[0] * uh[0] + v[1] * uh[1] + v[2] * uh[2], 0.0, v[0] * w[0] + v[1] * w[1] + v[2] * w[2]};
}

TEST_P(Seam, ForcedWeldLeavesTheSeamConsistentAndAtRest) {
  const bool panel0_first = GetParam();
  const TwoPanels panels = two_panels(panel0_first, {{0, 0}, {1, 1}, {2, 2}});
  Simulator sim;
  testing::internal::CaptureStdout();
  sim.input_data(panels.scene);
  EXPECT_EQ(count_lines(testing::internal::GetCapturedStdout(), "Error: edge not found for sewing!"), 0);
  SolverBase& s = *sim.current_solver();
  const SimulationSizes n = s.sizes;
  const auto rest = host(s.rest_positions);
  const auto edges0 = host(s.edges);
  const auto opposite0 = host(s.edge_opposite_vertices);
  const auto q0 = host(s.ibm_q);
  const auto directed0 = host(s.directed_edges);
  const auto tris0 = host(s.sim_triangles);
  const auto world = host(s.world_positions);
  for (const int2 st : panels.stitches) {
    ASSERT_NEAR(world[st.x].x, world[st.y].x, 1e-5f);
    ASSERT_NEAR(world[st.x].y, world[st.y].y, 1e-5f);
  }
  s.debug_colors.assign(n.num_vertices, float3{0, 0, 0});

  testing::internal::CaptureStdout();
  s.update_sewing(true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "stitches: 3/3\n");

  const auto map = host(s.proxy_map);
  const auto flags = host(s.vertex_flags);
  for (const int2 st : panels.stitches) {
    // Free ends: the smaller index represents, whichever side it is on.
    EXPECT_EQ(map[st.x], std::min(st.x, st.y));
    EXPECT_EQ(map[st.y], std::min(st.x, st.y));
  }
  for (int v = 0; v < n.num_vertices; ++v) {
    EXPECT_EQ(map[map[v]], map[v]);
    EXPECT_EQ((flags[v] & VERTEX_WELDED) != 0, map[v] != v);
  }

  // Edges, opposite pairs, bending weights and directed edges.
  const auto edges = host(s.edges);
  const auto opposite = host(s.edge_opposite_vertices);
  const auto q = host(s.ibm_q);
  const auto sides = host(s.edge_triangles);
  int reversed = 0;
  auto root_or_none = [&map](int v) { return v < 0 ? -1 : map[v]; };
  for (int e = 0; e < n.num_cloth_edges; ++e) {
    const int rp = map[edges0[e].x], rq = map[edges0[e].y];
    EXPECT_EQ(edges[e].x, std::min(rp, rq));
    EXPECT_EQ(edges[e].y, std::max(rp, rq));
    const int ox = root_or_none(opposite0[e].x), oy = root_or_none(opposite0[e].y);
    if (rq < rp) {
      ++reversed;
      EXPECT_EQ(opposite[e].x, oy);
      EXPECT_EQ(opposite[e].y, ox);
      EXPECT_EQ(q[e].x, q0[e].y);
      EXPECT_EQ(q[e].y, q0[e].x);
      EXPECT_EQ(q[e].z, q0[e].w);
      EXPECT_EQ(q[e].w, q0[e].z);
    } else {
      EXPECT_EQ(opposite[e].x, ox);
      EXPECT_EQ(opposite[e].y, oy);
      EXPECT_EQ(q[e].x, q0[e].x);
      EXPECT_EQ(q[e].y, q0[e].y);
      EXPECT_EQ(q[e].z, q0[e].z);
      EXPECT_EQ(q[e].w, q0[e].w);
    }
    EXPECT_TRUE(sides[e].x < 0 || sides[e].x != sides[e].y) << "edge " << e;
    // A flat hinge bends nothing.
    if (opposite[e].x >= 0 && opposite[e].y >= 0) {
      const float3 x[4] = {world[edges[e].x], world[edges[e].y], world[opposite[e].x], world[opposite[e].y]};
      const float w[4] = {q[e].x, q[e].y, q[e].z, q[e].w};
      double sum[3] = {0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        sum[0] += w[k] * x[k].x;
        sum[1] += w[k] * x[k].y;
        sum[2] += w[k] * x[k].z;
      }
      EXPECT_NEAR(std::hypot(sum[0], sum[1], sum[2]), 0.0, 1e-4) << "edge " << e;
    }
  }
  EXPECT_GT(reversed, 0) << "the scene should reverse some edges";
  const auto directed = host(s.directed_edges);
  for (std::size_t k = 0; k < directed.size(); ++k) {
    EXPECT_EQ(directed[k].x, map[directed0[k].x]);
    EXPECT_EQ(directed[k].y, directed0[k].y);
  }

  // Triangles: corners, edge triples, slots, rest shapes, world orientation.
  const auto tris = host(s.sim_triangles);
  const auto triples = host(s.triangles);
  const auto rests = host(s.triangle_rest);
  const auto colors = host(s.debug_colors);
  int rotated = 0;
  for (int t = 0; t < n.num_cloth_triangles; ++t) {
    const int old[3] = {tris0[t].x, tris0[t].y, tris0[t].z};
    const int now[3] = {tris[t].x, tris[t].y, tris[t].z};
    int shift = -1;
    for (int k = 0; k < 3; ++k)
      if (map[old[k]] == now[0] && map[old[(k + 1) % 3]] == now[1] && map[old[(k + 2) % 3]] == now[2]) shift = k;
    ASSERT_GE(shift, 0) << "triangle " << t << " lost its cyclic order";
    EXPECT_EQ(now[0], *std::min_element(now, now + 3));
    if (shift != 0) ++rotated;
    const bool changed = map[old[0]] != old[0] || map[old[1]] != old[1] || map[old[2]] != old[2];
    for (const int v : now) {
      if (changed) {
        EXPECT_EQ(colors[v].x, 1.0f);
      }
    }

    const auto expect = reference_rest(rest, old[shift], old[(shift + 1) % 3], old[(shift + 2) % 3]);
    EXPECT_NEAR(rests[t].m[0][0], expect[0], 1e-5) << "triangle " << t;
    EXPECT_NEAR(rests[t].m[0][1], expect[1], 1e-5) << "triangle " << t;
    EXPECT_NEAR(rests[t].m[1][0], expect[2], 1e-5) << "triangle " << t;
    EXPECT_NEAR(rests[t].m[1][1], expect[3], 1e-5) << "triangle " << t;

    const float3 a = world[now[0]], b = world[now[1]], c = world[now[2]];
    const float z = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    EXPECT_GT(z, 0.0f) << "triangle " << t << " turned over";

    const int triple[3] = {triples[t].x, triples[t].y, triples[t].z};
    const int2 want[3] = {{now[0], now[1]}, {now[0], now[2]}, {std::min(now[1], now[2]), std::max(now[1], now[2])}};
    for (int k = 0; k < 3; ++k) {
      ASSERT_GE(triple[k], 0);
      EXPECT_EQ(edges[triple[k]].x, want[k].x) << "triangle " << t << " edge " << k;
      EXPECT_EQ(edges[triple[k]].y, want[k].y) << "triangle " << t << " edge " << k;
    }
    EXPECT_EQ(sides[triple[0]].x, t);
    EXPECT_EQ(sides[triple[1]].y, t);
    EXPECT_EQ(now[1] < now[2] ? sides[triple[2]].x : sides[triple[2]].y, t);
  }
  EXPECT_GT(rotated, 0) << "the scene should rotate some triangles";
}

INSTANTIATE_TEST_SUITE_P(SideOrder, Seam, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "panel0_side_a" : "panel1_side_a");
                         });

// ---- seam continuity and the sewing index ----------------------------------------

struct ContinuityCase {
  const char* name;
  std::vector<std::pair<int, int>> rows;  // seam rows of one sewing (panel 0 row, panel 1 row)
  int errors;
};

const ContinuityCase kContinuityCases[] = {
    {"good_seam", {{0, 0}, {1, 1}, {2, 2}}, 0},
    {"good_seam_reversed", {{2, 2}, {1, 1}, {0, 0}}, 0},
    {"side_a_skips_a_vertex", {{0, 0}, {2, 1}}, 1},
    {"side_b_skips_a_vertex", {{0, 0}, {1, 2}}, 1},
    {"both_sides_skip", {{0, 0}, {2, 2}, {0, 0}}, 2},
    {"repeated_stitch_has_no_edge", {{1, 1}, {1, 1}}, 1},
};

class Continuity : public testing::TestWithParam<ContinuityCase> {
 protected:
  void SetUp() override { init_gpu_once(); }
};

TEST_P(Continuity, OneLinePerBrokenPair) {
  const ContinuityCase& c = GetParam();
  const TwoPanels panels = two_panels(true, c.rows);
  Simulator sim;
  testing::internal::CaptureStdout();
  sim.input_data(panels.scene);
  EXPECT_EQ(count_lines(testing::internal::GetCapturedStdout(), "Error: edge not found for sewing!\n"), c.errors);
}

INSTANTIATE_TEST_SUITE_P(Seams, Continuity, testing::ValuesIn(kContinuityCases),
                         [](const testing::TestParamInfo<ContinuityCase>& info) { return std::string(info.param.name); });

TEST(SewingIndex, LastSewingStartingAtOrBeforeEachStitch) {
  init_gpu_once();
  // Sewings with first stitches 0, 2, 2 (empty), 3, 3 (empty), 5 over 6
  // stitches; consecutive stitches of different sewings are not checked even
  // though they share no edge.
  TwoPanels panels = two_panels(true, {{0, 0}, {1, 1}, {2, 2}, {0, 0}, {1, 1}, {2, 2}});
  const std::vector<int> firsts = {0, 2, 2, 3, 3, 5};
  panels.scene.sewings.clear();
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    const int next = k + 1 < firsts.size() ? firsts[k + 1] : 6;
    panels.scene.sewings.push_back(SewingData{firsts[k], next - firsts[k], 0.0f, 1.0f});
  }
  Simulator sim;
  testing::internal::CaptureStdout();
  sim.input_data(panels.scene);
  EXPECT_EQ(count_lines(testing::internal::GetCapturedStdout(), "Error: edge not found for sewing!\n"), 0);
  std::vector<int> expected;
  for (int i = 0; i < 6; ++i)
    expected.push_back(static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), i) - firsts.begin()) - 1);
  EXPECT_EQ(host(sim.current_solver()->stitch_sewing_index), expected);
  EXPECT_EQ(expected, (std::vector<int>{0, 0, 2, 4, 4, 5}));
}

}  // namespace

// ---- the explicit step's stitch pull ----------------------------------------------------

// One stitch (0, 1) along x, ends `gap` apart with the given masses and
// flags, granularity 2 and sewing_k 2000 (k = 200 N/m), closing speed
// 1 m/s, end 0 approaching end 1 at `approach`. Serial reference: the
// spring force k (gap - 0.002), at most 150 g (m0 + m1), times the share by
// which the approach lags behind the allowed speed (1 m/s, or (gap - 0.002)
// / 0.005 s when less), equal and opposite, pulling the ends together.
struct PullCase {
  const char* name;
  float gap;
  float m0, m1;
  std::uint8_t f0, f1;
  int root1;  // proxy of vertex 1 (1: its own root)
  float approach = 0.0f;
};

void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

const PullCase kPullCases[] = {
    {"near_pair_pulls_as_the_spring", 0.01f, 1e-3f, 2e-3f, 0, 0, 1},
    {"far_pair_pulls_with_the_cap", 0.26f, 1e-5f, 2e-5f, 0, 0, 1},
    {"one_held_end_still_pulls", 0.26f, 1e-5f, 2e-5f, VERTEX_FIXED, 0, 1},
    {"both_held_ends_pull_nothing", 0.26f, 1e-5f, 2e-5f, VERTEX_FIXED, VERTEX_FIXED, 1},
    {"ends_sharing_a_root_pull_nothing", 0.26f, 1e-5f, 2e-5f, 0, 0, 0},
    {"pair_approaching_at_half_the_speed_pulls_half", 0.26f, 1e-5f, 2e-5f, 0, 0, 1, 0.5f},
    {"pair_approaching_at_the_speed_pulls_nothing", 0.26f, 1e-5f, 2e-5f, 0, 0, 1, 1.0f},
    {"pair_near_its_rest_length_pulls_by_its_arrival_speed", 0.003f, 1e-3f, 2e-3f, 0, 0, 1, 0.1f},
    {"pair_within_its_rest_length_pulls_nothing", 0.0015f, 1e-3f, 2e-3f, 0, 0, 1},
};

class StitchPull : public testing::TestWithParam<PullCase> {};

TEST_P(StitchPull, SpringForceCappedByTheEndsWeight) {
  const PullCase& c = GetParam();
  BareScene scene(2, {{0, 1}}, {{0, 0, 0}, {c.gap, 0, 0}}, {c.f0, c.f1}, {0, c.root1});
  SolverBase& s = scene.solver;
  upload(s.vertex_mass, std::vector<float>{c.m0, c.m1});
  ObjectDataInput cloth{};
  cloth.granularity = 2.0f;
  upload(s.objects, std::vector<ObjectDataInput>{cloth});
  upload(s.vertex_object, std::vector<int>{0, 0});
  s.forces.assign(2, make_float3(0.0f, 0.0f, 0.0f));
  upload(s.velocities, std::vector<float3>{{c.approach, 0, 0}, {0, 0, 0}});
  upload(s.stitch_closing_speeds, std::vector<float>{1.0f});
  s.all_sewn = false;
  add_pending_stitch_pull(s, thrust::raw_pointer_cast(s.world_positions.data()), 2000.0f);
  const std::vector<float3> f = host(s.forces);
  const bool pulls = c.root1 == 1 && !(c.f0 != 0 && c.f1 != 0) && c.gap > 0.002f;
  const double spring = 2.0 * 0.05 * 2000.0 * (c.gap - 0.002);
  const double cap = 150.0 * 9.8 * (c.m0 + c.m1);
  const double allowed = std::min(1.0, (c.gap - 0.002) / 0.005);
  const double lag = pulls ? std::max(0.0, 1.0 - c.approach / allowed) : 0.0;
  const double expected = pulls ? std::min(spring, cap) * lag : 0.0;
  EXPECT_NEAR(f[0].x, expected, 1e-5 * std::max(1.0, expected)) << "end 0 is pulled towards end 1";
  EXPECT_NEAR(f[1].x, -expected, 1e-5 * std::max(1.0, expected)) << "equal and opposite";
  EXPECT_EQ(f[0].y, 0.0f);
  EXPECT_EQ(f[1].z, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Pairs, StitchPull, testing::ValuesIn(kPullCases),
                         [](const testing::TestParamInfo<PullCase>& info) { return info.param.name; });
