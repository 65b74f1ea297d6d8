/*
 * Supplies the process-wide operating-system Clock and the helpers that turn any Clock's readings
 * into whole milliseconds: wall time since the Unix epoch, or monotonic time since the steady
 * clock's own unspecified start.
 */
#include "core/clock.h"

#include <stdexcept>

namespace olvek::core {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // A function-local static is built once, even with concurrent first calls, and every caller gets
  // the same shared instance.
  static const std::shared_ptr<const Clock> clock = std::make_shared<const SystemClock>();
  return clock;
}

std::optional<uint64_t> unix_ms(const Clock& clock) {
  auto since_epoch = clock.wall().time_since_epoch();
  // A negative count is a time before 1970, which has no unsigned millisecond value.
  if (since_epoch.count() < 0) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Splitting off whole seconds first keeps the fraction in nanoseconds whatever the clock's
  // native period: 1.5 s gives 1 * 1000 + 500,000,000 / 1,000,000 = 1500.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
}

uint64_t unix_ms_or_throw(const Clock& clock) {
  auto now = unix_ms(clock);
  if (!now) throw std::runtime_error("system clock is before the Unix epoch");
  return *now;
}

uint64_t monotonic_ms(const Clock& clock) {
  auto since_start = clock.monotonic().time_since_epoch();
  // duration_cast truncates, and the steady clock's start is unspecified, so only differences of
  // these values mean anything.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

std::optional<uint64_t> system_time_ms() { return unix_ms(*system_clock()); }

uint64_t system_time_ms_or_throw() { return unix_ms_or_throw(*system_clock()); }

}  // namespace olvek::core
