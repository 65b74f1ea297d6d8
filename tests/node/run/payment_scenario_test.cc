// Payments between nodes that run on loopback, each on its own 127.0.0.N:
// what happens to a payment that a peer could not take when it was relayed,
// and what a peer offers that the node already holds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/chain_testing.h"
#include "node/node.h"
#include "node/node_testing.h"
#include "node/peers/broadcast.h"
#include "node/scenario_oracle.h"
#include "node/sync/chain_change.h"
#include "node/sync/intake.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

using core::Block;
using core::Transaction;
using core::testing::test_key;
using testing::CapturedLog;
using testing::eventually;
using testing::key_of;
using testing::loopback;
using testing::mempool_ids;
using testing::payer;
using testing::proven_tx;
using testing::run;
using testing::RunningNode;
using testing::WirePeer;

Block chain_tip(const RunningNode& node) { return node.node().chain->lock_shared_blocking()->tip(); }

// A block on the node's tip carrying what its mempool holds, as its miner
// would build it, applied there and announced to every peer.
Block mine_from_mempool(const RunningNode& node, const core::Hash32& miner) {
  std::vector<Transaction> pending;
  for (const auto& [id, tx] : node.node().mempool->lock_shared_blocking()->txs) pending.push_back(tx);
  const Block block = testing::next_block(node.node(), miner, pending);
  EXPECT_TRUE(run(change_chain(node.node(), extend_live(node.node(), block), Relay::everyone())).ok());
  return block;
}

struct PaymentTest : ::testing::Test {
  core::testing::ScratchDir scratch;
  CapturedLog log;

  NodeOptions options(uint8_t host) const { return testing::test_options(scratch.path, host); }
  std::filesystem::path data_dir(uint8_t host) const { return scratch.path / ("node" + std::to_string(host)); }

  ::testing::AssertionResult settled(const RunningNode& node) {
    (void)eventually([&] { return bool(testing::consistent(node.node())); });
    return testing::consistent(node.node()) << " (" << to_string(node.addr()) << ")";
  }
};

// A takes a payment from a wallet that A's newest block funds, a block B
// (its peer, which mines) has not seen yet: B refuses the relayed payment.
// B then catches up and mines a block from its mempool, which cannot hold
// the payment; A applies that block and offers its pending payment again,
// so B's next block carries it.
TEST_F(PaymentTest, APaymentRefusedByAPeerOneBlockBehindIsMinedOnceItCatchesUp) {
  RunningNode a(options(2), {}, 0, data_dir(2));
  testing::grow(a.node(), 2, key_of(7));
  RunningNode b(options(3), {a.addr()}, 0, data_dir(3));
  ASSERT_TRUE(eventually([&] { return chain_tip(b) == chain_tip(a); }));
  ASSERT_TRUE(eventually([&] { return a.peer_addrs().size() == 1; }));

  const core::SigningKey wallet = test_key(30);
  const Block funding = testing::next_block(a.node(), wallet.public_key);
  ASSERT_TRUE(run(change_chain(a.node(), extend_live(a.node(), funding), Relay::nobody())).ok());
  const Transaction payment = proven_tx(wallet, key_of(5), 1'000, 10, 1);
  ASSERT_TRUE(run(admit(a.node(), payment, TxOrigin::rest())).accepted());
  const std::string refused = "Ledger validation failed for tx " + payment.hash_hex() + " from " + to_string(a.addr()) +
                              ": Insufficient balance: have 0, need 1010";
  ASSERT_TRUE(eventually([&] { return log.has(refused); }));

  broadcast_message(*a.node().peer_manager, Message{Message::NewBlock{funding}});
  ASSERT_TRUE(eventually([&] { return chain_tip(b) == funding; }));
  EXPECT_TRUE(mempool_ids(b.node()).empty());

  const Block empty = mine_from_mempool(b, key_of(8));
  ASSERT_TRUE(eventually([&] { return chain_tip(a) == empty; }));
  ASSERT_TRUE(eventually([&] { return mempool_ids(b.node()) == std::set<std::string>{payment.hash_hex()}; }))
      << "offered again by A after the block";

  const Block carrying = mine_from_mempool(b, key_of(8));
  EXPECT_EQ(carrying.transactions, std::vector<Transaction>{payment});
  ASSERT_TRUE(eventually([&] { return chain_tip(a) == carrying; }));
  for (const RunningNode* node : {&a, &b}) {
    SCOPED_TRACE(to_string(node->addr()));
    EXPECT_TRUE(eventually([&] { return mempool_ids(node->node()).empty(); }));
    EXPECT_EQ(node->node().ledger->lock_shared_blocking()->balance(key_of(5)), 1'000u);
    EXPECT_TRUE(settled(*node));
  }
  EXPECT_EQ(log.count("Ledger validation failed"), 1u) << "the refusal while B was behind, and nothing else";
}

// A peer offers ids: one the node has mined, one it holds pending, one it
// has never seen. The node asks for the last alone: a transaction its chain
// holds would only fail the ledger's check again.
TEST_F(PaymentTest, APeerIsAskedOnlyForTheOfferedTransactionsTheNodeHasNeitherPendingNorMined) {
  RunningNode a(options(2), {}, 0, data_dir(2));
  testing::grow(a.node(), 1, payer.public_key);
  const Transaction mined = core::testing::signed_tx(payer, key_of(5), 10, 1, 1);
  ASSERT_TRUE(run(change_chain(a.node(), extend_live(a.node(), testing::next_block(a.node(), key_of(7), {mined})),
                               Relay::nobody()))
                  .ok());
  const Transaction pending = core::testing::signed_tx(payer, key_of(5), 10, 1, 2);
  testing::put_in_mempool(a.node(), pending);
  const std::string unseen(64, 'c');

  WirePeer peer = WirePeer::connect(loopback(10), a.addr());
  ASSERT_EQ(peer.next_kind(), Message::Kind::Hello);
  ASSERT_EQ(peer.next_kind(), Message::Kind::GetChainHeight);
  peer.send(Message{Message::TxHashes{{mined.hash_hex(), pending.hash_hex(), unseen}}});
  EXPECT_EQ(peer.next_not_ping(), std::optional(Message{Message::GetTxs{{unseen}}}));
}

}  // namespace
}  // namespace olvek::node
