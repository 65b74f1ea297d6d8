#include "core/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sha3_oracle.h"

namespace olvek::core {
namespace {

// Vozada256 written out step by step as its definition reads, on OpenSSL's
// SHA3-256 and with byte strings instead of lanes, as an independent check.
namespace literal {

uint64_t word_at(const Hash32& h, size_t j) { return load_u64_le(h.data() + 8 * j); }

uint64_t rotl(uint64_t x, uint64_t n) {
  n %= 64;
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

std::vector<uint64_t> expand(ByteView data, size_t n) {
  std::vector<uint64_t> pad(n, 0);
  Hash32 seed = openssl_sha3_256(data);
  size_t i = 0;
  while (i < n) {
    for (size_t j = 0; j < 4; ++j) {
      if (i >= n) break;
      pad[i] = word_at(seed, j);
      ++i;
    }
    Bytes next(seed.begin(), seed.end());
    put_u64_le(next, i);
    seed = openssl_sha3_256(next);
  }
  return pad;
}

Hash32 vozada(ByteView data, uint32_t iterations, size_t words, uint64_t mask) {
  std::vector<uint64_t> pad = expand(data, words);
  const uint64_t K = 0x9e3779b97f4a7c15;
  Hash32 h = openssl_sha3_256(data);
  uint64_t a = word_at(h, 0), b = word_at(h, 1), c = word_at(h, 2), d = word_at(h, 3);
  for (uint64_t i = 0; i < iterations; ++i) {
    a = a + K;
    a = a ^ rotl(a, 13);
    uint64_t idx = (i + a) & mask;
    b = b * K;
    b = b ^ rotl(b, 37);
    c = c + (b ^ a);
    c = c ^ rotl(c, 37);
    d = d * (c | 1);
    d = d ^ rotl(d, 45);
    b = b ^ pad.at(idx);
    pad.at(idx) = rotl(b + c, i % 64);
    if (i % 4 == 3) {
      a = a ^ d;
      b = b ^ a;
      c = c ^ b;
      d = d ^ c;
    }
  }
  Bytes tail;
  for (uint64_t w : {a, b, c, d}) put_u64_le(tail, w);
  tail.insert(tail.end(), data.begin(), data.end());
  return openssl_sha3_256(tail);
}

Hash32 full(ByteView data, uint32_t iterations) { return vozada(data, iterations, 0x80000, 0x7ffff); }
Hash32 fast(ByteView data, uint32_t iterations) { return vozada(data, iterations, 0x8000, 0x7fff); }

}  // namespace literal

Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37 + salt);
  return out;
}

// Around every fourth step (the cross-mix), the 64-step rotation cycle, and
// long enough for the index to roam the whole scratchpad.
const uint32_t kIterationCounts[] = {0, 1, 3, 4, 5, 63, 64, 65, 1000};

TEST(Vozada256Test, FastVariantFollowsTheDefinition) {
  for (size_t length : {0, 1, 40, 96, 104, 135, 136, 300}) {
    Bytes data = pattern(length);
    for (uint32_t iterations : kIterationCounts) {
      EXPECT_EQ(Vozada256::hash_fast(data, iterations), literal::fast(data, iterations))
          << "length " << length << " iterations " << iterations;
    }
  }
}

TEST(Vozada256Test, FullVariantFollowsTheDefinition) {
  Bytes dede_sized = pattern(130);
  for (uint32_t iterations : kIterationCounts) {
    EXPECT_EQ(Vozada256::hash(dede_sized, iterations), literal::full(dede_sized, iterations))
        << "iterations " << iterations;
  }
  Bytes empty;
  EXPECT_EQ(Vozada256::hash(empty, 2000), literal::full(empty, 2000));
}

TEST(Vozada256Test, ZeroIterationsHashTheSeedAndTheData) {
  for (size_t length : {0, 5, 96, 200}) {
    Bytes data = pattern(length, 9);
    Bytes expected_input(32);
    Hash32 seed = openssl_sha3_256(data);
    std::copy(seed.begin(), seed.end(), expected_input.begin());
    put_bytes(expected_input, data);
    Hash32 expected = openssl_sha3_256(expected_input);
    EXPECT_EQ(Vozada256::hash_fast(data, 0), expected) << "length " << length;
    EXPECT_EQ(Vozada256::hash(data, 0), expected) << "length " << length;
  }
}

// Any scratchpad length, including partial last groups and none at all.
TEST(Vozada256Test, ExpansionFillsEveryWordOfAnyLength) {
  Bytes data = pattern(33, 1);
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 4099}) {
    std::vector<uint64_t> pad(n, 0xdeadbeefdeadbeef);
    Vozada256::expand_scratchpad(data, pad);
    EXPECT_EQ(pad, literal::expand(data, n)) << "words " << n;
  }
}

// Nothing of an earlier call survives in a reused scratchpad.
TEST(Vozada256Test, CallerScratchpadContentsDoNotMatter) {
  Bytes data = pattern(96, 3);
  std::vector<uint64_t> pad(Vozada256::kFastWords, ~uint64_t{0});
  Hash32 first = Vozada256::hash_fast_with_scratchpad(data, 1000, pad);
  EXPECT_EQ(first, Vozada256::hash_fast(data, 1000));
  EXPECT_EQ(Vozada256::hash_fast_with_scratchpad(data, 1000, pad), first);
}

TEST(Vozada256Test, MineStepAppendsTheNonceLittleEndian) {
  Bytes header = pattern(96, 5);
  const uint64_t nonce = 0x0102030405060708;
  Bytes with_nonce = header;
  put_u64_le(with_nonce, nonce);
  EXPECT_EQ(Vozada256::mine_step_fast(header, nonce, 1000), literal::fast(with_nonce, 1000));
}

// The multi-lane builds this processor runs, the plain one included; each
// one it lacks is noted in the test output.
std::vector<KeccakLanes> supported_lanes() {
  std::vector<KeccakLanes> supported;
  for (KeccakLanes lanes : {KeccakLanes::kOne, KeccakLanes::kFour, KeccakLanes::kEight}) {
    if (keccak_lanes_supported(lanes)) {
      supported.push_back(lanes);
    } else {
      std::printf("[  NOTE    ] this processor lacks the %d-lane build\n", static_cast<int>(lanes));
    }
  }
  return supported;
}

std::string lanes_text(KeccakLanes lanes) { return "lanes " + std::to_string(static_cast<int>(lanes)); }

// Inputs of every length around the sponge's 136-byte rate up to 300, and the
// step counts that matter: none, one, the builder's 2000, and far past the
// scratchpad's size (and not a multiple of the four-step cross-mix).
struct BatchInput {
  size_t length;
  uint32_t steps;
};
const BatchInput kBatchInputs[] = {
    {130, 2000}, {0, 0},    {1, 1},   {135, 1000003}, {136, 2000}, {137, 0},
    {40, 5},     {7, 2000}, {271, 1}, {272, 64},      {200, 2000}, {300, 3},
};

// Random data of each kBatchInputs length.
std::vector<Bytes> batch_data(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> data;
  for (const BatchInput& input : kBatchInputs) {
    Bytes& bytes = data.emplace_back(input.length);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(rng());
  }
  return data;
}

// Hashes the kBatchInputs entries `which` into out in one batch.
using Batch = std::function<void(std::span<const size_t> which, std::span<Hash32> out, KeccakLanes lanes)>;

// Every build against the one-at-a-time hashes `expected` of kBatchInputs:
// batches of 1 to 7 inputs (short of 4 or 8 lanes, exactly 4, or 4 and a
// short rest), then all twelve. The plain build hashes one input at a time
// whatever the batch, so two in a row cover it. Batches of different sizes
// start at different entries, so that each input lands in several lanes.
void expect_batches_match(const std::vector<Hash32>& expected, const Batch& batch) {
  for (KeccakLanes lanes : supported_lanes()) {
    for (size_t count : {1, 2, 3, 4, 5, 6, 7, 12}) {
      if (lanes == KeccakLanes::kOne && count != 2) continue;
      SCOPED_TRACE(lanes_text(lanes) + " batch of " + std::to_string(count));
      std::vector<size_t> which;
      for (size_t k = 0; k < count; ++k) which.push_back((count + k) % expected.size());
      std::vector<Hash32> got(count);
      batch(which, got, lanes);
      for (size_t k = 0; k < count; ++k) EXPECT_EQ(got[k], expected[which[k]]) << "input " << which[k];
    }
  }
}

TEST(Vozada256Test, FullBatchEqualsOneHashAtATime) {
  const std::vector<Bytes> data = batch_data(12);
  std::vector<Hash32> expected;
  for (size_t k = 0; k < data.size(); ++k) expected.push_back(Vozada256::hash(data[k], kBatchInputs[k].steps));
  expect_batches_match(expected, [&](std::span<const size_t> which, std::span<Hash32> out, KeccakLanes lanes) {
    std::vector<ByteView> inputs;
    std::vector<uint32_t> steps;
    for (size_t k : which) {
      inputs.push_back(data[k]);
      steps.push_back(kBatchInputs[k].steps);
    }
    Vozada256::hash_batch(inputs, steps, out, lanes);
  });
}

// The fast variant over different inputs, as the header hashes of a download
// use it.
TEST(Vozada256Test, FastBatchOfDifferentInputsEqualsOneHashAtATime) {
  const std::vector<Bytes> data = batch_data(13);
  std::vector<Hash32> expected;
  for (const Bytes& bytes : data) expected.push_back(Vozada256::hash_fast(bytes, 1000));
  expect_batches_match(expected, [&](std::span<const size_t> which, std::span<Hash32> out, KeccakLanes lanes) {
    std::vector<ByteView> inputs;
    for (size_t k : which) inputs.push_back(data[k]);
    Vozada256::hash_fast_batch(inputs, out, 1000, lanes);
  });
}

// The batch of one varying word against hash_fast one input at a time:
// random data and words, offsets at both ends and inside, batches that fill
// the lanes exactly, leave lanes spare, or span several.
TEST(Vozada256Test, BatchEqualsOneHashAtATime) {
  std::mt19937_64 rng(11);
  struct Case {
    size_t length;
    size_t offset;
    size_t count;
    uint32_t iterations;
  };
  const Case cases[] = {
      {96, 80, 8, 1000}, {96, 80, 3, 1000}, {96, 80, 17, 64}, {44, 36, 8, 1000},
      {8, 0, 5, 5},      {200, 150, 9, 0},  {136, 128, 4, 3},
  };
  for (KeccakLanes lanes : supported_lanes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(lanes_text(lanes) + " length " + std::to_string(c.length) + " offset " + std::to_string(c.offset) +
                   " count " + std::to_string(c.count));
      Bytes data(c.length);
      for (auto& byte : data) byte = static_cast<uint8_t>(rng());
      std::vector<uint64_t> words(c.count);
      for (auto& word : words) word = rng();
      std::vector<Hash32> got(c.count);
      Vozada256::hash_fast_batch(data, c.offset, words, got, c.iterations, lanes);
      for (size_t k = 0; k < c.count; ++k) {
        Bytes input = data;
        store_u64_le(input.data() + c.offset, words[k]);
        EXPECT_EQ(got[k], Vozada256::hash_fast(input, c.iterations)) << "input " << k;
      }
    }
  }
}

// The batch as the miners and the benchmark use it: header nonces, and the
// benchmark's header text followed by its nonce.
TEST(Vozada256Test, BatchOfNoncesEqualsMineStep) {
  const ByteView text = as_bytes("benchmark_block_header_data_12345678");
  Bytes with_nonce(text.begin(), text.end());
  put_u64_le(with_nonce, 0);
  const std::vector<uint64_t> nonces = {~uint64_t{0} - 3, ~uint64_t{0} - 2, ~uint64_t{0} - 1, ~uint64_t{0}, 0, 1, 2, 3};
  std::vector<Hash32> got(nonces.size());
  Vozada256::hash_fast_batch(with_nonce, text.size(), nonces, got, 1000);
  for (size_t k = 0; k < nonces.size(); ++k) {
    EXPECT_EQ(got[k], Vozada256::mine_step_fast(text, nonces[k], 1000)) << "nonce " << nonces[k];
  }
}

TEST(Vozada256Test, BatchesRefuseMismatchedArguments) {
  Bytes data(96);
  std::vector<uint64_t> words{1, 2};
  std::vector<Hash32> out(2);
  for (size_t offset : {size_t{89}, size_t{96}, ~size_t{0} - 3}) {
    EXPECT_THROW(Vozada256::hash_fast_batch(data, offset, words, out, 1), std::invalid_argument) << offset;
  }
  std::vector<Hash32> short_out(1);
  EXPECT_THROW(Vozada256::hash_fast_batch(data, 80, words, short_out, 1), std::invalid_argument);
  const std::vector<ByteView> inputs{data, data};
  EXPECT_THROW(Vozada256::hash_fast_batch(inputs, short_out, 1), std::invalid_argument);
  const std::vector<uint32_t> one_step_count{1};
  std::vector<Hash32> two_out(2);
  EXPECT_THROW(Vozada256::hash_batch(inputs, one_step_count, two_out), std::invalid_argument);
}

// Each thread's scratchpad is its own: threads hashing different inputs at
// once, each after unrelated work, agree with the serial answers.
TEST(Vozada256Test, ThreadsHashIndependently) {
  constexpr int kThreads = 6;
  std::vector<Hash32> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) expected[t] = literal::fast(pattern(96, static_cast<uint8_t>(t)), 300);

  std::vector<Hash32> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int round = 0; round < 3; ++round) {
        Vozada256::hash_fast(pattern(50 + t, 0xa0), 1000);  // leaves other words behind
        got[t] = Vozada256::hash_fast(pattern(96, static_cast<uint8_t>(t)), 300);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, expected);
}

struct DifficultyCase {
  uint32_t bits;
  std::vector<std::pair<size_t, uint8_t>> nonzero;  // bytes that differ from 0
  bool meets;
};

TEST(MeetsDifficultyTest, LeadingZeroBits) {
  const DifficultyCase cases[] = {
      {0, {{0, 0xff}}, true},    {1, {{0, 0x7f}}, true},
      {1, {{0, 0x80}}, false},   {8, {{1, 0xff}}, true},
      {8, {{0, 0x01}}, false},   {14, {{1, 0x03}, {2, 0xff}}, true},
      {14, {{1, 0x04}}, false},  {14, {{0, 0x01}}, false},
      {16, {{1, 0x01}}, false},  {16, {{2, 0xff}}, true},
      {255, {{31, 0x01}}, true}, {255, {{31, 0x02}}, false},
      {256, {}, true},           {256, {{31, 0x01}}, false},
      {263, {}, true},           {263, {{31, 0x01}}, false},
      {264, {}, false},          {0xffffffff, {}, false},
  };
  for (const auto& c : cases) {
    // Alone on the heap, so a read past byte 31 trips the address sanitizer.
    auto hash = std::make_unique<Hash32>();
    for (auto [pos, value] : c.nonzero) (*hash)[pos] = value;
    EXPECT_EQ(meets_difficulty(*hash, c.bits), c.meets) << "bits " << c.bits << " " << to_hex(*hash);
  }
}

}  // namespace
}  // namespace olvek::core
