// The node's levelled logger: one line per event on standard output, in the
// form "2025-01-02T03:04:05.123456Z  INFO message". The time stamp is dimmed
// and the level coloured unless NO_COLOR holds a non-empty value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/notices.h"

namespace olvek::node {

enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };

// Events below `lowest` are dropped; INFO until changed.
void set_log_level(LogLevel lowest);
bool log_enabled(LogLevel level);

// Writes the line with one write call, so lines of different threads never mix.
void log_at(LogLevel level, std::string_view message);
inline void log_trace(std::string_view message) { log_at(LogLevel::Trace, message); }
inline void log_debug(std::string_view message) { log_at(LogLevel::Debug, message); }
inline void log_info(std::string_view message) { log_at(LogLevel::Info, message); }
inline void log_warn(std::string_view message) { log_at(LogLevel::Warn, message); }
inline void log_error(std::string_view message) { log_at(LogLevel::Error, message); }

// The chain core's notices (core/notices.h) as log lines: INFO for what it
// did, WARN for what it refused or found wrong.
core::Notices log_notices();

// " — ", which parts of many log lines stand between.
inline const std::string LOG_DASH = " \xE2\x80\x94 ";
// "…", which follows a hash cut short.
inline const std::string LOG_ELLIPSIS = "\xE2\x80\xA6";

// The line as written, line feed included.
std::string format_log_line(LogLevel level, std::string_view message, std::chrono::system_clock::time_point at,
                            bool colour);

}  // namespace olvek::node
