// The parameter table and its readers: one row per key, each solver reading
// its own default, the floors and saturation of the readers, the facade's
// check, and a reading site out of step with the table failing loudly.
#include "port/device.cuh"
#include "simulation/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "gpu_startup.h"
#include "simulation/simulator.h"
#include "simulation/solver_Chebyshev.h"
#include "simulation/solver_PCG.h"
#include "simulation/solver_PNCG.h"
#include "simulation/solver_base.h"

namespace {

class Parameters : public testing::Test {
 protected:
  void SetUp() override { init_gpu_once(); }
};

TEST_F(Parameters, EveryKeyHasOneRowAndSomeReader) {
  std::set<std::string> keys;
  for (const ParameterSpec& entry : kParameterTable) {
    EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
    bool read = false;
    for (int k = 0; k < static_cast<int>(kSolverKinds); ++k) read |= reads_parameter(entry, static_cast<SolverKind>(k));
    EXPECT_TRUE(read) << entry.key;
    EXPECT_EQ(find_parameter(entry.key), &entry);
  }
  EXPECT_EQ(find_parameter("IPC_K"), nullptr);  // keys are case-sensitive
}

TEST_F(Parameters, SolversKnowWhichTheyAre) {
  Simulator sim;
  EXPECT_EQ(SolverBase(&sim).kind(), SolverKind::Explicit);
  EXPECT_EQ(SolverPCG(&sim).kind(), SolverKind::PCG);
  EXPECT_EQ(SolverChebyshev(&sim).kind(), SolverKind::Chebyshev);
  EXPECT_EQ(SolverPNCG(&sim).kind(), SolverKind::PNCG);
  for (const std::string& name : Simulator::get_all_solver()) {
    bool named = false;
    for (int k = 0; k < static_cast<int>(kSolverKinds); ++k) named |= name == solver_kind_name(static_cast<SolverKind>(k));
    EXPECT_TRUE(named) << name;
  }
}

// The defaults the explicit and PCG solvers document, read through the
// facade with nothing stored.
TEST_F(Parameters, EachSolverReadsItsOwnDefault) {
  Simulator sim;
  SolverBase explicit_solver(&sim);
  SolverPCG pcg(&sim);
  EXPECT_EQ(float_parameter(explicit_solver, "sewing_k"), 2000.0f);
  EXPECT_EQ(float_parameter(pcg, "sewing_k"), 1000000.0f);
  EXPECT_EQ(float_parameter(explicit_solver, "IPC_k"), 1500.0f);
  EXPECT_EQ(float_parameter(pcg, "IPC_k"), 1500.0f);
  EXPECT_EQ(float_parameter(pcg, "bending_k"), 1.0f);
  EXPECT_EQ(float_parameter(explicit_solver, "step_h"), 0.0001f);
  EXPECT_EQ(float_parameter(explicit_solver, "max_vel"), 1000.0f);
  EXPECT_EQ(int_parameter(explicit_solver, "update_pick_substeps"), 10);
  EXPECT_EQ(int_parameter(explicit_solver, "update_collision_substeps"), 20);
  EXPECT_TRUE(switch_parameter(explicit_solver, "collision_collect_ee"));
  EXPECT_TRUE(switch_parameter(pcg, "collision_collect_tp"));

  // Frame 0 with stitches pending: smoothing doubled, welding not forced
  // until the frame passes 80 (Explicit) or 20 (PCG).
  EXPECT_EQ(smoothing_passes(explicit_solver), 10);
  EXPECT_EQ(smoothing_passes(pcg), 2);
  explicit_solver.frame = pcg.frame = 21;
  EXPECT_FALSE(sewing_forced(explicit_solver));
  EXPECT_TRUE(sewing_forced(pcg));
  explicit_solver.frame = 81;
  EXPECT_TRUE(sewing_forced(explicit_solver));
}

TEST_F(Parameters, StoredValuesAreFlooredAndSaturated) {
  Simulator sim;
  SolverBase solver(&sim);
  sim.set_parameter("step_h", 0.0f);
  EXPECT_EQ(float_parameter(solver, "step_h"), 0.000001f);
  sim.set_parameter("step_h", -1.0f);
  EXPECT_EQ(float_parameter(solver, "step_h"), 0.000001f);
  sim.set_parameter("update_pick_substeps", -5.0f);
  EXPECT_EQ(int_parameter(solver, "update_pick_substeps"), 1);
  sim.set_parameter("update_collision_substeps", 1e20f);
  EXPECT_EQ(int_parameter(solver, "update_collision_substeps"), std::numeric_limits<int>::max());
  sim.set_parameter("smooth_times", -2.0f);
  EXPECT_EQ(smoothing_passes(solver), 0);
  sim.set_parameter("smooth_times", 3.9f);
  solver.all_sewn = true;
  EXPECT_EQ(smoothing_passes(solver), 3);
  sim.set_parameter("collision_collect_ee", 0.0f);
  EXPECT_FALSE(switch_parameter(solver, "collision_collect_ee"));
}

TEST_F(Parameters, FacadeRejectsValuesNoFrameCanUse) {
  Simulator sim;
  EXPECT_THROW(sim.set_parameter("smooth_times", kMaxSmoothTimes * 2.0f), std::invalid_argument);
  EXPECT_THROW(sim.set_parameter("IPC_k", std::numeric_limits<float>::infinity()), std::invalid_argument);
  EXPECT_NO_THROW(sim.set_parameter("smooth_times", kMaxSmoothTimes));
  // Every number key refuses NaN and infinities; a switch only NaN.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const ParameterSpec& entry : kParameterTable) {
    EXPECT_THROW(sim.set_parameter(entry.key, nan), std::invalid_argument) << entry.key;
    if (entry.kind == ParameterKind::Switch) {
      EXPECT_NO_THROW(sim.set_parameter(entry.key, -inf)) << entry.key;
    } else {
      EXPECT_THROW(sim.set_parameter(entry.key, inf), std::invalid_argument) << entry.key;
      EXPECT_THROW(sim.set_parameter(entry.key, -inf), std::invalid_argument) << entry.key;
    }
  }
  EXPECT_NO_THROW(sim.set_parameter("a key no solver reads", inf));
}

TEST_F(Parameters, ReadingSiteOutOfStepWithTheTableThrows) {
  Simulator sim;
  SolverPCG pcg(&sim);
  SolverChebyshev chebyshev(&sim);
  EXPECT_THROW(float_parameter(pcg, "step_h"), std::logic_error);          // the explicit step's only
  EXPECT_THROW(float_parameter(chebyshev, "IPC_k"), std::logic_error);     // Chebyshev reads none
  EXPECT_THROW(int_parameter(pcg, "IPC_k"), std::logic_error);             // a float, not an int
  EXPECT_THROW(float_parameter(pcg, "not a parameter"), std::logic_error);
}

}  // namespace
