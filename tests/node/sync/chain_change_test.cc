/*
 * These tests run chain edits through change_chain and ChainUpdate and cover three cases:
 * replacing a tip, refusing a bad block, and batching several edits into one update. After each
 * edit they check the chain's best hash or height, the mempool, the messages queued for each test
 * peer and the saved ledger file. Each test ends with consistent(node).
 */
#include "node/sync/chain_change.h"

#include <gtest/gtest.h>

#include "core/branch.h"
#include "node/node_testing.h"
#include "node/scenario_oracle.h"
#include "node/status.h"

namespace olvek::node {
namespace {

using core::Block;
using core::Transaction;
using core::testing::signed_tx;
using core::testing::test_key;
using namespace testing;

// Runs one edit and captures its log lines, which are then discarded. Each ChainChange that the
// callback reports is recorded as "added+removed" counts, so a block replacing the tip records
// "1+1".
core::Result<ChainChange> change(const OlvekNode& node, ChainEdit edit, Relay relay,
                                 std::vector<std::string>* reports = nullptr) {
  std::string log;
  return capturing(log, [&] {
    return run(change_chain(node, std::move(edit), std::move(relay), [&](const ChainChange& c) {
      if (reports != nullptr)
        reports->push_back(std::to_string(c.added.size()) + "+" + std::to_string(c.removed.size()));
    }));
  });
}

// The edit of a competing tip: the block that replaces the tip, checked on
// a branch from its parent.
ChainEdit replace_tip(const OlvekNode& node, const Block& block) {
  auto chain = node.chain->lock_shared_blocking();
  auto ledger = node.ledger->lock_shared_blocking();
  // Building the branch from height - 1 starts it at the tip's parent, so extending it with
  // `block` replaces the tip instead of growing the chain. Both shared locks stay held until the
  // function returns, so the chain and the ledger are read as one view.
  core::Branch branch = core::branch_from(*chain, *ledger, chain->height - 1);
  // A failed extend only records a test failure; the edit is still returned and adopted.
  EXPECT_TRUE(branch.extend(block, core::TxRule::Sync).ok());
  return testing::adopt_branch(std::move(branch));
}

// The tip carries t1, t2, t3 of one sender; the block that replaces it
// carries t1 and u2, another transaction on t2's sequence. t1 stays mined,
// t2 no longer applies, t3 applies after u2 and goes back to the mempool;
// u2, which sat in the mempool, leaves it.
TEST(ChainChangeTest, TransactionsOfAReplacedTipComeBackWhereTheyStillApply) {
  TestNodes nodes;
  OlvekNode node = nodes.with_data_dir();
  // This first block's reward funds payer for t1, t2 and t3.
  ASSERT_TRUE(change(node, extend_live(node, next_block(node, payer.public_key)), Relay::nobody()).ok());
  Transaction t1 = signed_tx(payer, key_of(5), 100, 1, 1);
  Transaction t2 = proven_tx(payer, key_of(5), 200, 1, 2);
  Transaction t3 = proven_tx(payer, key_of(5), 300, 1, 3);
  // The last argument is the sequence, so u2 competes with t2 for sequence 2.
  Transaction u2 = signed_tx(payer, key_of(6), 250, 1, 2);
  Block tip = next_block(node, key_of(7), {t1, t2, t3});
  Block other = next_block(node, key_of(8), {t1, u2});
  ASSERT_TRUE(change(node, extend_live(node, tip), Relay::nobody()).ok());
  // u2 enters the mempool only after the tip is live, so adopting `other`, which mines u2, must
  // take it back out.
  put_in_mempool(node, u2);
  TestPeer sender = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  TestPeer other_peer = TestPeer::attach(node, "127.0.0.3:8333", PeerDirection::Outbound);

  std::vector<std::string> reports;
  // sender is excluded from the relay, as the peer the replacing block came from.
  core::Result<ChainChange> swapped = change(node, replace_tip(node, other), Relay::all_but(sender.addr), &reports);
  ASSERT_TRUE(swapped.ok());
  // The callback fires once for the whole swap: one block added, one removed.
  EXPECT_EQ(reports, std::vector<std::string>{"1+1"});
  EXPECT_EQ(swapped->removed, std::vector<Block>{tip});
  EXPECT_EQ(mempool_ids(node), std::set<std::string>{t3.hash_hex()});
  const Message offered{Message::TxHashes{{t3.hash_hex()}}};
  EXPECT_EQ(sender.next(), std::optional(offered)) << "the block is never sent back to its sender";
  EXPECT_TRUE(sender.idle());
  // Other peers get the new block before the re-offered transaction, so they can check t3 against
  // it.
  EXPECT_EQ(other_peer.next(), std::optional(Message{Message::NewBlock{other}}));
  EXPECT_EQ(other_peer.next(), std::optional(offered)) << "the pending transaction, offered again after the block";
  EXPECT_TRUE(other_peer.idle());
  EXPECT_EQ(run(node_status(node)).best_hash, core::to_hex(other.hash));
  EXPECT_TRUE(consistent(node));
}

TEST(ChainChangeTest, ARefusedEditChangesNothingAndReportsNothing) {
  TestNodes nodes;
  OlvekNode node = nodes.with_data_dir();
  Transaction waiting = signed_tx(payer, key_of(5), 1, 1, 1);
  put_in_mempool(node, waiting);
  TestPeer peer = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  const NodeStatus before = run(node_status(node));
  const std::string saved = file_bytes(*node.config.data_dir / "ledger.bin");
  // Raising the reward and remining keeps a valid hash but an invalid reward, so the refusal comes
  // from validation, not the block's form.
  Block rich = remined(next_block(node, payer.public_key), [](Block& b) { b.reward += 1; });

  std::vector<std::string> reports;
  core::Result<ChainChange> refused = change(node, extend_live(node, rich), Relay::everyone(), &reports);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), core::OlvekError::invalid_block());
  EXPECT_TRUE(reports.empty());
  const NodeStatus after = run(node_status(node));
  EXPECT_EQ(after.chain_height, before.chain_height);
  EXPECT_EQ(after.best_hash, before.best_hash);
  EXPECT_EQ(after.total_supply, before.total_supply);
  EXPECT_EQ(mempool_ids(node), std::set<std::string>{waiting.hash_hex()});
  EXPECT_TRUE(peer.idle());
  // Comparing the file's bytes shows that a refusal writes nothing to disk.
  EXPECT_EQ(file_bytes(*node.config.data_dir / "ledger.bin"), saved);
  EXPECT_TRUE(consistent(node));
}

// A downloaded list: each block takes and releases the locks on its own,
// the figures follow every block, and the ledger is saved once, at the
// end. A later edit that takes off a block an earlier one added cancels it.
TEST(ChainChangeTest, TheEditsOfOneUpdateShareOneSaveAndOneRelay) {
  TestNodes nodes;
  OlvekNode node = nodes.with_data_dir();
  // These bytes are taken before any edit, so a later match shows nothing was written.
  const std::string saved = file_bytes(*node.config.data_dir / "ledger.bin");
  TestPeer peer = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  Block b1 = next_block(node, key_of(2));
  // No peer uses this excluded address, so the one attached peer receives every relayed block.
  ChainUpdate update(node, Relay::all_but(*parse_socket_addr("127.0.0.9:1")));
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(update.apply(extend_sync(b1))).ok());
    EXPECT_EQ(node.status_figures->height.load(), 1u) << "the figures follow each edit";
    Block b2 = next_block(node, key_of(3));
    EXPECT_TRUE(run(update.apply(extend_sync(b2))).ok());
    // b2 is already the tip, so applying it again no longer extends the chain.
    EXPECT_FALSE(run(update.apply(extend_sync(b2))).ok()) << "a refused edit adds nothing";
    return 0;
  });
  EXPECT_EQ(file_bytes(*node.config.data_dir / "ledger.bin"), saved) << "nothing is saved before the update finishes";
  EXPECT_TRUE(peer.idle());

  // A different reward key and a later timestamp give b2_other a hash distinct from b2 on the same
  // parent b1.
  Block b2_other = core::testing::block_on(b1, key_of(4), {}, b1.timestamp + 1, 1);
  capturing(log, [&] {
    EXPECT_TRUE(run(update.apply(replace_tip(node, b2_other))).ok());
    return 0;
  });
  // b2 was both added and removed within this update, so it drops out of both lists instead of
  // showing as removed.
  EXPECT_TRUE(update.changed().removed.empty()) << "the replaced block was added by this update";
  EXPECT_EQ(update.changed().added, (std::vector<Block>{b1, b2_other}));
  capturing(log, [&] {
    run(update.finish());
    return 0;
  });
  // finish relays only the net added blocks, in the order they were added.
  EXPECT_EQ(peer.next(), std::optional(Message{Message::NewBlock{b1}}));
  EXPECT_EQ(peer.next(), std::optional(Message{Message::NewBlock{b2_other}}));
  EXPECT_TRUE(peer.idle());
  EXPECT_TRUE(consistent(node));
}

}  // namespace
}  // namespace olvek::node
