/*
 * Tests a Block's header encoding, its header hash and its validation against a fixed clock. The
 * helpers build a previous block whose stored hash is a fill pattern, and a candidate whose
 * prev_hash points at it. rehashed sets a block's stored hash to its header hash, and mined raises
 * the nonce until that hash meets a difficulty. A case table then pins down the order in which
 * validate_inner checks a block and the exact text of each refusal, with time drift checked only
 * when a clock value is given.
 */
#include "core/block.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/chain_testing.h"
#include "core/hash.h"

namespace olvek::core {
namespace {

using testing::filled;

// The fixed clock for every time check; the drift cases place blocks 120000 and 120001 ms away
// from it.
constexpr uint64_t kNow = 1772975700000;
constexpr uint32_t kDifficulty = 4;

// Stands in for the genesis block: its hash is not its header hash.
Block previous_block() {
  // Only the index, hash and timestamp are set, since the candidates are judged by index, link and
  // time against this block alone.
  Block b;
  b.index = 0;
  b.hash = filled(0xab);
  b.timestamp = kNow - 60000;
  return b;
}

Block rehashed(Block b) {
  b.hash = b.hash_header();
  return b;
}

Block mined(Block b, uint32_t difficulty) {
  // The block is rehashed before the first test, so a nonce that already meets the difficulty is
  // kept; each retry increments the nonce and recomputes the stored hash.
  for (b = rehashed(b); !meets_difficulty(b.hash, difficulty); b = rehashed(b)) ++b.nonce;
  return b;
}

Block next_block(uint64_t timestamp) {
  Block b;
  b.index = 1;
  b.prev_hash = filled(0xab);
  b.timestamp = timestamp;
  b.miner = filled(0x77);
  b.reward = 15850000;
  return b;
}

TEST(BlockTest, HeaderBytesPlaceEveryFieldAtItsOffset) {
  Block b;
  b.index = 0x0102030405060708;
  for (size_t i = 0; i < 32; ++i) b.prev_hash[i] = static_cast<uint8_t>(0x20 + i);
  b.timestamp = 0x1112131415161718;
  for (size_t i = 0; i < 32; ++i) b.miner[i] = static_cast<uint8_t>(0x40 + i);
  b.nonce = 0x2122232425262728;
  b.reward = 0x3132333435363738;
  b.hash = filled(0xee);     // not covered
  b.transactions.resize(2);  // not covered

  // Integers are written little-endian, so 0x0102030405060708 becomes 0807060504030201, and the
  // two 32-byte keys follow in field order: 8+32+8+32+8+8 gives 96 bytes.
  std::string expected = "0807060504030201";
  for (size_t i = 0; i < 32; ++i) expected += to_hex(Bytes{static_cast<uint8_t>(0x20 + i)});
  expected += "1817161514131211";
  for (size_t i = 0; i < 32; ++i) expected += to_hex(Bytes{static_cast<uint8_t>(0x40 + i)});
  expected += "2827262524232221";
  expected += "3837363534333231";
  EXPECT_EQ(to_hex(b.header_bytes()), expected);
}

// The second thread must get the same hash as the first, so hash_header's result does not depend
// on the thread that computes it.
TEST(BlockTest, HeaderHashIsTheFastHashOfTheHeaderOnAnyThread) {
  Block b = next_block(kNow);
  auto header = b.header_bytes();
  const Hash32 expected = Vozada256::hash_fast(header, HEADER_HASH_ROUNDS);
  EXPECT_EQ(b.hash_header(), expected);
  Hash32 on_other_thread{};
  std::thread([&] { on_other_thread = b.hash_header(); }).join();
  EXPECT_EQ(on_other_thread, expected);
}

struct ValidationCase {
  const char* name;
  Block block;
  uint32_t difficulty;
  bool check_time;
  std::optional<std::string> failure;  // nothing: the block passes
};

// Reduces a check to nothing on success or to its error text, so each case compares one optional
// string.
std::optional<std::string> refusal(const CheckResult& checked) {
  if (checked) return std::nullopt;
  return checked.error();
}

TEST(BlockTest, ValidationChecksInOrderAgainstAFixedClock) {
  const Block previous = previous_block();
  const Block good = mined(next_block(kNow), kDifficulty);
  const std::string good_hash = short_hex(good.hash, 16);

  // Wrong in index, link, hash and time at once, yet only the index refusal is expected, which
  // shows the index is checked first.
  Block everything_wrong = good;
  everything_wrong.index = 2;
  everything_wrong.prev_hash = filled(0xcd);
  everything_wrong.hash = Hash32{};
  everything_wrong.timestamp = 0;

  Block wrong_link = good;
  wrong_link.prev_hash = filled(0xcd);
  wrong_link.hash = Hash32{};

  Block zero_hash = good;  // meets any difficulty, but is not the header's hash
  zero_hash.hash = Hash32{};

  Block with_transactions = good;
  with_transactions.transactions.resize(3);
  with_transactions.transactions[1].amount = 5;

  // Exactly 120000 ms of drift either way passes and 120001 fails, so the limit is inclusive; with
  // no clock given, even timestamp 0 passes while difficulty is still enforced.
  const std::vector<ValidationCase> cases = {
      {"valid", good, kDifficulty, true, std::nullopt},
      {"transactions are not in the header", with_transactions, kDifficulty, true, std::nullopt},
      {"index first", everything_wrong, kDifficulty, true, "bad index: got 2 expected 1"},
      {"prev_hash before the hash", wrong_link, kDifficulty, true,
       "bad prev_hash: got cdcdcdcdcdcdcdcd expected abababababababab"},
      {"stored hash must be computed", zero_hash, kDifficulty, true,
       "bad hash: stored 0000000000000000 computed " + good_hash},
      {"difficulty of the right hash", good, 255, true, "insufficient difficulty: hash " + good_hash + " required 255"},
      {"drift 120000 into the past", rehashed(next_block(kNow - 120000)), 0, true, std::nullopt},
      {"drift 120000 into the future", rehashed(next_block(kNow + 120000)), 0, true, std::nullopt},
      {"drift 120001 into the past", rehashed(next_block(kNow - 120001)), 0, true,
       "timestamp too far: block=1772975579999 now=1772975700000 delta=120001ms max=120000ms"},
      {"drift 120001 into the future", rehashed(next_block(kNow + 120001)), 0, true,
       "timestamp too far: block=1772975820001 now=1772975700000 delta=120001ms max=120000ms"},
      {"time unchecked", rehashed(next_block(0)), 0, false, std::nullopt},
      {"time unchecked, difficulty still checked", good, 255, false,
       "insufficient difficulty: hash " + good_hash + " required 255"},
  };
  for (const auto& c : cases) {
    const std::optional<uint64_t> now = c.check_time ? std::optional<uint64_t>(kNow) : std::nullopt;
    EXPECT_EQ(refusal(c.block.validate_inner(previous, c.difficulty, now)), c.failure) << c.name;
  }
}

// The third argument is the clock: a block stamped kNow is accepted up to MAX_TIME_DRIFT_MS later
// and refused one millisecond past that.
TEST(BlockTest, IsValidJudgesAtTheTimeItIsGiven) {
  const Block previous = previous_block();
  const Block current = rehashed(next_block(kNow));
  EXPECT_TRUE(current.is_valid(previous, 0, kNow));
  EXPECT_TRUE(current.is_valid(previous, 0, kNow + MAX_TIME_DRIFT_MS));
  EXPECT_FALSE(current.is_valid(previous, 0, kNow + MAX_TIME_DRIFT_MS + 1));
}

}  // namespace
}  // namespace olvek::core
