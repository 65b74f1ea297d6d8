/*
 * Checks the byte helpers: hex encoding with strict decoding, hex truncated to a digit count, and
 * writing and reading 64- and 32-bit integers little-endian.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace olvek::core {
namespace {

TEST(BytesTest, HexRoundTripAndRefusals) {
  Bytes data = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(data), "0001abff");
  EXPECT_EQ(from_hex("0001ABff"), data);
  EXPECT_EQ(from_hex(""), Bytes{});
  // An odd number of digits is refused, as is any non-hex digit.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  // 62 digits decode to only 31 bytes, so a 32-byte hash refuses them.
  EXPECT_FALSE(hash32_from_hex(std::string(62, 'a')));
  EXPECT_TRUE(hash32_from_hex(std::string(64, 'a')));
}

TEST(BytesTest, ShortHex) {
  Hash32 h{};
  h[0] = 0xde;
  h[1] = 0xad;
  EXPECT_EQ(short_hex(h, 16), "dead000000000000");
  // The limit counts digits, not bytes, so 3 stops halfway through the second byte.
  EXPECT_EQ(short_hex(h, 3), "dea");
  EXPECT_EQ(short_hex(Bytes{0x12}, 16), "12");
}

TEST(BytesTest, LittleEndian) {
  Bytes out;
  put_u64_le(out, 0x0102030405060708ULL);
  put_u32_le(out, 0xaabbccdd);
  EXPECT_EQ(to_hex(out), "0807060504030201ddccbbaa");
  EXPECT_EQ(load_u64_le(out.data()), 0x0102030405060708ULL);
  EXPECT_EQ(load_u32_le(out.data() + 8), 0xaabbccddu);
}

}  // namespace
}  // namespace olvek::core
