#include "core/hash.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "core/keccak.h"

namespace olvek::core {

namespace {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15;  // 64-bit golden ratio
constexpr uint64_t kFullMask = 0x7ffff;
constexpr uint64_t kFastMask = 0x7fff;

HashWords sha3_256_words(ByteView data) {
  Sha3_256 hasher;
  hasher.update(data);
  return hasher.finish_words();
}

// Word 4k + j of the scratchpad is word j of seed_k, where seed_0 is given and
// seed_(k+1) = sha3_256(seed_k || the position after group k as u64 LE). The
// seed after the last group is never read, so it is not computed.
void expand_from_seed(HashWords seed, std::span<uint64_t> scratchpad) {
  const size_t n = scratchpad.size();
  for (size_t i = 0; i < n;) {
    size_t group = std::min<size_t>(4, n - i);
    std::copy_n(seed.begin(), group, scratchpad.begin() + i);
    i += group;
    if (i < n) seed = sha3_256_seed_counter(seed, i);
  }
}

// Expansion, then the strictly sequential mixing walk over the scratchpad,
// then sha3_256(a || b || c || d || data).
Hash32 mix(ByteView data, uint32_t iterations, std::span<uint64_t> scratchpad, uint64_t mask) {
  // sha3_256(data) is both the first expansion seed and the initial state.
  const HashWords h = sha3_256_words(data);
  expand_from_seed(h, scratchpad);

  uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (uint64_t i = 0; i < iterations; ++i) {
    a += kMultiplier;
    a ^= std::rotl(a, 13);
    const uint64_t idx = (i + a) & mask;
    b *= kMultiplier;
    b ^= std::rotl(b, 37);
    c += b ^ a;
    c ^= std::rotl(c, 37);
    d *= c | 1;
    d ^= std::rotl(d, 45);
    // Never false for a scratchpad of the variant's size; a shorter one is
    // neither read nor written out of bounds.
    if (idx < scratchpad.size()) {
      b ^= scratchpad[idx];
      scratchpad[idx] = std::rotl(b + c, static_cast<int>(i % 64));
    }
    if (i % 4 == 3) {
      a ^= d;
      b ^= a;
      c ^= b;
      d ^= c;
    }
  }

  uint8_t state_bytes[32];
  store_u64_le(state_bytes, a);
  store_u64_le(state_bytes + 8, b);
  store_u64_le(state_bytes + 16, c);
  store_u64_le(state_bytes + 24, d);
  Sha3_256 result;
  result.update(state_bytes);
  result.update(data);
  return result.finish();
}

// The calling thread's fast scratchpad, zero-filled at its first use and
// released when the thread ends. Allocated lazily so that threads which never
// hash carry no 256 KiB of thread-local storage.
std::span<uint64_t> thread_scratchpad() {
  thread_local std::unique_ptr<uint64_t[]> words;
  if (!words) words = std::make_unique<uint64_t[]>(Vozada256::kFastWords);
  return {words.get(), Vozada256::kFastWords};
}

}  // namespace

Hash32 sha3_256(ByteView data) {
  Sha3_256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Hash32 Vozada256::hash(ByteView data, uint32_t iterations) {
  // Expansion writes every word before the walk reads any, so the zero fill
  // of a fresh scratchpad would be lost work.
  auto words = std::make_unique_for_overwrite<uint64_t[]>(kFullWords);
  return mix(data, iterations, {words.get(), kFullWords}, kFullMask);
}

Hash32 Vozada256::hash_fast(ByteView data, uint32_t iterations) {
  return hash_fast_with_scratchpad(data, iterations, thread_scratchpad());
}

Hash32 Vozada256::hash_fast_with_scratchpad(ByteView data, uint32_t iterations, std::span<uint64_t> scratchpad) {
  return mix(data, iterations, scratchpad, kFastMask);
}

void Vozada256::expand_scratchpad(ByteView data, std::span<uint64_t> scratchpad) {
  expand_from_seed(sha3_256_words(data), scratchpad);
}

Hash32 Vozada256::mine_step_fast(ByteView header, uint64_t nonce, uint32_t iterations) {
  Bytes input(header.begin(), header.end());
  put_u64_le(input, nonce);
  return hash_fast(input, iterations);
}

bool meets_difficulty(const Hash32& hash, uint32_t bits) {
  const uint32_t zero_bytes = bits / 8;
  if (zero_bytes >= 33) return false;
  for (uint32_t i = 0; i < zero_bytes; ++i) {
    if (hash[i] != 0) return false;
  }
  // For 256..263 bits all 32 bytes were tested above and no byte 32 exists.
  const uint32_t partial_bits = bits % 8;
  if (partial_bits != 0 && bits < 256) return (hash[zero_bytes] >> (8 - partial_bits)) == 0;
  return true;
}

}  // namespace olvek::core
