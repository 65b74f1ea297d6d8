#include "node/block_sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>

#include "core/genesis.h"
#include "node/chain_change.h"
#include "node/log.h"
#include "node/node_testing.h"
#include "node/scenario_oracle.h"

namespace olvek::node {
namespace {

using core::Block;
using core::testing::signed_tx;
using core::testing::test_key;
using namespace testing;

// Block times exactly on the retarget target keep the difficulty at 1.
uint64_t steady_time(uint64_t height) { return core::GENESIS_TIMESTAMP_MS + height * core::RETARGET_TARGET_MS / 10; }

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Extends the node's chain through its chain update by blocks mined on its
// tip, `time(height)` giving each block's timestamp.
void grow(const OlvekNode& node, uint64_t count, const core::Hash32& miner,
          const std::function<uint64_t(uint64_t)>& time = steady_time) {
  std::string log;
  capturing(log, [&] {
    for (uint64_t i = 0; i < count; ++i) {
      Block tip = node.chain->lock_shared_blocking()->tip();
      uint32_t difficulty = node.chain->lock_shared_blocking()->difficulty;
      Block block = core::testing::block_on(tip, miner, {}, time(tip.index + 1), difficulty);
      EXPECT_TRUE(run(change_chain(node, extend_sync(block), Relay::nobody())).ok());
    }
    return 0;
  });
}

// Everything of a node a refused download must leave as it was.
struct Snapshot {
  std::vector<Block> blocks;
  core::AccountMap accounts;
  NodeStatus status;
  std::string ledger_file;

  static Snapshot of(const OlvekNode& node) {
    Snapshot s;
    auto chain = node.chain->lock_shared_blocking();
    s.blocks = chain->blocks_range(0, chain->height);
    s.accounts = node.ledger->lock_shared_blocking()->accounts;
    s.status = run(node.status());
    if (node.data_dir) s.ledger_file = file_bytes(*node.data_dir / "ledger.bin");
    return s;
  }
  bool operator==(const Snapshot& o) const {
    return blocks == o.blocks && accounts == o.accounts && status.chain_height == o.status.chain_height &&
           status.best_hash == o.status.best_hash && status.total_supply == o.status.total_supply &&
           ledger_file == o.ledger_file;
  }
};

// Two nodes joined by two in-memory queues in place of a connection: what
// one side queues for the other is handed to the other side's block
// handlers when the test pumps. A side can be silenced, or scripted by the
// test instead.
struct Wire {
  struct Side {
    BlockPeer peer;  // this node's view of the other end
    PeerReceiver inbox;  // what the other end sent this node
    bool silent = false;  // drops what it receives
    std::vector<Message> received;
  };
  Side a, b;

  Wire(const OlvekNode& node_a, const char* addr_a, const OlvekNode& node_b, const char* addr_b)
      : Wire(node_a, addr_a, node_b, addr_b, PeerChannel::create(), PeerChannel::create()) {}
  // a_to_b carries what a queues for b, b_to_a the answers.
  Wire(const OlvekNode& node_a, const char* addr_a, const OlvekNode& node_b, const char* addr_b, PeerChannel a_to_b,
       PeerChannel b_to_a)
      : a{BlockPeer{node_a, *parse_socket_addr(addr_b), a_to_b.sender, std::nullopt}, std::move(b_to_a.receiver), false,
          {}},
        b{BlockPeer{node_b, *parse_socket_addr(addr_a), b_to_a.sender, std::nullopt}, std::move(a_to_b.receiver), false,
          {}} {}

  static void dispatch(BlockPeer& to, const Message& message) {
    bool queued = true;
    if (auto* m = std::get_if<Message::NewBlock>(&message.body)) queued = run(handle_new_block(to, m->block));
    if (auto* m = std::get_if<Message::ChainHeight>(&message.body)) queued = run(handle_chain_height(to, m->height));
    if (auto* m = std::get_if<Message::GetBlocks>(&message.body)) queued = run(handle_get_blocks(to, m->from, m->to));
    if (auto* m = std::get_if<Message::Blocks>(&message.body)) queued = run(handle_blocks(to, m->blocks));
    EXPECT_TRUE(queued);
  }
  // Delivers queued messages both ways until both queues are empty.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Side* side : {&a, &b}) {
        while (side->inbox.queued_bytes() > 0) {
          Message message = message_of(run(side->inbox.receive()));
          side->received.push_back(message);
          moved = true;
          if (!side->silent) dispatch(side->peer, message);
        }
      }
    }
  }
};

std::vector<std::pair<uint64_t, uint64_t>> requests(const std::vector<Message>& received) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Message& m : received) {
    if (auto* r = std::get_if<Message::GetBlocks>(&m.body)) out.emplace_back(r->from, r->to);
  }
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(BlockSyncTest, AFreshNodeDownloadsALongChainInRangesOfAHundred) {
  TestNodes nodes;
  OlvekNode source = nodes.with_data_dir(), fresh = nodes.with_data_dir();
  grow(source, 250, key_of(2));
  Wire wire(fresh, "127.0.0.2:8333", source, "127.0.0.3:8333");
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 250)));
    wire.pump();
    return 0;
  });
  EXPECT_EQ(requests(wire.b.received), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 100}, {101, 200}, {201, 250}}));
  EXPECT_EQ(fresh.chain->lock_shared_blocking()->tip(), source.chain->lock_shared_blocking()->tip());
  EXPECT_TRUE(core::testing::same_accounts(*fresh.ledger->lock_shared_blocking(), *source.ledger->lock_shared_blocking()));
  EXPECT_TRUE(contains(log, "[SYNC] Peer 127.0.0.3:8333 reports height 250 \xE2\x80\x94 we are at 0 \xE2\x80\x94 launching IBD\n"));
  EXPECT_TRUE(contains(log, "[SYNC] Continuing IBD: downloading blocks 101..200 from 127.0.0.3:8333\n")) << log;
  EXPECT_TRUE(contains(log, "[SYNC] Applied 50 blocks from 127.0.0.3:8333 \xE2\x80\x94 height now: 250\n")) << log;
  EXPECT_TRUE(contains(log, "[SYNC] IBD complete \xE2\x80\x94 height: 250\n")) << log;
  EXPECT_EQ(count(log, "[SYNC] Applied block #"), 250u);
  EXPECT_EQ(count(log, "[SYNC] Sync ready \xE2\x80\x94 mining can start"), 1u);
  EXPECT_TRUE(fresh.sync_ready_flag->load());
  EXPECT_FALSE(fresh.ibd_peer->with([](auto& p) { return p.has_value(); })) << "the slot is free again";

  // A second report at the same height: in sync, and no second ready line.
  capturing(log, [&] { return run(handle_chain_height(wire.a.peer, 250)); });
  EXPECT_EQ(count(log, "Sync ready"), 0u);
  EXPECT_TRUE(consistent(fresh));
  EXPECT_TRUE(consistent(source));
}

// Blocks of 60 transactions with 256 bytes of data each: a range of them
// is larger than one frame, so replies are trimmed and the download asks
// again from where the last reply stopped.
TEST(BlockSyncTest, ARangeLargerThanOneFrameStillDownloads) {
  TestNodes nodes;
  OlvekNode source = nodes.with_data_dir(), fresh = nodes.with_data_dir();
  const core::SigningKey payer = test_key(2);
  grow(source, 1, payer.public_key);
  uint64_t sequence = 0;
  std::string log;
  capturing(log, [&] {
    for (int b = 0; b < 12; ++b) {
      std::vector<core::Transaction> txs;
      for (int t = 0; t < 60; ++t) {
        core::Transaction tx = signed_tx(payer, key_of(5), 1, 0, ++sequence);
        tx.data.assign(core::MAX_TX_DATA, 0xab);
        tx.signature = payer.sign(tx.signing_message());
        txs.push_back(std::move(tx));
      }
      Block tip = source.chain->lock_shared_blocking()->tip();
      Block block = core::testing::block_on(tip, payer.public_key, std::move(txs), steady_time(tip.index + 1), 1);
      EXPECT_TRUE(run(change_chain(source, extend_sync(block), Relay::nobody())).ok());
    }
    return 0;
  });
  std::vector<Block> reply = blocks_for_reply(*source.chain->lock_shared_blocking(), 1, 13);
  ASSERT_GT(reply.size(), 1u);
  ASSERT_LT(reply.size(), 13u);
  std::string encoded;
  Message{Message::Blocks{reply}}.serialize(encoded);
  EXPECT_LE(encoded.size(), MAX_MESSAGE_SIZE);
  reply.push_back(*source.chain->lock_shared_blocking()->block_at(reply.back().index + 1));
  encoded.clear();
  Message{Message::Blocks{reply}}.serialize(encoded);
  EXPECT_GT(encoded.size(), MAX_MESSAGE_SIZE) << "one block more would not fit";

  Wire wire(fresh, "127.0.0.2:8333", source, "127.0.0.3:8333");
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 13)));
    wire.pump();
    return 0;
  });
  EXPECT_GT(requests(wire.b.received).size(), 1u);
  EXPECT_EQ(fresh.chain->lock_shared_blocking()->height, 13u);
  EXPECT_TRUE(consistent(fresh));
}

// The victim has its own 30 blocks; each peer below tries to make it take
// something else, and each leaves it exactly as it was.
struct VictimTest : ::testing::Test {
  TestNodes nodes;
  OlvekNode victim = nodes.with_data_dir();
  OlvekNode peer = nodes.with_data_dir();
  void SetUp() override {
    grow(victim, 20, key_of(2));
    std::string log;
    capturing(log, [&] {
      auto chain = victim.chain->lock_shared_blocking();
      for (const Block& b : chain->blocks_range(1, 20)) EXPECT_TRUE(run(change_chain(peer, extend_sync(b), Relay::nobody())).ok());
      return 0;
    });
    grow(victim, 10, key_of(3));
  }
};

TEST_F(VictimTest, AnUnsolicitedListIsIgnored) {
  grow(peer, 20, key_of(4));
  const Snapshot before = Snapshot::of(victim);
  Wire wire(victim, "127.0.0.2:8333", peer, "127.0.0.3:8333");
  std::string log;
  capturing(log, [&] {
    set_log_level(LogLevel::Debug);
    auto chain = peer.chain->lock_shared_blocking();
    EXPECT_TRUE(run(handle_blocks(wire.a.peer, chain->blocks_range(0, chain->height))));
    set_log_level(LogLevel::Info);
    return 0;
  });
  EXPECT_TRUE(contains(log, "[SYNC] Ignoring Blocks from 127.0.0.3:8333")) << log;
  EXPECT_TRUE(Snapshot::of(victim) == before);
  EXPECT_TRUE(consistent(victim));
}

// The peer's branch 21..40 is longer, but its block 35 is broken: the
// branch is checked whole before anything local is reverted.
TEST_F(VictimTest, ABranchWithAnInvalidBlockDeepInsideChangesNothing) {
  grow(peer, 14, key_of(4));
  const Snapshot before = Snapshot::of(victim);
  // The peer announces its next block at the victim's height plus one: a
  // fork request for 20..31, then the branch.
  std::vector<Block> list = peer.chain->lock_shared_blocking()->blocks_range(21, 34);
  Block bad = core::testing::block_on(list.back(), key_of(4), {}, steady_time(35), 1);
  bad.reward += 1;
  core::testing::mine(bad, 1);
  list.push_back(bad);
  Wire wire(victim, "127.0.0.2:8333", peer, "127.0.0.3:8333");
  wire.b.silent = true;
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_new_block(wire.a.peer, list[10])));  // index 31 doesn't chain: a fork request
    wire.pump();
    EXPECT_TRUE(run(handle_blocks(wire.a.peer, list)));
    return 0;
  });
  EXPECT_EQ(requests(wire.b.received), (std::vector<std::pair<uint64_t, uint64_t>>{{20, 31}}));
  EXPECT_TRUE(contains(log, "[REORG] Fork detected at height 20 (our tip: 30) \xE2\x80\x94 reverting 10 blocks\n")) << log;
  EXPECT_TRUE(contains(log, "[REORG] Block #35 failed after reorg: ")) << log;
  EXPECT_TRUE(Snapshot::of(victim) == before);
  EXPECT_FALSE(victim.ibd_peer->with([](auto& p) { return p.has_value(); })) << "a reply that applies nothing frees the slot";
  EXPECT_TRUE(consistent(victim));
}

// A peer whose list shares no block with the victim's chain and is far
// longer: its chain is downloaded from block 1 beside the victim's. It then
// lies (a chain that ends no higher) or goes silent: the victim keeps its
// chain, and a silent holder loses the slot at the time-out.
TEST_F(VictimTest, AResyncThatIsNeverLongerCostsNothingButTheDownload) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "the peer goes silent" : "the peer's chain ends low");
    TestNodes other_nodes;
    OlvekNode liar = other_nodes.with_data_dir();
    grow(liar, 45, key_of(9), [](uint64_t h) { return steady_time(h) + 7; });
    const Snapshot before = Snapshot::of(victim);
    Wire wire(victim, "127.0.0.2:8333", liar, "127.0.0.4:8333");
    std::string log;
    // The liar claims 400, and its blocks 31..45 share nothing with ours;
    // then its chain turns out to end at 25, or it stops answering.
    std::vector<Block> far = liar.chain->lock_shared_blocking()->blocks_range(31, 45);
    capturing(log, [&] {
      EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 400)));
      wire.b.silent = true;
      wire.pump();
      EXPECT_TRUE(run(handle_blocks(wire.a.peer, far)));
      EXPECT_TRUE(run(change_chain(liar, [](core::Blockchain& c, core::Ledger& l) -> core::Result<ChainChange> {
                        core::Result<std::vector<Block>> removed = c.revert_to_height(25, l);
                        if (!removed) return removed.error();
                        return ChainChange{std::move(removed).value(), {}};
                      }, Relay::nobody())).ok());
      wire.b.silent = silent;
      wire.pump();
      return 0;
    });
    EXPECT_TRUE(contains(log, "[SYNC] No common ancestor \xE2\x80\x94 peer chain 45 vs our height 30.")) << log;
    EXPECT_EQ(requests(wire.b.received)[1], (std::pair<uint64_t, uint64_t>{1, 100})) << "the resync starts at 1";
    EXPECT_TRUE(Snapshot::of(victim) == before);
    if (silent) {
      EXPECT_TRUE(victim.ibd_peer->with([](auto& p) { return p.has_value(); })) << "held until the time-out";
      victim.download->with([](DownloadState& d) { d.request->deadline = std::chrono::steady_clock::now(); });
      Wire other(victim, "127.0.0.2:8333", peer, "127.0.0.3:8333");
      capturing(log, [&] { return run(handle_chain_height(other.a.peer, 31)); });
      EXPECT_TRUE(contains(log, "[SYNC] IBD peer 127.0.0.4:8333 did not answer in time")) << log;
      EXPECT_TRUE(contains(log, "launching IBD")) << log;
      EXPECT_EQ(victim.ibd_peer->with([](auto& p) { return p; }), other.a.peer.addr) << "another peer takes the slot";
    } else {
      EXPECT_EQ(requests(wire.b.received).back(), (std::pair<uint64_t, uint64_t>{26, 125}));
      EXPECT_TRUE(contains(log, "[SYNC] The chain of 127.0.0.4:8333 ends at 25, not above ours (30) \xE2\x80\x94 keeping our chain")) << log;
      EXPECT_FALSE(victim.ibd_peer->with([](auto& p) { return p.has_value(); }));
    }
    EXPECT_TRUE(consistent(victim));
  }
}

// A resync whose chain is longer replaces the local chain in one step.
TEST_F(VictimTest, AResyncOntoALongerChainSwitchesInOneStep) {
  TestNodes other_nodes;
  OlvekNode longer = other_nodes.with_data_dir();
  grow(longer, 45, key_of(9), [](uint64_t h) { return steady_time(h) + 7; });
  Wire wire(victim, "127.0.0.2:8333", longer, "127.0.0.4:8333");
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 45)));
    wire.pump();
    return 0;
  });
  EXPECT_TRUE(contains(log, "[SYNC] No common ancestor")) << log;
  EXPECT_TRUE(contains(log, "[SYNC] Switched to the chain of 127.0.0.4:8333 \xE2\x80\x94 30 blocks replaced, height now: 45")) << log;
  EXPECT_EQ(victim.chain->lock_shared_blocking()->tip(), longer.chain->lock_shared_blocking()->tip());
  EXPECT_TRUE(consistent(victim));
}

// Two nodes that share blocks 1..15 (across the retarget at 10) fork; the
// longer side announces its next block and the other reorganises onto it.
TEST(BlockSyncForkTest, TheShorterSideOfAForkAcrossARetargetReorganisesOntoTheLonger) {
  TestNodes nodes;
  OlvekNode a = nodes.with_data_dir(), b = nodes.with_data_dir();
  auto fast = [](uint64_t h) { return core::GENESIS_TIMESTAMP_MS + h * 1000; };
  grow(a, 15, key_of(2), fast);
  std::string log;
  capturing(log, [&] {
    auto chain = a.chain->lock_shared_blocking();
    for (const Block& block : chain->blocks_range(1, 15)) EXPECT_TRUE(run(change_chain(b, extend_sync(block), Relay::nobody())).ok());
    return 0;
  });
  ASSERT_EQ(a.chain->lock_shared_blocking()->difficulty, 3u) << "the retarget at 10";
  // Reverting keeps the written rule of a fresh retarget where a retarget
  // height is removed, so the shorter side stays below the next one.
  grow(a, 4, key_of(3), fast);                                       // 16..19
  grow(b, 5, key_of(4), [](uint64_t h) { return steady_time(h); });  // 16..20, retargeting at 20
  ASSERT_NE(a.chain->lock_shared_blocking()->difficulty, b.chain->lock_shared_blocking()->difficulty);
  Wire wire(a, "127.0.0.2:8333", b, "127.0.0.3:8333");
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_new_block(wire.a.peer, b.chain->lock_shared_blocking()->tip())));
    wire.pump();
    return 0;
  });
  EXPECT_TRUE(contains(log, "[FORK] NewBlock #20 from 127.0.0.3:8333 doesn't chain to our tip \xE2\x80\x94 requesting blocks 9..20 for reorg comparison\n")) << log;
  EXPECT_TRUE(contains(log, "[REORG] Fork detected at height 15 (our tip: 19) \xE2\x80\x94 reverting 4 blocks\n")) << log;
  EXPECT_TRUE(contains(log, "[REORG] Reverted 4 blocks to height 15\n")) << log;
  EXPECT_EQ(a.chain->lock_shared_blocking()->tip(), b.chain->lock_shared_blocking()->tip());
  EXPECT_EQ(a.chain->lock_shared_blocking()->difficulty, b.chain->lock_shared_blocking()->difficulty);
  EXPECT_TRUE(consistent(a));
  EXPECT_TRUE(consistent(b));
}

}  // namespace
}  // namespace olvek::node
