#include "core/keccak.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/sha3_oracle.h"

namespace olvek::core {
namespace {

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(Sha3Test, PublishedAnswers) {
  EXPECT_EQ(to_hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(to_hex(sha3_256(as_bytes("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// The lengths around the 136-byte rate: the padding alone, padding that fills
// a block's last byte, and a block of padding after a full block.
TEST(Sha3Test, MatchesOpenSslAroundTheRate) {
  std::mt19937_64 rng(1);
  for (size_t n : {0, 1, 7, 8, 9, 39, 40, 41, 135, 136, 137, 271, 272, 273}) {
    Bytes data = random_bytes(rng, n);
    EXPECT_EQ(sha3_256(data), openssl_sha3_256(data)) << "length " << n;
  }
}

TEST(Sha3Test, MatchesOpenSslOnEveryLengthUpTo600) {
  std::mt19937_64 rng(2);
  for (size_t n = 0; n <= 600; ++n) {
    Bytes data = random_bytes(rng, n);
    ASSERT_EQ(sha3_256(data), openssl_sha3_256(data)) << "length " << n;
  }
}

// Pieces that start and end inside lanes and blocks give the one-shot digest.
TEST(Sha3Test, PiecewiseUpdateEqualsOneShot) {
  std::mt19937_64 rng(3);
  Bytes data = random_bytes(rng, 600);
  const std::vector<std::vector<size_t>> splits = {
      {0, 600}, {1, 599}, {3, 5, 592}, {7, 129, 136, 328}, {136, 136, 328}, {135, 2, 463}, {32, 96, 472},
  };
  for (const auto& pieces : splits) {
    Sha3_256 hasher;
    size_t offset = 0;
    for (size_t piece : pieces) {
      hasher.update(ByteView(data).subspan(offset, piece));
      offset += piece;
    }
    EXPECT_EQ(hasher.finish(), openssl_sha3_256(data)) << "first piece " << pieces[0];
  }
}

TEST(Sha3Test, SeedCounterPathEqualsTheSponge) {
  std::mt19937_64 rng(4);
  for (uint64_t counter : {uint64_t{0}, uint64_t{4}, uint64_t{0x7fffc}, ~uint64_t{0}}) {
    HashWords seed{rng(), rng(), rng(), rng()};
    Bytes input;
    for (uint64_t w : seed) put_u64_le(input, w);
    put_u64_le(input, counter);
    HashWords words = sha3_256_seed_counter(seed, counter);
    Hash32 digest;
    for (size_t i = 0; i < 4; ++i) store_u64_le(digest.data() + 8 * i, words[i]);
    EXPECT_EQ(digest, openssl_sha3_256(input)) << "counter " << counter;
  }
}

// The build chosen for this processor and the portable one are the same
// function: the portable build is what other machines run.
TEST(KeccakTest, ChosenAndPortableBuildsAgree) {
  std::mt19937_64 rng(5);
  KeccakState chosen{};
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) {
      for (auto& lane : chosen) lane = rng();
    }
    KeccakState portable = chosen;
    keccak_f1600(chosen);
    keccak_f1600_portable(portable);
    ASSERT_EQ(chosen, portable) << "permutation " << i;
  }
}

const KeccakLanes kEveryLaneCount[] = {KeccakLanes::kOne, KeccakLanes::kFour, KeccakLanes::kEight};

// Each build's chains, every lane of them, against one chain at a time. A
// build the processor cannot run is skipped, and reported.
TEST(KeccakLanesTest, ChainsEqualOneChainAtATime) {
  std::mt19937_64 rng(6);
  constexpr size_t kGroups = 300;
  for (KeccakLanes lanes : kEveryLaneCount) {
    const size_t n = static_cast<size_t>(lanes);
    SCOPED_TRACE("lanes " + std::to_string(n));
    if (!keccak_lanes_supported(lanes)) {
      std::printf("[  NOTE    ] this processor lacks the %zu-lane build\n", n);
      continue;
    }
    std::vector<uint64_t> words(4 * kGroups * n, 0xdeadbeefdeadbeef);
    for (size_t i = 0; i < 4 * n; ++i) words[i] = rng();
    std::vector<uint64_t> seeds(words.begin(), words.begin() + 4 * n);
    sha3_256_seed_counter_chains(lanes, words.data(), kGroups);
    for (size_t c = 0; c < n; ++c) {
      HashWords seed{seeds[c], seeds[n + c], seeds[2 * n + c], seeds[3 * n + c]};
      for (size_t k = 0; k < kGroups; ++k) {
        if (k > 0) seed = sha3_256_seed_counter(seed, 4 * k);
        for (size_t j = 0; j < 4; ++j) {
          ASSERT_EQ(words[(4 * k + j) * n + c], seed[j]) << "chain " << c << " group " << k;
        }
      }
    }
  }
}

TEST(KeccakLanesTest, WidestIsSupportedAndOneAlwaysIs) {
  EXPECT_TRUE(keccak_lanes_supported(KeccakLanes::kOne));
  EXPECT_TRUE(keccak_lanes_supported(widest_keccak_lanes()));
  for (KeccakLanes lanes : kEveryLaneCount) {
    if (keccak_lanes_supported(lanes)) {
      EXPECT_GE(widest_keccak_lanes(), lanes);
    }
  }
}

}  // namespace
}  // namespace olvek::core
