/*
 * Replaces the storage library's log writer with one that appends lines to the store's LOG file
 * and never stops the process when a write fails. open_store_log creates the directory, moves any
 * earlier LOG aside under a name carrying the current microseconds, then opens a fresh LOG for
 * appending. StoreLog owns that descriptor and closes it when destroyed. Each line gets a UTC
 * stamp, is formatted into a fixed buffer and goes out in one write call.
 */
#include "core/store_log.h"

#include <fcntl.h>
#include <rocksdb/env.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

namespace olvek::core {

namespace {

class StoreLog final : public rocksdb::Logger {
 public:
  explicit StoreLog(int fd) : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), fd_(fd) {}
  ~StoreLog() override { ::close(fd_); }

  using rocksdb::Logger::Logv;
  // One write per line, so lines of the library's threads never mix; a line
  // that does not fit the buffer is cut.
  void Logv(const char* format, va_list ap) override {
    char line[4096];
    size_t used = stamp(line, sizeof line);
    int written = std::vsnprintf(line + used, sizeof line - used, format, ap);
    // vsnprintf returns the full length it wanted, so the count is clamped to keep one byte free
    // for the line feed. With a 27-byte stamp and a 5000-character message, used becomes 27 + 4068
    // = 4095.
    if (written > 0) used += std::min(static_cast<size_t>(written), sizeof line - used - 1);
    if (used == 0 || line[used - 1] != '\n') line[used++] = '\n';
    ssize_t ignored = ::write(fd_, line, used);  // a full disk drops the line, nothing more
    static_cast<void>(ignored);
  }

 private:
  // "2026/12/16-21:31:00.123456 " (UTC) at the start of `out`.
  static size_t stamp(char* out, size_t size) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    int n = std::snprintf(out, size, "%04d/%02d/%02d-%02d:%02d:%02d.%06lld ", utc.tm_year + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1'000'000));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  int fd_;
};

uint64_t unix_micros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::shared_ptr<rocksdb::Logger> open_store_log(const std::filesystem::path& store) {
  std::error_code ignored;
  std::filesystem::create_directories(store, ignored);
  const std::filesystem::path log = store / "LOG";
  // Errors are ignored: when there is no earlier LOG the rename simply fails and the new file is
  // still created.
  std::filesystem::rename(log, store / ("LOG.old." + std::to_string(unix_micros())), ignored);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_shared<StoreLog>(fd);
}

}  // namespace olvek::core
