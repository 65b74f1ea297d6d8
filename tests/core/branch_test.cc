#include "core/branch.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/blockchain.h"
#include "core/chain_testing.h"
#include "core/genesis.h"
#include "core/hash.h"

namespace olvek::core {
namespace {

using testing::block_on;
using testing::same_accounts;
using testing::ScratchDir;
using testing::signed_tx;
using testing::test_key;

const uint64_t t0 = GENESIS_TIMESTAMP_MS;

// Everything of a chain and its ledger that a failed operation must leave
// as it was.
struct Snapshot {
  uint64_t height;
  uint32_t difficulty;
  std::vector<Block> blocks;
  AccountMap accounts;
  std::optional<LedgerTip> tip;
  bool operator==(const Snapshot&) const = default;

  static Snapshot of(const Blockchain& chain, const Ledger& ledger) {
    return {chain.height, chain.difficulty, chain.blocks_range(0, chain.height), ledger.accounts, ledger.tip};
  }
};

// A chain with its ledger, extended by blocks mined on its tip under the
// sync rule at given times.
struct TestChain {
  ScratchDir dir;
  testing::CapturedNotices notices;
  Blockchain chain;
  Ledger ledger = Ledger::premine();

  explicit TestChain(const ChainParams& params = ChainParams::testing())
      : chain(testing::open_test_chain(dir / "chain.db", params, notices.sink())) {}

  Block add(const SigningKey& miner, uint64_t timestamp, std::vector<Transaction> txs = {}) {
    Block block = block_on(chain.tip(), miner.public_key, std::move(txs), timestamp, chain.difficulty);
    apply(block);
    return block;
  }
  void apply(const Block& block) {
    Result<void> applied = chain.apply_block_ibd(block, ledger);
    ASSERT_TRUE(applied.ok()) << notices.take();
  }
};

const SigningKey miner = test_key(1);
const SigningKey alice = test_key(2);
const SigningKey bob = test_key(3);
const SigningKey other_miner = test_key(4);
const SigningKey carol = test_key(5);

// Blocks 1..7, shared by both sides; the miner pays alice in block 3.
void add_prefix(TestChain& c) {
  for (uint64_t h = 1; h <= 7; ++h) {
    std::vector<Transaction> txs;
    if (h == 3) txs.push_back(signed_tx(miner, alice.public_key, 1000, 1, 1));
    c.add(miner, t0 + h * 1000, std::move(txs));
  }
}

// The local side runs 8..12 fast, so block 10 raises the difficulty to 3;
// the peer's side runs 8..14 slowly and keeps it at 1. Adopting the peer's
// side gives exactly the chain a node that followed the peer all along has.
TEST(BranchTest, AdoptingAForkAcrossARetargetGivesTheChainBuiltStraight) {
  TestChain local, peer;
  add_prefix(local);
  for (uint64_t h = 1; h <= 7; ++h) peer.apply(*local.chain.block_at(h));
  const Ledger at_fork = peer.ledger;
  for (uint64_t h = 8; h <= 12; ++h) {
    std::vector<Transaction> txs;
    if (h == 9) txs.push_back(signed_tx(miner, bob.public_key, 500, 2, 2));
    if (h == 11) txs.push_back(signed_tx(miner, carol.public_key, 0, 0, 3));
    local.add(miner, t0 + h * 1000, std::move(txs));
  }
  ASSERT_EQ(local.chain.difficulty, 3u);
  for (uint64_t k = 1; k <= 7; ++k) {
    std::vector<Transaction> txs;
    if (k == 2) txs.push_back(signed_tx(miner, alice.public_key, 700, 3, 2));
    if (k == 5) txs.push_back(signed_tx(alice, bob.public_key, 100, 1, 1));
    peer.add(other_miner, t0 + 7000 + k * 100'000, std::move(txs));
  }
  ASSERT_EQ(peer.chain.difficulty, 1u);
  const Snapshot before = Snapshot::of(local.chain, local.ledger);

  Branch branch = branch_from(local.chain, local.ledger, 7);
  EXPECT_EQ(branch.fork_height(), 7u);
  EXPECT_EQ(branch.height(), 7u);
  EXPECT_EQ(branch.difficulty(), 1u) << "reverting block 10 retargets afresh at 9, below 10: the initial one";
  EXPECT_TRUE(same_accounts(branch.ledger(), at_fork)) << "the accounts the local side created are gone";
  for (uint64_t h = 8; h <= 14; ++h) {
    SCOPED_TRACE(h);
    ASSERT_TRUE(branch.extend(*peer.chain.block_at(h), TxRule::Sync).ok());
  }
  EXPECT_EQ(branch.height(), 14u);
  EXPECT_EQ(Snapshot::of(local.chain, local.ledger), before) << "checking a branch changes nothing";

  Result<std::vector<Block>> removed = local.chain.adopt(branch.tail(), local.ledger);
  ASSERT_TRUE(removed.ok());
  ASSERT_EQ(removed->size(), 5u);
  EXPECT_EQ(removed->front(), before.blocks[12]);
  EXPECT_EQ(removed->back(), before.blocks[8]);
  EXPECT_EQ(local.chain.height, 14u);
  EXPECT_EQ(local.chain.difficulty, peer.chain.difficulty);
  EXPECT_EQ(local.chain.blocks_range(0, 14), peer.chain.blocks_range(0, 14));
  EXPECT_TRUE(same_accounts(local.ledger, peer.ledger));
  EXPECT_FALSE(local.ledger.get_account(carol.public_key));
  EXPECT_EQ(local.ledger.tip, peer.ledger.tip);

  { Blockchain closed = std::move(local.chain); }
  local.chain = testing::open_test_chain(local.dir / "chain.db");
  EXPECT_EQ(local.chain.height, 14u);
  EXPECT_EQ(local.chain.difficulty, peer.chain.difficulty);
  EXPECT_FALSE(local.chain.block_at(15));
}

// The chain takes a block after the branch was forked from it, then adopts
// the branch: the ledger is the branch's, account for account, also for the
// accounts that only the block taken meanwhile touched (it is removed with
// the others), and for the accounts it created, which go.
TEST(BranchTest, AdoptingAfterTheChainMovedOnGivesTheBranchsLedger) {
  TestChain local, peer;
  add_prefix(local);
  for (uint64_t h = 1; h <= 7; ++h) peer.apply(*local.chain.block_at(h));
  local.add(miner, t0 + 8000, {signed_tx(miner, bob.public_key, 500, 2, 2)});
  for (uint64_t k = 1; k <= 3; ++k) peer.add(other_miner, t0 + 7000 + k * 100'000);
  Branch branch = branch_from(local.chain, local.ledger, 7);
  for (uint64_t h = 8; h <= 10; ++h) ASSERT_TRUE(branch.extend(*peer.chain.block_at(h), TxRule::Sync).ok());
  const Ledger branch_ledger = branch.ledger();

  local.add(miner, t0 + 9000, {signed_tx(alice, test_key(9).public_key, 100, 1, 1)});
  ASSERT_TRUE(local.ledger.accounts.contains(test_key(9).public_key));
  ASSERT_TRUE(local.chain.adopt(branch.tail(), local.ledger).ok());
  EXPECT_EQ(local.ledger.accounts, branch_ledger.accounts);
  EXPECT_EQ(local.ledger.tip, branch_ledger.tip);
  EXPECT_EQ(local.ledger.total_supply(), branch_ledger.total_supply());
}

// Mines until the hash meets `floor` but not `ceiling`.
void mine_between(Block& block, uint32_t floor, uint32_t ceiling) {
  for (block.nonce = 0;; ++block.nonce) {
    block.hash = block.hash_header();
    if (meets_difficulty(block.hash, floor) && !meets_difficulty(block.hash, ceiling)) return;
  }
}

// A peer's branch 8..14 whose block 12 is broken in one way: the blocks
// before it are taken, it is refused, and the local chain and ledger stay
// exactly as they were.
TEST(BranchTest, ABlockThatFailsDeepInsideStopsTheBranchAndChangesNothing) {
  TestChain local;
  add_prefix(local);
  for (uint64_t h = 8; h <= 12; ++h) local.add(miner, t0 + h * 100'000);
  // The peer's side is fast: from block 10 on it needs difficulty 3.
  TestChain peer;
  for (uint64_t h = 1; h <= 7; ++h) peer.apply(*local.chain.block_at(h));
  for (uint64_t h = 8; h <= 11; ++h) peer.add(other_miner, t0 + 7000 + h);
  ASSERT_EQ(peer.chain.difficulty, 3u);
  const Block eleven = peer.chain.tip();
  auto on_eleven = [&](std::vector<Transaction> txs) {
    return block_on(eleven, other_miner.public_key, std::move(txs), t0 + 7012, 3);
  };
  auto remined = [](Block block, const std::function<void(Block&)>& change) {
    change(block);
    testing::mine(block, 3);
    return block;
  };

  using Check = BlockRefusal::Check;
  struct Case {
    const char* name;
    Block twelve;
    Check check;         // the check that refuses it
    std::string reason;  // how the refusal's reason begins
  };
  const Case cases[] = {
      {"another parent", remined(on_eleven({}), [](Block& b) { b.prev_hash[0] ^= 1; }), Check::Header,
       "bad prev_hash: got "},
      {"an index that skips one", remined(on_eleven({}), [](Block& b) { b.index += 1; }), Check::Header,
       "bad index: got 13 expected 12"},
      {"a stored hash that is not the header's",
       [&] {
         Block b = on_eleven({});
         b.nonce += 1;
         return b;
       }(),
       Check::Header, "bad hash: stored "},
      {"a hash below the retargeted difficulty",
       [&] {
         Block b = on_eleven({});
         mine_between(b, 1, 3);
         return b;
       }(),
       Check::Header, "insufficient difficulty: hash "},
      {"a reward one too many", remined(on_eleven({}), [](Block& b) { b.reward += 1; }), Check::Reward,
       "bad reward 15850001 expected 15850000"},
      {"a broken signature",
       remined(on_eleven({signed_tx(miner, bob.public_key, 5, 1, 2)}), [](Block& b) { b.transactions[0].amount += 1; }),
       Check::Signature, "tx 0 sig fail: InvalidSignature"},
      {"a transfer beyond the sender's balance", on_eleven({signed_tx(alice, bob.public_key, 5000, 1, 1)}),
       Check::Ledger, "tx 0 apply fail: InsufficientBalance { have: 1000, need: 5001 } (sender="},
  };
  const Snapshot before = Snapshot::of(local.chain, local.ledger);
  local.notices.take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Branch branch = branch_from(local.chain, local.ledger, 7);
    for (uint64_t h = 8; h <= 11; ++h) ASSERT_TRUE(branch.extend(*peer.chain.block_at(h), TxRule::Sync).ok()) << h;
    const Ledger branch_ledger = branch.ledger();
    BlockVerdict<void> r = branch.extend(c.twelve, TxRule::Sync);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().check, c.check);
    EXPECT_TRUE(r.error().reason.starts_with(c.reason)) << r.error().reason;
    EXPECT_EQ(branch.height(), 11u) << "the refused block is not taken";
    EXPECT_EQ(branch.ledger().accounts, branch_ledger.accounts);
    EXPECT_EQ(Snapshot::of(local.chain, local.ledger), before);
    EXPECT_EQ(local.notices.take(), "") << "a branch's refusal is its caller's to tell";
  }
}

// A branch forked at the tip checks a block exactly as the chain's own
// apply does, live rule and clock included.
TEST(BranchTest, AtTheTipItJudgesAsTheChainApplies) {
  TestChain c;
  c.add(miner, t0 + 1000);
  const uint64_t now = t0 + 2000;
  const Block fresh = block_on(c.chain.tip(), miner.public_key, {}, now, 1);
  const Block stale = block_on(c.chain.tip(), miner.public_key, {}, now - 120'001, 1);
  for (const Block* block : {&fresh, &stale}) {
    Branch branch = branch_from(c.chain, c.ledger, c.chain.height);
    BlockVerdict<void> by_branch = branch.extend(*block, TxRule::Live, now);
    TestChain twin;
    twin.apply(*c.chain.block_at(1));
    twin.notices.take();
    Result<void> by_chain = twin.chain.apply_block(*block, twin.ledger, now);
    const std::optional<std::string> branch_notice =
        by_branch ? std::nullopt : refusal_notice(block->index, TxRule::Live, by_branch.error());
    EXPECT_EQ(twin.notices.take(), branch_notice ? *branch_notice + "\n" : "");
    EXPECT_EQ(by_branch.ok(), by_chain.ok());
    EXPECT_EQ(by_branch.ok(), block == &fresh);
  }
}

TEST(BranchTest, AdoptRefusesAForkBlockTheChainNoLongerHoldsAndAGuardedTarget) {
  ChainParams params = ChainParams::testing();
  params.checkpoints = {{9, ""}};  // guards by height alone
  TestChain c(params);
  add_prefix(c);
  Branch stale = branch_from(c.chain, c.ledger, 7);
  Result<Block> reverted = testing::revert_tip(c.chain, c.ledger);
  ASSERT_TRUE(reverted.ok());
  c.add(other_miner, t0 + 7001);  // another block 7
  for (uint64_t h = 8; h <= 10; ++h) c.add(miner, t0 + h * 100'000);

  const Snapshot before = Snapshot::of(c.chain, c.ledger);
  c.notices.take();
  EXPECT_FALSE(c.chain.adopt(stale.tail(), c.ledger).ok());
  EXPECT_EQ(c.notices.take(), "[REORG] Refused: the chain no longer holds the branch's fork block #7\n");
  EXPECT_EQ(Snapshot::of(c.chain, c.ledger), before);

  Branch below_guard = branch_from(c.chain, c.ledger, 8);
  EXPECT_FALSE(c.chain.adopt(below_guard.tail(), c.ledger).ok());
  EXPECT_EQ(c.notices.take(), "[REORG] Refused: target 8 is below checkpoint 9\n");
  EXPECT_EQ(Snapshot::of(c.chain, c.ledger), before);

  Branch from_genesis = branch_from(c.chain, c.ledger, 0);
  Result<std::vector<Block>> removed = c.chain.adopt(from_genesis.tail(), c.ledger);
  ASSERT_TRUE(removed.ok()) << "a full resync is never refused";
  EXPECT_EQ(removed->size(), 10u);
  EXPECT_EQ(c.chain.height, 0u);
  EXPECT_EQ(c.chain.difficulty, 1u);
  EXPECT_TRUE(same_accounts(c.ledger, Ledger::premine()));
}

}  // namespace
}  // namespace olvek::core
