// Payments, blocks and chain downloads between nodes that run on loopback,
// each on its own 127.0.0.N, joined by real connections and watched by
// scripted wire peers: what the handler tests cannot show, the message
// loops of several peers at work at once, the writers' ordering and the
// relay from node to node.
//
// Most scenarios use a line of three nodes, A - B - C (B dials A, C dials
// B), so that every message has exactly one way to travel and anything
// sent back towards where it came from shows.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <deque>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/genesis.h"
#include "core/keccak.h"
#include "core/manual_clock.h"
#include "core/raw_chain_store.h"
#include "node/node.h"
#include "node/node_testing.h"
#include "node/peers/broadcast.h"
#include "node/run/peer_connection.h"
#include "node/scenario_oracle.h"
#include "node/sync/block_gate.h"
#include "node/sync/block_sync.h"
#include "node/sync/chain_change.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

using namespace std::chrono_literals;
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

uint64_t height_of(const RunningNode& node) { return node.node().chain->lock_shared_blocking()->height; }
Block tip_of(const RunningNode& node) { return node.node().chain->lock_shared_blocking()->tip(); }

// A wire peer connected to the node, past the node's opening Hello and
// GetChainHeight.
WirePeer greeted(uint8_t from_host, const RunningNode& node) {
  WirePeer peer = WirePeer::connect(loopback(from_host), node.addr());
  std::optional<Message> hello = peer.next_not_ping();
  std::optional<Message> ask = peer.next_not_ping();
  EXPECT_TRUE(hello && hello->kind() == Message::Kind::Hello);
  EXPECT_TRUE(ask && ask->kind() == Message::Kind::GetChainHeight);
  return peer;
}

// Everything the node queued for the peer before it answered a Ping sent
// now: the peer's loop handles its messages in order, so the Pong comes
// after whatever the earlier ones led to.
std::vector<Message> until_pong(WirePeer& peer) {
  peer.send(Message{Message::Ping{7}});
  std::vector<Message> before;
  for (;;) {
    std::optional<Message> m = peer.next_not_ping();
    if (!m) {
      ADD_FAILURE() << "the connection ended";
      return before;
    }
    if (m->kind() == Message::Kind::Pong) return before;
    before.push_back(*m);
  }
}

// The node dials the other over loopback, as it dials a seed.
void dial(RunningNode& from, const RunningNode& to) {
  boost::asio::co_spawn(from.runtime(), connect_to_peer(from.node(), to.addr()), boost::asio::detached);
}

std::vector<Message::Kind> kinds(const std::vector<Message>& messages) {
  std::vector<Message::Kind> out;
  for (const Message& m : messages) out.push_back(m.kind());
  return out;
}

std::string short_id(const Transaction& tx) { return tx.hash_hex().substr(0, 16); }

// The scenario check, once the node has settled: a running node saves its
// ledger after it has moved its tip, so "ledger.bin" may lag for a moment.
::testing::AssertionResult settled(const RunningNode& node) {
  (void)eventually([&] { return bool(testing::consistent(node.node())); });
  return testing::consistent(node.node()) << " (" << to_string(node.addr()) << ")";
}

struct NetworkTest : ::testing::Test {
  core::testing::ScratchDir scratch;
  CapturedLog log;

  NodeOptions options(uint8_t host) const { return testing::test_options(scratch.path, host); }
  std::filesystem::path data_dir(uint8_t host) const { return scratch.path / ("node" + std::to_string(host)); }

  // 250 blocks at difficulty 1, mined once for every test that needs them.
  static const std::vector<Block>& long_chain() {
    static const std::vector<Block> chain = [] {
      std::vector<Block> blocks;
      Block tip = core::genesis_block();
      for (uint64_t h = 1; h <= 250; ++h) {
        tip = core::testing::block_on(tip, key_of(2), {}, testing::steady_time(h), 1);
        blocks.push_back(tip);
      }
      return blocks;
    }();
    return chain;
  }
  // A node whose store already holds long_chain(), written in place (its
  // ledger is rebuilt from it at start).
  void write_long_chain(uint8_t host) const {
    std::filesystem::create_directories(data_dir(host));
    core::testing::write_raw_chain(data_dir(host) / "chain.db", long_chain());
  }
};

// A line of three nodes on one chain whose blocks 1..n pay the n keys given.
struct LineTest : NetworkTest {
  std::optional<RunningNode> a, b, c;

  void start(const std::vector<core::Hash32>& funded) {
    a.emplace(options(2), std::vector<SocketAddr>{}, 0, data_dir(2));
    for (const core::Hash32& key : funded) testing::grow(a->node(), 1, key);
    // Each downloads the chain on connecting; C dials B once B has it all.
    // A test's peers connect once C is done with its download, which shows
    // the tip it reached to the peers it has then.
    b.emplace(options(3), std::vector<SocketAddr>{a->addr()}, 0, data_dir(3));
    ASSERT_TRUE(eventually([&] { return height_of(*b) == funded.size(); }));
    c.emplace(options(4), std::vector<SocketAddr>{b->addr()}, 0, data_dir(4));
    ASSERT_TRUE(eventually([&] {
      return height_of(*c) == funded.size() && c->node().download->with([](DownloadState& state) {
        return state.requests.empty() && state.held.empty() && !state.applying;
      });
    }));
  }
  std::vector<RunningNode*> line() { return {&*a, &*b, &*c}; }
  bool all_pool(const std::set<std::string>& ids) {
    for (RunningNode* node : line()) {
      if (mempool_ids(node->node()) != ids) return false;
    }
    return true;
  }
  void expect_settled() {
    for (RunningNode* node : line()) EXPECT_TRUE(settled(*node));
  }
};

// The payment goes A -> B -> C. Its submitter gets A's acknowledgement and
// nothing else; every other peer of each node gets the Tx, then that node's
// own TxAck, once. A transaction on the same sender and sequence is then
// refused at every node and reaches no one.
TEST_F(LineTest, APaymentIsAcknowledgedOnceAndReachesTheLineWhileItsDoubleSpendIsRefusedEverywhere) {
  ASSERT_NO_FATAL_FAILURE(start({payer.public_key}));
  WirePeer submitter = greeted(10, *a);
  WirePeer at_b = greeted(11, *b), at_c = greeted(12, *c);
  const Transaction tx = proven_tx(payer, key_of(5), 1'000, 10, 1);
  submitter.send(Message{Message::Tx{tx}});
  ASSERT_TRUE(eventually([&] { return all_pool({tx.hash_hex()}); }));

  for (auto [peer, node] : {std::pair{&at_b, &*b}, std::pair{&at_c, &*c}}) {
    SCOPED_TRACE(to_string(node->addr()));
    std::optional<Message> relayed = peer->next_not_ping(), ack = peer->next_not_ping();
    ASSERT_TRUE(relayed && ack);
    EXPECT_EQ(*relayed, Message{Message::Tx{tx}});
    ASSERT_EQ(ack->kind(), Message::Kind::TxAck);
    const core::TxAck& signed_ack = std::get<Message::TxAck>(ack->body).ack;
    EXPECT_EQ(signed_ack.tx_hash, tx.hash());
    EXPECT_EQ(signed_ack.peer_pubkey, node->node().finality_manager->signing_key->public_key);
    EXPECT_TRUE(until_pong(*peer).empty()) << "nothing more, no other node's acknowledgement";
  }
  std::vector<Message> to_submitter = until_pong(submitter);
  ASSERT_EQ(kinds(to_submitter), std::vector{Message::Kind::TxAck});
  const core::TxAck& ack = std::get<Message::TxAck>(to_submitter[0].body).ack;
  EXPECT_EQ(ack.tx_hash, tx.hash());
  EXPECT_EQ(ack.peer_pubkey, a->node().finality_manager->signing_key->public_key);
  EXPECT_TRUE(ack.verify().ok());

  const std::string validated = "[TX] " + short_id(tx) + " from peer ";
  EXPECT_TRUE(log.has(validated + to_string(submitter.local_addr()) + " "));
  EXPECT_TRUE(log.has(validated + to_string(a->addr()) + " ")) << "B had it from A";
  EXPECT_TRUE(log.has(validated + to_string(b->addr()) + " ")) << "C had it from B";
  EXPECT_EQ(log.count(validated), 3u);
  EXPECT_FALSE(log.has("Duplicate tx")) << "nothing went back up the line";

  const Transaction conflicting = proven_tx(payer, key_of(6), 1'000, 10, 1);
  for (WirePeer* peer : {&submitter, &at_b, &at_c}) peer->send(Message{Message::Tx{conflicting}});
  for (WirePeer* peer : {&submitter, &at_b, &at_c}) EXPECT_TRUE(until_pong(*peer).empty());
  EXPECT_EQ(
      log.count("[DOUBLE-SPEND] tx " + short_id(conflicting) + " rejected \xE2\x80\x94 conflicts with " + short_id(tx)),
      3u);
  EXPECT_TRUE(all_pool({tx.hash_hex()}));
  for (RunningNode* node : line()) {
    EXPECT_EQ(run(node->node().finality_manager->get_status(conflicting.hash())),
              std::optional(core::TransactionStatus::rejected("double-spend")));
  }
  expect_settled();
}

// Two peers of A send the two transactions of a conflicting pair at once,
// round after round. A admits one of each pair, and only what A admitted
// travels on: every node ends with the same one. Each peer is told of
// every admitted transaction once, by its own TxAck or by the relay.
TEST_F(LineTest, OfConflictingPairsSentAtOnceEveryNodeKeepsTheSameOne) {
  constexpr uint8_t kRounds = 5;
  std::vector<std::pair<Transaction, Transaction>> pairs;
  std::vector<core::Hash32> senders;
  for (uint8_t round = 0; round < kRounds; ++round) {
    core::SigningKey key = test_key(static_cast<uint8_t>(40 + round));
    senders.push_back(key.public_key);
    pairs.emplace_back(proven_tx(key, key_of(5), 10, 1, 1), proven_tx(key, key_of(6), 10, 1, 1));
  }
  ASSERT_NO_FATAL_FAILURE(start(senders));
  WirePeer first = greeted(10, *a), second = greeted(11, *a);
  for (const auto& [x, y] : pairs) {
    first.send(Message{Message::Tx{x}});
    second.send(Message{Message::Tx{y}});
  }
  ASSERT_TRUE(eventually([&] { return mempool_ids(a->node()).size() == kRounds; }));
  const std::set<std::string> kept = mempool_ids(a->node());
  ASSERT_TRUE(eventually([&] { return all_pool(kept); }));
  for (const auto& [x, y] : pairs) EXPECT_NE(kept.contains(x.hash_hex()), kept.contains(y.hash_hex()));
  EXPECT_EQ(log.count("[DOUBLE-SPEND] tx "), size_t{kRounds}) << "every loser, at A only";

  for (auto [peer, own] : {std::pair{&first, 0}, std::pair{&second, 1}}) {
    SCOPED_TRACE(own == 0 ? "the first peer" : "the second peer");
    std::multiset<std::string> acked, relayed, relayed_expected;
    for (const Message& m : until_pong(*peer)) {
      if (auto* ack = std::get_if<Message::TxAck>(&m.body)) acked.insert(ack->ack.tx_hash_hex());
      if (auto* relay = std::get_if<Message::Tx>(&m.body)) relayed.insert(relay->tx.hash_hex());
    }
    for (const auto& pair : pairs) {
      const Transaction& others = own == 0 ? pair.second : pair.first;
      if (kept.contains(others.hash_hex())) relayed_expected.insert(others.hash_hex());
    }
    EXPECT_EQ(acked, std::multiset<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(relayed, relayed_expected) << "the other peer's winners, never its own";
  }
  expect_settled();
}

// A peer of A announces the next block, which carries a payment that every
// mempool holds. It travels A -> B -> C: each node applies it once and
// passes it on, none sends it back, and the payment leaves every mempool.
TEST_F(LineTest, AnAnnouncedBlockIsAppliedAndRelayedDownTheLineAndEmptiesEveryMempool) {
  ASSERT_NO_FATAL_FAILURE(start({payer.public_key}));
  WirePeer announcer = greeted(10, *a);
  WirePeer at_c = greeted(12, *c);
  const Transaction tx = proven_tx(payer, key_of(5), 1'000, 10, 1);
  announcer.send(Message{Message::Tx{tx}});
  ASSERT_TRUE(eventually([&] { return all_pool({tx.hash_hex()}); }));
  (void)until_pong(announcer);                                               // its TxAck
  for (int relayed = 0; relayed < 2; ++relayed) (void)at_c.next_not_ping();  // the Tx and C's TxAck

  const Block block = testing::next_block(a->node(), key_of(7), {tx});
  announcer.send(Message{Message::NewBlock{block}});
  ASSERT_TRUE(eventually([&] {
    for (RunningNode* node : line()) {
      if (tip_of(*node) != block) return false;
    }
    return true;
  }));
  EXPECT_EQ(at_c.next_not_ping(), std::optional(Message{Message::NewBlock{block}})) << "C passes it on";
  EXPECT_TRUE(until_pong(at_c).empty());
  EXPECT_TRUE(until_pong(announcer).empty()) << "never back to its sender";
  ASSERT_TRUE(eventually([&] { return all_pool({}); }));

  const std::string index = "#" + std::to_string(block.index);
  EXPECT_TRUE(log.has("[BLOCK] " + index + " accepted from " + to_string(announcer.local_addr()) + " | hash: "));
  EXPECT_TRUE(log.has("[BLOCK] " + index + " accepted from " + to_string(a->addr()) + " | hash: "));
  EXPECT_TRUE(log.has("[BLOCK] " + index + " accepted from " + to_string(b->addr()) + " | hash: "));
  EXPECT_EQ(log.count(" accepted from "), 3u);
  EXPECT_FALSE(log.has("Competing " + index)) << "a node that had it got it again";
  EXPECT_FALSE(log.has("Skipping " + index));
  expect_settled();
}

// What a peer delivered counts for it in its table record, where the
// inbound eviction rule weighs it: a transaction new to the mempool, a
// block the chain took. The same again from another peer counts for none.
TEST_F(NetworkTest, ABlockOrTransactionTheNodeTookCountsForItsSenderOnly) {
  RunningNode a(options(2));
  testing::grow(a.node(), 1, payer.public_key);
  WirePeer first = greeted(10, a), second = greeted(11, a);
  const Transaction tx = proven_tx(payer, key_of(5), 1'000, 10, 1);
  const Block block = testing::next_block(a.node(), key_of(7), {tx});
  struct Step {
    const char* label;
    WirePeer* from;
    Message message;
    std::optional<Instant> PeerInfo::*figure;
    bool counted;
  };
  const std::vector<Step> steps = {
      {"a new transaction", &first, Message{Message::Tx{tx}}, &PeerInfo::last_tx, true},
      {"the same transaction", &second, Message{Message::Tx{tx}}, &PeerInfo::last_tx, false},
      {"the next block", &second, Message{Message::NewBlock{block}}, &PeerInfo::last_block, true},
      {"the same block", &first, Message{Message::NewBlock{block}}, &PeerInfo::last_block, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.from->send(step.message);
    (void)until_pong(*step.from);  // handled
    const SocketAddr addr = step.from->local_addr();
    bool counted = a.node().peer_manager->with(
        [&](PeerManager& peers) { return (peers.peers.at(addr).*step.figure).has_value(); });
    EXPECT_EQ(counted, step.counted);
  }
  EXPECT_EQ(tip_of(a), block);
}

// A and C each find a block at the same height and announce it, A first;
// each time one of the two has the lower hash, and every node ends on it.
// When the later block wins, its replacement of the tip travels C -> B -> A.
TEST_F(LineTest, TwoCompetingBlocksAtOneHeightLeaveEveryNodeOnTheLowerHash) {
  ASSERT_NO_FATAL_FAILURE(start({payer.public_key}));
  for (bool lower_first : {true, false}) {
    SCOPED_TRACE(lower_first ? "the lower hash is announced first" : "the lower hash is announced second");
    const size_t replaced_before = log.count("(lower hash wins)");
    Block x = testing::next_block(a->node(), key_of(7)), y = testing::next_block(c->node(), key_of(8));
    if ((x.hash < y.hash) != lower_first) std::swap(x, y);
    const Block& lower = x.hash < y.hash ? x : y;
    for (auto [node, found] : {std::pair{&*a, &x}, std::pair{&*c, &y}}) {
      ASSERT_TRUE(run(change_chain(node->node(), extend_live(node->node(), *found), Relay::nobody())).ok());
    }
    const std::string competing = "Competing #" + std::to_string(y.index) + " from " + to_string(b->addr());
    const std::string swapped = "[REORG] Tip #" + std::to_string(y.index) + " replaced";
    broadcast_message(*a->node().peer_manager, Message{Message::NewBlock{x}});
    // C has weighed A's block, relayed by B, before it announces its own,
    // and B has let go of its gate: an announcement that finds the gate
    // taken is dropped for good, which would leave B on A's block.
    ASSERT_TRUE(eventually([&] { return log.has(competing) || log.has(swapped); }));
    ASSERT_TRUE(eventually([&] { return BlockPermit::try_acquire(*b->node().block_processing_gate).has_value(); }));
    broadcast_message(*c->node().peer_manager, Message{Message::NewBlock{y}});
    ASSERT_TRUE(eventually([&] {
      for (RunningNode* node : line()) {
        if (tip_of(*node) != lower) return false;
      }
      return true;
    }));
    expect_settled();  // a node logs its swap before it saves its ledger
    EXPECT_EQ(log.count("(lower hash wins)") - replaced_before, lower_first ? 1u : 2u);
  }
}

// ---- The chain download ----

// A fresh node dials a node that holds 250 blocks and downloads them in
// three requests.
TEST_F(NetworkTest, AFreshNodeDownloadsA250BlockChain) {
  write_long_chain(2);
  RunningNode source(options(2), {}, 0, data_dir(2));
  RunningNode fresh(options(3), {source.addr()}, 0, data_dir(3));
  ASSERT_TRUE(eventually([&] { return fresh.node().sync_ready_flag->load(); }));

  const std::string peer = to_string(source.addr());
  EXPECT_TRUE(log.has("[SYNC] Downloading blocks 1..100 from " + peer + "\n"));
  EXPECT_TRUE(log.has("[SYNC] Continuing IBD: downloading blocks 101..200 from " + peer + "\n"));
  EXPECT_TRUE(log.has("[SYNC] Continuing IBD: downloading blocks 201..250 from " + peer + "\n"));
  EXPECT_TRUE(log.has("[SYNC] IBD complete \xE2\x80\x94 height: 250\n"));
  EXPECT_EQ(log.count("[SYNC] Applied block #"), 250u);
  EXPECT_EQ(tip_of(fresh), tip_of(source));
  EXPECT_TRUE(core::testing::same_accounts(*fresh.node().ledger->lock_shared_blocking(),
                                           *source.node().ledger->lock_shared_blocking()));
  EXPECT_TRUE(settled(fresh));
  EXPECT_TRUE(settled(source));
}

// Blocks of 60 transactions with 256 bytes of data each: one request's
// worth of them exceeds a frame, so the source sends fewer per reply and
// the download asks again from where each reply stopped.
TEST_F(NetworkTest, BlocksTooLargeForOneFrameTogetherStillDownload) {
  const core::SigningKey rich = test_key(2);
  RunningNode source(options(2), {}, 0, data_dir(2));
  testing::grow(source.node(), 1, rich.public_key);
  testing::grow_full(source.node(), 12, rich);
  RunningNode fresh(options(3), {source.addr()}, 0, data_dir(3));
  ASSERT_TRUE(eventually([&] { return fresh.node().sync_ready_flag->load(); }));

  EXPECT_TRUE(log.has("[SYNC] Downloading blocks 1..13 from " + to_string(source.addr()) + "\n"));
  EXPECT_GE(log.count("[SYNC] Continuing IBD: downloading blocks "), 1u);
  EXPECT_TRUE(log.has("[SYNC] IBD complete \xE2\x80\x94 height: 13\n"));
  EXPECT_FALSE(log.has("disconnected")) << "no frame too large for either end";
  EXPECT_EQ(tip_of(fresh), tip_of(source));
  EXPECT_TRUE(settled(fresh));
}

// Two nodes that share blocks 1..15 and then forked, one two blocks ahead,
// connect: the shorter one finds the fork point below its tip and ends on
// the longer branch.
TEST_F(NetworkTest, TwoNodesThatForkedEndOnTheLongerBranch) {
  RunningNode longer(options(2), {}, 0, data_dir(2));
  RunningNode shorter(options(3), {}, 0, data_dir(3));
  testing::grow(longer.node(), 15, key_of(2));
  testing::share(longer.node(), shorter.node(), 15);
  testing::grow(longer.node(), 5, key_of(3));
  testing::grow(shorter.node(), 3, key_of(4));

  dial(shorter, longer);
  ASSERT_TRUE(eventually([&] { return shorter.node().sync_ready_flag->load(); }));
  EXPECT_TRUE(log.has("[REORG] Fork detected at height 15 (our tip: 18) \xE2\x80\x94 reverting 3 blocks\n"));
  EXPECT_TRUE(log.has("[SYNC] IBD complete \xE2\x80\x94 height: 20\n"));
  EXPECT_EQ(tip_of(shorter), tip_of(longer));
  EXPECT_TRUE(settled(shorter));
  EXPECT_TRUE(settled(longer));
}

uint32_t difficulty_of(const RunningNode& node) { return node.node().chain->lock_shared_blocking()->difficulty; }

// Mines a block on the node's tip and announces it to every peer, as a
// miner's block goes out.
Block mine_and_announce(const RunningNode& node, const core::Hash32& miner) {
  const Block block = testing::next_block(node.node(), miner);
  EXPECT_TRUE(run(change_chain(node.node(), extend_live(node.node(), block), Relay::everyone())).ok());
  return block;
}

// Two nodes that share blocks 1..15 and then mined three blocks each apart,
// at one difficulty: two chains as high, of as much work. Once connected,
// and a tip announced, both end on the chain whose tip has the lower hash,
// as of two blocks on one parent, whichever of them announces.
TEST_F(NetworkTest, TwoNodesOnChainsOfAsMuchWorkEndOnTheLowerTip) {
  struct Case {
    const char* label;
    bool lower_announces, higher_announces;
  } cases[] = {{"both announce", true, true},
               {"the lower tip is announced", true, false},
               {"the higher tip is announced", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::testing::ScratchDir dirs;
    RunningNode a(testing::test_options(dirs.path, 2), {}, 0, dirs.path / "a");
    RunningNode b(testing::test_options(dirs.path, 3), {}, 0, dirs.path / "b");
    testing::grow(a.node(), 15, key_of(2));
    testing::share(a.node(), b.node(), 15);
    testing::grow(a.node(), 3, key_of(3));
    testing::grow(b.node(), 3, key_of(4));
    ASSERT_EQ(a.node().chain->lock_shared_blocking()->work, b.node().chain->lock_shared_blocking()->work);
    const bool a_lower = tip_of(a).hash < tip_of(b).hash;
    const RunningNode& lower = a_lower ? a : b;
    const RunningNode& higher = a_lower ? b : a;
    const Block winner = tip_of(lower);

    dial(b, a);
    // Each has heard the other's height, so each one's queue to the other
    // is attached: an announcement reaches it.
    ASSERT_TRUE(eventually([&] { return a.node().sync_ready_flag->load() && b.node().sync_ready_flag->load(); }));
    if (c.lower_announces) (void)broadcast_message(*lower.node().peer_manager, Message{Message::NewBlock{winner}});
    if (c.higher_announces) {
      (void)broadcast_message(*higher.node().peer_manager, Message{Message::NewBlock{tip_of(higher)}});
    }
    ASSERT_TRUE(eventually([&] { return tip_of(a) == winner && tip_of(b) == winner; }));
    EXPECT_TRUE(settled(a));
    EXPECT_TRUE(settled(b));
  }
}

// Two nodes share blocks 1..17; one mines 18..20 fast, so block 20 raises
// its difficulty, the other 18..22 at the target pace. Once connected the
// first reorganises across height 20 onto the longer branch and demands
// what the other demands (the difficulty applying that chain forward
// gives, not a fresh retarget from the one its own block 20 left), so each
// takes the other's next block.
TEST_F(NetworkTest, AReorganisationAcrossARetargetLeavesBothNodesDemandingTheSameDifficulty) {
  RunningNode longer(options(2), {}, 0, data_dir(2));
  RunningNode shorter(options(3), {}, 0, data_dir(3));
  testing::grow(longer.node(), 17, key_of(2));
  testing::share(longer.node(), shorter.node(), 17);
  const uint64_t fork_time = testing::steady_time(17);
  testing::grow(shorter.node(), 3, key_of(4), [&](uint64_t h) { return fork_time + (h - 17) * 1000; });
  testing::grow(longer.node(), 5, key_of(3));
  ASSERT_EQ(difficulty_of(shorter), 2u);
  ASSERT_EQ(difficulty_of(longer), 1u);

  dial(shorter, longer);
  ASSERT_TRUE(eventually([&] { return tip_of(shorter) == tip_of(longer); }));
  EXPECT_TRUE(log.has("[REORG] Fork detected at height 17 (our tip: 20) \xE2\x80\x94 reverting 3 blocks\n"));
  EXPECT_EQ(difficulty_of(shorter), difficulty_of(longer));

  const Block from_longer = mine_and_announce(longer, key_of(5));
  ASSERT_TRUE(eventually([&] { return tip_of(shorter) == from_longer; }));
  const Block from_shorter = mine_and_announce(shorter, key_of(6));
  ASSERT_TRUE(eventually([&] { return tip_of(longer) == from_shorter; }));
  EXPECT_FALSE(log.has("insufficient difficulty"));
  EXPECT_TRUE(settled(shorter));
  EXPECT_TRUE(settled(longer));
}

// Two nodes that mined apart after a shared prefix, the fork deeper below
// the shorter one's tip than the first look back reaches: it looks twice as
// far each time until it finds where the chains part and, the other branch
// carrying more work above that point however many blocks it undoes, takes
// it; a branch longer than one reply is downloaded beside the local chain
// first.
TEST_F(NetworkTest, NodesForkedDeeperThanTheLookBackStillJoin) {
  struct Case {
    uint64_t shared, longer_own, shorter_own;
    std::vector<std::string> lines;
  } cases[] = {
      {15,
       20,
       13,
       {" from height 18 \xE2\x80\x94 requesting blocks 7..35 to look further back\n",
        "[REORG] Fork detected at height 15 (our tip: 28) \xE2\x80\x94 reverting 13 blocks\n"}},
      // From height 200 up a chain sharing nothing is not resynced unless far
      // ahead: the fork point is found at 10.
      {10,
       206,
       200,
       {" from height 35 \xE2\x80\x94 requesting blocks 1..100 to look further back\n",
        "[REORG] Fork detected at height 10 (our tip: 210) \xE2\x80\x94 reverting 200 blocks\n",
        "[REORG] The branch from height 10 reaches 100 in this reply \xE2\x80\x94 downloading the rest beside our "
        "chain\n",
        "[SYNC] Switched to the chain of "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shorter_own);
    core::testing::ScratchDir dirs;
    RunningNode longer(testing::test_options(dirs.path, 2), {}, 0, dirs.path / "longer");
    RunningNode shorter(testing::test_options(dirs.path, 3), {}, 0, dirs.path / "shorter");
    testing::grow(longer.node(), c.shared, key_of(2));
    testing::share(longer.node(), shorter.node(), c.shared);
    testing::grow(longer.node(), c.longer_own, key_of(3));
    testing::grow(shorter.node(), c.shorter_own, key_of(4));

    dial(shorter, longer);
    ASSERT_TRUE(eventually([&] { return tip_of(shorter) == tip_of(longer); }));
    // The switch's own line follows the new tip.
    for (const std::string& line : c.lines) EXPECT_TRUE(eventually([&] { return log.has(line); })) << line;
    EXPECT_FALSE(log.has("no common ancestor found"));
    EXPECT_TRUE(settled(shorter));
    EXPECT_TRUE(settled(longer));
  }
}

// A peer serves the first range of a download and then stays silent. The
// victim keeps what it applied; at the reply time-out, with nobody else to
// ask, the silent peer is asked again for half the range. Another peer
// that is ahead is asked at once for the heights above that range, and at
// the next time-out for the range itself, and the download goes on. The
// silent peer's late answer changes nothing. The victim's clock moves only
// when the test moves it, so each time-out falls where the test puts it.
TEST_F(NetworkTest, APeerThatStopsMidDownloadLosesItsRangeAtTheTimeOut) {
  const auto clock = core::testing::ManualClock::make();
  NodeOptions victim_options = options(3);
  victim_options.clock = clock;
  victim_options.ibd_reply_timeout = 300ms;
  const auto past_the_time_out = [&] { clock->advance(victim_options.ibd_reply_timeout + 1ms); };
  write_long_chain(2);
  RunningNode source(options(2), {}, 0, data_dir(2));
  RunningNode victim(victim_options, {}, 0, data_dir(3));
  const std::vector<Block>& chain = long_chain();

  WirePeer staller = greeted(10, victim);
  staller.send(Message{Message::ChainHeight{250}});
  ASSERT_EQ(staller.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 100}}));
  staller.send(Message{Message::Blocks{std::vector<Block>(chain.begin(), chain.begin() + 100)}});
  // The next range is asked for before the reply's blocks are applied.
  ASSERT_EQ(staller.next_not_ping(), std::optional(Message{Message::GetBlocks{101, 200}}));
  EXPECT_TRUE(eventually([&] { return height_of(victim) == 100u; }));
  EXPECT_TRUE(settled(victim));

  past_the_time_out();
  ASSERT_EQ(staller.next_not_ping(), std::optional(Message{Message::GetBlocks{101, 150}}));
  EXPECT_TRUE(log.has("[SYNC] IBD peer " + to_string(staller.local_addr()) +
                      " did not answer in time \xE2\x80\x94 asking again for blocks 101..150\n"));
  dial(victim, source);
  ASSERT_TRUE(eventually(
      [&] { return log.has("[SYNC] Downloading blocks 151..250 from " + to_string(source.addr()) + "\n"); }));
  past_the_time_out();
  ASSERT_TRUE(eventually([&] { return height_of(victim) == 250; }));
  EXPECT_TRUE(log.has("[SYNC] IBD peer " + to_string(staller.local_addr()) +
                      " did not answer in time \xE2\x80\x94 giving its range back"));
  EXPECT_TRUE(log.has("[SYNC] Downloading blocks 101..150 from " + to_string(source.addr()) + "\n"));
  ASSERT_TRUE(eventually([&] { return log.has("[SYNC] IBD complete \xE2\x80\x94 height: 250\n"); }));

  // What the victim sent the staller meanwhile (its new tip shown) is read
  // before the late answer.
  (void)until_pong(staller);
  staller.send(Message{Message::Blocks{std::vector<Block>(chain.begin() + 100, chain.begin() + 200)}});
  EXPECT_TRUE(until_pong(staller).empty());
  EXPECT_TRUE(log.has("[SYNC] Ignoring Blocks from " + to_string(staller.local_addr())));
  EXPECT_EQ(tip_of(victim), tip_of(source));
  EXPECT_TRUE(settled(victim));
}

// A liar connects first and takes the first range: it claims a height it
// never serves, again and again, and may also announce a block far ahead
// whose hash is not its header's each time. An honest peer that connects
// beside it is asked at once and serves the whole download; the liar's
// range falls due in its time, or, announcing the same block over and
// over, the liar is banned.
TEST_F(NetworkTest, ALiarThatKeepsClaimingDoesNotKeepItsRangeFromAnHonestPeer) {
  constexpr uint64_t kLie = 1'000'000'000'000;
  for (bool announcing : {false, true}) {
    SCOPED_TRACE(announcing ? "claiming and announcing" : "claiming");
    core::testing::ScratchDir dirs;
    NodeOptions fresh_options = testing::test_options(dirs.path, 3);
    fresh_options.ibd_reply_timeout = 300ms;
    RunningNode fresh(fresh_options, {}, 0, dirs.path / "fresh");
    WirePeer liar = greeted(10, fresh);
    liar.send(Message{Message::ChainHeight{kLie}});
    ASSERT_EQ(liar.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 100}}));

    Block parent;
    parent.index = 999'999;
    const Block junk = core::testing::raw_block_on(parent, key_of(6), {}, testing::steady_time(1), core::BLOCK_REWARD);
    struct Lying {
      WirePeer& liar;
      const Block& junk;
      bool announcing;
      std::atomic<bool> going{true};
      std::thread claims{[this] {
        // Until the node ends the connection: a liar that keeps claiming and
        // never serves may be banned as a slow download peer.
        while (going && liar.try_send(Message{Message::ChainHeight{kLie}}) &&
               (!announcing || liar.try_send(Message{Message::NewBlock{junk}}))) {
          std::this_thread::sleep_for(20ms);
        }
      }};
      ~Lying() {
        going = false;
        claims.join();
      }
    } lying{liar, junk, announcing};

    std::filesystem::create_directories(dirs.path / "honest");
    core::testing::write_raw_chain(dirs.path / "honest" / "chain.db", long_chain());
    RunningNode honest(testing::test_options(dirs.path, 2), {fresh.addr()}, 0, dirs.path / "honest");
    ASSERT_TRUE(eventually([&] { return height_of(fresh) == 250; }));
    EXPECT_EQ(tip_of(fresh), tip_of(honest));
    if (announcing) {
      EXPECT_TRUE(log.shows("[P2P] Peer " + to_string(liar.local_addr().ip) +
                            " announced block #1000000 16 times over \xE2\x80\x94 banning 1h"));
    } else {
      EXPECT_TRUE(log.shows("[SYNC] IBD peer " + to_string(liar.local_addr()) +
                            " did not answer in time \xE2\x80\x94 giving its range back"));
    }
    EXPECT_FALSE(log.has("[SYNC] NewBlock #1000000 from")) << "the junk block asked for nothing";
    EXPECT_TRUE(settled(fresh));
  }
}

// A reply that takes longer than the idle limit to cross the link, and
// longer than the reply time-out too: the peer trickles its bytes, with
// nothing else between them (its answers to the node's pings would wait
// behind it). The node keeps the connection, asks again for half the range
// meanwhile, and takes the slow reply when it is whole; the late answer to
// the smaller request changes nothing.
TEST_F(NetworkTest, AReplySlowerThanTheIdleLimitStillArrives) {
  NodeOptions fresh_options = options(3);
  fresh_options.ping_interval = 100ms;
  fresh_options.idle_timeout = 500ms;
  fresh_options.ibd_reply_timeout = 800ms;
  RunningNode fresh(fresh_options, {}, 0, data_dir(3));
  const std::vector<Block>& chain = long_chain();
  WirePeer slow = greeted(10, fresh);
  slow.send(Message{Message::ChainHeight{40}});
  ASSERT_EQ(slow.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 40}}));

  const Frame reply = encode_frame(Message{Message::Blocks{{chain.begin(), chain.begin() + 40}}}).value();
  const std::string_view bytes(reinterpret_cast<const char*>(reply.bytes().data()), reply.bytes().size());
  const std::string asked_again = "did not answer in time \xE2\x80\x94 asking again for blocks 1..20\n";
  // Pieces 20 ms apart; the last few hundred bytes go one at a time until
  // the node has asked again, and then the rest at once.
  size_t at = 0;
  auto trickle = [&](size_t n) {
    slow.send_bytes(bytes.substr(at, n));
    at += n;
    std::this_thread::sleep_for(20ms);
  };
  constexpr size_t kPiece = 200, kReserve = 400;
  ASSERT_GT(bytes.size(), 40 * kPiece + kReserve) << "the trickle outlasts the reply time-out";
  while (at + kPiece + kReserve < bytes.size()) trickle(kPiece);
  while (!log.has(asked_again) && at + 1 < bytes.size()) trickle(1);
  ASSERT_TRUE(log.has(asked_again));
  slow.send_bytes(bytes.substr(at));
  ASSERT_TRUE(eventually([&] { return height_of(fresh) == 40; }));
  EXPECT_FALSE(log.has("idle for"));

  // The smaller requests (one, or more when the trickle outlasted two
  // time-outs) are answered late, and change nothing.
  const std::vector<Message> asked = until_pong(slow);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), (Message{Message::GetBlocks{1, 20}}));
  for (const Message& m : asked) {
    const auto* request = std::get_if<Message::GetBlocks>(&m.body);
    ASSERT_TRUE(request);
    slow.send(Message{Message::Blocks{{chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(request->to)}}});
  }
  EXPECT_TRUE(until_pong(slow).empty());
  EXPECT_EQ(tip_of(fresh), chain[39]);
  EXPECT_TRUE(settled(fresh));
}

// A peer whose link carries at most 25 blocks within the reply time-out
// lets larger requests go unanswered: at each time-out the node asks again
// for half the range, and then downloads the chain 25 blocks at a time.
TEST_F(NetworkTest, ARangeThatTimesOutIsAskedAgainSmallerUntilItComesThrough) {
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  NodeOptions fresh_options = options(3);
  fresh_options.ibd_reply_timeout = 1s;
  RunningNode fresh(fresh_options, {}, 0, data_dir(3));
  const std::vector<Block>& chain = long_chain();
  WirePeer narrow = greeted(10, fresh);
  narrow.send(Message{Message::ChainHeight{100}});
  Requests asked;
  for (uint64_t answered = 0; answered < 100;) {
    std::optional<Message> m = narrow.next_not_ping();
    ASSERT_TRUE(m);
    const auto* request = std::get_if<Message::GetBlocks>(&m->body);
    ASSERT_TRUE(request);
    asked.emplace_back(request->from, request->to);
    if (request->to - request->from >= 25) continue;
    narrow.send(Message{Message::Blocks{{chain.begin() + static_cast<std::ptrdiff_t>(request->from - 1),
                                         chain.begin() + static_cast<std::ptrdiff_t>(request->to)}}});
    answered = request->to;
  }
  ASSERT_TRUE(eventually([&] { return height_of(fresh) == 100; }));
  EXPECT_EQ(asked, (Requests{{1, 100}, {1, 50}, {1, 25}, {26, 50}, {51, 75}, {76, 100}}));
  EXPECT_TRUE(log.shows("[SYNC] IBD complete \xE2\x80\x94 height: 100\n"));
  EXPECT_TRUE(settled(fresh));
}

// ---- The chain with the most work wins ----

// The nodes of these scenarios start at 4 bits, so that timestamps spaced
// apart lower a chain's difficulty as they lower the production one.
constexpr uint32_t kStartBits = 4;

// 130 s between blocks, as an attacker spaces them: more than four times
// the target, so every retarget takes 2 bits off (4, 2, then 1).
uint64_t spaced_time(uint64_t h) { return core::GENESIS_TIMESTAMP_MS + h * 130'000; }

struct WorkTest : NetworkTest {
  NodeOptions options(uint8_t host) const {
    NodeOptions o = NetworkTest::options(host);
    o.chain_params.initial_difficulty = kStartBits;
    return o;
  }

  // Blocks 0..count of a chain mined from the genesis block away from every
  // node, block h stamped time(h) and meeting the difficulty its own chain
  // demands.
  static std::vector<Block> forge(uint64_t count, const core::Hash32& miner,
                                  const std::function<uint64_t(uint64_t)>& time) {
    core::testing::ScratchDir dir;
    core::ChainParams params = core::ChainParams::testing();
    params.initial_difficulty = kStartBits;
    core::Blockchain chain = core::testing::open_test_chain(dir.path / "chain.db", params);
    core::Ledger ledger = core::Ledger::premine();
    std::vector<Block> blocks{core::genesis_block()};
    ::testing::internal::CaptureStderr();
    for (uint64_t h = 1; h <= count; ++h) {
      blocks.push_back(core::testing::block_on(blocks.back(), miner, {}, time(h), chain.difficulty));
      EXPECT_TRUE(chain.apply_block_ibd(blocks.back(), ledger).ok()) << h;
    }
    ::testing::internal::GetCapturedStderr();
    return blocks;
  }
};

// What a scripted peer served: the ranges asked, its replies, their blocks
// and frame bytes, and the tips the node showed it (how many, the last).
struct Served {
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  uint64_t replies = 0, blocks = 0, bytes = 0;
  uint64_t shows = 0;
  std::optional<Block> shown;
};

// Answers the node from `chain` (blocks 0..tip) until it asks nothing more:
// every request for blocks, and the chain's height when asked; `after`
// runs once each reply is sent. A Ping's Pong follows whatever the earlier
// messages led the node to send.
Served serve(WirePeer& peer, const std::vector<Block>& chain, const std::function<void(const Served&)>& after = {}) {
  Served served;
  for (bool asked = true; asked;) {
    asked = false;
    for (const Message& m : until_pong(peer)) {
      if (const auto* request = std::get_if<Message::GetBlocks>(&m.body)) {
        asked = true;
        std::vector<Block> list;
        for (uint64_t h = request->from; h <= std::min<uint64_t>(request->to, chain.size() - 1); ++h) {
          list.push_back(chain[h]);
        }
        const Frame frame = encode_frame(Message{Message::Blocks{list}}).value();
        served.asked.emplace_back(request->from, request->to);
        ++served.replies;
        served.blocks += list.size();
        served.bytes += frame.bytes().size();
        peer.send_raw(frame);
        if (after) after(served);
      } else if (std::holds_alternative<Message::GetChainHeight>(m.body)) {
        peer.send(Message{Message::ChainHeight{chain.size() - 1}});
      } else if (const auto* announced = std::get_if<Message::NewBlock>(&m.body)) {
        ++served.shows;
        served.shown = announced->block;
      }
    }
  }
  return served;
}

// The peer claims its chain's height (`chain` holds blocks 0..tip), then
// answers what it is asked.
Served claimed_and_served(WirePeer& peer, const std::vector<Block>& chain) {
  peer.send(Message{Message::ChainHeight{chain.size() - 1}});
  return serve(peer, chain);
}

// A node whose 20 blocks at 4 bits confirm a payment in block 2.
struct PaidChain {
  core::Transaction payment = core::testing::signed_tx(payer, key_of(5), 5'000'000, 1, 1);

  void grow_on(const RunningNode& node) const {
    testing::grow(node.node(), 1, payer.public_key);
    const Block paid = core::testing::block_on(tip_of(node), key_of(2), {payment}, testing::steady_time(2), kStartBits);
    ASSERT_TRUE(run(change_chain(node.node(), extend_sync(paid), Relay::nobody())).ok());
    testing::grow(node.node(), 18, key_of(2));
    ASSERT_EQ(height_of(node), 20u);
  }
  uint64_t paid_balance(const RunningNode& node) const {
    std::optional<core::AccountState> payee = node.node().ledger->lock_shared_blocking()->get_account(key_of(5));
    return payee ? payee->balance : 0;
  }
};

// An attacker forges 50 blocks from the genesis block, 130 s apart, and
// serves them to a node whose 20 blocks at 4 bits confirm a payment: its
// chain is longer, but carries 10 * 16 + 10 * 4 + 30 * 2 = 260 units of
// work against 320. The node keeps its chain and the payment, and shows
// the attacker its tip.
TEST_F(WorkTest, ALongerButLighterBranchFromGenesisIsRefusedAndAConfirmedPaymentStays) {
  RunningNode victim(options(3), {}, 0, data_dir(3));
  const PaidChain paid;
  ASSERT_NO_FATAL_FAILURE(paid.grow_on(victim));
  const Block tip = tip_of(victim);
  const std::vector<Block> forged = forge(50, key_of(9), spaced_time);

  WirePeer attacker = greeted(10, victim);
  const Served served = claimed_and_served(attacker, forged);

  EXPECT_EQ(tip_of(victim), tip);
  EXPECT_EQ(paid.paid_balance(victim), 5'000'000u);
  EXPECT_TRUE(log.has("[SYNC] The chain of " + to_string(attacker.local_addr()) +
                      " from height 0 to 50 carries less work than ours above it (260 against 320)"));
  EXPECT_FALSE(log.has("[REORG] Fork detected"));
  EXPECT_EQ(served.shown, std::optional(tip)) << "the attacker is shown the heavier tip";
  EXPECT_TRUE(settled(victim));
}

// The other way round: the node holds those 50 forged blocks, and a peer
// announces the tip of a chain of 20 blocks at 4 bits, below the node's
// height with the proof of work its height needs: the node fetches that
// branch down to where it parts from its own (the genesis block) and takes
// it, shorter and heavier.
TEST_F(WorkTest, AShorterButHeavierBranchReplacesALongerLighterOne) {
  RunningNode victim(options(3), {}, 0, data_dir(3));
  testing::grow(victim.node(), 50, key_of(9), spaced_time);
  const std::vector<Block> heavier = forge(20, key_of(2), testing::steady_time);

  WirePeer peer = greeted(10, victim);
  peer.send(Message{Message::ChainHeight{20}});
  peer.send(Message{Message::NewBlock{heavier.back()}});
  (void)serve(peer, heavier);

  EXPECT_EQ(tip_of(victim), heavier.back());
  EXPECT_TRUE(log.has("[FORK] NewBlock #20 from " + to_string(peer.local_addr()) + " lies below our height 50"));
  EXPECT_TRUE(log.has("[REORG] Fork detected at height 0 (our tip: 50) \xE2\x80\x94 reverting 50 blocks\n"));
  EXPECT_TRUE(settled(victim));
}

// Two nodes that mined apart from the genesis block, one at 4 bits at the
// target pace (320 units of work), the other with blocks 130 s apart, once
// taller and once shorter: once connected, both end on the heavier chain,
// also once the lighter side has restarted.
TEST_F(WorkTest, TwoNodesThatMinedApartJoinOnTheHeavierWhicheverIsTaller) {
  struct Case {
    const char* name;
    uint64_t light_blocks;
  } cases[] = {
      {"the lighter chain is the taller: 50 blocks, 260", 50},
      {"the lighter chain is the shorter: 15 blocks, 180", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::ScratchDir dirs;
    NodeOptions light_options = options(3);
    light_options.temp_dir = dirs.path;
    RunningNode heavy(options(2), {}, 0, dirs.path / "heavy");
    std::optional<RunningNode> light(std::in_place, light_options, std::vector<SocketAddr>{}, 0, dirs.path / "light");
    testing::grow(heavy.node(), 20, key_of(2));
    testing::grow(light->node(), c.light_blocks, key_of(3), spaced_time);

    dial(*light, heavy);
    ASSERT_TRUE(eventually([&] { return tip_of(*light) == tip_of(heavy); }));
    EXPECT_EQ(height_of(heavy), 20u);
    EXPECT_TRUE(settled(heavy));
    EXPECT_TRUE(settled(*light));

    light.reset();
    light.emplace(light_options, std::vector<SocketAddr>{}, 0, dirs.path / "light");
    EXPECT_EQ(tip_of(*light), tip_of(heavy));
    EXPECT_TRUE(settled(*light)) << "reopened";
  }
}

// The forged branch of the first scenario offered three times, the node
// mining a block of its own in between: a height report, then an
// announcement of the branch's tip and the report again on the same
// connection, then the report on a new connection from the same host. Only
// the first offer costs a download: the first range above the node's tip
// (30 blocks) and the branch once beside the chain (50).
TEST_F(WorkTest, ALightBranchOfferedThreeTimesIsDownloadedOnce) {
  RunningNode victim(options(3), {}, 0, data_dir(3));
  const PaidChain paid;
  ASSERT_NO_FATAL_FAILURE(paid.grow_on(victim));
  const std::vector<Block> forged = forge(50, key_of(9), spaced_time);
  const size_t branch_bytes =
      encode_frame(Message{Message::Blocks{{forged.begin() + 1, forged.end()}}}).value().bytes().size();

  WirePeer attacker = greeted(10, victim);
  const Served first = claimed_and_served(attacker, forged);
  const Block own = mine_and_announce(victim, key_of(4));
  attacker.send(Message{Message::NewBlock{forged.back()}});
  const Served second = claimed_and_served(attacker, forged);
  WirePeer again = greeted(10, victim);
  const Served third = claimed_and_served(again, forged);

  EXPECT_EQ(first.blocks, 80u);
  EXPECT_LT(first.bytes, 2 * branch_bytes);
  EXPECT_EQ(second.replies + third.replies, 0u) << "nothing asked again";
  EXPECT_EQ(tip_of(victim), own);
  EXPECT_EQ(paid.paid_balance(victim), 5'000'000u);
  EXPECT_TRUE(settled(victim));
}

// The forged branch refused once, then offered by other addresses, each of
// which the node had never heard from: by its height, which costs the range
// above the node's tip and a look at its headers there, not the branch
// downloaded beside the chain again; by an announcement of its tip, which
// asks nothing.
TEST_F(WorkTest, ALightBranchOfferedFromNewAddressesCostsAHeaderCheck) {
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  RunningNode victim(options(3), {}, 0, data_dir(3));
  const PaidChain paid;
  ASSERT_NO_FATAL_FAILURE(paid.grow_on(victim));
  const Block tip = tip_of(victim);
  const std::vector<Block> forged = forge(50, key_of(9), spaced_time);
  WirePeer first = greeted(10, victim);
  ASSERT_EQ(claimed_and_served(first, forged).blocks, 80u)
      << "the range above the tip, then the branch beside the chain";

  struct Case {
    const char* label;
    uint8_t host;
    Message offer;
    Requests asked;
  };
  const std::vector<Case> cases = {
      {"its height", 11, Message{Message::ChainHeight{50}}, {{21, 50}}},
      {"its tip announced", 12, Message{Message::NewBlock{forged.back()}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WirePeer peer = greeted(c.host, victim);
    peer.send(c.offer);
    EXPECT_EQ(serve(peer, forged).asked, c.asked);
  }
  EXPECT_EQ(log.count("from height 0 to 50 carries less work than ours above it (260 against 320)"), 2u);
  EXPECT_EQ(tip_of(victim), tip);
  EXPECT_EQ(paid.paid_balance(victim), 5'000'000u);
  EXPECT_TRUE(settled(victim));
}

// A light branch longer than one reply, the node mining a block of its own
// while it is downloaded beside the chain: 40 blocks at 4 bits (640 units)
// against 150 forged ones (460). The download goes on from where it was,
// the branch is never taken in part, and it is dropped once its end shows
// it lighter.
TEST_F(WorkTest, ALightBranchDownloadedBesideTheChainIsNeverTakenInPartNorStartedOver) {
  RunningNode victim(options(3), {}, 0, data_dir(3));
  testing::grow(victim.node(), 40, key_of(2));
  const std::vector<Block> forged = forge(150, key_of(9), spaced_time);

  WirePeer attacker = greeted(10, victim);
  attacker.send(Message{Message::ChainHeight{150}});
  std::optional<Block> own;
  const Served served = serve(attacker, forged, [&](const Served& so_far) {
    if (so_far.replies == 2) own = mine_and_announce(victim, key_of(4));
  });

  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(served.asked, (Requests{{41, 140}, {1, 100}, {101, 150}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(tip_of(victim), *own);
  EXPECT_FALSE(log.has("[SYNC] Switched to the chain of"));
  EXPECT_TRUE(log.has("[SYNC] The chain of " + to_string(attacker.local_addr()) +
                      " from height 0 to 150 carries less work than ours above it (460 against 656)"));
  EXPECT_TRUE(settled(victim));
}

// The forged branch of 150 blocks, its attacker claiming a million: the
// most work so many blocks could carry would give it the lead, so only
// what the node may hold beside its chain (here less than one reply of
// empty blocks) ends the download. The branch is dropped once it holds
// more, and the claim starts nothing more.
TEST_F(WorkTest, ABranchBesideTheChainHoldsNoMoreThanItsBoundWhateverItsPeerClaims) {
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  NodeOptions bounded = options(3);
  bounded.max_beside_bytes = 60 * sizeof(Block);
  RunningNode victim(bounded, {}, 0, data_dir(3));
  testing::grow(victim.node(), 40, key_of(2));
  const Block tip = tip_of(victim);
  const std::vector<Block> forged = forge(150, key_of(9), spaced_time);

  WirePeer attacker = greeted(10, victim);
  attacker.send(Message{Message::ChainHeight{1'000'000}});
  EXPECT_EQ(serve(attacker, forged).asked, (Requests{{41, 140}, {1, 100}}));
  attacker.send(Message{Message::ChainHeight{1'000'000}});
  EXPECT_EQ(serve(attacker, forged).asked, Requests{}) << "the claim starts nothing more";

  EXPECT_EQ(tip_of(victim), tip);
  EXPECT_TRUE(log.has("[SYNC] The branch of " + to_string(attacker.local_addr()) + " beside our chain holds " +
                      std::to_string(100 * (sizeof(Block) + sizeof(core::LedgerUndo::Entry))) +
                      " bytes and still carries less work than ours \xE2\x80\x94 dropping it"));
  EXPECT_TRUE(settled(victim));
}

// The forged branch refused, then stretched by its attacker by 10 blocks at
// 1 bit twice (each costs it about two header hashes) and offered again:
// each time the node fetches only the new blocks, with the 9 before the
// last one it saw that their retargets read, judges them by their headers
// on top of the work it had counted, and refuses the branch again. Its tip
// standing still, the node shows it to the attacker once: an honest peer
// would count it shown again as a repeated announcement.
TEST_F(WorkTest, ALightBranchStretchedCostsOnlyItsNewBlocks) {
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  RunningNode victim(options(3), {}, 0, data_dir(3));
  const PaidChain paid;
  ASSERT_NO_FATAL_FAILURE(paid.grow_on(victim));
  const std::vector<Block> forged = forge(70, key_of(9), spaced_time);
  auto up_to = [&](uint64_t h) { return std::vector<Block>(forged.begin(), forged.begin() + 1 + h); };

  WirePeer attacker = greeted(10, victim);
  uint64_t shows = 0;
  auto served = [&](uint64_t claimed) {
    const Served s = claimed_and_served(attacker, up_to(claimed));
    shows += s.shows;
    return s.asked;
  };
  EXPECT_EQ(served(50), (Requests{{21, 50}, {1, 50}}));
  EXPECT_EQ(served(50), Requests{});
  EXPECT_EQ(served(60), (Requests{{41, 60}}));
  EXPECT_EQ(served(70), (Requests{{51, 70}}));
  EXPECT_EQ(shows, 1u) << "the tip, once";
  EXPECT_TRUE(log.has("[SYNC] The chain of " + to_string(attacker.local_addr()) +
                      " from height 0 to 70 carries less work than ours above it (300 against 320)"));
  EXPECT_EQ(height_of(victim), 20u);
  EXPECT_EQ(paid.paid_balance(victim), 5'000'000u);
  EXPECT_TRUE(settled(victim));
}

// A peer asked for blocks 1..100 answers with forged blocks: each stored
// hash made up (meeting the difficulty, so only the header hash can show
// it), which costs the liar nothing; a hundred of them, or a whole frame.
// The node hashes no more than the pieces in flight when the first block
// shows forged, or nothing at all when the list reaches past what was
// asked; it refuses the list, applies nothing, bans the address and closes
// the connection. The address cannot come back, and the node still serves
// another peer.
TEST_F(NetworkTest, AForgedListCostsAtMostTheGroupsInFlightAndBansItsSender) {
  RunningNode victim(options(3));
  struct Case {
    const char* name;
    bool whole_frame;
  } cases[] = {{"a hundred blocks", false}, {"a whole frame", true}};
  uint8_t host = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WirePeer liar = greeted(host, victim);
    liar.send(Message{Message::ChainHeight{100'000}});
    ASSERT_EQ(liar.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 100}}));

    std::vector<Block> forged;
    Block previous = core::genesis_block();
    // {"Blocks":[...]}: 13 bytes around the blocks, a comma between two.
    for (size_t size = 13; c.whole_frame || forged.size() < 100;) {
      Block block = core::testing::raw_block_on(previous, key_of(6), {}, testing::steady_time(previous.index + 1),
                                                core::BLOCK_REWARD);
      block.hash[0] = 0;  // meets the test difficulty
      std::string json;
      block.serialize(json);
      size += json.size() + 1;
      if (size > MAX_MESSAGE_SIZE) break;
      forged.push_back(block);
      previous = block;
    }
    const size_t listed = forged.size();
    if (c.whole_frame) {
      ASSERT_GT(listed, 2000u) << "a frame of about 1 MiB";
    }
    liar.send(Message{Message::Blocks{std::move(forged)}});

    // The next range may be asked for while the list is checked; then the
    // node closes the connection.
    for (std::optional<Message> m = liar.next_not_ping(); m; m = liar.next_not_ping()) {
      EXPECT_EQ(m->kind(), Message::Kind::GetBlocks);
    }
    const std::string banned =
        "[P2P] Forged block #" + std::string(c.whole_frame ? "101" : "1") + " from " + to_string(loopback(host)) + " (";
    ASSERT_TRUE(log.shows(banned));
    if (c.whole_frame) {
      EXPECT_TRUE(log.has(banned + "outside the blocks it was asked for) \xE2\x80\x94 banning 1h\n"));
    } else {
      const std::string text = log.text();
      const size_t hashed = std::stoul(text.substr(text.find(banned) + banned.size()));
      EXPECT_TRUE(log.has(" of " + std::to_string(listed) + " headers hashed) \xE2\x80\x94 banning 1h\n"));
      const size_t lane_group = static_cast<size_t>(core::widest_keccak_lanes());
      EXPECT_GE(hashed, lane_group) << "the first lane group shows the forged block";
      EXPECT_LE(hashed, precheck_pieces_in_flight() * lane_group) << "no more than the pieces in flight then";
    }
    EXPECT_EQ(height_of(victim), 0u);
    EXPECT_TRUE(victim.node().peer_manager->with([&](PeerManager& peers) { return peers.is_banned(loopback(host)); }));

    WirePeer again = WirePeer::connect(loopback(host), victim.addr());
    EXPECT_EQ(again.next(), std::nullopt) << "a banned address is closed unspoken to";
    ++host;
  }
  WirePeer honest = greeted(host, victim);
  honest.send(Message{Message::Ping{5}});
  EXPECT_EQ(honest.next_not_ping(), std::optional(Message{Message::Pong{5}}));
}

// ---- Progress decides, not claims ----

// The blocks of long_chain() up to `last`, with the genesis block first, as
// serve() answers from.
std::vector<Block> served_chain(uint64_t last) {
  std::vector<Block> chain{core::genesis_block()};
  chain.insert(chain.end(), NetworkTest::long_chain().begin(), NetworkTest::long_chain().begin() + last);
  return chain;
}

// A fresh node beside peers that hold it back, and an honest node 40
// blocks ahead that dials it and mines on. The fresh node's clock stands
// still (the test never moves it): no request of it ever falls due, so
// whatever it takes the honest chain with, it is not a time-out.
struct CrowdTest : NetworkTest {
  static constexpr uint64_t kHonest = 40;
  static constexpr uint64_t kLie = 1'000'000'000'000;

  std::optional<RunningNode> fresh, honest;

  void start_fresh() {
    NodeOptions o = options(3);
    o.clock = core::testing::ManualClock::make();
    o.ibd_reply_timeout = 1s;
    fresh.emplace(o, std::vector<SocketAddr>{}, 0, data_dir(3));
  }
  // The honest node on the first 40 blocks of long_chain(), dialling the
  // fresh node.
  void start_honest() {
    std::filesystem::create_directories(data_dir(2));
    core::testing::write_raw_chain(data_dir(2) / "chain.db",
                                   {long_chain().begin(), long_chain().begin() + static_cast<std::ptrdiff_t>(kHonest)});
    honest.emplace(options(2), std::vector<SocketAddr>{fresh->addr()}, 0, data_dir(2));
    ASSERT_EQ(height_of(*honest), kHonest);
  }
  // Mines the next block on the honest node and announces it to its peers.
  void mine_and_announce() {
    const Block tip = tip_of(*honest);
    const uint32_t difficulty = honest->node().chain->lock_shared_blocking()->difficulty;
    const Block block = core::testing::block_on(tip, key_of(4), {}, testing::steady_time(tip.index + 1), difficulty);
    ASSERT_TRUE(run(change_chain(honest->node(), extend_sync(block), Relay::everyone())).ok());
  }
  // The fresh node reaches the honest tip, and then each block the honest
  // node mines before the next one is mined, with no time-out.
  void expect_it_keeps_up() {
    ASSERT_TRUE(eventually([&] { return tip_of(*fresh) == tip_of(*honest); }))
        << "at " << height_of(*fresh) << " of " << height_of(*honest);
    for (int i = 0; i < 15; ++i) {
      ASSERT_NO_FATAL_FAILURE(mine_and_announce());
      ASSERT_TRUE(eventually([&] { return tip_of(*fresh) == tip_of(*honest); })) << "block " << i;
    }
    EXPECT_FALSE(log.has("did not answer in time"));
    EXPECT_TRUE(settled(*fresh));
  }
};

// Liars from several addresses (two connections each, the most one address
// may have) claim a height they never serve, again and again: ten of them,
// or thirty. The honest node is asked beside them at once, and then its
// announcements are taken as they come.
TEST_F(CrowdTest, SilentLiarsFromManyAddressesHoldAFreshNodeBackNoLonger) {
  for (uint8_t count : {10, 30}) {
    SCOPED_TRACE(std::to_string(count) + " liars");
    start_fresh();
    std::vector<WirePeer> liars;
    for (uint8_t i = 0; i < count; ++i) {
      liars.push_back(greeted(static_cast<uint8_t>(10 + i / 2), *fresh));
      liars.back().send(Message{Message::ChainHeight{kLie}});
    }
    struct Claiming {
      std::vector<WirePeer>& liars;
      std::atomic<bool> going{true};
      std::thread claims{[this] {
        while (going) {
          for (WirePeer& liar : liars) (void)liar.try_send(Message{Message::ChainHeight{kLie}});
          std::this_thread::sleep_for(50ms);
        }
      }};
      ~Claiming() {
        going = false;
        claims.join();
      }
    } claiming{liars};

    ASSERT_NO_FATAL_FAILURE(start_honest());
    expect_it_keeps_up();
    honest.reset();
    fresh.reset();
    std::filesystem::remove_all(data_dir(2));
    std::filesystem::remove_all(data_dir(3));
  }
}

// A peer that serves the real chain but answers each request with one
// block, always before its time-out, holds the fresh node back no longer
// than an honest peer takes to answer.
TEST_F(CrowdTest, APeerThatDripsOneBlockAtATimeHoldsAFreshNodeBackNoLonger) {
  start_fresh();
  const std::vector<Block> chain = served_chain(kHonest);
  WirePeer dripper = greeted(10, *fresh);
  dripper.send(Message{Message::ChainHeight{kHonest}});
  ASSERT_EQ(dripper.next_not_ping(), std::optional(Message{Message::GetBlocks{1, kHonest}}));
  struct Dripping {
    WirePeer& dripper;
    const std::vector<Block>& chain;
    void drip(uint64_t from) {
      if (from < chain.size()) (void)dripper.try_send(Message{Message::Blocks{{chain[from]}}});
    }
    std::thread serving{[this] {
      drip(1);
      for (std::optional<Message> m = dripper.next_not_ping(); m; m = dripper.next_not_ping()) {
        if (const auto* request = std::get_if<Message::GetBlocks>(&m->body)) drip(request->from);
      }
    }};
    ~Dripping() {
      dripper.shutdown();
      serving.join();
    }
  } dripping{dripper, chain};

  ASSERT_NO_FATAL_FAILURE(start_honest());
  expect_it_keeps_up();
}

// A staller takes the first range and never answers. The peer beside it
// is asked for the range above at once, and once it has served it, for the
// staller's range before the rest, long before the staller's time-out: the
// download waits on nobody.
// The staller's late answer changes nothing.
TEST_F(NetworkTest, AStallersRangeIsAskedOfAnotherPeerThatServes) {
  NodeOptions fresh_options = options(3);
  fresh_options.ibd_reply_timeout = 60s;
  RunningNode fresh(fresh_options, {}, 0, data_dir(3));
  const std::vector<Block> chain = served_chain(250);
  WirePeer staller = greeted(10, fresh);
  staller.send(Message{Message::ChainHeight{250}});
  ASSERT_EQ(staller.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 100}}));

  WirePeer server = greeted(11, fresh);
  const Served served = claimed_and_served(server, chain);
  EXPECT_EQ(served.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{101, 200}, {1, 100}, {201, 250}}));
  ASSERT_TRUE(eventually([&] { return height_of(fresh) == 250; }));
  EXPECT_EQ(tip_of(fresh), chain.back());

  staller.send(Message{Message::Blocks{{chain.begin() + 1, chain.begin() + 101}}});
  for (const Message& m : until_pong(staller)) {
    EXPECT_EQ(m.kind(), Message::Kind::NewBlock) << "nothing but the tips the download reached";
  }
  EXPECT_EQ(tip_of(fresh), chain.back());
  EXPECT_TRUE(settled(fresh));
}

// Two replies in flight, 1..100 from one peer and 101..200 from another;
// one of them holds a forged block (its stored hash made up), the chain of
// its sender going on from there. Whichever it is, and whichever comes
// first, the forged block is refused with the line a single forged list
// gets, its sender is banned, nothing after that block is applied, and the
// other peer serves the rest.
TEST_F(NetworkTest, TheFirstForgedBlockOfAnyReplyInFlightIsRefusedAndNothingAfterItIsApplied) {
  struct Case {
    const char* label;
    bool second_forged;  // else the first range's reply
    uint64_t forged_at;
  };
  const std::vector<Case> cases = {
      {"the reply above the next height, held when it comes", true, 150},
      {"the reply at the next height, with the one above it held", false, 50},
  };
  const std::vector<Block> chain = served_chain(250);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    const uint8_t host = static_cast<uint8_t>(3 + n);
    RunningNode fresh(options(host), {}, 0, data_dir(host));
    const uint8_t first_host = static_cast<uint8_t>(20 + 2 * n), second_host = static_cast<uint8_t>(21 + 2 * n);
    WirePeer first = greeted(first_host, fresh);
    first.send(Message{Message::ChainHeight{250}});
    ASSERT_EQ(first.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 100}}));
    WirePeer second = greeted(second_host, fresh);
    second.send(Message{Message::ChainHeight{250}});
    ASSERT_EQ(second.next_not_ping(), std::optional(Message{Message::GetBlocks{101, 200}}));

    // The forger's list: the real blocks up to the forged one, then its own.
    auto list = [&](uint64_t from, uint64_t to, bool forged) {
      std::vector<Block> blocks(chain.begin() + static_cast<std::ptrdiff_t>(from),
                                chain.begin() + static_cast<std::ptrdiff_t>(to + 1));
      if (!forged) return blocks;
      const size_t at = c.forged_at - from;
      blocks[at] = core::testing::raw_block_on(chain[c.forged_at - 1], key_of(7), {}, testing::steady_time(c.forged_at),
                                               core::BLOCK_REWARD);
      blocks[at].hash[0] = 0;  // meets the test difficulty
      for (size_t i = at + 1; i < blocks.size(); ++i) {
        blocks[i] = core::testing::block_on(blocks[i - 1], key_of(7), {}, testing::steady_time(from + i), 1);
      }
      return blocks;
    };
    WirePeer& forger = c.second_forged ? second : first;
    WirePeer& other = c.second_forged ? first : second;
    second.send(Message{Message::Blocks{list(101, 200, c.second_forged)}});
    first.send(Message{Message::Blocks{list(1, 100, !c.second_forged)}});

    const std::string refused = "[P2P] Forged block #" + std::to_string(c.forged_at) + " from " +
                                to_string(loopback(c.second_forged ? second_host : first_host)) + " (";
    ASSERT_TRUE(log.shows(refused));
    // Its next range was asked as its list arrived, before the list was
    // checked, and the tips the download reached meanwhile are shown to it;
    // then its connection is closed.
    std::optional<Message> after = forger.next_not_ping();
    while (after && (after->kind() == Message::Kind::GetBlocks || after->kind() == Message::Kind::NewBlock)) {
      after = forger.next_not_ping();
    }
    EXPECT_EQ(after, std::nullopt) << "the forger's connection is closed";
    (void)serve(other, chain);
    ASSERT_TRUE(eventually([&] { return height_of(fresh) == 250; }));
    EXPECT_EQ(tip_of(fresh), chain.back()) << "no block of the forger's own was applied";
    EXPECT_TRUE(settled(fresh));
  }
}

// ---- One chain for the whole network ----

// Mines a block on the node's tip and announces it to its peers, as the
// node's miner does; false when the tip moved before it was applied.
bool mine_on(const RunningNode& node, uint8_t miner) {
  const Block block = testing::next_block(node.node(), key_of(miner));
  return run(change_chain(node.node(), extend_live(node.node(), block), Relay::everyone())).ok();
}

// A block at `index` whose parent no node holds, the `n`th of its kind,
// with the proof of work of the test difficulty: an old block of a chain
// nobody has.
Block orphan(uint64_t index, uint64_t n) {
  Block parent;
  parent.index = index - 1;
  parent.hash.fill(0x6d);
  for (size_t i = 0; i < 8; ++i) parent.hash[i] = static_cast<uint8_t>(n >> (8 * i));
  return core::testing::block_on(parent, key_of(6), {}, testing::steady_time(index), 1);
}

// Nodes on addresses of their own from 127.0.0.`first_host` on, each
// dialling two or three of those started before it (all of them, when
// fewer), drawn with a fixed seed: a network whose nodes were each given a
// few seeds.
struct Network {
  core::testing::ScratchDir dirs;
  std::deque<RunningNode> nodes;

  // A clock given is every node's.
  Network(size_t count, uint8_t first_host, uint32_t draw, std::shared_ptr<const core::Clock> clock = {}) {
    std::mt19937 random(draw);
    for (size_t i = 0; i < count; ++i) {
      std::vector<size_t> earlier(i);
      std::iota(earlier.begin(), earlier.end(), size_t{0});
      std::shuffle(earlier.begin(), earlier.end(), random);
      earlier.resize(std::min<size_t>(i, 2 + random() % 2));
      std::vector<SocketAddr> seeds;
      for (size_t e : earlier) seeds.push_back(nodes[e].addr());
      const auto host = static_cast<uint8_t>(first_host + i);
      NodeOptions options = testing::test_options(dirs.path, host);
      if (clock) options.clock = clock;
      nodes.emplace_back(options, seeds, 0, dirs.path / std::to_string(host));
    }
  }
  bool connected() const {
    return std::all_of(nodes.begin(), nodes.end(), [](const RunningNode& n) { return !n.peer_addrs().empty(); });
  }
  bool on(const Block& tip) const {
    return std::all_of(nodes.begin(), nodes.end(), [&](const RunningNode& n) { return tip_of(n) == tip; });
  }
  bool on_one_tip() const { return on(tip_of(nodes.front())); }
  // Each node's height, for a failure's message.
  std::string heights() const {
    std::string out;
    for (const RunningNode& n : nodes) out += std::to_string(height_of(n)) + " ";
    return out;
  }
};

core::ChainWork work_of(const RunningNode& node) { return node.node().chain->lock_shared_blocking()->work; }

// Eight nodes start from the genesis block, joined by a few seeds each,
// and four of them mine at once, round after round, each on its own tip,
// so that the chain forks at height after height, across several
// retargets. Once they stop, every
// node ends on one tip, and no node held more work than it. The nodes'
// clock stands still: honest nodes agree without a time-out.
TEST_F(NetworkTest, EightNodesColdStartedWithFourMinersEndOnOneTip) {
  Network net(8, 2, 36, core::testing::ManualClock::make());
  ASSERT_TRUE(eventually([&] { return net.connected(); }));
  const std::vector<size_t> miners{0, 3, 5, 7};
  for (int round = 0; round < 16; ++round) {
    // The four mine at once, each a few blocks on its own tip, so that
    // forks run a few blocks deep.
    std::vector<std::thread> mining;
    for (size_t m : miners) {
      mining.emplace_back([&, m] {
        for (int b = 0; b <= round % 3; ++b) (void)mine_on(net.nodes[m], static_cast<uint8_t>(20 + m));
      });
    }
    for (std::thread& t : mining) t.join();
    std::this_thread::sleep_for(10ms);  // some blocks travel before the next are mined, some do not
  }
  core::ChainWork most;
  for (const RunningNode& n : net.nodes) most = std::max(most, work_of(n));
  ASSERT_TRUE(eventually([&] { return net.on_one_tip(); })) << "heights " << net.heights();
  EXPECT_GE(work_of(net.nodes.front()), most);
  EXPECT_GE(height_of(net.nodes.front()), 16u) << "every round's blocks lengthen some chain";
  EXPECT_FALSE(log.has("banning")) << "no honest node is banned";
  for (const RunningNode& n : net.nodes) EXPECT_TRUE(settled(n));
}

// Two groups of three nodes mine apart from the genesis block, 14 blocks
// and 12, each past ten blocks above where they part, and are then joined
// by one connection: every node ends on the heavier chain, the smaller
// group undoing all twelve of its blocks.
TEST_F(NetworkTest, TwoGroupsThatMinedApartPastTenBlocksEndOnTheHeavierChainOnceJoined) {
  Network heavier(3, 2, 7), lighter(3, 5, 8);
  ASSERT_TRUE(eventually([&] { return heavier.connected() && lighter.connected(); }));
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(mine_on(heavier.nodes[0], 30));
    if (i < 12) {
      ASSERT_TRUE(mine_on(lighter.nodes[2], 31));
    }
  }
  const Block tip = tip_of(heavier.nodes[0]);
  ASSERT_TRUE(eventually([&] { return heavier.on(tip) && lighter.on(tip_of(lighter.nodes[2])); }));
  ASSERT_GT(work_of(heavier.nodes[0]), work_of(lighter.nodes[0]));

  dial(lighter.nodes[1], heavier.nodes[1]);
  ASSERT_TRUE(eventually([&] { return heavier.on(tip) && lighter.on(tip); })) << "heights " << lighter.heights();
  EXPECT_TRUE(log.has("[REORG] Fork detected at height 0 (our tip: 12) \xE2\x80\x94 reverting 12 blocks\n"));
  for (const Network* group : {&heavier, &lighter}) {
    for (const RunningNode& n : group->nodes) EXPECT_TRUE(settled(n));
  }
}

// A node on a lighter chain of its own, beside a peer that announces an old
// block of a chain nobody has every few milliseconds, a new one each time,
// and never answers: an honest node with a heavier chain that connects
// meanwhile is followed all the same, with no time-out (the node's clock
// stands still).
TEST_F(NetworkTest, APeerAnnouncingOldBlocksEveryFewMillisecondsKeepsNoNodeFromAHeavierPeer) {
  NodeOptions victim_options = options(3);
  victim_options.clock = core::testing::ManualClock::make();
  RunningNode victim(victim_options, {}, 0, data_dir(3));
  testing::grow(victim.node(), 8, key_of(3));
  WirePeer flooder = greeted(10, victim);
  struct Flooding {
    WirePeer& flooder;
    std::atomic<bool> going{true};
    std::thread announcing{[this] {
      for (uint64_t n = 0; going && flooder.try_send(Message{Message::NewBlock{orphan(1 + n % 7, n)}}); ++n) {
        std::this_thread::sleep_for(5ms);
      }
    }};
    ~Flooding() {
      going = false;
      announcing.join();
    }
  } flooding{flooder};
  ASSERT_TRUE(log.shows(" lies below our height 8 \xE2\x80\x94 requesting blocks ")) << "the flood is compared";

  RunningNode honest(options(2), {}, 0, data_dir(2));
  testing::grow(honest.node(), 12, key_of(4));
  dial(honest, victim);
  ASSERT_TRUE(eventually([&] { return tip_of(victim) == tip_of(honest); })) << "at " << height_of(victim);
  EXPECT_TRUE(settled(victim));
}

// A peer answers the first range with blocks 1..199 and one more on them
// whose index is the top of the range of u64, and three more peers claim a
// height: the list is refused by its heights before anything of it is held
// or planned on and its sender banned, the three are asked as ever, and an
// honest node's chain is downloaded.
TEST_F(NetworkTest, AReplyWithAnIndexThatOverflowsIsRefusedAndTheDownloadGoesOn) {
  RunningNode fresh(options(3), {}, 0, data_dir(3));
  WirePeer liar = greeted(10, fresh);
  liar.send(Message{Message::ChainHeight{250}});
  ASSERT_EQ(liar.next_not_ping(), std::optional(Message{Message::GetBlocks{1, 100}}));
  std::vector<Block> list(long_chain().begin(), long_chain().begin() + 199);
  Block below_top = list.back();
  below_top.index = UINT64_MAX - 1;
  list.push_back(core::testing::block_on(below_top, key_of(6), {}, testing::steady_time(200), 1));
  liar.send(Message{Message::Blocks{list}});
  ASSERT_TRUE(log.shows("[P2P] Forged block #18446744073709551615 from " + to_string(loopback(10)) + " ("));

  std::vector<WirePeer> claimers;
  for (uint8_t i = 0; i < 3; ++i) {
    claimers.push_back(greeted(static_cast<uint8_t>(11 + i), fresh));
    claimers.back().send(Message{Message::ChainHeight{250}});
    std::optional<Message> asked = claimers.back().next_not_ping();
    ASSERT_TRUE(asked && asked->kind() == Message::Kind::GetBlocks);
  }
  write_long_chain(2);
  RunningNode source(options(2), {fresh.addr()}, 0, data_dir(2));
  ASSERT_TRUE(eventually([&] { return height_of(fresh) == 250; }));
  EXPECT_EQ(tip_of(fresh), tip_of(source));
  EXPECT_TRUE(settled(fresh));
}

// A node and a peer whose chains part at 5: the node's holds blocks 6..5 +
// `ours`, the peer's, mined a little slower, blocks 6..`their_top`.
struct PartedTest : NetworkTest {
  std::optional<RunningNode> victim;
  std::vector<Block> theirs;
  std::optional<WirePeer> peer;
  std::string light;  // the start of the line that finds the peer's chain lighter

  void start(uint64_t ours, uint64_t their_top) {
    victim.emplace(options(3), std::vector<SocketAddr>{}, 0, data_dir(3));
    testing::grow(victim->node(), 5, key_of(2));
    theirs = victim->node().chain->lock_shared_blocking()->blocks_range(0, 5);
    for (uint64_t h = 6; h <= their_top; ++h) {
      theirs.push_back(core::testing::block_on(theirs.back(), key_of(7), {}, testing::steady_time(h) + 1, 1));
    }
    testing::grow(victim->node(), ours, key_of(3));
    peer.emplace(greeted(10, *victim));
    light = "[SYNC] The chain of " + to_string(peer->local_addr()) + " from height 5 to ";
  }
  // The peer claims `tip` and announces it, then answers what it is asked.
  Served show(uint64_t tip) {
    peer->send(Message{Message::ChainHeight{tip}});
    peer->send(Message{Message::NewBlock{theirs[tip]}});
    return serve(*peer, {theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(tip) + 1});
  }
};

// The peer's chain is found lighter at 18. It goes on past the retarget at
// 20 and shows its tip in a list that starts above block 10, which that
// retarget reads: the node asks for the rest, and refuses the chain while
// it stays lighter; once the peer's chain carries more work, the node
// takes it.
TEST_F(PartedTest, APeersListAcrossARetargetDuringAComparisonNeverStopsTheNode) {
  start(20, 27);  // 20 blocks above the fork against its 13, then 18

  (void)show(18);
  EXPECT_TRUE(log.has(light + "18 carries less work than ours"));
  const Served across = show(23);
  ASSERT_FALSE(across.asked.empty());
  EXPECT_GT(across.asked.front().first, 10u) << "the first list does not hold block 10";
  EXPECT_TRUE(log.has(light + "23 carries less work than ours"));
  EXPECT_EQ(tip_of(*victim).index, 25u);

  (void)show(27);
  ASSERT_TRUE(eventually([&] { return tip_of(*victim) == theirs[27]; })) << "at " << height_of(*victim);
  EXPECT_FALSE(log.has("must exist"));
  EXPECT_TRUE(settled(*victim));
}

// The same across the retargets at 20 and 30, with our chain far heavier
// than all the peer claims: each list it shows, which lacks the block its
// retarget reads, is asked again from where its chain was seen, so that the
// chain is judged up to the tip shown and seen there, never at the block
// before a retarget.
TEST_F(PartedTest, ALightChainShownAcrossRetargetsIsJudgedUpToEachTip) {
  start(40, 31);
  for (uint64_t tip : {18, 23, 31}) {
    SCOPED_TRACE(tip);
    (void)show(tip);
    EXPECT_TRUE(log.has(light + std::to_string(tip) + " carries less work than ours"));
  }
  for (uint64_t short_of : {19, 29}) {
    EXPECT_FALSE(log.has(light + std::to_string(short_of) + " "))
        << "judged at " << short_of << ", short of the retarget after it";
  }
  EXPECT_EQ(tip_of(*victim).index, 45u);
  EXPECT_TRUE(settled(*victim));
}

// A download that asks nobody while a peer claims more than the node holds,
// as a fault in its handling would leave it: the node's clock moved past two
// reply time-outs with its tip where it was, the node says so in one line
// and starts over, asking its peers their heights anew, and downloads the
// chain.
TEST_F(NetworkTest, ADownloadThatAsksNobodyWhileAPeerClaimsMoreStartsOver) {
  const auto clock = core::testing::ManualClock::make();
  NodeOptions fresh_options = options(3);
  fresh_options.clock = clock;
  fresh_options.ibd_reply_timeout = 300ms;
  RunningNode fresh(fresh_options, {}, 0, data_dir(3));
  WirePeer peer = greeted(10, fresh);
  fresh.node().download->with([&](DownloadState& state) {
    DownloadPeer claimant;
    claimant.peer = peer.local_addr();
    claimant.claimed = 40;
    state.peers.push_back(claimant);
  });
  clock->advance(5s);
  ASSERT_TRUE(
      log.shows("[SYNC] Peers claim height 40 above ours (0) and nothing was applied or asked for 5 s "
                "\xE2\x80\x94 starting over with fresh comparisons\n"));
  ASSERT_EQ(peer.next_not_ping(), std::optional(Message{Message::GetChainHeight{}}));
  (void)claimed_and_served(peer, served_chain(40));
  EXPECT_EQ(height_of(fresh), 40u);
  EXPECT_EQ(log.count("starting over"), 1u);
  EXPECT_TRUE(settled(fresh));
}

}  // namespace
}  // namespace olvek::node
