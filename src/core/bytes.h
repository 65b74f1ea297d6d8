// Byte strings, fixed-size hashes and keys, hex and little-endian helpers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvek::core {

using Bytes = std::vector<uint8_t>;
using Hash32 = std::array<uint8_t, 32>;     // SHA3-256 / Vozada256 output, Ed25519 public key
using Signature = std::array<uint8_t, 64>;  // Ed25519 signature
using ByteView = std::span<const uint8_t>;

// The value of one hex digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hex of every byte, first byte first.
std::string to_hex(ByteView data);
// The same, appended to `out`.
void append_hex(std::string& out, ByteView data);

// The first `digits` characters of to_hex(data) (all of them when shorter).
std::string short_hex(ByteView data, size_t digits);

// Decodes hex digits of either case; absent on an odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view text);

// Like from_hex, but only for exactly 32 encoded bytes.
std::optional<Hash32> hash32_from_hex(std::string_view text);

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }

inline void put_u32_le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_u64_le(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_bytes(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

// Written out byte by byte, which the compiler turns into one load on a
// little-endian machine (a loop it leaves as a loop).
inline uint64_t load_u64_le(const uint8_t* p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 | static_cast<uint64_t>(p[2]) << 16 |
         static_cast<uint64_t>(p[3]) << 24 | static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

inline uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void store_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace olvek::core
