// The hash primitives consensus rests on: SHA3-256, the Vozada256 scratchpad
// hash in its full and fast variants, and the leading-zero-bits difficulty test.
#pragma once

#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/keccak.h"

namespace olvek::core {

// SHA3-256 as FIPS 202 defines it.
Hash32 sha3_256(ByteView data);

struct Vozada256 {
  static constexpr size_t kFullWords = 0x80000;  // 4 MiB, one per call
  static constexpr size_t kFastWords = 0x8000;   // 256 KiB, one per thread

  // The full variant on a fresh 4 MiB scratchpad (DeDE proofs).
  static Hash32 hash(ByteView data, uint32_t iterations);

  // The fast variant on the calling thread's own 256 KiB scratchpad.
  static Hash32 hash_fast(ByteView data, uint32_t iterations);

  // The fast variant on a caller's scratchpad of exactly kFastWords words.
  static Hash32 hash_fast_with_scratchpad(ByteView data, uint32_t iterations, std::span<uint64_t> scratchpad);

  // Overwrites every word of the scratchpad (any length) from the data.
  static void expand_scratchpad(ByteView data, std::span<uint64_t> scratchpad);

  // hash_fast of inputs that differ in one 64-bit word only: out[k] is
  // hash_fast of `data` with words[k] written as 8 little-endian bytes at
  // `offset`. The inputs are hashed `lanes` at a time on the multi-lane
  // Keccak, each on a 256 KiB scratchpad of its own that belongs to the
  // calling thread. Throws std::invalid_argument unless offset + 8 <=
  // data.size() and out.size() == words.size(); `lanes` must be supported.
  static void hash_fast_batch(ByteView data, size_t offset, std::span<const uint64_t> words, std::span<Hash32> out,
                              uint32_t iterations, KeccakLanes lanes = widest_keccak_lanes());

  // hash_fast(header || nonce as 8 little-endian bytes).
  static Hash32 mine_step_fast(ByteView header, uint64_t nonce, uint32_t iterations);
};

// Whether the hash has at least `bits` leading zero bits (byte 0 first, most
// significant bit first). 257..263 bits hold only for the all-zero hash; 264
// or more never.
bool meets_difficulty(const Hash32& hash, uint32_t bits);

}  // namespace olvek::core
