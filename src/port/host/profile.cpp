#include "profile.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace port::host {

std::atomic<bool> profile_on{false};

namespace {
std::mutex& events_mutex() {
  static std::mutex m;
  return m;
}
std::vector<ProfileEvent>& events() {
  static std::vector<ProfileEvent> v;
  return v;
}
}  // namespace

long long profile_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void start_profile() {
  std::lock_guard<std::mutex> lock(events_mutex());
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
  if (profile_on.load(std::memory_order_relaxed)) events().push_back(event);
}

}  // namespace port::host
