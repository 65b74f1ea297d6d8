// Keccak-f[1600] and the SHA3-256 sponge built on it (FIPS 202).
//
// Proofs and mining spend nearly all their time hashing tiny inputs, so
// besides the general sponge there is a path for the one input shape the
// scratchpad expansion hashes millions of times: a 32-byte seed followed by a
// 64-bit counter, which fits one block and never leaves 64-bit lanes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace olvek::core {

// The 25 lanes of the state; lane (x, y) is at index x + 5 * y. Bytes enter
// and leave lanes in little-endian order.
using KeccakState = std::array<uint64_t, 25>;

// Four little-endian 64-bit words: a SHA3-256 digest as the scratchpad sees it.
using HashWords = std::array<uint64_t, 4>;

// The 24-round permutation, in place, in the fastest build of it that the
// processor runs (chosen once per process).
void keccak_f1600(KeccakState& state);

// The same permutation built for any x86-64 or other processor: what
// keccak_f1600 runs where no faster build applies.
void keccak_f1600_portable(KeccakState& state);

// SHA3-256 over input given in pieces, with no copy of the whole. Feed it with
// update() as often as needed, then call finish() once.
class Sha3_256 {
 public:
  static constexpr size_t kRateBytes = 136;

  void update(ByteView data);
  Hash32 finish();
  HashWords finish_words();  // the same digest as little-endian words

 private:
  KeccakState state_{};
  size_t absorbed_ = 0;  // bytes of the current block taken in so far
};

// SHA3-256 of seed (as 32 little-endian bytes) followed by counter (8
// little-endian bytes), as words.
HashWords sha3_256_seed_counter(const HashWords& seed, uint64_t counter);

}  // namespace olvek::core
