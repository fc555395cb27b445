#include "port/device.cuh"
#include "simulation/parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "simulation/solver_base.h"

const char* solver_kind_name(SolverKind kind) {
  switch (kind) {
    case SolverKind::Explicit: return "Explicit";
    case SolverKind::PCG: return "PCG";
    case SolverKind::Chebyshev: return "Chebyshev";
    case SolverKind::PNCG: return "PNCG";
  }
  return "";
}

const ParameterSpec* find_parameter(const std::string& key) {
  for (const ParameterSpec& entry : kParameterTable)
    if (key == entry.key) return &entry;
  return nullptr;
}

bool reads_parameter(const ParameterSpec& entry, SolverKind kind) {
  return !std::isnan(entry.defaults[static_cast<std::size_t>(kind)]);
}

namespace {

// What set_parameter accepts for `entry`, and how the reader takes it:
// "any finite number; below 1e-06 read as 1e-06".
std::string accepted_range(const ParameterSpec& entry) {
  char text[160];
  if (entry.kind == ParameterKind::Switch) return "any number but NaN; above 0 is on";
  const char* unit_gap = entry.unit[0] != '\0' ? " " : "";
  if (std::isfinite(entry.most))
    std::snprintf(text, sizeof text, "a finite number at most %g%s%s; below %g read as %g", entry.most, unit_gap,
                  entry.unit, entry.floor, entry.floor);
  else
    std::snprintf(text, sizeof text, "any finite number; below %g read as %g", entry.floor, entry.floor);
  return text;
}

}  // namespace

void check_parameter_value(const std::string& key, float value) {
  const ParameterSpec* entry = find_parameter(key);
  if (entry == nullptr) return;
  char text[256] = "";
  // NaN has no order, so no reader can floor or compare it; an infinite
  // count or length is no value a frame can run with. Switches only ask
  // "above 0", which every number but NaN answers.
  const bool finite_needed = entry->finite_only || entry->kind != ParameterKind::Switch;
  if (value > entry->most)
    std::snprintf(text, sizeof text, "set_parameter: \"%s\" must be at most %g%s%s, got %g", entry->key, entry->most,
                  entry->unit[0] != '\0' ? " " : "", entry->unit, value);
  else if (std::isnan(value) || (finite_needed && !std::isfinite(value)))
    std::snprintf(text, sizeof text, "set_parameter: \"%s\" must be %s, got %g (accepted: %s)", entry->key,
                  entry->kind == ParameterKind::Switch ? "a number" : "a finite number", value,
                  accepted_range(*entry).c_str());
  if (text[0] != '\0') throw std::invalid_argument(text);
}

namespace {

// The entry of `key` as read by `solver` as a `kind` parameter.
const ParameterSpec& reading(const SolverBase& solver, const std::string& key, ParameterKind kind) {
  const ParameterSpec* entry = find_parameter(key);
  const SolverKind solver_kind = solver.kind();
  if (entry == nullptr || entry->kind != kind || !reads_parameter(*entry, solver_kind))
    throw std::logic_error("parameter \"" + key + "\" is not in the table as a parameter of this kind read by " +
                           solver_kind_name(solver_kind));
  return *entry;
}

float default_of(const ParameterSpec& entry, const SolverBase& solver) {
  return entry.defaults[static_cast<std::size_t>(solver.kind())];
}

}  // namespace

int int_parameter(const SolverBase& s, const std::string& key) {
  const ParameterSpec& entry = reading(s, key, ParameterKind::Int);
  return std::max(static_cast<int>(entry.floor), port::saturating_cast<int>(s.get_parameter(key, default_of(entry, s))));
}

float float_parameter(const SolverBase& s, const std::string& key) {
  const ParameterSpec& entry = reading(s, key, ParameterKind::Float);
  const float value = s.get_parameter(key, default_of(entry, s));
  return value > entry.floor ? value : entry.floor;
}

bool switch_parameter(const SolverBase& s, const std::string& key) {
  const ParameterSpec& entry = reading(s, key, ParameterKind::Switch);
  return s.get_parameter(key, default_of(entry, s)) > 0.0f;
}

bool sewing_forced(const SolverBase& s) { return s.frame > int_parameter(s, "sewing_forced_connect_frame"); }

std::int64_t smoothing_passes(const SolverBase& s) {
  const std::int64_t n = int_parameter(s, "smooth_times");
  return s.all_sewn ? n : 2 * n;
}
