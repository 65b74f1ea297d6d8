// Waiting in tests for what other threads or processes bring about.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace olvek::core::testing {

// A hang guard, far beyond any run's need: a sanitizer build on a busy
// two-core machine downloads a few hundred blocks in well over twenty
// seconds, and a passing test never comes near it.
inline constexpr std::chrono::minutes WAIT_GUARD{2};

// Waits, asking every `pause`, until `done` holds. Past WAIT_GUARD the test
// fails ("gave up waiting") and the answer is false; the wait asserts no
// time of its own.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  const auto give_up = std::chrono::steady_clock::now() + WAIT_GUARD;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "gave up waiting";
      return false;
    }
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace olvek::core::testing
