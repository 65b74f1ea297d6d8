#include "core/console.h"

#include <cstdio>

namespace olvek::core {

void write_stderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace olvek::core
