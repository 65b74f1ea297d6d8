#include "core/clock.h"

#include <chrono>
#include <stdexcept>

namespace olvek::core {

std::optional<uint64_t> system_time_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
}

uint64_t system_time_ms_or_throw() {
  auto now = system_time_ms();
  if (!now) throw std::runtime_error("system clock is before the Unix epoch");
  return *now;
}

uint64_t steady_time_ms() {
  auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

}  // namespace olvek::core
