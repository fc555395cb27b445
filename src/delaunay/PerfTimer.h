// Host timer of the triangulator's phase times: a monotonic counter read at
// start and stop; elapsed milliseconds are formed in single precision.
#pragma once

#include <chrono>
#include <cstdint>

class PerfTimer {
 public:
  PerfTimer() {
    // The counter ticks in nanoseconds.
    _recFreq = 1.0f / 1e9f;
  }
  void start() { _startCount = now(); }
  void stop() { _stopCount = now(); }
  // Milliseconds between the last start and stop.
  double value() const {
    return static_cast<double>(static_cast<float>(_stopCount - _startCount) * _recFreq * 1000.0f);
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  float _recFreq;
  std::int64_t _startCount = 0;
  std::int64_t _stopCount = 0;
};
