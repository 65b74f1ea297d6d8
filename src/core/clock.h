// The system clock as the chain core reads it: whole milliseconds since the
// Unix epoch, seconds * 1000 + nanoseconds / 1,000,000.
#pragma once

#include <cstdint>
#include <optional>

namespace olvek::core {

// Absent when the clock is set before the epoch.
std::optional<uint64_t> system_time_ms();

// system_time_ms() for callers that must stop when the clock is before the
// epoch: throws std::runtime_error("system clock is before the Unix epoch").
uint64_t system_time_ms_or_throw();

// Milliseconds of the monotonic clock, for measuring intervals (finality
// latency); unrelated to the epoch and never set back.
uint64_t steady_time_ms();

}  // namespace olvek::core
