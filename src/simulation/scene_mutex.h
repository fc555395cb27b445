// Lock over the facade's solver: frame steps and picking share it, scene
// uploads, object updates, read-backs and release take it alone. A waiting
// exclusive caller holds the gate, so new shared holders queue behind it and
// back-to-back frames cannot starve it.
#pragma once

#include <mutex>
#include <shared_mutex>

class SceneMutex {
 public:
  void lock() {
    std::lock_guard<std::mutex> gate(gate_);
    scene_.lock();
  }
  void unlock() { scene_.unlock(); }
  void lock_shared() {
    std::lock_guard<std::mutex> gate(gate_);
    scene_.lock_shared();
  }
  void unlock_shared() { scene_.unlock_shared(); }

 private:
  std::mutex gate_;
  std::shared_mutex scene_;
};
