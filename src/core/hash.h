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

  // ---- Batches ----
  //
  // The hashes of different inputs are independent: a batch hashes them
  // `lanes` at a time on the multi-lane Keccak, each input on a scratchpad of
  // its own, and gives exactly the results of the one-at-a-time functions.
  // The scratchpads belong to the calling thread and are kept for its next
  // batch. `lanes` must be supported.

  // The full variant: out[k] = hash(inputs[k], iterations[k]), 4 MiB of
  // scratchpad per lane. Throws std::invalid_argument unless the three spans
  // have one size.
  static void hash_batch(std::span<const ByteView> inputs, std::span<const uint32_t> iterations, std::span<Hash32> out,
                         KeccakLanes lanes = widest_keccak_lanes());

  // The fast variant: out[k] = hash_fast(inputs[k], iterations), 256 KiB of
  // scratchpad per lane. Throws std::invalid_argument unless out has one
  // entry per input.
  static void hash_fast_batch(std::span<const ByteView> inputs, std::span<Hash32> out, uint32_t iterations,
                              KeccakLanes lanes = widest_keccak_lanes());

  // The fast variant of inputs that differ in one 64-bit word only: out[k]
  // is hash_fast of `data` with words[k] written as 8 little-endian bytes at
  // `offset`. Throws std::invalid_argument unless offset + 8 <= data.size()
  // and out.size() == words.size().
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
