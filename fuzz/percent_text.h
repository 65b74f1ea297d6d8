// Percent escapes written and read plainly, independent of the code under
// test: the targets of URL and query texts judge that code against these.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace olvek::fuzz {

// Every byte as "%XX".
inline std::string encode_every_byte(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// "%" and two hex digits become their byte, with form_blanks "+" a blank; a
// "%" without two hex digits after it stays as it is.
inline std::string percent_decoded(std::string_view text, bool form_blanks) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && form_blanks) {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && core::hex_value(text[i + 1]) >= 0 &&
               core::hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(core::hex_value(text[i + 1]) * 16 + core::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace olvek::fuzz
