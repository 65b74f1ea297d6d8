// The clock: where the node's time comes from. One interface with the two
// readings every part needs, handed to the node once (NodeOptions::clock),
// so that a test can move all of the node's time at once, as LevelDB's Env
// is the one seam for its files:
//   - the wall clock, for the block rules' time check and the records
//     stamped with a time (Unix milliseconds through unix_ms);
//   - the monotonic clock, for intervals and deadlines (the download's
//     request, peer activity, bans, rate windows, mempool ages, finality
//     latency); never set back, unrelated to the epoch.
// The chain core's rules read neither: they take the time as a parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace olvek::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The operating system's clocks, one for the whole process.
std::shared_ptr<const Clock> system_clock();

// The wall clock as whole milliseconds since the Unix epoch, seconds * 1000
// + nanoseconds / 1,000,000. Absent when the clock is set before the epoch.
std::optional<uint64_t> unix_ms(const Clock& clock);

// unix_ms for callers that must stop when the clock is before the epoch:
// throws std::runtime_error("system clock is before the Unix epoch").
uint64_t unix_ms_or_throw(const Clock& clock);

// The monotonic clock in whole milliseconds, for intervals only.
uint64_t monotonic_ms(const Clock& clock);

// unix_ms(*system_clock()): for the times that are not a node's (a command's
// own, a wallet's transaction).
std::optional<uint64_t> system_time_ms();
uint64_t system_time_ms_or_throw();

}  // namespace olvek::core
