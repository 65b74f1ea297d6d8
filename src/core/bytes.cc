/*
 * Hex encoding and decoding of byte strings. to_hex and short_hex build on append_hex, which
 * writes through a table of digit pairs, while hash32_from_hex checks the length before from_hex
 * decodes.
 */
#include "core/bytes.h"

namespace olvek::core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string to_hex(ByteView data) {
  std::string out;
  append_hex(out, data);
  return out;
}

void append_hex(std::string& out, ByteView data) {
  // Both digits of each byte value, so that a byte is one two-character copy.
  static constexpr std::array<char, 512> kPairs = [] {
    std::array<char, 512> pairs{};
    for (size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kHexDigits[b >> 4];
      pairs[2 * b + 1] = kHexDigits[b & 0xF];
    }
    return pairs;
  }();
  size_t at = out.size();
  // Grows `out` once to its final size and writes the pairs in place: appending 3 bytes to a
  // 10-character string resizes it to 16 and writes from offset 10.
  out.resize(at + data.size() * 2);
  char* p = out.data() + at;
  for (uint8_t b : data) {
    std::memcpy(p, &kPairs[2 * b], 2);
    p += 2;
  }
}

std::string short_hex(ByteView data, size_t digits) {
  // Rounds up to whole bytes, then trims: 5 digits encode 3 bytes as 6 characters, cut back to 5.
  size_t bytes = (digits + 1) / 2;
  std::string hex = to_hex(data.first(std::min(bytes, data.size())));
  if (hex.size() > digits) hex.resize(digits);
  return hex;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Hash32> hash32_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  Hash32 out;
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

}  // namespace olvek::core
