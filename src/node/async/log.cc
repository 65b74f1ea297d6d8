/*
 * Formats the node's log lines and writes them to standard output, dropping those below a
 * process-wide level. log_at checks the level and formats the line with the current UTC time and
 * the colour choice. It then flushes stdio and writes the line under a static mutex, so lines keep
 * their order against printf output. log_notices routes the chain core's notices into log_at.
 */
#include "node/async/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace olvek::node {

namespace {

std::atomic<LogLevel> lowest_level{LogLevel::Info};

struct LevelStyle {
  const char* name;    // five characters
  const char* colour;  // ANSI colour of the level
};

const LevelStyle& style(LogLevel level) {
  static const LevelStyle styles[] = {
      {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"}, {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
  };
  // Indexes by the enum's value, so the table must list the levels in LogLevel's order, Trace
  // first.
  return styles[static_cast<size_t>(level)];
}

bool colour_wanted() {
  // Read once, at the first line logged, so a later change to NO_COLOR is never seen.
  static const bool wanted = [] {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
  }();
  return wanted;
}

// Retries on EINTR and resumes after a partial write; any other error, or a write of zero bytes,
// drops the rest.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

core::Notices log_notices() {
  return [](core::NoticeLevel level, std::string_view text) {
    log_at(level == core::NoticeLevel::Warn ? LogLevel::Warn : LogLevel::Info, text);
  };
}

void set_log_level(LogLevel lowest) { lowest_level.store(lowest, std::memory_order_relaxed); }

bool log_enabled(LogLevel level) { return level >= lowest_level.load(std::memory_order_relaxed); }

std::string format_log_line(LogLevel level, std::string_view message, std::chrono::system_clock::time_point at,
                            bool colour) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(at.time_since_epoch()).count();
  // Floors toward negative infinity so the fraction stays in 0..999999: -1 µs gives secs -1 and
  // fraction 999999.
  std::time_t secs = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  long fraction = static_cast<long>(micros - static_cast<int64_t>(secs) * 1000000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  const LevelStyle& s = style(level);
  std::string line;
  line.reserve(message.size() + 64);
  if (colour) {
    line.append("\x1b[2m").append(stamp).append("\x1b[0m ").append(s.colour).append(s.name).append("\x1b[0m ");
  } else {
    line.append(stamp).append(" ").append(s.name).append(" ");
  }
  line.append(message).append("\n");
  return line;
}

void log_at(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  std::string line = format_log_line(level, message, std::chrono::system_clock::now(), colour_wanted());
  // Serializes writers so one line's partial writes never interleave with another thread's.
  static std::mutex writing;
  std::lock_guard<std::mutex> hold(writing);
  std::fflush(stdout);  // keep order with what was printed through stdio
  write_all(line);
}

}  // namespace olvek::node
