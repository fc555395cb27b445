// A record of what the host backend was asked to do, for benchmarks that
// split a frame into its parts: every launch (kernel name, blocks, whether it
// reached the worker pool), copy, fill and synchronisation, with its start
// and end on the steady clock, in issue order. Off unless a benchmark turns
// it on; then each call pays two clock reads and an append under a lock.
//
// The summary is the same record folded per name (calls, pooled launches,
// bytes, total time), for anyone: SORVEL_PROFILE=1 in the environment turns
// it on at start-up and prints it to stderr at exit; print_profile_summary
// prints it on request.
#pragma once

#include <atomic>
#include <cstdio>
#include <vector>

namespace port::host {

enum class ProfileEventKind : unsigned char {
  launch,
  copy_to_host,
  copy_to_device,
  copy_on_device,
  copy_on_host,
  fill,
  synchronize,
};

struct ProfileEvent {
  const char* name;  // the kernel as written at the launch, or the runtime call
  ProfileEventKind kind;
  bool pooled;       // a launch that handed blocks to the worker pool
  long long size;    // blocks of a launch, bytes of a copy or fill
  long long begin_ns;
  long long end_ns;
  int workers = 0;   // pool threads a pooled launch asked to join (the caller not counted)
};

extern std::atomic<bool> profile_on;
extern std::atomic<bool> profile_summary_on;

inline bool profile_recording() {
  return profile_on.load(std::memory_order_relaxed) || profile_summary_on.load(std::memory_order_relaxed);
}

// Starts folding events into the summary (from now on, added to what it holds).
void start_profile_summary();
// Prints the summary so far: one line per kind of call and per kernel name,
// the costliest first.
void print_profile_summary(std::FILE* out);

// Steady-clock nanoseconds, the time base of the events.
long long profile_clock_ns();

// Drops what was recorded and records from now on.
void start_profile();
// Stops recording and returns the events since start_profile.
std::vector<ProfileEvent> stop_profile();

void record_profile_event(const ProfileEvent& event);

// Records one call from its construction to its destruction while the
// profile is on.
class ProfileScope {
 public:
  ProfileScope(const char* name, ProfileEventKind kind, long long size)
      : _on(profile_recording()), _event{name, kind, false, size, _on ? profile_clock_ns() : 0, 0} {}
  ~ProfileScope() {
    if (_on) {
      _event.end_ns = profile_clock_ns();
      record_profile_event(_event);
    }
  }
  void set_pooled(bool pooled) { _event.pooled = pooled; }
  void set_workers(int workers) { _event.workers = workers; }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  bool _on;
  ProfileEvent _event;
};

}  // namespace port::host
