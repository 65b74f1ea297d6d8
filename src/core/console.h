// The process's standard streams as every part of the system writes to them.
#pragma once

#include <cstdio>
#include <string_view>

namespace olvek::core {

// Writes `text` to the error stream `err` at once, after flushing the output
// stream `out`, so that when both go to one pipe or file what was printed
// earlier comes first. Every write to standard error goes through here;
// code that is handed its streams (for tests) passes them.
void write_stderr(std::string_view text, std::FILE* err = stderr, std::FILE* out = stdout);

// Flushes both standard streams and ends the process at once with `status`,
// so threads still running never meet static destructors.
[[noreturn]] void end_process(int status);

}  // namespace olvek::core
