/*
 * Collects timed events for launches, copies, fills and syncs in two independent forms: a list of
 * single events, gathered between start_profile and stop_profile, and running totals per kind and
 * kernel name, printed as a table with the longest total time first. Both are filled by
 * record_profile_event and guarded by one mutex, while two atomic flags say which form is on. The
 * totals are never cleared, so each print covers everything recorded since the summary was first
 * turned on.
 */
#include "profile.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace port::host {

// Both flags are constant-initialised, so no later initialiser can undo the store that the
// environment check below makes before main.
std::atomic<bool> profile_on{false};
std::atomic<bool> profile_summary_on{false};

namespace {
std::mutex& events_mutex() {
  static std::mutex m;
  return m;
}
std::vector<ProfileEvent>& events() {
  static std::vector<ProfileEvent> v;
  return v;
}
struct Totals {
  long long calls = 0;
  long long pooled = 0;
  long long size = 0;  // blocks or bytes
  long long ns = 0;
};

const char* kind_name(ProfileEventKind kind) {
  switch (kind) {
    case ProfileEventKind::launch: return "launch";
    case ProfileEventKind::copy_to_host: return "copy to host";
    case ProfileEventKind::copy_to_device: return "copy to device";
    case ProfileEventKind::copy_on_device: return "copy on device";
    case ProfileEventKind::copy_on_host: return "copy on host";
    case ProfileEventKind::fill: return "fill";
    case ProfileEventKind::synchronize: return "synchronize";
  }
  return "other";
}

// Keyed by kind, then by name for launches (kernel names are string
// literals, but one name may sit at several addresses).
std::map<std::pair<int, std::string>, Totals>& summary() {
  static std::map<std::pair<int, std::string>, Totals> m;
  return m;
}

void print_summary_at_exit() { print_profile_summary(stderr); }

// SORVEL_PROFILE set to anything but "" or "0" turns the summary on before
// main and prints it when the process exits.
[[maybe_unused]] const bool summary_from_environment = [] {
  const char* v = std::getenv("SORVEL_PROFILE");
  if (v && *v && std::strcmp(v, "0") != 0) {
    // Built before the exit handler is registered, so they outlive it.
    events_mutex();
    summary();
    start_profile_summary();
    std::atexit(print_summary_at_exit);
    return true;
  }
  return false;
}();

}  // namespace

void start_profile_summary() { profile_summary_on.store(true, std::memory_order_relaxed); }

void print_profile_summary(std::FILE* out) {
  std::vector<std::pair<std::pair<int, std::string>, Totals>> rows;
  {
    // Copies the totals under the lock, so recording threads don't wait for the sort or the
    // output.
    std::lock_guard<std::mutex> lock(events_mutex());
    rows.assign(summary().begin(), summary().end());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
  Totals launches, copies;
  for (const auto& [key, t] : rows) {
    // Every kind except launch is summed into copies, fills and synchronisations included.
    Totals& sum = key.first == static_cast<int>(ProfileEventKind::launch) ? launches : copies;
    sum.calls += t.calls;
    sum.pooled += t.pooled;
    sum.size += t.size;
    sum.ns += t.ns;
  }
  std::fprintf(out, "[Sorvel profile] launches %lld (pooled %lld) %.3f ms; copies, fills and syncs %lld, %lld bytes, %.3f ms\n",
               launches.calls, launches.pooled, launches.ns * 1e-6, copies.calls, copies.size, copies.ns * 1e-6);
  std::fprintf(out, "[Sorvel profile] %12s %8s %8s %12s %12s  %s\n", "ms", "calls", "pooled", "us/call", "blocks|bytes",
               "kind: name");
  for (const auto& [key, t] : rows) {
    // For example, 3000000 ns over 4 calls prints as 3.000 ms and 750.00 us per call.
    std::fprintf(out, "[Sorvel profile] %12.3f %8lld %8lld %12.2f %12lld  %s: %s\n", t.ns * 1e-6, t.calls, t.pooled,
                 t.calls ? t.ns * 1e-3 / t.calls : 0.0, t.size, kind_name(static_cast<ProfileEventKind>(key.first)),
                 key.second.c_str());
  }
  std::fflush(out);
}

// A steady clock ignores changes to the system time; its epoch is arbitrary, so only differences
// between two readings mean anything.
long long profile_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void start_profile() {
  std::lock_guard<std::mutex> lock(events_mutex());
  // Starting again drops events that were not yet collected by stop_profile.
  events().clear();
  events().reserve(1 << 16);
  profile_on.store(true, std::memory_order_relaxed);
}

std::vector<ProfileEvent> stop_profile() {
  std::lock_guard<std::mutex> lock(events_mutex());
  profile_on.store(false, std::memory_order_relaxed);
  return std::exchange(events(), {});
}

void record_profile_event(const ProfileEvent& event) {
  std::lock_guard<std::mutex> lock(events_mutex());
  // The flag is read under the mutex that stop_profile holds while clearing it, so a thread that
  // waited there drops its event instead of adding it to the emptied list.
  if (profile_on.load(std::memory_order_relaxed)) events().push_back(event);
  if (profile_summary_on.load(std::memory_order_relaxed)) {
    const bool launch = event.kind == ProfileEventKind::launch;
    // Other kinds share an empty name and so get one row each; a new key starts from zeroed
    // totals.
    Totals& t = summary()[{static_cast<int>(event.kind), launch ? event.name : ""}];
    t.calls += 1;
    t.pooled += event.pooled;
    t.size += event.size;
    t.ns += event.end_ns - event.begin_ns;
  }
}

}  // namespace port::host
