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

// ---- Several chains at once ----
//
// The scratchpad expansion is a chain of seed-and-counter hashes, each taking
// the previous digest: sequential within one input, independent across
// inputs. The vector builds advance 4 (AVX2) or 8 (AVX-512F) chains per
// permutation, one state per vector lane.

// How many chains one build advances at once; kOne is the plain permutation.
enum class KeccakLanes : uint8_t { kOne = 1, kFour = 4, kEight = 8 };

// Whether this processor runs the build for `lanes` (kOne always). Asked of
// the processor once per process.
bool keccak_lanes_supported(KeccakLanes lanes);

// The widest supported build: 8 with AVX-512F, 4 with AVX2, else 1.
KeccakLanes widest_keccak_lanes();

// Runs n = `lanes` chains side by side over interleaved words: word w of chain
// c is words[w * n + c], and group k of a chain is its words 4k .. 4k + 3.
// Group 0 holds each chain's seed; for k = 1 .. groups - 1 the call writes
// group k = sha3_256_seed_counter(group k - 1, 4k). `lanes` must be supported.
void sha3_256_seed_counter_chains(KeccakLanes lanes, uint64_t* words, size_t groups);

}  // namespace olvek::core
