#include "core/utf8.h"

#include <cstdint>

namespace olvek::core {

namespace {

// The UTF-8 encodings of the code points with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",      // U+0085 next line
    "\xc2\xa0",      // U+00A0 no-break space
    "\xe1\x9a\x80",  // U+1680 ogham space mark
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",  // U+2000..U+200A
    "\xe2\x80\xa8",                                                                  // U+2028 line separator
    "\xe2\x80\xa9",                                                                  // U+2029 paragraph separator
    "\xe2\x80\xaf",                                                                  // U+202F narrow no-break space
    "\xe2\x81\x9f",                                                                  // U+205F medium mathematical space
    "\xe3\x80\x80",                                                                  // U+3000 ideographic space
};

// The length of the white space character that text starts with (at_end:
// ends with), 0 when there is none. In valid UTF-8 a lead byte is never a
// continuation byte, so matching whole encodings at either end is exact.
size_t space_length(std::string_view text, bool at_end) {
  for (std::string_view space : kWhiteSpace) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// The length of the well-formed sequence starting at bytes[at], or 0.
size_t sequence_length(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t length = sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    size_t length = sequence_length(bytes, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = space_length(text, false)) text.remove_prefix(n);
  while (size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = 0; at < text.size();) {
    size_t n = space_length(text.substr(at), false);
    if (n == 0) {
      ++at;
      continue;
    }
    if (at > start) pieces.push_back(text.substr(start, at - start));
    at += n;
    start = at;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace olvek::core
