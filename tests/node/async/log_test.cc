/*
 * Tests the log line formatter and the level filter: format_log_line is checked at a fixed time
 * for each level, plain and coloured, and captured stdout shows which levels get printed.
 */
#include "node/async/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvek::node {
namespace {

using namespace std::chrono;

TEST(LogTest, LineForm) {
  // 2024-02-29T23:59:58.000042Z
  const auto at = system_clock::time_point(seconds(1709251198) + microseconds(42));
  struct Case {
    LogLevel level;
    bool colour;
    std::string line;
  };
  // Level names are padded to five characters, so INFO and WARN gain a leading space; colour dims
  // the timestamp and tints the level, each closed by a reset.
  const std::vector<Case> cases = {
      {LogLevel::Info, false, "2024-02-29T23:59:58.000042Z  INFO hello\n"},
      {LogLevel::Warn, false, "2024-02-29T23:59:58.000042Z  WARN hello\n"},
      {LogLevel::Error, false, "2024-02-29T23:59:58.000042Z ERROR hello\n"},
      {LogLevel::Debug, false, "2024-02-29T23:59:58.000042Z DEBUG hello\n"},
      {LogLevel::Trace, false, "2024-02-29T23:59:58.000042Z TRACE hello\n"},
      {LogLevel::Info, true, "\x1b[2m2024-02-29T23:59:58.000042Z\x1b[0m \x1b[32m INFO\x1b[0m hello\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.level, "hello", at, c.colour), c.line);
}

// Assumes no earlier test left the level raised; resetting to Info restores the default.
TEST(LogTest, LevelFilterDefaultsToInfo) {
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  EXPECT_TRUE(log_enabled(LogLevel::Info));
  set_log_level(LogLevel::Debug);
  EXPECT_TRUE(log_enabled(LogLevel::Debug));
  EXPECT_FALSE(log_enabled(LogLevel::Trace));
  set_log_level(LogLevel::Info);
  ::testing::internal::CaptureStdout();
  log_debug("dropped");
  log_info("kept");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find(" INFO"), std::string::npos);
  // "kept\n" is five characters, so the output must end with that message.
  EXPECT_EQ(out.substr(out.size() - 5), "kept\n");
}

}  // namespace
}  // namespace olvek::node
