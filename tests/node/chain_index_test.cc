// The chain index against a scan of the blocks it was told of, on random
// chains that grow, revert and reorganise: blocks out of time order, many
// equal times, self-transfers, one transaction carried by two blocks or
// twice by one, and heights the store could not read when it was built.
#include "node/chain_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/chain_testing.h"
#include "core/genesis.h"
#include "core/raw_chain_store.h"

namespace olvek::node {
namespace {

using core::Block;
using core::Hash32;
using core::Transaction;

// The chain as the scan sees it: a block or nothing at each height.
struct ScannedChain : core::BlockSource {
  std::vector<std::optional<Block>> blocks;

  uint64_t tip_height() const override { return blocks.size() - 1; }
  std::optional<Block> block_at(uint64_t h) const override { return h < blocks.size() ? blocks[h] : std::nullopt; }

  template <class Visit>
  void for_each_tx(Visit&& visit) const {
    for (const auto& block : blocks) {
      if (!block) continue;
      for (uint64_t i = 0; i < block->transactions.size(); ++i) visit(*block, block->transactions[i], i);
    }
  }

  AccountActivity mining_activity(const Hash32& key) const {
    AccountActivity a;
    for (const auto& block : blocks) {
      if (!block || block->miner != key) continue;
      a.first_seen = a.blocks_mined == 0 ? block->timestamp : std::min(a.first_seen, block->timestamp);
      a.last_seen = std::max(a.last_seen, block->timestamp);
      ++a.blocks_mined;
      if (!a.newest_block || block->timestamp >= a.newest_block->time) a.newest_block = {block->timestamp, block->hash};
    }
    return a;
  }

  AccountActivity activity(const Hash32& key) const {
    AccountActivity a = mining_activity(key);
    for_each_tx([&](const Block&, const Transaction& tx, uint64_t) {
      if (tx.sender != key && tx.recipient != key) return;
      a.first_seen = a.blocks_mined + a.tx_count == 0 ? tx.timestamp_ms : std::min(a.first_seen, tx.timestamp_ms);
      a.last_seen = std::max(a.last_seen, tx.timestamp_ms);
      ++a.tx_count;
      if (!a.newest_tx || tx.timestamp_ms >= a.newest_tx->time) a.newest_tx = {tx.timestamp_ms, tx.hash()};
    });
    return a;
  }

  std::vector<AccountTx> txs_newest_first(const Hash32& key) const {
    std::vector<AccountTx> listed;
    for_each_tx([&](const Block& block, const Transaction& tx, uint64_t i) {
      if (tx.sender == key || tx.recipient == key) listed.push_back({tx.timestamp_ms, {block.index, i}, tx.hash()});
    });
    std::stable_sort(listed.begin(), listed.end(),
                     [](const AccountTx& a, const AccountTx& b) { return a.timestamp_ms > b.timestamp_ms; });
    return listed;
  }

  std::vector<uint64_t> mined(const Hash32& key) const {
    std::vector<uint64_t> heights;
    for (const auto& block : blocks) {
      if (block && block->miner == key) heights.push_back(block->index);
    }
    return heights;
  }

  // Every id's answer: the first match from the tip down, in block order.
  std::map<Hash32, TxPlace> lookups() const {
    std::map<Hash32, TxPlace> found;
    for (uint64_t h = blocks.size(); h-- > 0;) {
      if (!blocks[h]) continue;
      for (uint64_t i = 0; i < blocks[h]->transactions.size(); ++i) {
        found.try_emplace(blocks[h]->transactions[i].hash(), TxPlace{h, i});
      }
    }
    return found;
  }
};

std::vector<uint64_t> heights_of(std::span<const MinedBlock> mined) {
  std::vector<uint64_t> heights;
  for (const MinedBlock& block : mined) heights.push_back(block.height);
  return heights;
}

// Random blocks over six keys and a handful of times, and the transactions
// made so far to carry again.
struct RandomBlocks {
  std::mt19937_64 rng;
  std::vector<Hash32> keys;
  std::vector<Transaction> made;

  explicit RandomBlocks(uint64_t seed) : rng(seed) {
    for (uint8_t n = 1; n <= 6; ++n) keys.push_back(core::testing::test_key(n).public_key);
  }

  uint64_t time() { return 1'765'700'000'000 + 1000 * (rng() % 12); }
  const Hash32& key() { return keys[rng() % keys.size()]; }

  Transaction tx() {
    if (!made.empty() && rng() % 8 == 0) return made[rng() % made.size()];  // carried again
    Transaction tx;
    tx.version = 1;
    tx.sender = key();
    tx.recipient = rng() % 5 == 0 ? tx.sender : key();
    tx.amount = rng() % 1000;
    tx.sequence = made.size();
    tx.timestamp_ms = time();
    made.push_back(tx);
    return tx;
  }

  Block on(const Block& previous) {
    std::vector<Transaction> txs;
    for (uint64_t n = rng() % 5; n > 0; --n) {
      txs.push_back(!txs.empty() && rng() % 10 == 0 ? txs.front() : tx());
    }
    return core::testing::raw_block_on(previous, key(), std::move(txs), time(), core::BLOCK_REWARD);
  }
};

::testing::AssertionResult agree(const ChainIndex& index, const ScannedChain& chain, const RandomBlocks& random) {
  std::vector<Hash32> keys = random.keys;
  keys.push_back(core::genesis_block().miner);
  for (const Hash32& key : keys) {
    if (index.activity(key) != chain.activity(key)) return ::testing::AssertionFailure() << "activity";
    if (index.mining_activity(key) != chain.mining_activity(key)) return ::testing::AssertionFailure() << "mining";
    if (index.txs_newest_first(key) != chain.txs_newest_first(key)) return ::testing::AssertionFailure() << "txs";
    if (heights_of(index.mined(key)) != chain.mined(key)) return ::testing::AssertionFailure() << "mined";
  }
  const std::map<Hash32, TxPlace> lookups = chain.lookups();
  for (const Transaction& tx : random.made) {
    auto expected = lookups.find(tx.hash());
    if (index.find_tx(tx.hash()) != (expected == lookups.end() ? std::nullopt : std::optional(expected->second))) {
      return ::testing::AssertionFailure() << "lookup of " << tx.hash_hex();
    }
  }
  Hash32 unknown;
  unknown.fill(0xee);
  if (index.find_tx(unknown) || !index.txs_newest_first(unknown).empty() || !index.mined(unknown).empty()) {
    return ::testing::AssertionFailure() << "an unknown id or account";
  }
  return ::testing::AssertionSuccess();
}

TEST(ChainIndexTest, AgreesWithAScanThroughGrowthRevertsAndReorganisations) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomBlocks random(seed);
    ScannedChain chain;
    chain.blocks.push_back(core::genesis_block());
    for (int h = 1; h <= 40; ++h) chain.blocks.push_back(random.on(*chain.blocks.back()));
    // Heights the store could not read: a scan skips them, and so does an
    // index built then.
    std::set<uint64_t> unreadable{7, 8, 23};
    std::vector<Block> stored;  // what the chain change names when it removes them
    for (uint64_t h : unreadable) stored.push_back(*std::exchange(chain.blocks[h], std::nullopt));
    ChainIndex index = ChainIndex::build(chain);
    ASSERT_TRUE(agree(index, chain, random));

    auto revert = [&](uint64_t count) {
      for (uint64_t i = 0; i < std::min(count, chain.tip_height()); ++i) {
        const uint64_t h = chain.tip_height();
        index.pop(chain.blocks[h] ? *chain.blocks[h] : stored.front());
        chain.blocks.pop_back();
      }
    };
    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Revert a few blocks, now and then many, then add a few: a
      // reorganisation when blocks follow.
      if (random.rng() % 3 == 0) revert(random.rng() % (random.rng() % 10 == 0 ? 40 : 7));
      Block tip = chain.blocks.back() ? *chain.blocks.back() : stored.front();
      tip.index = chain.tip_height();
      for (uint64_t i = random.rng() % 9; i > 0; --i) {
        tip = random.on(tip);
        index.push(tip);
        chain.blocks.push_back(tip);
      }
      ASSERT_TRUE(agree(index, chain, random));
    }
    // Down to the genesis block: the id table has grown on the way up, so
    // its removals are no longer the reverse of its insertions.
    while (chain.tip_height() > 0) {
      revert(10);
      ASSERT_TRUE(agree(index, chain, random));
    }
  }
}

// Removals that are not the reverse of the insertions: the id table was
// laid out anew as it grew while the index was built.
TEST(ChainIndexTest, AgreesWithAScanAllTheWayDownFromALongChain) {
  RandomBlocks random(11);
  ScannedChain chain;
  chain.blocks.push_back(core::genesis_block());
  for (int h = 1; h <= 1500; ++h) {
    Block block = random.on(*chain.blocks.back());
    for (int extra = 0; extra < 4; ++extra) block.transactions.push_back(random.tx());
    chain.blocks.push_back(block);
  }
  ChainIndex index = ChainIndex::build(chain);
  while (chain.tip_height() > 0) {
    ASSERT_TRUE(agree(index, chain, random)) << "at height " << chain.tip_height();
    for (int i = 0; i < 100 && chain.tip_height() > 0; ++i) {
      index.pop(*chain.blocks.back());
      chain.blocks.pop_back();
    }
  }
}

// An id carried by blocks 1 and 3 and twice by block 2: the lookup names
// the highest block, the first place in it, and falls back as blocks go.
TEST(ChainIndexTest, ARepeatedIdIsFoundInTheHighestBlockFirst) {
  RandomBlocks random(7);
  Transaction repeated = random.tx(), other = random.tx();
  Block b1 = core::testing::raw_block_on(core::genesis_block(), random.keys[0], {repeated}, random.time(), 1);
  Block b2 = core::testing::raw_block_on(b1, random.keys[1], {other, repeated, repeated}, random.time(), 1);
  Block b3 = core::testing::raw_block_on(b2, random.keys[2], {other, other, repeated}, random.time(), 1);
  ChainIndex index;
  index.push(core::genesis_block());
  index.push(b1);
  index.push(b2);
  EXPECT_EQ(index.find_tx(repeated.hash()), (TxPlace{2, 1}));
  index.push(b3);
  EXPECT_EQ(index.find_tx(repeated.hash()), (TxPlace{3, 2}));
  EXPECT_EQ(index.find_tx(other.hash()), (TxPlace{3, 0}));
  index.pop(b3);
  EXPECT_EQ(index.find_tx(repeated.hash()), (TxPlace{2, 1}));
  EXPECT_EQ(index.find_tx(other.hash()), (TxPlace{2, 0}));
  index.pop(b2);
  EXPECT_EQ(index.find_tx(repeated.hash()), (TxPlace{1, 0}));
  EXPECT_EQ(index.find_tx(other.hash()), std::nullopt);
  index.pop(b1);
  EXPECT_EQ(index.find_tx(repeated.hash()), std::nullopt);
}

}  // namespace
}  // namespace olvek::node
