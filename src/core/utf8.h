// UTF-8 checks for text that comes from outside the program (arguments,
// files, JSON strings, request paths).
#pragma once

#include <string>
#include <string_view>

namespace olvek::core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes with every ill-formed byte replaced by U+FFFD, for messages that
// must quote outside input.
std::string lossy_utf8(std::string_view bytes);

}  // namespace olvek::core
