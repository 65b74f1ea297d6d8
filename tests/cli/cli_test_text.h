// Small readings of what a command printed.
#pragma once

#include <cstddef>
#include <string>

namespace olvek::cli {

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// How often `piece` stands in `text`, overlapping places counted.
inline size_t occurrences(const std::string& text, const std::string& piece) {
  size_t found = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
  return found;
}

}  // namespace olvek::cli
