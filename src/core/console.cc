#include "core/console.h"

namespace olvek::core {

void write_stderr(std::string_view text, std::FILE* err, std::FILE* out) {
  std::fflush(out);
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

}  // namespace olvek::core
