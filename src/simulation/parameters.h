// The simulation parameters: the one table of every key a solver reads (which
// solvers read it, each reader's default, the floor its reader raises a value
// to, what set_parameter accepts, and whether it is an integer, a float or a
// switch), the readers the solvers call every time they need a value, and the
// check set_parameter runs before it stores one.
//
// A value travels: Simulator::set_parameter checks it against the table
// (check_parameter_value) and stores it; a solver's step calls a reader with
// its key, the reader looks the key up in the table, asks the facade through
// SolverBase::get_parameter with the default of the solver it runs in
// (SolverBase::kind), applies the floor, and the step passes the result to
// its kernels as a plain argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

class SolverBase;

// The solver types, in the order Simulator::get_all_solver lists them.
enum class SolverKind : int { Explicit = 0, PCG = 1, Chebyshev = 2, PNCG = 3 };
inline constexpr std::size_t kSolverKinds = 4;

// The type name of a solver kind ("Explicit", "PCG", "Chebyshev", "PNCG").
const char* solver_kind_name(SolverKind kind);

// How the readers turn the stored float into a value.
enum class ParameterKind : int {
  Int,     // truncated towards zero, raised to the floor
  Float,   // raised to the floor
  Switch,  // on when greater than 0
};

// Most velocity smoothing passes "smooth_times" may ask for (doubled while
// stitches are pending): each pass is a launch, and a frame must end.
inline constexpr float kMaxSmoothTimes = 1000.0f;

// Default of a solver that does not read the key.
inline constexpr float kNotRead = std::numeric_limits<float>::quiet_NaN();

struct ParameterSpec {
  const char* key;
  ParameterKind kind;
  // Default of each solver that reads the key, by SolverKind; kNotRead for
  // the others.
  std::array<float, kSolverKinds> defaults;
  // Int and Float readers raise the stored value to this (unused for switches).
  float floor;
  // set_parameter rejects values above this (unit names it in the message) ...
  float most;
  const char* unit;
  // ... and infinities when this is set (ints and floats refuse them
  // always, every kind refuses NaN).
  bool finite_only;
  const char* use;
};

namespace parameter_defaults {
constexpr std::array<float, kSolverKinds> explicit_only(float v) { return {v, kNotRead, kNotRead, kNotRead}; }
constexpr std::array<float, kSolverKinds> pcg_only(float v) { return {kNotRead, v, kNotRead, kNotRead}; }
constexpr std::array<float, kSolverKinds> explicit_and_pcg(float explicit_value, float pcg_value) {
  return {explicit_value, pcg_value, kNotRead, kNotRead};
}
constexpr std::array<float, kSolverKinds> explicit_and_pcg(float v) { return explicit_and_pcg(v, v); }
inline constexpr float kNoMost = std::numeric_limits<float>::infinity();
}  // namespace parameter_defaults

// Every key some solver reads. Chebyshev and PNCG read none: their
// stiffnesses and intervals are fixed values of their own. A key outside the
// table may still be stored; no solver reads it.
inline constexpr ParameterSpec kParameterTable[] = {
    // clang-format off
    {"sewing_forced_connect_frame", ParameterKind::Int, parameter_defaults::explicit_and_pcg(80.0f, 20.0f),
     1.0f, parameter_defaults::kNoMost, "", false,
     "frame after which every pending stitch is welded regardless of distance"},
    {"step_h", ParameterKind::Float, parameter_defaults::explicit_only(0.0001f),
     0.000001f, parameter_defaults::kNoMost, "", false, "substep length (s)"},
    {"update_pick_substeps", ParameterKind::Int, parameter_defaults::explicit_only(10.0f),
     1.0f, parameter_defaults::kNoMost, "", false, "picks applied every this many substeps"},
    {"update_collision_substeps", ParameterKind::Int, parameter_defaults::explicit_only(20.0f),
     1.0f, parameter_defaults::kNoMost, "", false, "contact detection every this many substeps"},
    {"IPC_k", ParameterKind::Float, parameter_defaults::explicit_and_pcg(1500.0f),
     0.0f, parameter_defaults::kNoMost, "", true, "contact barrier stiffness"},
    {"sewing_k", ParameterKind::Float, parameter_defaults::explicit_and_pcg(2000.0f, 1000000.0f),
     0.0f, parameter_defaults::kNoMost, "", false, "stitch stiffness factor"},
    {"max_vel", ParameterKind::Float, parameter_defaults::explicit_only(1000.0f),
     0.0f, parameter_defaults::kNoMost, "", false, "velocity magnitude limit (m/s)"},
    {"collision_collect_ee", ParameterKind::Switch, parameter_defaults::explicit_and_pcg(1.0f),
     0.0f, parameter_defaults::kNoMost, "", false, "edge-edge contacts"},
    {"collision_collect_tp", ParameterKind::Switch, parameter_defaults::explicit_and_pcg(1.0f),
     0.0f, parameter_defaults::kNoMost, "", false, "triangle-point contacts"},
    {"smooth_times", ParameterKind::Int, parameter_defaults::explicit_and_pcg(5.0f, 1.0f),
     0.0f, kMaxSmoothTimes, "passes", false, "velocity smoothing passes (doubled while stitches are pending)"},
    {"bending_k", ParameterKind::Float, parameter_defaults::pcg_only(1.0f),
     0.0f, parameter_defaults::kNoMost, "", false, "bending stiffness"},
    // clang-format on
};

// The table entry of `key`, or null for a key no solver reads.
const ParameterSpec* find_parameter(const std::string& key);

// Whether solver `kind` reads `entry`'s key, and its default there.
bool reads_parameter(const ParameterSpec& entry, SolverKind kind);

// Throws std::invalid_argument, naming the key and the accepted range, for a
// value no frame can use: above the table's `most` (e.g. "smooth_times" above
// kMaxSmoothTimes, a frame that does not end), NaN for any key, and an
// infinity for an int or float key ("max_vel" -inf stops the cloth, "IPC_k"
// inf is an infinite barrier force). Every other value has a use: the
// readers floor it. Keys outside the table pass.
void check_parameter_value(const std::string& key, float value);

// ---- readers ------------------------------------------------------------------------
// Each looks `key` up in the table and reads it with the default of the
// solver it is called for; a key that is not in the table, of another kind,
// or not read by that solver throws std::logic_error (a reading site out of
// step with the table).
int int_parameter(const SolverBase& solver, const std::string& key);
float float_parameter(const SolverBase& solver, const std::string& key);
bool switch_parameter(const SolverBase& solver, const std::string& key);
// Whether this frame welds every pending stitch: frame > the
// "sewing_forced_connect_frame" reading.
bool sewing_forced(const SolverBase& solver);
// Velocity smoothing passes: the "smooth_times" reading, doubled while
// stitches are pending (in 64 bits, so the doubling cannot overflow).
std::int64_t smoothing_passes(const SolverBase& solver);
