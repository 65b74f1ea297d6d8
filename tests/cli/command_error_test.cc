/*
 * Checks the multi-line reports CommandError builds: a message alone, or the message followed by a
 * blank line, "Caused by:" and its causes indented four spaces, numbered from 0 when there are
 * several.
 */
#include "cli/command_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace olvek::cli {
namespace {

TEST(CommandErrorTest, ReportFormShowsTheCauseChain) {
  // Continuation lines of a cause keep its indent; under a numbered cause they line up past the
  // "1: " prefix, seven spaces in all, as the "b\nc" case shows.
  const struct {
    CommandError error;
    const char* report;
  } cases[] = {
      {{"Invalid address: must be ovk1 + 64 hex chars (68 total)", {}},
       "Invalid address: must be ovk1 + 64 hex chars (68 total)"},
      {{"two\nlines", {}}, "two\nlines"},
      {{"IO error: Broken pipe (os error 32)", {"Broken pipe (os error 32)"}},
       "IO error: Broken pipe (os error 32)\n\nCaused by:\n    Broken pipe (os error 32)"},
      {{"outer", {"first\nsecond"}}, "outer\n\nCaused by:\n    first\n    second"},
      {{"outer", {"a", "b\nc"}}, "outer\n\nCaused by:\n    0: a\n    1: b\n       c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(CommandErrorTest, OperatingSystemErrorsNameTheirNumber) {
  EXPECT_EQ(CommandError::os(EADDRINUSE).report(), "Address already in use (os error 98)");
  EXPECT_EQ(CommandError::os(ENOENT).report(), "No such file or directory (os error 2)");
  EXPECT_EQ(CommandError::core(core::OlvekError::key_error("private key must be 32 bytes")).report(),
            "Key error: private key must be 32 bytes");
}

}  // namespace
}  // namespace olvek::cli
