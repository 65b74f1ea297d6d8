// UTF-8 checks for text that comes from outside the program (arguments,
// files, JSON strings, request paths).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace olvek::core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes with every ill-formed byte replaced by U+FFFD, for messages that
// must quote outside input.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode White_Space characters (blanks, tabs, line ends,
// U+0085, U+00A0, U+2000..U+200A and the others) at either end.
std::string_view trim_unicode_space(std::string_view text);

// The pieces of the text between runs of Unicode White_Space characters;
// never an empty piece.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace olvek::core
