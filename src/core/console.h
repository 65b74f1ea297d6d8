// The process's standard streams as every part of the system writes to them.
#pragma once

#include <string_view>

namespace olvek::core {

// Writes `text` to standard error at once, after flushing standard output,
// so that when both streams go to one pipe or file, what was printed
// earlier comes first. Every write to standard error goes through here.
void write_stderr(std::string_view text);

}  // namespace olvek::core
