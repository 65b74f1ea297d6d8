// The chain index against a scan of the blocks it was told of, on random
// chains that grow, revert and reorganise in changes of many blocks at
// once: blocks out of time order, many equal times, self-transfers, one
// transaction carried by two blocks or twice by one; and a store's index
// brought up to date when it is opened.
#include "core/chain_index.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_testing.h"
#include "core/genesis.h"
#include "core/raw_chain_store.h"
#include "core/store_reads.h"

namespace olvek::core {
namespace {

// The chain as the scan sees it: a block or nothing at each height.
struct ScannedChain : BlockSource {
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

// An index in a store of its own, changed as the chain's store changes it.
struct IndexedStore {
  testing::ScratchDir dir;
  std::unique_ptr<rocksdb::DB> db;

  IndexedStore() {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, (dir / "index").string(), &raw).ok()) throw std::runtime_error("open");
    db.reset(raw);
  }

  // One change: `removed` newest first, then `added` ascending.
  void change(const std::vector<Block>& removed, const std::vector<Block>& added, const Block& tip) {
    rocksdb::WriteBatch batch;
    index_change(*db, batch, removed, added, IndexedTip{tip.index, tip.hash});
    if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) throw std::runtime_error("write");
  }
  ChainIndex index() const { return ChainIndex(*db); }
};

// Random blocks over six keys and a handful of times, and the transactions
// made so far to carry again.
struct RandomBlocks {
  std::mt19937_64 rng;
  std::vector<Hash32> keys;
  std::vector<Transaction> made;

  explicit RandomBlocks(uint64_t seed) : rng(seed) {
    for (uint8_t n = 1; n <= 6; ++n) keys.push_back(testing::test_key(n).public_key);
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
    return testing::raw_block_on(previous, key(), std::move(txs), time(), BLOCK_REWARD);
  }
};

::testing::AssertionResult agree(const ChainIndex& index, const ScannedChain& chain, const RandomBlocks& random) {
  std::vector<Hash32> keys = random.keys;
  keys.push_back(genesis_block().miner);
  for (const Hash32& key : keys) {
    if (index.activity(key) != chain.activity(key)) return ::testing::AssertionFailure() << "activity";
    if (index.mining_activity(key) != chain.mining_activity(key)) return ::testing::AssertionFailure() << "mining";
    if (index.txs_newest_first(key) != chain.txs_newest_first(key)) return ::testing::AssertionFailure() << "txs";
    std::vector<uint64_t> mined = index.mined_newest_first(key);
    std::reverse(mined.begin(), mined.end());
    if (mined != chain.mined(key) || index.mined_count(key) != mined.size()) {
      return ::testing::AssertionFailure() << "mined";
    }
    if (index.tx_count(key) != chain.txs_newest_first(key).size()) return ::testing::AssertionFailure() << "count";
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
  if (index.find_tx(unknown) || !index.txs_newest_first(unknown).empty() ||
      !index.mined_newest_first(unknown).empty()) {
    return ::testing::AssertionFailure() << "an unknown id or account";
  }
  return ::testing::AssertionSuccess();
}

TEST(ChainIndexTest, AgreesWithAScanThroughGrowthRevertsAndReorganisations) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomBlocks random(seed);
    ScannedChain chain;
    chain.blocks.push_back(genesis_block());
    for (int h = 1; h <= 40; ++h) chain.blocks.push_back(random.on(*chain.blocks.back()));
    IndexedStore store;
    store.change({}, {chain.blocks.begin()->value()}, *chain.blocks.front());
    std::vector<Block> rest;
    for (uint64_t h = 1; h <= chain.tip_height(); ++h) rest.push_back(*chain.blocks[h]);
    store.change({}, rest, rest.back());
    ASSERT_TRUE(agree(store.index(), chain, random));

    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Revert a few blocks, now and then many, and add a few, in one change
      // (a reorganisation) or one block at a time.
      std::vector<Block> removed, added;
      if (random.rng() % 3 == 0) {
        const uint64_t count = std::min<uint64_t>(random.rng() % (random.rng() % 10 == 0 ? 40 : 7), chain.tip_height());
        for (uint64_t i = 0; i < count; ++i) {
          removed.push_back(*chain.blocks.back());
          chain.blocks.pop_back();
        }
      }
      for (uint64_t i = random.rng() % 9; i > 0; --i) {
        added.push_back(random.on(added.empty() ? *chain.blocks.back() : added.back()));
      }
      for (const Block& block : added) chain.blocks.push_back(block);
      if (random.rng() % 2 == 0) {
        store.change(removed, added, *chain.blocks.back());
      } else {
        for (size_t i = 0; i < removed.size(); ++i) {
          store.change({removed[i]}, {},
                       i + 1 < removed.size() ? removed[i + 1] : *chain.blocks[removed.back().index - 1]);
        }
        for (const Block& block : added) store.change({}, {block}, block);
      }
      ASSERT_TRUE(agree(store.index(), chain, random));
    }
    // Down to the genesis block in one change.
    std::vector<Block> all;
    while (chain.tip_height() > 0) {
      all.push_back(*chain.blocks.back());
      chain.blocks.pop_back();
    }
    store.change(all, {}, *chain.blocks.front());
    ASSERT_TRUE(agree(store.index(), chain, random));
  }
}

// An id carried by blocks 1 and 3 and twice by block 2: the lookup names
// the highest block, the first place in it, and falls back as blocks go.
TEST(ChainIndexTest, ARepeatedIdIsFoundInTheHighestBlockFirst) {
  RandomBlocks random(7);
  Transaction repeated = random.tx(), other = random.tx();
  Block b1 = testing::raw_block_on(genesis_block(), random.keys[0], {repeated}, random.time(), 1);
  Block b2 = testing::raw_block_on(b1, random.keys[1], {other, repeated, repeated}, random.time(), 1);
  Block b3 = testing::raw_block_on(b2, random.keys[2], {other, other, repeated}, random.time(), 1);
  IndexedStore store;
  store.change({}, {genesis_block(), b1, b2}, b2);
  EXPECT_EQ(store.index().find_tx(repeated.hash()), (TxPlace{2, 1}));
  store.change({}, {b3}, b3);
  EXPECT_EQ(store.index().find_tx(repeated.hash()), (TxPlace{3, 2}));
  EXPECT_EQ(store.index().find_tx(other.hash()), (TxPlace{3, 0}));
  store.change({b3}, {}, b2);
  EXPECT_EQ(store.index().find_tx(repeated.hash()), (TxPlace{2, 1}));
  EXPECT_EQ(store.index().find_tx(other.hash()), (TxPlace{2, 0}));
  store.change({b2}, {}, b1);
  EXPECT_EQ(store.index().find_tx(repeated.hash()), (TxPlace{1, 0}));
  EXPECT_EQ(store.index().find_tx(other.hash()), std::nullopt);
  store.change({b1}, {}, genesis_block());
  EXPECT_EQ(store.index().find_tx(repeated.hash()), std::nullopt);
}

// A chain store's index when it is opened: built once for a store written
// without it (a height the store cannot read has no entries, as a scan
// skips it), brought up from where it stopped when a writer that kept none
// added blocks since, built anew when such a writer replaced its tip, and
// left as it is (reading the tip alone) when it is up to date.
TEST(ChainIndexTest, AStoreIsIndexedOnceWhenOpenedAndThenOnlyRead) {
  RandomBlocks random(5);
  ScannedChain chain;
  chain.blocks.push_back(genesis_block());
  for (int h = 1; h <= 60; ++h) chain.blocks.push_back(random.on(*chain.blocks.back()));
  auto write_store = [&](const std::filesystem::path& path, const ScannedChain& scanned) {
    std::vector<Block> blocks;
    for (uint64_t h = 1; h <= scanned.tip_height(); ++h) {
      if (scanned.blocks[h]) blocks.push_back(*scanned.blocks[h]);
    }
    testing::write_raw_chain(path, blocks);
  };
  auto open = [](const std::filesystem::path& path, std::string& notices) {
    testing::CapturedNotices captured;
    Blockchain opened = testing::open_test_chain(path, ChainParams::testing(), captured.sink());
    notices = captured.take();
    return opened;
  };

  struct Case {
    const char* label;
    uint64_t indexed_height;  // the height of the store the node indexed first; 0 for none
    bool replaced;            // the writer after it replaced the blocks above 30
    const char* line;
  };
  const std::vector<Case> cases = {
      {"written without an index", 0, false, "[CHAIN] Account and transaction index built for 60 blocks\n"},
      {"blocks added by a writer that kept no index", 45, false,
       "[CHAIN] Account and transaction index brought up to date: blocks 46 to 60\n"},
      {"the tip replaced by a writer that kept no index", 45, true,
       "[CHAIN] Account and transaction index built for 60 blocks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScratchDir dir;
    ScannedChain stored = chain;
    stored.blocks[17] = std::nullopt;  // a height the store cannot read
    std::string notices;
    if (c.indexed_height > 0) {
      ScannedChain earlier = stored;
      earlier.blocks.resize(c.indexed_height + 1);
      write_store(dir / "chain.db", earlier);
      { Blockchain first = open(dir / "chain.db", notices); }
      // The later writer: the blocks it holds, written in the store's layout
      // over the same store, the index entries left as they were.
      ScannedChain later = stored;
      if (c.replaced) {
        for (uint64_t h = 31; h <= later.tip_height(); ++h) later.blocks[h] = random.on(*later.blocks[h - 1]);
      }
      rocksdb::DB* raw = nullptr;
      ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), (dir / "chain.db").string(), &raw).ok());
      std::unique_ptr<rocksdb::DB> db(raw);
      rocksdb::WriteBatch batch;
      for (uint64_t h = 1; h <= later.tip_height(); ++h) {
        if (!later.blocks[h]) continue;
        std::string key = "b:";
        key.resize(10);
        store_u64_le(reinterpret_cast<uint8_t*>(key.data() + 2), h);
        const Bytes value = later.blocks[h]->encode_binary();
        batch.Put(key, std::string(value.begin(), value.end()));
      }
      std::string height(8, '\0');
      store_u64_le(reinterpret_cast<uint8_t*>(height.data()), later.tip_height());
      batch.Put("meta:h", height);
      ASSERT_TRUE(db->Write(rocksdb::WriteOptions(), &batch).ok());
      stored = later;
    } else {
      write_store(dir / "chain.db", stored);
    }
    {
      Blockchain opened = open(dir / "chain.db", notices);
      EXPECT_NE(notices.find(c.line), std::string::npos) << notices;
      EXPECT_TRUE(agree(opened.index(), stored, random));
    }
    std::optional<Blockchain> again;
    {
      testing::StoreReads reads;
      again.emplace(open(dir / "chain.db", notices));
      // The height, the difficulty, the last retarget entry with its block,
      // "meta:i" with its block.
      EXPECT_LE(reads.count(), 6u) << "an index up to date costs its tip block to check, whatever the height";
    }
    EXPECT_EQ(notices.find("index"), std::string::npos) << notices;
    EXPECT_TRUE(agree(again->index(), stored, random));
  }
}

}  // namespace
}  // namespace olvek::core
