// Picks and pickers on a cloth grid: the attach pass against a brute-force
// nearest triangle (ties to the smallest index, frames from the winner), the
// reach, full hash cells, id and slot exhaustion and restart, ignored
// indices, dragging and flag clearing, and picking from several host threads
// while frames apply the picks.
#include "port/device.cuh"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu_startup.h"
#include "mesh_scene.h"
#include "simulation/closest_point.cuh"
#include "simulation/device_math.cuh"
#include "simulation/simulator.h"
#include "simulation/solver_base.h"

namespace {

using test_scene::host;

constexpr float kSpacing = 0.1f;

class Picking : public testing::Test {
 protected:
  void SetUp() override {
    init_gpu_once();
    load();
  }

  // A 10 x 10 cloth grid of 0.1 cells at z = 0 (200 triangles).
  void load() {
    sim.input_data(test_scene::pack({test_scene::grid(10, 10, kSpacing, 0.0f)}));
    s = sim.current_solver();
  }

  Simulator sim;
  SolverBase* s = nullptr;
};

// The cloth triangle nearest to p by brute force, ties to the smallest
// index; -1 when none lies within the reach.
int nearest_triangle(const SolverBase& s, float3 p) {
  const auto x = host(s.world_positions);
  const auto tris = host(s.sim_triangles);
  int best = -1;
  float best_d2 = 2.5e-5f;
  for (int t = 0; t < s.sizes.num_cloth_triangles; ++t) {
    const float d2 = squared_length(p - closest_point_on_triangle(p, x[tris[t].x], x[tris[t].y], x[tris[t].z]));
    if (d2 < best_d2) {
      best_d2 = d2;
      best = t;
    }
  }
  return best;
}

// The frame rows must be the corners (positions x when the pick attached)
// of the pick's triangle minus `grab`.
void expect_frame_of(const SolverBase& s, int id, float3 grab, const std::vector<float3>& x) {
  const Pick pick = host(s.picks)[id];
  ASSERT_GE(pick.triangle, 0);
  const int3 t = host(s.sim_triangles)[pick.triangle];
  const Mat3 frame = host(s.pick_frames)[id];
  const int corners[3] = {t.x, t.y, t.z};
  for (int k = 0; k < 3; ++k) {
    const float3 expected = x[corners[k]] - grab;
    EXPECT_EQ(frame.m[k][0], expected.x) << "pick " << id << " row " << k;
    EXPECT_EQ(frame.m[k][1], expected.y) << "pick " << id << " row " << k;
    EXPECT_EQ(frame.m[k][2], expected.z) << "pick " << id << " row " << k;
  }
}

TEST_F(Picking, PickersAttachToTheBruteForceNearestTriangleWithTiesToTheSmallestIndex) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> in(0.0f, 1.0f), lift(-0.0045f, 0.0045f);
  // Repeated uploads shake out the order of the racing candidates.
  for (int round = 0; round < 5; ++round) {
    load();
    std::vector<float3> targets;
    // Grid vertices (up to six triangles at one distance), edge midpoints
    // (two), random points within and beyond the reach.
    for (int i = 0; i < 30; ++i)
      targets.push_back(make_float3((i % 6) * 2 * kSpacing, (i / 6) * 2 * kSpacing, i % 2 ? 0.003f : 0.0f));
    for (int i = 0; i < 20; ++i) targets.push_back(make_float3((2 * i % 10 + 0.5f) * kSpacing, (i % 9) * kSpacing, 0.001f));
    for (int i = 0; i < 60; ++i) targets.push_back(make_float3(in(rng), in(rng), lift(rng)));
    for (int i = 0; i < 10; ++i) targets.push_back(make_float3(in(rng), in(rng), 0.006f + 0.01f * in(rng)));
    std::vector<int> ids;
    for (const float3 p : targets) {
      const int k = s->add_picker(p);
      ASSERT_GE(k, 0);
      ids.push_back(host(s->picker_slots)[k]);
    }
    const auto x = host(s->world_positions);
    s->apply_picks();
    const auto picks = host(s->picks);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const int expected = nearest_triangle(*s, targets[i]);
      const Pick pick = picks[ids[i]];
      if (expected < 0) {
        EXPECT_EQ(pick.triangle, PICK_PENDING) << "target " << i;
        continue;
      }
      ASSERT_EQ(pick.triangle, expected) << "round " << round << " target " << i;
      expect_frame_of(*s, ids[i], targets[i], x);
    }
  }
}

TEST_F(Picking, ReachIsFiveThousandthsAndAttachingDoesNotMoveTheTriangle) {
  const float3 inside = make_float3(0.33f, 0.52f, 0.0f);
  const int near = s->add_picker(inside + make_float3(0, 0, 0.004f));
  const int far = s->add_picker(inside + make_float3(0, 0, 0.01f));
  const auto before = host(s->world_positions);
  s->apply_picks();
  const auto picks = host(s->picks);
  const auto slots = host(s->picker_slots);
  EXPECT_GE(picks[slots[near]].triangle, 0);
  EXPECT_EQ(picks[slots[far]].triangle, PICK_PENDING);
  const auto after = host(s->world_positions);
  for (std::size_t v = 0; v < before.size(); ++v) {
    EXPECT_NEAR(after[v].x, before[v].x, 1e-6f) << v;
    EXPECT_NEAR(after[v].z, before[v].z, 1e-6f) << v;
  }
  // The far picker attaches once the cloth comes within reach.
  s->picker_update(far, inside + make_float3(0, 0, 0.002f));
  s->apply_picks();
  EXPECT_GE(host(s->picks)[slots[far]].triangle, 0);
}

TEST_F(Picking, ACellStoresFifteenPickersAndTheRestAttachInALaterPass) {
  for (int i = 0; i < 20; ++i) s->add_picker(make_float3(0.35f + 1e-4f * i, 0.35f, 0.001f));
  s->apply_picks();
  auto count_attached = [&] {
    int n = 0;
    const auto picks = host(s->picks);
    for (int i = 0; i < s->pick_count; ++i) n += picks[i].triangle >= 0;
    return n;
  };
  EXPECT_EQ(count_attached(), 15);
  s->apply_picks();
  EXPECT_EQ(count_attached(), 20);
}

TEST_F(Picking, NoCellSizeOrWildPositionsFindNothingInsteadOfLooping) {
  const float3 p = make_float3(0.55f, 0.52f, 0.001f);
  const int k = s->add_picker(p);
  const int id = host(s->picker_slots)[k];
  const float saved = s->average_edge_length;
  for (const float bad : {0.0f, std::nanf(""), INFINITY}) {
    s->average_edge_length = bad;
    s->apply_picks();
    EXPECT_EQ(host(s->picks)[id].triangle, PICK_PENDING) << "cell size " << bad;
  }
  s->average_edge_length = saved;
  // A non-finite corner and a corner far away (a box over ~1e12 cells)
  // elsewhere in the cloth; the picker still attaches to its own triangle.
  s->world_positions[0] = make_float3(NAN, 0.0f, 0.0f);
  s->world_positions[120] = make_float3(3e11f, -2e11f, 1e11f);
  s->apply_picks();
  EXPECT_EQ(host(s->picks)[id].triangle, nearest_triangle(*s, p));
  EXPECT_GE(host(s->picks)[id].triangle, 0);
}

TEST_F(Picking, PicksDragTheirTriangleRigidlyAndFlagsAreClearedAfterwards) {
  const float3 grab = make_float3(0.12f, 0.05f, 0.0f);
  const int id = s->pick_triangle(0, 3, grab);
  ASSERT_EQ(id, 0);
  const int3 t = host(s->sim_triangles)[3];
  const auto start = host(s->world_positions);
  s->vertex_flags[t.x] = VERTEX_FIXED;
  const float3 shift = make_float3(0.3f, -0.2f, 0.5f);
  s->pick_triangle_update(id, grab + shift);
  s->apply_picks();
  const auto x = host(s->world_positions);
  auto flags = host(s->vertex_flags);
  for (const int v : {t.x, t.y, t.z}) {
    EXPECT_NEAR(x[v].x, start[v].x + shift.x, 1e-6f) << v;
    EXPECT_NEAR(x[v].y, start[v].y + shift.y, 1e-6f) << v;
    EXPECT_NEAR(x[v].z, start[v].z + shift.z, 1e-6f) << v;
    EXPECT_TRUE(flags[v] & VERTEX_PICKED) << v;
  }
  EXPECT_EQ(flags[t.x], VERTEX_FIXED | VERTEX_PICKED);
  s->clear_pick_flags();
  flags = host(s->vertex_flags);
  EXPECT_EQ(flags[t.x], VERTEX_FIXED);
  EXPECT_EQ(flags[t.y], 0);
  // A removed pick no longer moves anything.
  s->remove_pick_triangle(id);
  s->pick_triangle_update(id, grab);
  s->apply_picks();
  EXPECT_EQ(host(s->world_positions)[t.y].z, x[t.y].z);
}

TEST_F(Picking, IdsAndSlotsRunOutAtTheCapacity) {
  const float3 p = make_float3(0.5f, 0.5f, 0.0f);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(s->pick_triangle(0, i % 200, p), i);
  EXPECT_EQ(s->pick_triangle(0, 0, p), -1);
  // Picks are exhausted: the slot is handed out and holds -1.
  const int k = s->add_picker(p);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(host(s->picker_slots)[0], -1);
  s->picker_update(k, p);  // a slot without a pick: nothing to do
  s->remove_picker(k);
  EXPECT_EQ(s->pick_count, 1024);
  load();  // a new upload returns everything
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(s->add_picker(make_float3(5, 5, 5)), i);
  EXPECT_EQ(s->add_picker(p), -1);
  EXPECT_EQ(s->pick_triangle(0, 0, p), -1);
}

TEST_F(Picking, IdsAndSlotsRestartAfterTheLastRemoval) {
  const float3 p = make_float3(0.5f, 0.5f, 0.0f);
  ASSERT_EQ(s->pick_triangle(0, 1, p), 0);
  ASSERT_EQ(s->add_picker(p), 0);  // pick 1
  ASSERT_EQ(s->pick_triangle(0, 2, p), 2);
  s->remove_picker(0);  // pick 2 still lives: ids go on, the last slot returns
  EXPECT_EQ(s->picker_count, 0);
  EXPECT_EQ(s->add_picker(p), 0);  // pick 3
  s->remove_pick_triangle(0);
  s->remove_pick_triangle(2);
  EXPECT_EQ(s->pick_count, 4) << "the picker's pick is live";
  s->remove_picker(0);
  EXPECT_EQ(s->pick_count, 0);
  EXPECT_EQ(s->picker_count, 0);
  EXPECT_EQ(s->add_picker(p), 0);
  EXPECT_EQ(s->pick_triangle(0, 0, p), 1);
  s->remove_pick_triangle(0);
  s->remove_pick_triangle(1);
  EXPECT_EQ(s->pick_triangle(0, 0, p), 0);
  EXPECT_EQ(s->add_picker(p), 0);
}

TEST_F(Picking, OutOfRangeAndNeverIssuedIndicesChangeNothing) {
  const float3 p = make_float3(0.5f, 0.5f, 0.0f);
  ASSERT_EQ(s->pick_triangle(0, 7, p), 0);
  ASSERT_EQ(s->add_picker(p), 0);  // pick 1
  const auto picks = host(s->picks);
  const auto slots = host(s->picker_slots);
  const float3 away = make_float3(9, 9, 9);
  for (const int bad : {-1, 2, 500, 1024, 1 << 30}) {
    s->pick_triangle_update(bad, away);
    s->remove_pick_triangle(bad);
    s->picker_update(bad, away);
    s->remove_picker(bad);
  }
  s->picker_update(1, away);  // never handed out
  s->remove_picker(1);
  EXPECT_EQ(s->pick_count, 2);
  EXPECT_EQ(s->picker_count, 1);
  const auto picks_after = host(s->picks);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(picks_after[i].triangle, picks[i].triangle);
    EXPECT_EQ(picks_after[i].target.x, picks[i].target.x);
  }
  EXPECT_EQ(host(s->picker_slots), slots);
}

TEST_F(Picking, PickerIndexFromBeforeAResetDoesNotReachTheNewPickWithItsOldId) {
  const float3 p = make_float3(0.5f, 0.5f, 0.0f);
  ASSERT_EQ(s->add_picker(p), 0);  // slot 0 holds pick 0
  s->remove_pick_triangle(0);      // the last pick: everything resets
  ASSERT_EQ(s->pick_triangle(0, 4, p), 0);  // pick 0 again, someone else's
  s->picker_update(0, make_float3(7, 7, 7));
  s->remove_picker(0);
  const Pick pick = host(s->picks)[0];
  EXPECT_EQ(pick.triangle, host(s->triangle_offsets)[0] + 4);
  EXPECT_EQ(pick.target.x, p.x);
  EXPECT_EQ(s->pick_count, 1);
}

// Fails the test and ends the process when `work` does not finish in time
// (a deadlocked thread cannot be joined).
void finish_within(std::future<void>& work, int seconds, const char* what) {
  if (work.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %d s (deadlock?)\n", what, seconds);
    std::fflush(stderr);
    std::abort();
  }
  work.get();
}

TEST_F(Picking, PickingFromAnotherThreadWhileFramesApplyPicksNeitherDeadlocksNorLosesState) {
  std::atomic<bool> stop{false};
  auto frames = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      s->apply_picks();
      s->clear_pick_flags();
    }
  });
  auto picking = std::async(std::launch::async, [&] {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 100; ++i) {
      const float3 p = make_float3(u(rng), u(rng), 0.002f);
      const int id = s->pick_triangle(0, i % 200, p);
      const int k = s->add_picker(p);
      s->pick_triangle_update(id, p + make_float3(0, 0, 0.01f));
      s->picker_update(k, p);
      s->remove_picker(k);
      s->remove_pick_triangle(id);
    }
  });
  finish_within(picking, 300, "picking thread");
  stop = true;
  finish_within(frames, 300, "frame thread");
  EXPECT_EQ(s->pick_count, 0);
  EXPECT_EQ(s->picker_count, 0);
}

TEST_F(Picking, APickIssuedWhileTheLastOneIsRemovedSurvives) {
  // Two threads each issue a pick, check it is still there, and remove it:
  // a removal that resets the tables must never take the other's live pick.
  std::atomic<int> failures{0};
  auto worker = [&](int seed) {
    for (int i = 0; i < 100; ++i) {
      const int triangle = (seed * 37 + i) % 200;
      const int id = s->pick_triangle(0, triangle, make_float3(0.5f, 0.5f, 0.0f));
      if (id < 0) continue;
      {
        std::lock_guard<std::mutex> lock(s->pick_mutex);
        const Pick pick = s->picks[id];
        if (id >= s->pick_count || pick.triangle != triangle) ++failures;
      }
      const int k = s->add_picker(make_float3(3, 3, 3));
      {
        std::lock_guard<std::mutex> lock(s->picker_mutex);
        if (k < 0 || k >= s->picker_count || s->picker_slots[k] < 0) ++failures;
      }
      s->remove_picker(k);
      s->remove_pick_triangle(id);
    }
  };
  auto a = std::async(std::launch::async, worker, 1);
  auto b = std::async(std::launch::async, worker, 2);
  finish_within(a, 300, "first picking thread");
  finish_within(b, 300, "second picking thread");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s->pick_count, 0);
  EXPECT_EQ(s->picker_count, 0);
}

}  // namespace
