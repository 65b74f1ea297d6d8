/*
 * Hands notices to a sink when one is set, and builds a sink that writes to standard error.
 */
#include "core/notices.h"

#include <string>

#include "core/console.h"

namespace olvek::core {

void notice(const Notices& notices, NoticeLevel level, std::string_view text) {
  if (notices) notices(level, text);
}

// Adds the line feed that notice texts leave out.
Notices notices_on_stderr() {
  return [](NoticeLevel, std::string_view text) { write_stderr(std::string(text) + "\n"); };
}

}  // namespace olvek::core
