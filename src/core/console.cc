/*
 * Keeps standard error ordered after standard output, and ends the process without running static
 * destructors or atexit handlers.
 */
#include "core/console.h"

#include <cstdlib>

namespace olvek::core {

void write_stderr(std::string_view text, std::FILE* err, std::FILE* out) {
  std::fflush(out);
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace olvek::core
