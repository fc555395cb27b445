#include "port/device.cuh"
#include "simulation/phase_times.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace phase_times {
namespace {

struct Totals {
  double frame_start = 0.0;
  double contact_ms = 0.0;
  int depth = 0;  // nested scopes count once
  long long records = 0, active = 0, evaluations = 0;
};

Totals totals;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void drain() { (void)cudaDeviceSynchronize(); }

}  // namespace

bool enabled() {
  static const bool on = [] {
    const char* v = std::getenv("SORVEL_PHASE_TIMES");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

ContactScope::ContactScope() {
  if (!enabled() || totals.depth++ > 0) return;
  drain();
  start_ = now_ms();
}

ContactScope::~ContactScope() {
  if (!enabled()) return;
  --totals.depth;
  if (start_ < 0.0) return;
  drain();
  totals.contact_ms += now_ms() - start_;
}

void begin_frame() {
  if (!enabled()) return;
  totals = Totals{};
  totals.frame_start = now_ms();
}

void note_records(int records, int active) {
  if (!enabled()) return;
  totals.records += records;
  totals.active += active;
  ++totals.evaluations;
}

void end_frame() {
  if (!enabled()) return;
  drain();
  const double n = totals.evaluations > 0 ? static_cast<double>(totals.evaluations) : 1.0;
  std::printf("phase times: contact %g ms of frame %g ms; records %g, active %g\n", totals.contact_ms,
              now_ms() - totals.frame_start, static_cast<double>(totals.records) / n,
              static_cast<double>(totals.active) / n);
  std::fflush(stdout);
}

}  // namespace phase_times
