// A clock that moves only when the test moves it: give it to a node
// (NodeOptions::clock) and every reading of the node's time, wall and
// monotonic, moves together. It starts at the system's time, so records a
// test stamps with the system clock stay within the block rules' drift.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/clock.h"

namespace olvek::core::testing {

class ManualClock final : public Clock {
 public:
  static std::shared_ptr<ManualClock> make() { return std::make_shared<ManualClock>(); }

  std::chrono::system_clock::time_point wall() const override {
    return wall_start_ + std::chrono::nanoseconds(moved_.load());
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return steady_start_ + std::chrono::nanoseconds(moved_.load());
  }

  // Moves both readings forward by `by`.
  void advance(std::chrono::nanoseconds by) { moved_ += by.count(); }
  // Moves both readings forward so that monotonic() reads `at`.
  void advance_to(std::chrono::steady_clock::time_point at) { moved_ = (at - steady_start_).count(); }

 private:
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> moved_{0};
};

}  // namespace olvek::core::testing
