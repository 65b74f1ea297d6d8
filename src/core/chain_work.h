// ChainWork: the work a chain carries. A block's work is 2^d, d being the
// difficulty its header hash had to meet (the chain's difficulty after its
// parent); a chain's work is the sum over its blocks from height 1. It is a
// function of the chain alone, so every node that holds the same blocks
// finds the same work, and of two branches the one with more work is the one
// that took more hashing to make, whatever their heights.
//
// An exact unsigned integer of 320 bits: no hash meets more than 256 bits,
// so a block adds at most 2^256, and a chain of fewer than 2^64 blocks stays
// below 2^320. No reachable sum can overflow it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "core/bytes.h"

namespace olvek::core {

struct ChainWork {
  static constexpr size_t kLimbs = 5;
  static constexpr size_t kEncodedSize = 8 * kLimbs;
  std::array<uint64_t, kLimbs> limbs{};  // least significant first

  // 2^difficulty; a difficulty above 256, which no hash meets, counts as 256.
  static ChainWork of_block(uint32_t difficulty);

  ChainWork& operator+=(const ChainWork& other);
  friend ChainWork operator+(ChainWork a, const ChainWork& b) { return a += b; }
  // Saturates at zero: the work above a point is never negative.
  friend ChainWork operator-(const ChainWork& a, const ChainWork& b);
  // This work `n` times over (the work of n blocks at one difficulty).
  ChainWork times(uint64_t n) const;

  friend std::strong_ordering operator<=>(const ChainWork& a, const ChainWork& b);
  friend bool operator==(const ChainWork&, const ChainWork&) = default;

  // Little-endian, kEncodedSize bytes.
  void encode(uint8_t* out) const;
  static ChainWork decode(const uint8_t* in);
};

// Decimal digits.
std::string to_string(const ChainWork& work);

}  // namespace olvek::core
