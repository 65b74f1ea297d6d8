/*
 * Formats printf-style text into std::string: it measures the length with vsnprintf on a copy of
 * the argument list, then writes into a string of that size.
 */
#include "cli/formatted.h"

#include <cstdarg>
#include <cstdio>

namespace olvek::cli {

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring call consumes its va_list, so a copy is measured and the original is kept for
  // the real write.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length from a formatting error yields an empty string.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

std::string hours_minutes_seconds(uint64_t seconds) {
  // For example, 3725 seconds is "01:02:05".
  return formatted("%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                   static_cast<unsigned long long>(seconds % 3600 / 60), static_cast<unsigned long long>(seconds % 60));
}

std::string repeated(std::string_view piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

}  // namespace olvek::cli
