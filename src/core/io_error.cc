/*
 * Builds IoError values from errno codes and gives each error kind a fixed description. from_os
 * gives only EPIPE and ETIMEDOUT their own kinds, files every other code under Other, and keeps
 * the raw code in os_code.
 */
#include "core/io_error.h"

#include <cerrno>
#include <cstring>

namespace olvek::core {

IoError IoError::from_os(int errno_value) {
  Kind kind = Kind::Other;
  // Two separate ifs rather than a switch: each test sets kind only for its own code, so any other
  // errno keeps Other.
  if (errno_value == EPIPE) kind = Kind::BrokenPipe;
  if (errno_value == ETIMEDOUT) kind = Kind::TimedOut;
  return {kind, os_error_text(errno_value), errno_value};
}

std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::InvalidData:
      return "invalid data";
    case IoError::Kind::UnexpectedEof:
      return "unexpected end of file";
    case IoError::Kind::WriteZero:
      return "write zero";
    case IoError::Kind::BrokenPipe:
      return "broken pipe";
    case IoError::Kind::TimedOut:
      return "timed out";
    case IoError::Kind::Other:
      break;
  }
  return "other error";
}

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // The errno value follows the library text, so two codes that share a text still show different
  // numbers.
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace olvek::core
