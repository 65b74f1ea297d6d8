/*
 * Implements ChainWork's 320-bit arithmetic over five 64-bit limbs, least significant first. Block
 * work is a single set bit. Addition and multiplication carry through a 128-bit accumulator, and
 * subtraction saturates at zero. Comparison runs from the top limb down, the encoding is a fixed
 * 40-byte little-endian form, and decimal printing uses repeated long division.
 */
#include "core/chain_work.h"

#include <algorithm>

namespace olvek::core {

ChainWork ChainWork::of_block(uint32_t difficulty) {
  // Clamping to 256 keeps the limb index at most 4: 256 sets bit 0 of limbs[4], and difficulty 14
  // gives limbs[0] = 1 << 14 = 16384.
  const uint32_t bits = std::min<uint32_t>(difficulty, 256);
  ChainWork work;
  work.limbs[bits / 64] = uint64_t{1} << (bits % 64);
  return work;
}

ChainWork& ChainWork::operator+=(const ChainWork& other) {
  // The accumulator holds one limb sum plus at most one carry bit; a carry out of the top limb is
  // dropped, which the header argues no reachable sum produces.
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < kLimbs; ++i) {
    carry += static_cast<unsigned __int128>(limbs[i]) + other.limbs[i];
    limbs[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return *this;
}

ChainWork operator-(const ChainWork& a, const ChainWork& b) {
  // Returning zero whenever a <= b means the loop only ever subtracts a smaller value, so no
  // borrow remains after the top limb.
  if (a <= b) return ChainWork{};
  ChainWork out;
  uint64_t borrow = 0;
  for (size_t i = 0; i < ChainWork::kLimbs; ++i) {
    const unsigned __int128 difference = static_cast<unsigned __int128>(a.limbs[i]) - b.limbs[i] - borrow;
    out.limbs[i] = static_cast<uint64_t>(difference);
    // A negative 128-bit difference wraps with its top bit set, so bit 127 is the borrow: 0 - 1 -
    // 0 leaves the low limb all ones and a borrow of 1.
    borrow = static_cast<uint64_t>(difference >> 127);
  }
  return out;
}

ChainWork ChainWork::times(uint64_t n) const {
  ChainWork out;
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < kLimbs; ++i) {
    // limb * n + carry fits in 128 bits, because (2^64-1)^2 + (2^64-1) < 2^128; whatever spills
    // past the top limb is dropped.
    carry += static_cast<unsigned __int128>(limbs[i]) * n;
    out.limbs[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return out;
}

std::strong_ordering operator<=>(const ChainWork& a, const ChainWork& b) {
  // Counts down from the most significant limb, so the first limb that differs decides the order.
  for (size_t i = ChainWork::kLimbs; i-- > 0;) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] <=> b.limbs[i];
  }
  return std::strong_ordering::equal;
}

void ChainWork::encode(uint8_t* out) const {
  for (size_t i = 0; i < kLimbs; ++i) store_u64_le(out + 8 * i, limbs[i]);
}

ChainWork ChainWork::decode(const uint8_t* in) {
  ChainWork work;
  for (size_t i = 0; i < kLimbs; ++i) work.limbs[i] = load_u64_le(in + 8 * i);
  return work;
}

std::string to_string(const ChainWork& work) {
  // Repeated division by 10^19, the largest power of ten in a limb.
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  ChainWork rest = work;
  std::string digits;
  auto is_zero = [](const ChainWork& w) {
    return std::all_of(w.limbs.begin(), w.limbs.end(), [](uint64_t l) { return l == 0; });
  };
  do {
    unsigned __int128 remainder = 0;
    // Long division from the top limb: each step divides remainder * 2^64 + limb by 10^19, and
    // since the remainder is below 10^19 < 2^64 the value fits in 128 bits.
    for (size_t i = ChainWork::kLimbs; i-- > 0;) {
      const unsigned __int128 value = (remainder << 64) | rest.limbs[i];
      rest.limbs[i] = static_cast<uint64_t>(value / kChunk);
      remainder = value % kChunk;
    }
    std::string chunk = std::to_string(static_cast<uint64_t>(remainder));
    // Only the leading chunk goes unpadded: 10^19 leaves rest 1 and remainder 0, which prints "1"
    // followed by nineteen zeros. The do-while makes zero print "0".
    if (!is_zero(rest)) chunk.insert(0, 19 - chunk.size(), '0');
    digits.insert(0, chunk);
  } while (!is_zero(rest));
  return digits;
}

}  // namespace olvek::core
