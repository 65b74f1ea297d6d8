#include "core/hash.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/keccak.h"

namespace olvek::core {

namespace {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15;  // 64-bit golden ratio
constexpr uint64_t kFullMask = 0x7ffff;
constexpr uint64_t kFastMask = 0x7fff;
constexpr size_t kMaxLanes = static_cast<size_t>(KeccakLanes::kEight);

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

// The mixing walk's four words for one input.
struct WalkState {
  uint64_t a, b, c, d;
};

// Step i of the strictly sequential mixing walk. The scratchpad's word w is
// at pad[w * stride], so one walk can run over lanes interleaved with others.
[[gnu::always_inline]] inline void walk_step(WalkState& s, uint64_t i, uint64_t* pad, size_t stride, size_t words,
                                             uint64_t mask) {
  s.a += kMultiplier;
  s.a ^= std::rotl(s.a, 13);
  const uint64_t idx = (i + s.a) & mask;
  s.b *= kMultiplier;
  s.b ^= std::rotl(s.b, 37);
  s.c += s.b ^ s.a;
  s.c ^= std::rotl(s.c, 37);
  s.d *= s.c | 1;
  s.d ^= std::rotl(s.d, 45);
  // Never false for a scratchpad of the variant's size; a shorter one is
  // neither read nor written out of bounds.
  if (idx < words) {
    uint64_t& word = pad[idx * stride];
    s.b ^= word;
    word = std::rotl(s.b + s.c, static_cast<int>(i % 64));
  }
  if (i % 4 == 3) {
    s.a ^= s.d;
    s.b ^= s.a;
    s.c ^= s.b;
    s.d ^= s.c;
  }
}

// sha3_256(a || b || c || d || data).
Hash32 walk_result(const WalkState& s, ByteView data) {
  uint8_t state_bytes[32];
  store_u64_le(state_bytes, s.a);
  store_u64_le(state_bytes + 8, s.b);
  store_u64_le(state_bytes + 16, s.c);
  store_u64_le(state_bytes + 24, s.d);
  Sha3_256 result;
  result.update(state_bytes);
  result.update(data);
  return result.finish();
}

// Expansion, then the mixing walk over the scratchpad, then the result hash.
Hash32 mix(ByteView data, uint32_t iterations, std::span<uint64_t> scratchpad, uint64_t mask) {
  // sha3_256(data) is both the first expansion seed and the initial state.
  const HashWords h = sha3_256_words(data);
  expand_from_seed(h, scratchpad);
  WalkState s{h[0], h[1], h[2], h[3]};
  for (uint64_t i = 0; i < iterations; ++i) walk_step(s, i, scratchpad.data(), 1, scratchpad.size(), mask);
  return walk_result(s, data);
}

// The calling thread's fast scratchpad, zero-filled at its first use and
// released when the thread ends. Allocated lazily so that threads which never
// hash carry no 256 KiB of thread-local storage.
std::span<uint64_t> thread_scratchpad() {
  thread_local std::unique_ptr<uint64_t[]> words;
  if (!words) words = std::make_unique<uint64_t[]>(Vozada256::kFastWords);
  return {words.get(), Vozada256::kFastWords};
}

// The calling thread's scratchpads for batches of the variant with `Words`
// words, one per lane of the widest build, interleaved: word w of lane c at
// w * lanes + c. Group k of every lane is then one contiguous run that the
// vector builds store at once. Kept rather than allocated per batch because
// the verifiers and miners run batches back to back, and a fresh 32 MiB
// region costs as much in page faults as a fifth of the hashing; pages of
// lanes a narrower build never uses are never touched.
template <size_t Words>
struct alignas(64) LaneScratchpads {
  uint64_t words[kMaxLanes * Words];
};

template <size_t Words>
uint64_t* thread_lane_scratchpads() {
  thread_local std::unique_ptr<LaneScratchpads<Words>> pads;
  if (!pads) pads = std::make_unique_for_overwrite<LaneScratchpads<Words>>();
  return pads->words;
}

// The walks of one batch, each lane to its own step count, over interleaved
// scratchpads. The lanes still walking step together, so that their
// independent steps overlap in the processor; the shortest drop out first.
void walk_lanes(WalkState* state, std::span<const uint32_t> iterations, uint64_t* pad, size_t lanes, size_t words,
                uint64_t mask) {
  size_t order[kMaxLanes];
  const size_t count = iterations.size();
  // At most kMaxLanes of them: an insertion sort by step count (std::sort's
  // unrolled insertion pass makes g++ 12 warn of reads past a short array).
  for (size_t lane = 0; lane < count; ++lane) {
    order[lane] = lane;
    for (size_t k = lane; k > 0 && iterations[order[k]] < iterations[order[k - 1]]; --k)
      std::swap(order[k], order[k - 1]);
  }
  uint64_t i = 0;
  for (size_t first = 0; first < count; ++first) {
    for (; i < iterations[order[first]]; ++i) {
      for (size_t k = first; k < count; ++k) walk_step(state[order[k]], i, pad + order[k], lanes, words, mask);
    }
  }
}

// One batch of at most `lanes` inputs on the interleaved scratchpads at pad,
// `words` each: out[k] is the variant's hash of inputs[k] with iterations[k].
// Spare lanes expand a copy of the last seed and are never walked.
void mix_lanes(std::span<const ByteView> inputs, std::span<const uint32_t> iterations, std::span<Hash32> out,
               uint64_t* pad, size_t words, uint64_t mask, KeccakLanes lanes) {
  const size_t n = static_cast<size_t>(lanes);
  WalkState state[kMaxLanes];
  HashWords h{};
  for (size_t lane = 0; lane < n; ++lane) {
    if (lane < inputs.size()) h = sha3_256_words(inputs[lane]);
    for (size_t j = 0; j < 4; ++j) pad[j * n + lane] = h[j];
    state[lane] = {h[0], h[1], h[2], h[3]};
  }
  sha3_256_seed_counter_chains(lanes, pad, words / 4);
  walk_lanes(state, iterations, pad, n, words, mask);
  for (size_t k = 0; k < inputs.size(); ++k) out[k] = walk_result(state[k], inputs[k]);
}

// Every input of a batch, `lanes` at a time, on the calling thread's
// scratchpads of the variant.
template <size_t Words>
void mix_batch(std::span<const ByteView> inputs, std::span<const uint32_t> iterations, std::span<Hash32> out,
               uint64_t mask, KeccakLanes lanes) {
  const size_t n = static_cast<size_t>(lanes);
  uint64_t* pad = thread_lane_scratchpads<Words>();
  for (size_t first = 0; first < inputs.size(); first += n) {
    const size_t count = std::min(n, inputs.size() - first);
    mix_lanes(inputs.subspan(first, count), iterations.subspan(first, count), out.subspan(first, count), pad, Words,
              mask, lanes);
  }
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

void Vozada256::hash_batch(std::span<const ByteView> inputs, std::span<const uint32_t> iterations,
                           std::span<Hash32> out, KeccakLanes lanes) {
  if (iterations.size() != inputs.size() || out.size() != inputs.size()) {
    throw std::invalid_argument("hash_batch: one step count and one output per input");
  }
  mix_batch<kFullWords>(inputs, iterations, out, kFullMask, lanes);
}

void Vozada256::hash_fast_batch(std::span<const ByteView> inputs, std::span<Hash32> out, uint32_t iterations,
                                KeccakLanes lanes) {
  if (out.size() != inputs.size()) throw std::invalid_argument("hash_fast_batch: one output per input");
  const std::vector<uint32_t> steps(inputs.size(), iterations);
  mix_batch<kFastWords>(inputs, steps, out, kFastMask, lanes);
}

void Vozada256::hash_fast_batch(ByteView data, size_t offset, std::span<const uint64_t> words, std::span<Hash32> out,
                                uint32_t iterations, KeccakLanes lanes) {
  if (offset > data.size() || data.size() - offset < 8 || out.size() != words.size()) {
    throw std::invalid_argument("hash_fast_batch: the word must lie inside the data, one output per word");
  }
  std::vector<Bytes> patched(words.size(), Bytes(data.begin(), data.end()));
  std::vector<ByteView> inputs;
  inputs.reserve(words.size());
  for (size_t k = 0; k < words.size(); ++k) {
    store_u64_le(patched[k].data() + offset, words[k]);
    inputs.push_back(patched[k]);
  }
  hash_fast_batch(inputs, out, iterations, lanes);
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
