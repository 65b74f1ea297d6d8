#include "core/blockchain.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <fstream>
#include <functional>
#include <memory>

#include "core/branch.h"
#include "core/chain_testing.h"
#include "core/genesis.h"
#include "core/ledger.h"

namespace olvek::core {
namespace {

using testing::block_on;
using testing::next_block;
using testing::same_accounts;
using testing::ScratchDir;
using testing::signed_tx;
using testing::test_key;
using testing::write_file;

// Every chain these tests open says its notices here.
testing::CapturedNotices notices;

std::string block_key(uint64_t h) {
  std::string key = "b:";
  key.resize(10);
  store_u64_le(reinterpret_cast<uint8_t*>(key.data() + 2), h);
  return key;
}

std::string u64_text(uint64_t v) {
  std::string s(8, '\0');
  store_u64_le(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

std::string u32_text(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Direct access to a store no Blockchain holds open.
struct RawStore {
  std::unique_ptr<rocksdb::DB> db;
  explicit RawStore(const std::filesystem::path& path) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    EXPECT_TRUE(rocksdb::DB::Open(options, path.string(), &raw).ok());
    db.reset(raw);
  }
  std::optional<std::string> get(const std::string& key) {
    std::string value;
    if (!db->Get(rocksdb::ReadOptions(), key, &value).ok()) return std::nullopt;
    return value;
  }
  void put(const std::string& key, const std::string& value) {
    EXPECT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
  }
};

class ChainTest : public ::testing::Test {
 protected:
  ChainTest() { chain.emplace(testing::open_test_chain(store, ChainParams::testing(), notices.sink())); }

  void reopen() {
    chain.reset();
    chain.emplace(testing::open_test_chain(store, ChainParams::testing(), notices.sink()));
  }

  // Mines and applies a block on the tip, live.
  Block extend(std::vector<Transaction> txs = {}) {
    return testing::extend(*chain, ledger, miner.public_key, std::move(txs));
  }

  ScratchDir dir;
  std::filesystem::path store = dir / "chain.db";
  std::optional<Blockchain> chain;
  Ledger ledger = Ledger::premine();
  SigningKey miner = test_key(1);
  SigningKey alice = test_key(2);
};

TEST(ChainStoreTest, FreshStoreHoldsGenesis) {
  ScratchDir dir;
  notices.take();
  {
    Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing(), notices.sink());
    EXPECT_EQ(chain.height, 0u);
    EXPECT_EQ(chain.difficulty, 1u);
    EXPECT_EQ(chain.tip(), genesis_block());
  }
  EXPECT_EQ(notices.take(), "[CHAIN] Fresh chain — genesis written to RocksDB\n");
  RawStore raw(dir / "chain.db");
  std::optional<std::string> genesis = raw.get(std::string("b:\0\0\0\0\0\0\0\0", 10));
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->size(), 136u);
  EXPECT_EQ(raw.get("meta:h"), u64_text(0));
  EXPECT_EQ(raw.get("meta:d"), u32_text(1));

  Block genesis_block_value = genesis_block();
  EXPECT_EQ(genesis_block_value.hash, sha3_256(as_bytes(GENESIS_TAG)));
  EXPECT_EQ(genesis_block_value.timestamp, 1772975700000u);
}

// The chain core writes to no stream of its own: without a sink, opening a
// store, loading its ledger and refusing a block say nothing.
TEST(ChainStoreTest, WithoutASinkNothingIsWrittenToStandardError) {
  ScratchDir dir;
  ::testing::internal::CaptureStderr();
  {
    Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing());
    Ledger ledger = Ledger::load_or_create_testnet(dir / "ledger.bin", chain);
    Block rich = next_block(chain, test_key(1).public_key);
    rich.reward += 1;
    testing::mine(rich, chain.difficulty);
    EXPECT_FALSE(chain.apply_block(rich, ledger, rich.timestamp).ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// How an existing store's meta keys are read. A height or difficulty that
// is there but malformed stops the opening: nothing is written over it.
TEST(ChainStoreTest, MetaKeysAtOpen) {
  struct Case {
    const char* name;
    std::optional<std::string> height, difficulty;
    bool opens;
    uint64_t expect_height;
    uint32_t expect_difficulty;
    std::optional<std::string> stored_difficulty_after;
  } cases[] = {
      {"height and difficulty", u64_text(1234), u32_text(17), true, 1234, 17, u32_text(17)},
      {"difficulty absent", u64_text(1234), std::nullopt, true, 1234, 14, std::nullopt},
      {"difficulty of 3 bytes", u64_text(1234), std::string(3, '\x11'), false, 0, 0, std::string(3, '\x11')},
      {"difficulty 0 as stored", u64_text(1234), u32_text(0), true, 1234, 0, u32_text(0)},
      {"height 0 resets the difficulty", u64_text(0), u32_text(22), true, 0, 14, u32_text(14)},
      {"height of 7 bytes", std::string(7, '\x01'), u32_text(17), false, 0, 0, u32_text(17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    {
      RawStore raw(dir / "chain.db");
      if (c.height) raw.put("meta:h", *c.height);
      if (c.difficulty) raw.put("meta:d", *c.difficulty);
    }
    notices.take();
    try {
      Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::production(), notices.sink());
      std::string err = notices.take();
      ASSERT_TRUE(c.opens);
      EXPECT_EQ(chain.height, c.expect_height);
      EXPECT_EQ(chain.difficulty, c.expect_difficulty);
      // These stores hold no blocks to compute retarget entries from: the
      // difficulty stays as stored.
      const std::string notice =
          c.expect_height >= RETARGET_INTERVAL ? "[CHAIN] Retarget entries not computed: block 0 is missing\n" : "";
      EXPECT_EQ(err, notice + "[CHAIN] Loaded from RocksDB — height: " + std::to_string(c.expect_height) +
                         ", diff: " + std::to_string(c.expect_difficulty) + " bits\n");
    } catch (const std::runtime_error& e) {
      notices.take();
      EXPECT_FALSE(c.opens) << e.what();
      EXPECT_NE(std::string(e.what()).find("Malformed meta:"), std::string::npos) << e.what();
    }
    RawStore raw(dir / "chain.db");
    EXPECT_EQ(raw.get("meta:h"), c.height) << "meta:h is never rewritten at open";
    EXPECT_EQ(raw.get("meta:d"), c.stored_difficulty_after);
    EXPECT_FALSE(raw.get(block_key(0))) << "no genesis over an existing store";
  }
}

TEST_F(ChainTest, ReopeningAFreshStoreResetsTheDifficulty) {
  chain.reset();
  notices.take();
  Blockchain again = Blockchain::load_or_create(store, ChainParams::production(), notices.sink());
  EXPECT_EQ(notices.take(), "[CHAIN] Loaded from RocksDB — height: 0, diff: 14 bits\n");
  EXPECT_EQ(again.height, 0u);
  EXPECT_EQ(again.difficulty, 14u);
}

TEST_F(ChainTest, Queries) {
  for (int i = 0; i < 4; ++i) extend();
  auto heights = [](const std::vector<Block>& blocks) {
    std::vector<uint64_t> out;
    for (const Block& b : blocks) out.push_back(b.index);
    return out;
  };
  using H = std::vector<uint64_t>;
  EXPECT_FALSE(chain->block_at(5));
  EXPECT_EQ(heights(chain->blocks_range(5, 3)), H{});
  EXPECT_EQ(heights(chain->blocks_range(0, 1000000)), (H{0, 1, 2, 3, 4}));
  EXPECT_EQ(heights(chain->blocks_range(2, 3)), (H{2, 3}));
  EXPECT_EQ(heights(chain->blocks_range(4, UINT64_MAX)), (H{4}));
  EXPECT_EQ(heights(chain->blocks_paginated(0, 20)), (H{4, 3, 2, 1, 0}));
  EXPECT_EQ(heights(chain->blocks_paginated(2, 2)), (H{2, 1}));
  EXPECT_EQ(heights(chain->blocks_paginated(4, 3)), (H{0}));
  EXPECT_EQ(heights(chain->blocks_paginated(5, 3)), (H{0})) << "past the genesis block: the genesis block alone";
  EXPECT_EQ(heights(chain->blocks_paginated(UINT64_MAX, 3)), (H{0}));
  EXPECT_EQ(heights(chain->blocks_paginated(0, 0)), (H{4})) << "a limit of 0 counts as 1";
  EXPECT_EQ(heights(chain->blocks_paginated(3, UINT64_MAX)), (H{1, 0}));

  // A truncated value reads as absent.
  Block tip = chain->tip();
  chain.reset();
  {
    RawStore raw(store);
    std::string value = *raw.get(block_key(2));
    raw.put(block_key(2), value.substr(0, value.size() - 1));
  }
  reopen();
  EXPECT_FALSE(chain->block_at(2));
  EXPECT_EQ(heights(chain->blocks_range(0, 10)), (H{0, 1, 3, 4}));
  EXPECT_EQ(chain->tip(), tip);

  ScratchDir other;
  Blockchain fresh = testing::open_test_chain(other / "chain.db");
  EXPECT_EQ(heights(fresh.blocks_paginated(1, 20)), H{});
  EXPECT_EQ(heights(fresh.blocks_paginated(0, 0)), (H{0}));
}

// A snapshot reads the chain as it stood when taken: blocks applied or
// reverted afterwards are not seen, and it outlives the Blockchain it came
// from.
TEST_F(ChainTest, SnapshotSeesTheChainAsItStoodWhenTaken) {
  Block first = extend();
  Block second = extend();
  ChainSnapshot snapshot = chain->snapshot();
  ASSERT_TRUE(testing::revert_tip(*chain, ledger).ok());
  Block replacement = testing::extend(*chain, ledger, alice.public_key);
  extend();
  ASSERT_NE(replacement, second);
  EXPECT_EQ(snapshot.tip_height(), 2u);
  EXPECT_EQ(snapshot.block_at(1), first);
  EXPECT_EQ(snapshot.block_at(2), second) << "the reverted block is still there";
  EXPECT_FALSE(snapshot.block_at(3));
  EXPECT_EQ(chain->block_at(2), replacement);

  ChainSnapshot moved = std::move(snapshot);
  chain.reset();
  EXPECT_EQ(moved.block_at(2), second);
  EXPECT_EQ(moved.block_at(0), genesis_block());
}

// Each refused block leaves the chain and the ledger exactly as they were
// and explains itself (the sync strength only for checkpoint and header).
TEST_F(ChainTest, RefusedBlocksChangeNothing) {
  extend();
  extend();  // the miner holds two rewards
  const Hash32 bob = test_key(3).public_key;
  const Block tip = chain->tip();
  const uint64_t now = system_time_ms().value_or(0);
  auto on_tip = [&](std::vector<Transaction> txs) { return block_on(tip, miner.public_key, std::move(txs), now, 1); };
  const std::string n = "#" + std::to_string(tip.index + 1);

  Block skip = block_on(tip, miner.public_key, {}, now, 1);
  skip.index += 1;
  testing::mine(skip, 1);
  Block rich = on_tip({});
  rich.reward += 1;
  testing::mine(rich, 1);
  Block bad_sig = on_tip({signed_tx(miner, bob, 5, 1, 1), signed_tx(miner, bob, 5, 1, 2)});
  bad_sig.transactions[1].amount = 6;
  Block overspend = on_tip({signed_tx(miner, bob, 5, 1, 1), signed_tx(miner, bob, 50000000, 0, 2)});
  Block bad_sequence = on_tip({signed_tx(miner, bob, 5, 1, 1), signed_tx(miner, bob, 5, 1, 3)});
  Block unknown_sender = on_tip({signed_tx(alice, bob, 0, 0, 1)});
  Block stale = block_on(tip, miner.public_key, {}, now - 120001, 1);
  Block hash_mismatch = on_tip({});
  hash_mismatch.nonce += 1;

  const std::string n1 = std::to_string(tip.index + 1), n2 = std::to_string(tip.index + 2);
  const std::string bad_index = ": bad index: got " + n2 + " expected " + n1 + "\n";
  const std::string sender = short_hex(miner.public_key, 16);
  struct Case {
    const char* name;
    const Block* block;
    bool live;
    std::string notice;  // the whole of standard error, or its start when !exact
    bool exact = true;
  } cases[] = {
      {"index two ahead, live", &skip, true, "[REJECT] block #" + n2 + bad_index},
      {"index two ahead, sync", &skip, false, "[REJECT-IBD] block #" + n2 + bad_index},
      {"reward one too many, live", &rich, true, "[REJECT] block " + n + ": bad reward 15850001 expected 15850000\n"},
      {"reward one too many, sync", &rich, false, ""},
      {"second signature bad, live", &bad_sig, true, "[REJECT] block " + n + ": tx 1 sig fail: InvalidSignature\n"},
      {"second signature bad, sync", &bad_sig, false, ""},
      {"second overspends, live", &overspend, true,
       "[REJECT] block " + n + ": tx 1 apply fail: InsufficientBalance { have: 47549994, need: 50000000 } (sender=" +
           sender + " amount=50000000)\n"},
      {"second overspends, sync", &overspend, false, ""},
      {"sequence gap, live", &bad_sequence, true,
       "[REJECT] block " + n + ": tx 1 apply fail: InvalidSequence { expected: 2, got: 3 } (sender=" + sender +
           " amount=5)\n"},
      {"unknown sender, live", &unknown_sender, true,
       "[REJECT] block " + n + ": tx 0 apply fail: InsufficientBalance { have: 0, need: 0 } (sender=" +
           short_hex(alice.public_key, 16) + " amount=0)\n"},
      {"stale timestamp, live", &stale, true, "[REJECT] block " + n + ": timestamp too far: block=", false},
      {"stored hash wrong, sync", &hash_mismatch, false, "[REJECT-IBD] block " + n + ": bad hash: stored ", false},
  };
  for (const Case& c : cases) {
    // The download computes a block's header hash and signatures ahead: the
    // refusals stay the same.
    for (bool prechecked : {false, true}) {
      if (c.live && prechecked) continue;
      SCOPED_TRACE(std::string(c.name) + (prechecked ? ", prechecked" : ""));
      const AccountMap before = ledger.accounts;
      const std::optional<LedgerTip> tip_before = ledger.tip;
      const BlockPrecheck precheck = testing::precheck_of(*c.block);
      notices.take();
      Result<void> r = c.live ? chain->apply_block(*c.block, ledger, now)
                              : chain->apply_block_ibd(*c.block, ledger, prechecked ? &precheck : nullptr);
      std::string err = notices.take();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), OlvekError::invalid_block());
      EXPECT_EQ(c.exact ? err : err.substr(0, c.notice.size()), c.notice);
      EXPECT_EQ(ledger.accounts, before);
      EXPECT_EQ(ledger.tip, tip_before);
      EXPECT_EQ(chain->height, tip.index);
      EXPECT_EQ(chain->tip(), tip);
      EXPECT_FALSE(chain->block_at(tip.index + 1));
    }
  }

  // The sync rule takes the unknown sender's empty transfer and the gap.
  EXPECT_TRUE(chain->apply_block_ibd(unknown_sender, ledger).ok());
  EXPECT_EQ(ledger.accounts.at(alice.public_key).sequence, 1u);
}

TEST_F(ChainTest, AppliedBlockMovesCoinsAndBurnsFees) {
  extend();
  const Hash32 bob = test_key(3).public_key;
  const uint64_t supply = ledger.total_supply();
  Block block = extend({signed_tx(miner, bob, 1000, 10, 1), signed_tx(miner, miner.public_key, 50, 5, 2)});
  EXPECT_EQ(chain->height, 2u);
  EXPECT_EQ(ledger.balance(bob), 1000u);
  EXPECT_EQ(ledger.balance(miner.public_key), 2 * BLOCK_REWARD - 1010 - 5);
  EXPECT_EQ(ledger.accounts.at(miner.public_key).sequence, 2u);
  EXPECT_EQ(ledger.total_supply(), supply + BLOCK_REWARD - 15);
  EXPECT_EQ(ledger.tip, (LedgerTip{2, block.hash}));
  EXPECT_EQ(chain->block_at(2), block);
}

// Each revert gives back exactly the ledger its block was applied to, also
// from a store opened again: the accounts the block created leave, one that
// was there before stays (at balance 0 too), and every last_tx_hash is the
// one before. Re-applying the blocks gives the same ledger again.
TEST_F(ChainTest, ARevertGivesBackTheLedgerItsBlockWasAppliedTo) {
  const Hash32 bob = test_key(3).public_key, carol = test_key(4).public_key;
  std::vector<Ledger> before{ledger};  // before[h - 1]: what block h was applied to
  extend({signed_tx(miner, carol, 0, 0, 1)});
  before.push_back(ledger);
  extend({signed_tx(miner, bob, 1000, 10, 2), signed_tx(miner, carol, 0, 0, 3)});
  before.push_back(ledger);
  extend({signed_tx(test_key(3), alice.public_key, 7, 1, 1)});
  const Ledger applied = ledger;
  ASSERT_EQ(before[1].get_account(carol), (AccountState{0, 0, before[1].accounts.at(carol).last_tx_hash}))
      << "block 1 leaves carol at balance 0";

  reopen();
  std::vector<Block> removed;
  for (uint64_t h = 3; h >= 1; --h) {
    SCOPED_TRACE("reverting block " + std::to_string(h));
    Result<Block> reverted = testing::revert_tip(*chain, ledger);
    ASSERT_TRUE(reverted.ok());
    EXPECT_EQ(reverted->index, h);
    EXPECT_TRUE(same_accounts(ledger, before[h - 1]));
    EXPECT_EQ(ledger.tip, (LedgerTip{h - 1, chain->tip().hash}));
    removed.push_back(std::move(reverted).value());
  }
  EXPECT_FALSE(ledger.get_account(miner.public_key)) << "created by block 1";
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) ASSERT_TRUE(chain->apply_block_ibd(*it, ledger).ok());
  EXPECT_TRUE(same_accounts(ledger, applied));
}

// A store written before blocks kept their undo, or an entry that belongs to
// another block at that height (left by such a writer): the block is
// reverted by the rules' inverses, never by a stranger's states.
TEST_F(ChainTest, ABlockWithoutItsOwnUndoIsRevertedByTheRulesInverses) {
  const Hash32 bob = test_key(3).public_key;
  extend();
  const Ledger at_one = ledger;
  const Block second = extend({signed_tx(miner, bob, 1000, 10, 1)});
  chain.reset();
  {
    RawStore raw(store);
    std::string key = block_key(2);
    key[0] = 'u';
    LedgerUndo stranger;
    stranger.prior.emplace_back(bob, AccountState{12'345, 6, {}});
    Bytes value(second.hash.begin(), second.hash.end());
    value[0] ^= 1;
    const Bytes states = encode_undo(stranger);
    value.insert(value.end(), states.begin(), states.end());
    raw.put(key, std::string(value.begin(), value.end()));
  }
  reopen();
  ASSERT_TRUE(testing::revert_tip(*chain, ledger).ok());
  EXPECT_EQ(ledger.get_account(bob), (AccountState{0, 0, second.transactions[0].hash()}))
      << "left empty, as the inverse of the rules leaves it";
  for (const auto& [key, state] : at_one.accounts) EXPECT_EQ(ledger.balance(key), state.balance);
  EXPECT_EQ(ledger.accounts.at(miner.public_key).sequence, 0u);
}

TEST(RetargetTest, Table) {
  struct Case {
    uint32_t current;
    uint64_t span;  // newest - oldest; UINT64_MAX: equal timestamps
    uint32_t expected;
  } cases[] = {
      {20, 74999, 22},      {20, 75000, 21},      {20, 299999, 21}, {20, 300000, 20},    {20, 300001, 19},
      {20, 1200000, 19},    {20, 1200001, 18},    {1, 2000000, 1},  {29, 1000, 30},      {30, 1, 30},
      {20, UINT64_MAX, 21}, {30, UINT64_MAX, 30}, {2, 1200001, 1},  {UINT32_MAX, 1, 30}, {0, 300000, 1},
  };
  const uint64_t base = 1772975700000;
  for (const Case& c : cases) {
    uint64_t newest = c.span == UINT64_MAX ? base : base + c.span;
    EXPECT_EQ(next_difficulty(c.current, base, newest), c.expected) << c.current << " " << c.span;
  }
  EXPECT_EQ(next_difficulty(20, base + 5, base), 21u) << "newest older than oldest";
}

// The difficulty changes after blocks 10 and 20, not 11, from the span of
// the last ten intervals; reverting block 20 goes back to what block 10
// left.
TEST_F(ChainTest, RetargetEveryTenBlocks) {
  const uint64_t t0 = genesis_block().timestamp;
  auto add = [&](uint64_t timestamp) {
    Block block = block_on(chain->tip(), miner.public_key, {}, timestamp, chain->difficulty);
    ASSERT_TRUE(chain->apply_block_ibd(block, ledger).ok());
  };
  for (uint64_t h = 1; h <= 9; ++h) add(t0 + h * 1000);
  EXPECT_EQ(chain->difficulty, 1u);
  add(t0 + 100000);  // span from block 0: 100 s
  EXPECT_EQ(chain->height, 10u);
  EXPECT_EQ(chain->difficulty, 2u);
  add(t0 + 100001);
  EXPECT_EQ(chain->difficulty, 2u) << "no retarget at 11";
  for (uint64_t h = 12; h <= 19; ++h) add(t0 + 100000 + h);
  add(t0 + 100000 + 1200001);  // span from block 10 above 1,200,000 ms: 2 - 2, raised to 1
  EXPECT_EQ(chain->difficulty, 1u);
  reopen();
  EXPECT_EQ(chain->difficulty, 1u);

  // Reverting 20: the difficulty blocks 1 to 19 give, the one after 10.
  ASSERT_TRUE(testing::revert_tip(*chain, ledger).ok());
  EXPECT_EQ(chain->height, 19u);
  EXPECT_EQ(chain->difficulty, 2u);
  ASSERT_TRUE(testing::revert_tip(*chain, ledger).ok());
  EXPECT_EQ(chain->difficulty, 2u) << "reverting 19 does not retarget";
  reopen();
  EXPECT_EQ(chain->height, 18u);
  EXPECT_EQ(chain->difficulty, 2u);
  ASSERT_TRUE(testing::revert_to_height(*chain, 10, ledger).ok());
  ASSERT_TRUE(testing::revert_tip(*chain, ledger).ok());
  EXPECT_EQ(chain->difficulty, 1u) << "reverting 10: height 9 takes the initial difficulty";
}

// Blocks 1..25 whose retargets differ: fast to 10 (1 + 2), slow to 20
// (3 - 1), fast again after.
std::vector<Block> retargeting_blocks(const SigningKey& miner) {
  std::vector<Block> blocks{genesis_block()};
  uint32_t difficulty = 1;
  for (uint64_t h = 1; h <= 25; ++h) {
    const uint64_t time = h <= 10 ? h * 1000 : h <= 20 ? 10'000 + (h - 10) * 100'000 : 1'010'000 + (h - 20) * 1000;
    blocks.push_back(block_on(blocks.back(), miner.public_key, {}, genesis_block().timestamp + time, difficulty));
    if (h == 10) difficulty = 3;
    if (h == 20) difficulty = 2;
  }
  return blocks;
}

ChainWork sum_of(const std::vector<uint32_t>& difficulties) {
  ChainWork work;
  for (uint32_t d : difficulties) work += ChainWork::of_block(d);
  return work;
}

// Exact sums in decimal, carries across every limb boundary included, and
// the largest sum a chain can reach: 2^64 - 1 blocks at 256 bits, which
// still fits.
TEST(ChainWorkTest, SumsAreExactUpToTheLargestReachable) {
  struct Case {
    const char* name;
    ChainWork work;
    std::string decimal;
  } cases[] = {
      {"nothing", ChainWork{}, "0"},
      {"one block at 1 bit and one at 14", sum_of({1, 14}), "16386"},
      {"two blocks at 63 bits carry into the second limb", sum_of({63, 63}), "18446744073709551616"},
      {"2^65 - 1 across the first two limbs", sum_of({64, 63}) + ChainWork::of_block(0).times(0x7fffffffffffffff),
       "36893488147419103231"},
      {"256 bits", ChainWork::of_block(256),
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
      {"above 256 bits counts as 256", ChainWork::of_block(300), to_string(ChainWork::of_block(256))},
      {"2^64 - 1 blocks at 256 bits", ChainWork::of_block(256).times(UINT64_MAX),
       "2135987035920910082279229616932235919179133537347964862093771623156579161741182966015048957296640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.work), c.decimal);
    uint8_t encoded[ChainWork::kEncodedSize];
    c.work.encode(encoded);
    EXPECT_EQ(ChainWork::decode(encoded), c.work);
  }
}

// Work above a point is a difference, which borrows across limbs and never
// goes below zero; the order is the numbers' order, the highest limb first.
TEST(ChainWorkTest, DifferencesAndOrder) {
  const ChainWork two_64 = ChainWork::of_block(64);
  const ChainWork one = ChainWork::of_block(0);
  EXPECT_EQ(to_string(two_64 - one), "18446744073709551615");
  EXPECT_EQ(to_string(ChainWork::of_block(256) - one).size(), 78u);
  EXPECT_EQ(one - two_64, ChainWork{});
  EXPECT_EQ((two_64 + one) - two_64, one);
  EXPECT_LT(ChainWork::of_block(63).times(3), two_64 + two_64);
  EXPECT_GT(ChainWork::of_block(64), ChainWork::of_block(63));
  EXPECT_LT(ChainWork::of_block(65), ChainWork::of_block(64) + ChainWork::of_block(63).times(3));
  EXPECT_EQ(ChainWork::of_block(14).times(5), sum_of({14, 14, 14, 14, 14}));
}

// A chain in its own store, with its ledger.
struct StoredChain {
  ScratchDir dir;
  std::optional<Blockchain> chain;
  Ledger ledger = Ledger::premine();

  // Blocks 1..last of `blocks` applied one after another.
  StoredChain(const std::vector<Block>& blocks, uint64_t last) : chain(testing::open_test_chain(dir / "chain.db")) {
    for (uint64_t h = 1; h <= last; ++h) EXPECT_TRUE(chain->apply_block_ibd(blocks[h], ledger).ok()) << h;
  }
  void reopen() {
    chain.reset();
    chain.emplace(testing::open_test_chain(dir / "chain.db"));
  }
};

// What a node that downloads `blocks` 1..h demands next, for every h: each
// block applied forward from the genesis block.
std::vector<uint32_t> forward_difficulties(const std::vector<Block>& blocks) {
  StoredChain forward(blocks, 0);
  std::vector<uint32_t> after{forward.chain->difficulty};
  for (size_t h = 1; h < blocks.size(); ++h) {
    EXPECT_TRUE(forward.chain->apply_block_ibd(blocks[h], forward.ledger).ok()) << h;
    after.push_back(forward.chain->difficulty);
  }
  return after;
}

// The work of blocks 1..h for every h, summed from the difficulties that
// applying them forward demands: 2^d for each block, d its parent's.
std::vector<ChainWork> forward_work(const std::vector<uint32_t>& difficulties) {
  std::vector<ChainWork> work{ChainWork{}};
  for (size_t h = 1; h < difficulties.size(); ++h)
    work.push_back(work.back() + ChainWork::of_block(difficulties[h - 1]));
  return work;
}

// Whichever way a chain reached its blocks (reverting them one by one or in
// one go, forking a branch below the tip, replacing the tip by a competing
// block) it demands the difficulty and carries the work that applying the
// same blocks forward gives, also once reopened, and reaching the old tip
// again from there gives what the chain that never left it has.
TEST(RetargetPathTest, EveryPathGivesTheDifficultyOfForwardApplication) {
  const std::vector<Block> blocks = retargeting_blocks(test_key(1));
  const std::vector<uint32_t> forward = forward_difficulties(blocks);
  const std::vector<ChainWork> work = forward_work(forward);
  ASSERT_EQ(forward[15], 3u);
  ASSERT_EQ(forward[25], 2u);
  ASSERT_EQ(to_string(work[25]), "120");  // 10 blocks at 1 bit, 10 at 3, 5 at 2
  StoredChain full(blocks, 25);
  EXPECT_EQ(full.chain->work, work[25]);
  for (uint64_t h = 0; h <= 25; ++h) EXPECT_EQ(full.chain->work_at(h), work[h]) << "work_at " << h;
  for (uint64_t target : {24, 21, 20, 19, 15, 11, 10, 9, 1, 0}) {
    SCOPED_TRACE(target);
    while (full.chain->height > target) ASSERT_TRUE(testing::revert_tip(*full.chain, full.ledger).ok());
    EXPECT_EQ(full.chain->difficulty, forward[target]) << "revert_tip";
    EXPECT_EQ(full.chain->work, work[target]) << "revert_tip";
    full.reopen();
    EXPECT_EQ(full.chain->difficulty, forward[target]) << "reopened";
    EXPECT_EQ(full.chain->work, work[target]) << "reopened";
    for (uint64_t h = target + 1; h <= 25; ++h) ASSERT_TRUE(full.chain->apply_block_ibd(blocks[h], full.ledger).ok());
    EXPECT_EQ(full.chain->difficulty, forward[25]) << "the same blocks again";
    EXPECT_EQ(full.chain->work, work[25]) << "the same blocks again";

    Branch branch = branch_from(*full.chain, full.ledger, target);
    EXPECT_EQ(branch.difficulty(), forward[target]) << "Branch::fork_from";
    EXPECT_EQ(branch.total_work(), work[target]) << "Branch::fork_from";
    for (uint64_t h = target + 1; h <= 25; ++h) ASSERT_TRUE(branch.extend(blocks[h], TxRule::Sync).ok()) << h;
    EXPECT_EQ(branch.difficulty(), forward[25]) << "the branch back to 25";
    EXPECT_EQ(branch.work(), work[25] - work[target]) << "the branch back to 25";

    ASSERT_TRUE(testing::revert_to_height(*full.chain, target, full.ledger).ok());
    EXPECT_EQ(full.chain->difficulty, forward[target]) << "revert_to_height";
    EXPECT_EQ(full.chain->work, work[target]) << "revert_to_height";
    if (target > 0) {
      // A competing block at the tip's height, later than the one it replaces.
      std::vector<Block> rival_chain(blocks.begin(), blocks.begin() + target);
      rival_chain.push_back(block_on(blocks[target - 1], test_key(4).public_key, {}, blocks[target].timestamp + 50'000,
                                     forward[target - 1]));
      Branch swap = branch_from(*full.chain, full.ledger, target - 1);
      ASSERT_TRUE(swap.extend(rival_chain.back(), TxRule::Sync).ok());
      ASSERT_TRUE(full.chain->adopt(swap.tail(), full.ledger).ok());
      const std::vector<uint32_t> rival_difficulties = forward_difficulties(rival_chain);
      const uint32_t rival_forward = rival_difficulties.back();
      EXPECT_EQ(full.chain->difficulty, rival_forward) << "competing tip";
      EXPECT_EQ(full.chain->work, forward_work(rival_difficulties).back()) << "competing tip";
      full.reopen();
      EXPECT_EQ(full.chain->difficulty, rival_forward) << "competing tip, reopened";
      EXPECT_EQ(full.chain->work, forward_work(rival_difficulties).back()) << "competing tip, reopened";
      ASSERT_TRUE(testing::revert_tip(*full.chain, full.ledger).ok());
    }
    for (uint64_t h = full.chain->height + 1; h <= 25; ++h)
      ASSERT_TRUE(full.chain->apply_block_ibd(blocks[h], full.ledger).ok());
  }
}

// A store written before the retarget entries existed, or by a writer that
// did not keep them, gets them from its blocks when it is opened, once; a
// difficulty recorded by an earlier revert is replaced by the chain's own.
TEST(RetargetPathTest, AStoreWithoutItsRetargetEntriesComputesThemOnceAtOpen) {
  const std::vector<Block> blocks = retargeting_blocks(test_key(1));
  const std::vector<uint32_t> forward = forward_difficulties(blocks);
  struct Case {
    const char* name;
    std::function<void(RawStore&)> change;
  } cases[] = {
      {"no entries, the difficulty an old revert left",
       [](RawStore& raw) {
         EXPECT_TRUE(raw.db->Delete(rocksdb::WriteOptions(), "d:" + block_key(10).substr(2)).ok());
         raw.put("meta:d", u32_text(7));
       }},
      {"an entry for another block at that height",
       [](RawStore& raw) {
         std::string stale = u32_text(9) + std::string(32, '\x5a');
         raw.put("d:" + block_key(10).substr(2), stale);
       }},
      {"an entry of its block written before the work was kept",
       [&blocks, &forward](RawStore& raw) {
         const Hash32& hash = blocks[10].hash;
         raw.put("d:" + block_key(10).substr(2), u32_text(forward[10]) + std::string(hash.begin(), hash.end()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredChain stored(blocks, 15);
    stored.chain.reset();
    {
      RawStore raw(stored.dir / "chain.db");
      c.change(raw);
    }
    notices.take();
    stored.chain.emplace(Blockchain::load_or_create(stored.dir / "chain.db", ChainParams::testing(), notices.sink()));
    const std::string first_open = notices.take();
    EXPECT_EQ(stored.chain->difficulty, forward[15]);
    EXPECT_EQ(stored.chain->work, forward_work(forward)[15]);
    EXPECT_NE(first_open.find("[CHAIN] Retarget entries computed for 1 heights\n"), std::string::npos) << first_open;
    ASSERT_TRUE(testing::revert_to_height(*stored.chain, 12, stored.ledger).ok());
    EXPECT_EQ(stored.chain->difficulty, forward[12]);
    EXPECT_EQ(stored.chain->work, forward_work(forward)[12]);

    stored.chain.reset();
    notices.take();
    stored.chain.emplace(Blockchain::load_or_create(stored.dir / "chain.db", ChainParams::testing(), notices.sink()));
    EXPECT_EQ(notices.take(),
              "[CHAIN] Loaded from RocksDB — height: 12, diff: " + std::to_string(forward[12]) + " bits\n")
        << "computed once";
  }
}

TEST_F(ChainTest, Checkpoints) {
  extend();
  extend();
  Block third = extend();
  Block fourth = extend();

  // The same blocks on a chain whose table fixes height 3, with an entry at
  // 2 that has no hash and so is not enforced.
  ChainParams params = ChainParams::testing();
  params.checkpoints = {{2, ""}, {3, to_hex(third.hash)}};
  ScratchDir other;
  Blockchain guarded = testing::open_test_chain(other / "chain.db", params, notices.sink());
  Ledger guarded_ledger = Ledger::premine();
  for (uint64_t h = 1; h <= 2; ++h) {
    const Block block = *chain->block_at(h);
    ASSERT_TRUE(guarded.apply_block(block, guarded_ledger, block.timestamp).ok());
  }

  Block impostor = next_block(guarded, alice.public_key);
  Block far_impostor = impostor;
  far_impostor.index = 7;
  params.checkpoints.push_back({7, std::string(64, '0')});
  guarded.params = params;
  for (const Block* b : {&impostor, &far_impostor}) {
    notices.take();
    EXPECT_FALSE(guarded.apply_block_ibd(*b, guarded_ledger).ok());
    EXPECT_EQ(notices.take(), "[REJECT] block #" + std::to_string(b->index) + ": checkpoint mismatch\n");
  }
  ASSERT_TRUE(guarded.apply_block(third, guarded_ledger, third.timestamp).ok());
  ASSERT_TRUE(guarded.apply_block(fourth, guarded_ledger, fourth.timestamp).ok());

  notices.take();
  EXPECT_FALSE(testing::revert_to_height(guarded, 2, guarded_ledger).ok());
  EXPECT_EQ(notices.take(), "[REORG] Refused: target 2 is below checkpoint 3\n");
  EXPECT_EQ(guarded.height, 4u);
  Result<std::vector<Block>> to_three = testing::revert_to_height(guarded, 3, guarded_ledger);
  ASSERT_TRUE(to_three.ok());
  EXPECT_EQ(to_three->size(), 1u);
  Result<std::vector<Block>> to_five = testing::revert_to_height(guarded, 5, guarded_ledger);
  ASSERT_TRUE(to_five.ok());
  EXPECT_TRUE(to_five->empty());
  Result<std::vector<Block>> to_zero = testing::revert_to_height(guarded, 0, guarded_ledger);
  ASSERT_TRUE(to_zero.ok()) << "a full resync is never refused";
  EXPECT_EQ(to_zero->size(), 3u);
  EXPECT_EQ(guarded.difficulty, 1u);

  // The guard is the highest checkpoint at or below the tip, by height
  // alone: it holds whether or not the entry's hash is known yet.
  ChainParams filled = ChainParams::production();
  for (Checkpoint& c : filled.checkpoints) c.hash_hex = std::string(64, 'a');
  const std::pair<uint64_t, std::optional<uint64_t>> guards[] = {
      {0, std::nullopt}, {499, std::nullopt}, {500, 500},   {999, 500},     {1200, 1000},
      {7499, 7000},      {7936, 7500},        {7937, 7937}, {100000, 7937},
  };
  for (const auto& [tip_height, guard] : guards) {
    EXPECT_EQ(filled.guarding_checkpoint(tip_height), guard) << tip_height;
    EXPECT_EQ(ChainParams::production().guarding_checkpoint(tip_height), guard) << tip_height;
  }

  // Production's table has heights but no hashes yet: no block hash is
  // enforced.
  EXPECT_FALSE(ChainParams::production().checkpoint_at(500));
  EXPECT_EQ(ChainParams::production().checkpoints.size(), 16u);
}

TEST_F(ChainTest, FindForkPoint) {
  Block first = extend();
  Block second = extend();
  Block third = extend();
  Block other_third = block_on(second, alice.public_key, {}, third.timestamp, 1);
  Block orphan = third;
  orphan.prev_hash[0] ^= 1;
  Block unknown_height = third;
  unknown_height.index = 40;
  Block peer_fourth = block_on(third, alice.public_key, {}, third.timestamp, 1);
  Block peer_genesis = genesis_block();
  peer_genesis.hash[0] ^= 1;

  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"empty list", {}, std::nullopt},
      {"starts with block 0", {peer_genesis, third}, 0},
      {"first unknown parent, second joins", {orphan, peer_fourth}, 3},
      {"unsorted: first match decides", {third, second}, 2},
      {"above the tip, then a match", {unknown_height, second}, 1},
      {"nothing joins", {orphan, unknown_height}, std::nullopt},
      {"held blocks first: where the rest leaves", {first, second, other_third}, 2},
      {"held whole: its last block", {first, second}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(chain->find_fork_point(c.blocks), c.expected) << c.name;
}

// The chain reads back after every operation exactly as it was left.
TEST_F(ChainTest, ReopenAfterEveryOperation) {
  auto check_reopened = [&](const char* step) {
    SCOPED_TRACE(step);
    const uint64_t height = chain->height;
    const uint32_t difficulty = chain->difficulty;
    const Block tip = chain->tip();
    reopen();
    EXPECT_EQ(chain->height, height);
    EXPECT_EQ(chain->difficulty, difficulty);
    EXPECT_EQ(chain->tip(), tip);
    EXPECT_FALSE(chain->block_at(height + 1));
  };
  check_reopened("fresh");
  extend();
  check_reopened("apply");
  extend({signed_tx(miner, alice.public_key, 10, 1, 1)});
  check_reopened("apply with a transaction");
  ASSERT_TRUE(testing::revert_tip(*chain, ledger).ok());
  check_reopened("revert");
  chain->difficulty = 1;
  extend();
  ASSERT_TRUE(testing::revert_to_height(*chain, 0, ledger).ok());
  check_reopened("revert to genesis");
}

// A store write that fails stops the operation and leaves the ledger as it
// was (a store opened read-only refuses every write).
TEST_F(ChainTest, FailedStoreWriteLeavesLedgerUntouched) {
  extend();
  Block tip = extend({signed_tx(miner, alice.public_key, 10, 1, 1)});
  const Ledger before = ledger;
  Blockchain read_only = Blockchain::open_read_only(store, ChainParams::testing());
  EXPECT_EQ(read_only.height, 2u);
  EXPECT_EQ(read_only.tip(), tip);
  read_only.difficulty = 1;

  Block next = next_block(read_only, miner.public_key, {signed_tx(miner, alice.public_key, 5, 0, 2)});
  EXPECT_THROW((void)read_only.apply_block(next, ledger, next.timestamp), std::runtime_error);
  EXPECT_TRUE(same_accounts(ledger, before));
  EXPECT_EQ(ledger.tip, before.tip);
  EXPECT_EQ(read_only.height, 2u);

  EXPECT_THROW((void)testing::revert_tip(read_only, ledger), std::runtime_error);
  EXPECT_TRUE(same_accounts(ledger, before));
  EXPECT_EQ(read_only.height, 2u);

  Branch branch = branch_from(read_only, ledger, 1);
  ASSERT_TRUE(
      branch.extend(block_on(*read_only.block_at(1), alice.public_key, {}, tip.timestamp, 1), TxRule::Sync).ok());
  EXPECT_THROW((void)read_only.adopt(branch.tail(), ledger), std::runtime_error);
  EXPECT_TRUE(same_accounts(ledger, before));
  EXPECT_EQ(ledger.tip, before.tip);
  EXPECT_EQ(read_only.height, 2u);
  EXPECT_EQ(chain->height, 2u);
}

std::string legacy_chain_json(const std::vector<uint64_t>& indexes, uint32_t difficulty) {
  std::string json = "{\"difficulty\":" + std::to_string(difficulty) + ",\"extra\":[{}],\"blocks\":[";
  for (size_t i = 0; i < indexes.size(); ++i) {
    Block block = genesis_block();
    block.index = indexes[i];
    block.nonce = 100 + i;
    if (i > 0) json += ",";
    block.serialize(json);
  }
  return json + "]}";
}

TEST(LegacyChainTest, MigratesOnceInFileOrder) {
  ScratchDir dir;
  write_file(dir / "chain.json", " " + legacy_chain_json({0, 2, 1}, 9) + "\n");
  notices.take();
  {
    Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::production(), notices.sink());
    EXPECT_EQ(notices.take(),
              "[CHAIN] Migrating chain.json (3 blocks) → RocksDB…\n[CHAIN] Migration complete — height: 1\n");
    EXPECT_EQ(chain.height, 1u);
    EXPECT_EQ(chain.difficulty, 9u);
    for (uint64_t h = 0; h <= 2; ++h) {
      ASSERT_TRUE(chain.block_at(h)) << h;
      const uint64_t listed_at[] = {0, 2, 1};
      EXPECT_EQ(chain.block_at(h)->nonce, 100 + listed_at[h]);
    }
  }
  notices.take();
  Blockchain again = Blockchain::load_or_create(dir / "chain.db", ChainParams::production(), notices.sink());
  EXPECT_EQ(notices.take(), "[CHAIN] Loaded from RocksDB — height: 1, diff: 9 bits\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "chain.json")) << "the legacy file stays";
}

TEST(LegacyChainTest, UnreadableFileIsIgnored) {
  // The last is a chain but not text: a byte that is no UTF-8, in a value the reader would skip.
  std::string not_text = legacy_chain_json({0}, 9);
  not_text.replace(not_text.find("[{}]"), 4, "[\"\xff\"]");
  for (const std::string& text :
       {std::string("{\"blocks\":[],"), std::string("{\"blocks\":[]}"), std::string("[[],1] x"),
        std::string("{\"blocks\":[],\"difficulty\":-1}"), not_text}) {
    SCOPED_TRACE(text);
    ScratchDir dir;
    write_file(dir / "chain.json", text);
    notices.take();
    Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing(), notices.sink());
    EXPECT_EQ(notices.take(), "[CHAIN] Fresh chain — genesis written to RocksDB\n");
    EXPECT_EQ(chain.tip(), genesis_block());
  }
}

// A file that lacks a block below its last index would leave a height that
// claims blocks the store does not have: nothing is written.
TEST(LegacyChainTest, FileWithMissingBlocksStops) {
  struct Case {
    std::vector<uint64_t> indexes;
    const char* message;
  } cases[] = {
      {{}, "chain.json holds no block at height 0"},
      {{0, 2}, "chain.json holds no block at height 1"},
      {{1, 0, 3}, "chain.json holds no block at height 2"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    write_file(dir / "chain.json", legacy_chain_json(c.indexes, 9));
    notices.take();
    try {
      (void)Blockchain::load_or_create(dir / "chain.db", ChainParams::production(), notices.sink());
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    notices.take();
    RawStore raw(dir / "chain.db");
    EXPECT_FALSE(raw.get("meta:h"));
    EXPECT_FALSE(raw.get(block_key(0)));
  }
}

TEST(ChainStoreTest, ReadOnlyOpenOfAnEmptyStoreWritesNothing) {
  ScratchDir dir;
  { RawStore raw(dir / "chain.db"); }
  EXPECT_THROW(Blockchain::open_read_only(dir / "chain.db", ChainParams::production(), notices.sink()),
               std::runtime_error);
  RawStore raw(dir / "chain.db");
  EXPECT_FALSE(raw.get("meta:h"));
  EXPECT_FALSE(raw.get(block_key(0)));
}

}  // namespace
}  // namespace olvek::core
