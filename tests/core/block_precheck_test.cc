#include "core/block_precheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chain_testing.h"
#include "core/genesis.h"

namespace olvek::core {
namespace {

using testing::signed_tx;
using testing::test_key;

// Blocks as a download receives them, not necessarily valid: more than the
// widest build's lanes, a stored hash that is wrong, and transactions
// across several signature pieces, one of them with a broken signature.
std::vector<Block> assorted_blocks() {
  const SigningKey payer = test_key(2);
  std::vector<Block> blocks;
  Block previous = genesis_block();
  for (uint64_t i = 0; i < 11; ++i) {
    std::vector<Transaction> txs;
    const size_t count = i == 3 ? 70 : i % 3;
    for (size_t t = 0; t < count; ++t) txs.push_back(signed_tx(payer, test_key(3).public_key, t + 1, 1, t + 1));
    if (i == 3) txs[65].amount += 1;
    Block block = testing::block_on(previous, payer.public_key, std::move(txs), GENESIS_TIMESTAMP_MS + i, 1);
    if (i == 7) block.nonce += 1;
    blocks.push_back(block);
    previous = block;
  }
  return blocks;
}

// Whatever the order and the threads the pieces run on, each block's
// precheck is what its own checks compute. Block 7's stored hash is not its
// header hash, so the blocks after it may be left unchecked, depending on
// which pieces ran before that showed.
TEST(BlockPrecheckTest, PiecesOnAnyThreadsGiveWhatEachCheckComputes) {
  const std::vector<Block> blocks = assorted_blocks();
  BlockPrechecks work(blocks);
  std::vector<std::thread> threads;
  for (size_t k = work.pieces(); k-- > 0;) threads.emplace_back([&work, k] { work.run_piece(k); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(work.first_forged(), std::optional<size_t>(7));
  const std::vector<BlockPrecheck> prechecks = std::move(work).take();

  ASSERT_EQ(prechecks.size(), blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    if (b > 7 && prechecks[b].header_hash == Hash32{}) continue;  // left unchecked after the forged block
    EXPECT_EQ(prechecks[b].header_hash, blocks[b].hash_header());
    ASSERT_EQ(prechecks[b].signatures.size(), blocks[b].transactions.size());
    for (size_t t = 0; t < blocks[b].transactions.size(); ++t) {
      const Result<void> expected = blocks[b].transactions[t].verify_signature();
      EXPECT_EQ(prechecks[b].signatures[t].ok(), expected.ok()) << "transaction " << t;
      if (!expected) {
        EXPECT_EQ(prechecks[b].signatures[t].error(), expected.error()) << "transaction " << t;
      }
    }
  }
  EXPECT_NE(prechecks[7].header_hash, blocks[7].hash) << "the wrong stored hash shows";
  EXPECT_FALSE(prechecks[3].signatures[65]) << "the broken signature shows";
  EXPECT_TRUE(BlockPrechecks({}).pieces() == 0);
}

// The header check judges the hash it is given: computed ahead, it stands
// in for the block's own computation, in the same refusal.
TEST(BlockPrecheckTest, TheHeaderCheckJudgesTheGivenHash) {
  const Block block = assorted_blocks().front();
  const Block& previous = genesis_block();
  EXPECT_TRUE(block.validate_inner(previous, 1, std::nullopt));
  Hash32 other = block.hash;
  other[31] ^= 1;
  const CheckResult refused = block.validate_inner(previous, 1, std::nullopt, &other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bad hash: stored " + short_hex(block.hash, 16) + " computed " + short_hex(other, 16));
}

// Pieces started in order, one at a time, stop at the first forged block:
// its stored hash not its header's, or below the least difficulty given for
// it. Its lane group is hashed (its refusal names the computed hash), the
// blocks before it are checked whole, and no piece after it runs.
TEST(BlockPrecheckTest, PiecesInOrderStopAtTheFirstForgedBlock) {
  const size_t lanes = static_cast<size_t>(widest_keccak_lanes());
  struct Case {
    const char* name;
    std::optional<size_t> stored_hash_broken;  // the block whose stored hash is made up
    std::vector<uint32_t> least;               // the least difficulty of each block
    std::optional<size_t> forged;
  };
  const std::vector<uint32_t> none;
  std::vector<uint32_t> least_at_9(11, 0);
  least_at_9[9] = 255;  // no hash meets it
  const Case cases[] = {
      {"nothing forged", std::nullopt, none, std::nullopt},
      {"the first block", 0, none, 0},
      {"inside the second lane group", lanes + 1, none, lanes + 1},
      {"below its least difficulty", std::nullopt, least_at_9, 9},
      {"both faults in one block", 9, least_at_9, 9},
      {"a made-up hash before one below its difficulty", 2, least_at_9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks = assorted_blocks();
    blocks[7].hash = blocks[7].hash_header();  // its own again: only the case's faults count
    if (c.stored_hash_broken) blocks[*c.stored_hash_broken].hash[5] ^= 1;
    BlockPrechecks work(blocks, c.least);
    size_t ran = 0;
    while (ran < work.pieces() && work.run_piece(ran)) ++ran;
    EXPECT_EQ(work.first_forged(), c.forged);
    const size_t stop = c.forged.value_or(blocks.size());
    const size_t groups = c.forged ? stop / lanes + 1 : (blocks.size() + lanes - 1) / lanes;
    EXPECT_EQ(work.headers_hashed(), std::min(blocks.size(), groups * lanes)) << "lane groups up to the forged one";
    const std::vector<BlockPrecheck> prechecks = std::move(work).take();
    for (size_t b = 0; b <= std::min(stop, blocks.size() - 1); ++b) {
      EXPECT_EQ(prechecks[b].header_hash, blocks[b].hash_header()) << "block " << b;
    }
    for (size_t b = 0; b < stop; ++b) {
      for (size_t t = 0; t < blocks[b].transactions.size(); ++t) {
        EXPECT_EQ(prechecks[b].signatures[t].ok(), blocks[b].transactions[t].verify_signature().ok())
            << "block " << b << " transaction " << t;
      }
    }
  }
}

}  // namespace
}  // namespace olvek::core
