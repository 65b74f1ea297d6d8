#include "node/sync/block_sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/genesis.h"
#include "core/manual_clock.h"
#include "core/raw_chain_store.h"
#include "core/store_reads.h"
#include "node/async/log.h"
#include "node/node_testing.h"
#include "node/peers/broadcast.h"
#include "node/scenario_oracle.h"
#include "node/status.h"
#include "node/sync/announcements.h"
#include "node/sync/block_gate.h"
#include "node/sync/chain_change.h"
#include "node/sync/peer_requests.h"

namespace olvek::node {
namespace {

using core::Block;
using core::testing::signed_tx;
using core::testing::test_key;
using namespace testing;

// Everything of a node a refused download must leave as it was.
struct Snapshot {
  std::vector<Block> blocks;
  core::AccountMap accounts;
  NodeStatus status;
  std::string ledger_file;

  static Snapshot of(const OlvekNode& node) {
    Snapshot s;
    if (node.config.data_dir) {
      node.ledger_saver->wait();  // "ledger.bin" as the saves asked so far left it
      s.ledger_file = file_bytes(*node.config.data_dir / "ledger.bin");
    }
    auto chain = node.chain->lock_shared_blocking();
    s.blocks = chain->blocks_range(0, chain->height);
    s.accounts = node.ledger->lock_shared_blocking()->accounts;
    s.status = run(node_status(node));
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
    PeerLink peer;        // this node's view of the other end
    PeerReceiver inbox;   // what the other end sent this node
    bool silent = false;  // drops what it receives
    std::vector<Message> received;
  };
  Side a, b;

  Wire(const OlvekNode& node_a, const char* addr_a, const OlvekNode& node_b, const char* addr_b)
      : Wire(node_a, addr_a, node_b, addr_b, PeerChannel::create(), PeerChannel::create()) {}
  // a_to_b carries what a queues for b, b_to_a the answers.
  Wire(const OlvekNode& node_a, const char* addr_a, const OlvekNode& node_b, const char* addr_b, PeerChannel a_to_b,
       PeerChannel b_to_a)
      : a{PeerLink{node_a, *parse_socket_addr(addr_b), a_to_b.sender, std::nullopt},
          std::move(b_to_a.receiver),
          false,
          {}},
        b{PeerLink{node_b, *parse_socket_addr(addr_a), b_to_a.sender, std::nullopt},
          std::move(a_to_b.receiver),
          false,
          {}} {}

  static void dispatch(PeerLink& to, const Message& message) {
    bool queued = true;
    if (auto* m = std::get_if<Message::NewBlock>(&message.body)) queued = run(handle_new_block(to, m->block)).ok();
    if (auto* m = std::get_if<Message::ChainHeight>(&message.body))
      queued = run(handle_chain_height(to, m->height)).ok();
    if (auto* m = std::get_if<Message::GetBlocks>(&message.body))
      queued = run(handle_get_blocks(to, m->from, m->to)).ok();
    if (auto* m = std::get_if<Message::Blocks>(&message.body)) queued = run(handle_blocks(to, m->blocks)).ok();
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

// Whether the download waits on any peer: a comparison or a range.
bool downloading(const OlvekNode& node) {
  return node.download->with([](DownloadState& d) { return !d.comparisons.empty() || !d.requests.empty(); });
}

bool compared(const OlvekNode& node, const SocketAddr& peer) {
  return node.download->with([&](DownloadState& d) { return comparison_of(d, peer) != nullptr; });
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
  EXPECT_TRUE(
      core::testing::same_accounts(*fresh.ledger->lock_shared_blocking(), *source.ledger->lock_shared_blocking()));
  EXPECT_TRUE(contains(
      log, "[SYNC] Peer 127.0.0.3:8333 reports height 250 \xE2\x80\x94 we are at 0 \xE2\x80\x94 launching IBD\n"));
  EXPECT_TRUE(contains(log, "[SYNC] Continuing IBD: downloading blocks 101..200 from 127.0.0.3:8333\n")) << log;
  EXPECT_TRUE(contains(log, "[SYNC] Applied 50 blocks from 127.0.0.3:8333 \xE2\x80\x94 height now: 250\n")) << log;
  EXPECT_TRUE(contains(log, "[SYNC] IBD complete \xE2\x80\x94 height: 250\n")) << log;
  EXPECT_EQ(count(log, "[SYNC] Applied block #"), 250u);
  EXPECT_EQ(count(log, "[SYNC] Sync ready \xE2\x80\x94 mining can start"), 1u);
  EXPECT_TRUE(fresh.sync_ready_flag->load());
  EXPECT_FALSE(downloading(fresh)) << "nothing is waited on";

  // A second report at the same height: in sync, and no second ready line.
  (void)capturing(log, [&] { return run(handle_chain_height(wire.a.peer, 250)); });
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
  grow_full(source, 12, payer);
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
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 13)));
    wire.pump();
    return 0;
  });
  EXPECT_GT(requests(wire.b.received).size(), 1u);
  EXPECT_EQ(fresh.chain->lock_shared_blocking()->height, 13u);
  EXPECT_TRUE(consistent(fresh));
}

// A peer that announces a block far ahead and reports its height, in
// either order, is asked for the range once, and only the message that
// led to the request logs it.
TEST(BlockSyncTest, AnAnnouncementAndAHeightReportAskForTheRangeOnce) {
  TestNodes nodes;
  OlvekNode source = nodes.with_data_dir();
  grow(source, 250, key_of(2));
  const Block far = *source.chain->lock_shared_blocking()->block_at(150);
  const std::string ahead = "[SYNC] NewBlock #150 from 127.0.0.3:8333 is ahead of our height 0";
  const std::string launching = "[SYNC] Peer 127.0.0.3:8333 reports height 250";
  for (bool announced_first : {true, false}) {
    SCOPED_TRACE(announced_first ? "the announcement first" : "the height report first");
    OlvekNode fresh = nodes.with_data_dir();
    Wire wire(fresh, "127.0.0.2:8333", source, "127.0.0.3:8333");
    wire.b.silent = true;
    std::string log;
    capturing(log, [&] {
      for (bool announcement : {announced_first, !announced_first}) {
        EXPECT_TRUE(announcement ? run(handle_new_block(wire.a.peer, far))
                                 : run(handle_chain_height(wire.a.peer, 250)));
      }
      wire.pump();
      return 0;
    });
    EXPECT_EQ(requests(wire.b.received), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 100}}));
    EXPECT_EQ(count(log, "requesting blocks") + count(log, "launching IBD"), 1u) << log;
    EXPECT_TRUE(contains(log, announced_first ? ahead : launching)) << log;
    EXPECT_EQ(wire.a.peer.peer_height, 250u) << "an announcement lower than the report does not lower it";
  }
}

// The victim has its own 30 blocks; each peer below tries to make it take
// something else, and each leaves it exactly as it was.
struct VictimTest : ::testing::Test {
  std::shared_ptr<core::testing::ManualClock> clock = core::testing::ManualClock::make();
  TestNodes nodes{clock};
  OlvekNode victim = nodes.with_data_dir();
  OlvekNode peer = nodes.with_data_dir();
  void SetUp() override {
    grow(victim, 20, key_of(2));
    std::string log;
    capturing(log, [&] {
      auto chain = victim.chain->lock_shared_blocking();
      for (const Block& b : chain->blocks_range(1, 20))
        EXPECT_TRUE(run(change_chain(peer, extend_sync(b), Relay::nobody())).ok());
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

// The peer's branch 21..31 is longer, but its block 25 is broken: the
// branch is checked whole before anything local is reverted.
TEST_F(VictimTest, ABranchWithAnInvalidBlockDeepInsideChangesNothing) {
  grow(peer, 4, key_of(4));
  const Snapshot before = Snapshot::of(victim);
  // The peer announces a block at the victim's height plus one: a fork
  // request for 20..31, which it answers.
  std::vector<Block> list = peer.chain->lock_shared_blocking()->blocks_range(20, 24);
  Block bad = core::testing::block_on(list.back(), key_of(4), {}, steady_time(25), 1);
  bad.reward += 1;
  core::testing::mine(bad, 1);
  list.push_back(bad);
  for (uint64_t h = 26; h <= 31; ++h)
    list.push_back(core::testing::block_on(list.back(), key_of(4), {}, steady_time(h), 1));
  Wire wire(victim, "127.0.0.2:8333", peer, "127.0.0.3:8333");
  wire.b.silent = true;
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_new_block(wire.a.peer, list.back())));  // index 31 doesn't chain: a fork request
    wire.pump();
    EXPECT_TRUE(run(handle_blocks(wire.a.peer, list)));
    return 0;
  });
  EXPECT_EQ(requests(wire.b.received), (std::vector<std::pair<uint64_t, uint64_t>>{{20, 31}}));
  EXPECT_TRUE(contains(log, "[REORG] Fork detected at height 20 (our tip: 30) \xE2\x80\x94 reverting 10 blocks\n"))
      << log;
  EXPECT_TRUE(contains(log, "[REORG] Block #25 failed after reorg: ")) << log;
  EXPECT_TRUE(Snapshot::of(victim) == before);
  EXPECT_FALSE(downloading(victim)) << "a reply that applies nothing ends the comparison";
  EXPECT_TRUE(consistent(victim));
}

// A peer whose list shares no block with the victim's chain and is far
// longer: its chain is downloaded from block 1 beside the victim's. It then
// lies (a chain that ends no higher) or goes silent: the victim keeps its
// chain, and the comparison with a silent one ends at the time-out.
TEST_F(VictimTest, AResyncThatIsNeverLongerCostsNothingButTheDownload) {
  // The silent one first: a chain found lighter before would be probed for
  // before any resync.
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "the peer goes silent" : "the peer's chain ends low");
    TestNodes other_nodes;
    OlvekNode liar = other_nodes.with_data_dir();
    grow(liar, 45, key_of(9), [](uint64_t h) { return steady_time(h) + 7; });
    const Snapshot before = Snapshot::of(victim);
    const std::string liar_addr = silent ? "127.0.0.5:8333" : "127.0.0.4:8333";
    Wire wire(victim, "127.0.0.2:8333", liar, liar_addr.c_str());
    std::string log;
    // The liar claims 400, and its blocks 31..45 share nothing with ours;
    // then its chain turns out to end at 25, or it stops answering.
    std::vector<Block> far = liar.chain->lock_shared_blocking()->blocks_range(31, 45);
    capturing(log, [&] {
      EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 400)));
      wire.b.silent = true;
      wire.pump();
      EXPECT_TRUE(run(handle_blocks(wire.a.peer, far)));
      EXPECT_TRUE(run(change_chain(
                          liar,
                          [](core::Blockchain& c, core::Ledger& l) -> core::Result<ChainChange> {
                            core::Result<std::vector<Block>> removed = core::testing::revert_to_height(c, 25, l);
                            if (!removed) return removed.error();
                            return ChainChange{std::move(removed).value(), {}};
                          },
                          Relay::nobody()))
                      .ok());
      wire.b.silent = silent;
      wire.pump();
      return 0;
    });
    EXPECT_TRUE(contains(log, "[SYNC] No common ancestor \xE2\x80\x94 peer chain 45 vs our height 30.")) << log;
    EXPECT_EQ(requests(wire.b.received)[1], (std::pair<uint64_t, uint64_t>{1, 100})) << "the resync starts at 1";
    EXPECT_TRUE(Snapshot::of(victim) == before);
    if (silent) {
      EXPECT_TRUE(compared(victim, wire.a.peer.addr)) << "compared until the time-out";
      clock->advance(victim.options->ibd_reply_timeout + std::chrono::milliseconds(1));
      Wire other(victim, "127.0.0.2:8333", peer, "127.0.0.3:8333");
      (void)capturing(log, [&] {
        check_download_deadline(victim);  // as the download watch does
        return run(handle_chain_height(other.a.peer, 31));
      });
      EXPECT_TRUE(contains(log, "[SYNC] IBD peer " + liar_addr + " did not answer in time")) << log;
      EXPECT_FALSE(compared(victim, wire.a.peer.addr)) << "the silent peer's branch is dropped at its time-out";
      EXPECT_TRUE(contains(log, "launching IBD")) << log;
      EXPECT_TRUE(victim.download->with([&](DownloadState& d) { return outstanding(d, other.a.peer.addr); }))
          << "another peer is asked";
      // Both connections end with the case.
      forget_download_peer(victim, other.a.peer.addr);
      forget_download_peer(victim, wire.a.peer.addr);
    } else {
      EXPECT_EQ(requests(wire.b.received).back(), (std::pair<uint64_t, uint64_t>{26, 125}));
      EXPECT_TRUE(contains(log,
                           "[SYNC] The chain of 127.0.0.4:8333 from height 0 to 25 carries less work than ours above "
                           "it (50 against 60) \xE2\x80\x94 keeping our chain"))
          << log;
      EXPECT_FALSE(downloading(victim));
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
  EXPECT_TRUE(
      contains(log, "[SYNC] Switched to the chain of 127.0.0.4:8333 \xE2\x80\x94 30 blocks replaced, height now: 45"))
      << log;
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
    for (const Block& block : chain->blocks_range(1, 15))
      EXPECT_TRUE(run(change_chain(b, extend_sync(block), Relay::nobody())).ok());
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
  EXPECT_TRUE(contains(log,
                       "[FORK] NewBlock #20 from 127.0.0.3:8333 doesn't chain to our tip \xE2\x80\x94 requesting "
                       "blocks 9..20 for reorg comparison\n"))
      << log;
  EXPECT_TRUE(contains(log, "[REORG] Fork detected at height 15 (our tip: 19) \xE2\x80\x94 reverting 4 blocks\n"))
      << log;
  EXPECT_TRUE(contains(log, "[REORG] Reverted 4 blocks to height 15\n")) << log;
  EXPECT_EQ(a.chain->lock_shared_blocking()->tip(), b.chain->lock_shared_blocking()->tip());
  EXPECT_EQ(a.chain->lock_shared_blocking()->difficulty, b.chain->lock_shared_blocking()->difficulty);
  EXPECT_TRUE(consistent(a));
  EXPECT_TRUE(consistent(b));
}

// ---- Fork handling ----

// A download that meets a fork: the victim holds `shared` blocks in common
// with the peer and `own` of its own above them (mined fast, so that a
// retarget raises their difficulty, when `own_fast`); the peer, `peer_own`
// blocks of its own above them, reports `claimed` and announces its tip,
// and answers what it is asked. However deep the fork, both end on the
// chain with more work.
TEST(ForkHandlingTest, TheDepthCasesThroughTheDownload) {
  struct Case {
    const char* name;
    uint64_t shared, own, peer_own, claimed;
    std::vector<std::string> lines;
    bool adopts;
    bool own_fast = false;
  } cases[] = {
      {"a fork 5 deep under a tip 10 above",
       25,
       5,
       15,
       40,
       {"[REORG] Fork detected at height 25 (our tip: 30) \xE2\x80\x94 reverting 5 blocks\n",
        "[REORG] Reverted 5 blocks to height 25\n", "[REORG] Applied block #26\n",
        "[SYNC] IBD complete \xE2\x80\x94 height: 40\n"},
       true},
      {"a fork 15 deep under a tip 3 above",
       15,
       15,
       18,
       33,
       {"[REORG] Fork detected at height 15 (our tip: 30) \xE2\x80\x94 reverting 15 blocks\n",
        "[REORG] Reverted 15 blocks to height 15\n"},
       true},
      {"all 30 blocks undone for a tip 6 above",
       0,
       30,
       36,
       36,
       {"[REORG] Fork detected at height 0 (our tip: 30) \xE2\x80\x94 reverting 30 blocks\n"},
       true},
      // Ours: 10 blocks at 1 bit, 10 at 3 after the retarget at 20; theirs 18
      // at 1 bit, and the 3 more the peer claims could carry no more than
      // 2 + 2 + 8.
      {"a shorter chain than ours with less work, and too little claimed beyond",
       10,
       20,
       18,
       31,
       {"[SYNC] The chain of 127.0.0.3:8333 from height 10 to 28 carries less work than ours above it (36 against "
        "100) \xE2\x80\x94 keeping our chain\n"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodes nodes;
    OlvekNode victim = nodes.with_data_dir(), peer = nodes.with_data_dir();
    grow(peer, c.shared, key_of(2));
    share(peer, victim, c.shared);
    const uint64_t fork_time = steady_time(c.shared);
    grow(victim, c.own, key_of(3),
         [&](uint64_t h) { return c.own_fast ? fork_time + (h - c.shared) * 1000 : steady_time(h); });
    grow(peer, c.peer_own, key_of(4));
    const Snapshot before = Snapshot::of(victim);
    Wire wire(victim, "127.0.0.2:8333", peer, "127.0.0.3:8333");
    std::string log;
    capturing(log, [&] {
      EXPECT_TRUE(run(handle_chain_height(wire.a.peer, c.claimed)));
      EXPECT_TRUE(run(handle_new_block(wire.a.peer, peer.chain->lock_shared_blocking()->tip())));
      wire.pump();
      return 0;
    });
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(log, line)) << line << " in\n" << log;
    EXPECT_FALSE(downloading(victim)) << "the download is over";
    if (c.adopts) {
      EXPECT_FALSE(Snapshot::of(victim) == before);
    } else {
      EXPECT_TRUE(Snapshot::of(victim) == before);
    }
    EXPECT_EQ(victim.chain->lock_shared_blocking()->tip(), peer.chain->lock_shared_blocking()->tip())
        << "the lighter side, told of the heavier chain, takes it";
    EXPECT_TRUE(consistent(victim));
    EXPECT_TRUE(consistent(peer));
  }
}

// A victim whose chain was written straight into its store: 150 or 500
// blocks. A peer whose chain shares no block with it, not even the genesis
// block, answers every request from it.
TEST(ForkHandlingTest, AChainWithNoCommonAncestorIsTakenOnlyWhenFarEnoughAhead) {
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    uint64_t height, claimed, incoming;
    Requests asked;
    std::vector<std::string> lines;
  } cases[] = {
      {"at 150, a tip 11 above",
       150,
       161,
       161,
       {{151, 161}, {1, 100}},
       {"[SYNC] No common ancestor \xE2\x80\x94 peer chain 161 vs our height 150. Downloading it from block 1 "
        "beside ours for a full resync.\n",
        "[SYNC] Block #1 of the resync from 127.0.0.3:8333 failed: "}},
      {"at 150, a tip 10 above",
       150,
       160,
       160,
       {{151, 160}, {140, 160}, {129, 160}, {107, 160}, {63, 160}, {1, 100}},
       {"[FORK] Blocks from 127.0.0.3:8333 start above our height 150 \xE2\x80\x94 requesting blocks 140..160 for "
        "reorg comparison\n",
        "[FORK] No common ancestor with 127.0.0.3:8333 from height 140 \xE2\x80\x94 requesting blocks 129..160 to "
        "look further back\n",
        "[SYNC] Block #1 rejected: no common ancestor found\n"}},
      {"at 500, a peer 300 above",
       500,
       800,
       600,
       {{501, 600}, {490, 589}, {479, 578}, {457, 556}, {413, 512}, {325, 424}, {149, 248}, {1, 100}},
       {"[SYNC] Block #1 rejected: no common ancestor found\n"}},
      {"at 500, a peer 301 above",
       500,
       801,
       600,
       {{501, 600}, {1, 100}},
       {"[SYNC] No common ancestor \xE2\x80\x94 peer chain 600 vs our height 500."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodes nodes;
    std::vector<Block> local, stranger;
    Block tip = core::genesis_block();
    for (uint64_t h = 1; h <= c.height; ++h) {
      tip = core::testing::raw_block_on(tip, key_of(2), {}, steady_time(h), core::BLOCK_REWARD);
      local.push_back(tip);
    }
    Block base;
    base.hash.fill(0x5a);
    stranger.push_back(base);
    for (uint64_t h = 1; h <= c.incoming; ++h) {
      stranger.push_back(
          core::testing::raw_block_on(stranger.back(), key_of(4), {}, steady_time(h), core::BLOCK_REWARD));
    }
    std::filesystem::create_directories(nodes.scratch.path / "victim");
    core::testing::write_raw_chain(nodes.scratch.path / "victim" / "chain.db", local);
    OlvekNode victim = nodes.create(nodes.scratch.path / "victim");
    const Snapshot before = Snapshot::of(victim);
    Wire wire(victim, "127.0.0.2:8333", victim, "127.0.0.3:8333");
    wire.b.silent = true;  // the test answers in its place
    std::string log;
    capturing(log, [&] {
      EXPECT_TRUE(run(handle_chain_height(wire.a.peer, c.claimed)));
      for (size_t answered = 0;; ++answered) {
        wire.pump();
        Requests asked = requests(wire.b.received);
        if (answered == asked.size() || answered == c.asked.size()) break;
        const auto [from, to] = asked[answered];
        std::vector<Block> answer(stranger.begin() + static_cast<std::ptrdiff_t>(from),
                                  stranger.begin() + static_cast<std::ptrdiff_t>(std::min(to, c.incoming) + 1));
        const IoResult<void> handled = run(handle_blocks(wire.a.peer, answer));
        EXPECT_EQ(handled ? "" : handled.error().text, "forged block #" + std::to_string(from))
            << "the stranger's blocks show no work";
      }
      return 0;
    });
    EXPECT_EQ(requests(wire.b.received), c.asked);
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(log, line)) << line << " in\n" << log;
    EXPECT_TRUE(Snapshot::of(victim) == before) << "the local chain stays in service";
    EXPECT_FALSE(downloading(victim)) << "nothing is waited on once the peer's chain is refused";
    EXPECT_TRUE(consistent(victim));
  }
}

// Two nodes that forked after a shared prefix, one two blocks ahead: the
// download asks the shorter one's next heights, whose blocks start above
// its tip and cannot show where the chains part, so it looks below its tip
// and reorganises onto the longer branch.
TEST(ForkHandlingTest, AForkSeenOnlyAboveTheTipIsLookedForBelowIt) {
  TestNodes nodes;
  OlvekNode shorter = nodes.with_data_dir(), longer = nodes.with_data_dir();
  grow(longer, 12, key_of(2));
  share(longer, shorter, 12);
  grow(shorter, 3, key_of(3));
  grow(longer, 5, key_of(4));
  Wire wire(shorter, "127.0.0.2:8333", longer, "127.0.0.3:8333");
  std::string log;
  capturing(log, [&] {
    EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 17)));
    wire.pump();
    return 0;
  });
  EXPECT_EQ(requests(wire.b.received), (std::vector<std::pair<uint64_t, uint64_t>>{{16, 17}, {5, 17}}));
  EXPECT_TRUE(contains(log, "[REORG] Fork detected at height 12 (our tip: 15) \xE2\x80\x94 reverting 3 blocks\n"))
      << log;
  EXPECT_TRUE(contains(log, "[SYNC] IBD complete \xE2\x80\x94 height: 17\n")) << log;
  EXPECT_EQ(shorter.chain->lock_shared_blocking()->tip(), longer.chain->lock_shared_blocking()->tip());
  EXPECT_TRUE(consistent(shorter));
}

// The same fork, answered by a peer that lies in the window below the tip:
// each way the download looks no further than height 1, then asks nothing
// more and waits on nothing, and the shorter side keeps its chain.
TEST(ForkHandlingTest, ALookBelowTheTipThatShowsNothingUsableEndsTheDownload) {
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  TestNodes nodes;
  OlvekNode shorter = nodes.with_data_dir(), longer = nodes.with_data_dir();
  grow(longer, 12, key_of(2));
  share(longer, shorter, 12);
  grow(shorter, 3, key_of(3));
  grow(longer, 5, key_of(4));
  const std::vector<Block> branch = longer.chain->lock_shared_blocking()->blocks_range(0, 17);
  struct Case {
    const char* name;
    std::function<std::vector<Block>(uint64_t from, uint64_t to)> answer;
    std::string line;
    Requests asked;
    bool forged;  // the answer that shows the fork is refused as forged
  } cases[] = {
      {"a broken block inside the branch",
       [&](uint64_t from, uint64_t to) {
         std::vector<Block> list(branch.begin() + static_cast<std::ptrdiff_t>(from),
                                 branch.begin() + static_cast<std::ptrdiff_t>(to) + 1);
         if (from < 14) list[14 - from].miner = key_of(9);  // no longer its hash
         return list;
       },
       "[REORG] Block #14 failed after reorg: ",
       {{16, 17}, {5, 17}},
       true},
      {"the blocks above the tip again",
       [&](uint64_t, uint64_t) {
         return std::vector<Block>{branch[16], branch[17]};
       },
       "[P2P] Forged block #16 from 127.0.0.3 (outside the blocks it was asked for)",
       {{16, 17}, {5, 17}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = Snapshot::of(shorter);
    Wire wire(shorter, "127.0.0.2:8333", longer, "127.0.0.3:8333");
    wire.b.silent = true;
    std::string log;
    capturing(log, [&] {
      EXPECT_TRUE(run(handle_chain_height(wire.a.peer, 17)));
      for (size_t answered = 0; answered < 4; ++answered) {
        wire.pump();
        Requests asked = requests(wire.b.received);
        if (answered == asked.size()) break;
        const IoResult<void> handled =
            run(handle_blocks(wire.a.peer, c.answer(asked[answered].first, asked[answered].second)));
        EXPECT_EQ(handled.ok(), !(c.forged && answered == 1)) << "after " << answered << " answers";
      }
      return 0;
    });
    EXPECT_EQ(requests(wire.b.received), c.asked);
    EXPECT_TRUE(contains(log, c.line)) << log;
    EXPECT_FALSE(downloading(shorter));
    EXPECT_TRUE(Snapshot::of(shorter) == before);
    EXPECT_TRUE(consistent(shorter));
  }
}

// ---- Announcements ----

// A block at `index` whose parent no node holds, mined at the test
// difficulty.
Block stray(uint64_t index) {
  Block parent;
  parent.index = index - 1;
  parent.hash.fill(0x77);
  return core::testing::block_on(parent, key_of(6), {}, steady_time(index), 1);
}

// The same with a hash that is not its header's: it shows no work at all.
Block stray_without_work(uint64_t index) {
  Block parent;
  parent.index = index - 1;
  parent.hash.fill(0x77);
  return core::testing::raw_block_on(parent, key_of(6), {}, steady_time(index), core::BLOCK_REWARD);
}

// A block far above the tip announced, answered by one whose parent nobody
// holds, and a branch without a proof of work answering the look below a
// tip 6 above: neither may cost a walk back down the local chain. The
// store is read as often while the answer is handled at height 30 as at
// 150.
TEST(ForkHandlingTest, ForgedBlocksCostTheSameWhateverTheHeight) {
  struct Case {
    const char* name;
    // Makes the victim ask, then gives the list it answers the last request with.
    std::function<std::vector<Block>(Wire& wire, const std::vector<Block>& local)> claim;
    std::string line;
    bool forged;  // the list holds a block whose hash shows no work
  } cases[] = {
      {"one block far ahead",
       [](Wire& wire, const std::vector<Block>& local) {
         EXPECT_TRUE(run(handle_new_block(wire.a.peer, stray(1'000'000))));
         return std::vector<Block>{stray(local.size() + 1)};
       },
       "[FORK] Blocks from 127.0.0.3:8333 start above our height ", false},
      {"a branch without work below the tip",
       [](Wire& wire, const std::vector<Block>& local) {
         const uint64_t tip = local.size() + 6;
         EXPECT_TRUE(run(handle_chain_height(wire.a.peer, tip)));
         EXPECT_TRUE(run(handle_blocks(wire.a.peer, {stray(local.size() + 1)})));  // shows no fork point
         wire.pump();
         const uint64_t from = requests(wire.b.received).back().first;
         return std::vector<Block>{
             core::testing::raw_block_on(local[from - 2], key_of(6), {}, steady_time(from), core::BLOCK_REWARD)};
       },
       " failed after reorg: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> reads;
    for (uint64_t height : {30, 150}) {
      SCOPED_TRACE(height);
      TestNodes nodes;
      std::vector<Block> local;
      Block tip = core::genesis_block();
      for (uint64_t h = 1; h <= height; ++h) {
        tip = core::testing::raw_block_on(tip, key_of(2), {}, steady_time(h), core::BLOCK_REWARD);
        local.push_back(tip);
      }
      std::filesystem::create_directories(nodes.scratch.path / "victim");
      core::testing::write_raw_chain(nodes.scratch.path / "victim" / "chain.db", local);
      OlvekNode victim = nodes.create(nodes.scratch.path / "victim");
      const Snapshot before = Snapshot::of(victim);
      Wire wire(victim, "127.0.0.2:8333", victim, "127.0.0.3:8333");
      wire.b.silent = true;
      std::string log;
      capturing(log, [&] {
        const std::vector<Block> list = c.claim(wire, local);
        wire.pump();
        const core::testing::StoreReads store_reads;
        EXPECT_EQ(run(handle_blocks(wire.a.peer, list)).ok(), !c.forged);
        reads.push_back(store_reads.count());
        wire.pump();
        return 0;
      });
      EXPECT_TRUE(contains(log, c.line)) << log;
      EXPECT_TRUE(Snapshot::of(victim) == before);
    }
    EXPECT_GT(reads.front(), 0u) << "the handling reads the fork block at least";
    EXPECT_EQ(reads.front(), reads.back()) << "store reads at height 30 and at 150";
  }
}

// ---- Announcements ----

// The announcement of one block by the peer at 127.0.0.2:8333, on a node
// holding `height` blocks of a common chain: what the node asks the peer,
// the one line it logs (at DEBUG and above), whether the block joins the
// chain and goes on to the node's other peer.
TEST(BlockAnnouncementTest, EachCaseOfOneAnnouncement) {
  TestNodes nodes;
  OlvekNode base = nodes.with_data_dir();
  grow(base, 12, key_of(2));
  const core::Transaction carried = signed_tx(test_key(2), key_of(5), 7, 1, 1);
  const SocketAddr elsewhere = *parse_socket_addr("127.0.0.9:8333");
  const std::string from = " from 127.0.0.2:8333";
  const std::string invalid = core::to_string(core::OlvekError::invalid_block());
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  auto on_tip = [&](const OlvekNode& node) { return next_block(node, key_of(3), {carried}); };
  auto accepted = [&](const Block& b) {
    return "[BLOCK] #13 accepted" + from + " | hash: " + core::short_hex(b.hash, 16) +
           "\xE2\x80\xA6 | reward: 15.85 OVK";
  };
  // A competitor for the tip at 12 on the same parent with a lower hash,
  // carrying `txs`, with `change` made to it before it is mined.
  auto rival = [](std::vector<core::Transaction> txs, std::function<void(Block&)> change) {
    return [=](const OlvekNode& node) {
      auto chain = node.chain->lock_shared_blocking();
      const Block parent = *chain->block_at(11), tip = chain->tip();
      for (uint64_t t = 1;; ++t) {
        Block b =
            remined(core::testing::block_on(parent, key_of(6), txs, core::system_time_ms().value() + t, 1), change);
        if (b.hash < tip.hash) return b;
      }
    };
  };
  // The line of a fork request for blocks `first`..`index`.
  auto doesnt_chain = [&](uint64_t index, uint64_t first) {
    return [&from, index, first](auto&) {
      return "[FORK] NewBlock #" + std::to_string(index) + from +
             " doesn't chain to our tip \xE2\x80\x94 requesting blocks " + std::to_string(first) + ".." +
             std::to_string(index) + " for reorg comparison";
    };
  };
  auto skipping = [&](uint64_t index) {
    return [&from, index](auto&) {
      return "[BLOCK] Skipping #" + std::to_string(index) + from + " \xE2\x80\x94 another block is being processed";
    };
  };
  const std::string old_tip = core::short_hex(base.chain->lock_shared_blocking()->tip().hash, 16);
  struct Case {
    const char* name;
    uint64_t height;
    std::optional<uint64_t> cached;      // status figures that lag or lead the chain
    std::optional<SocketAddr> compared;  // whose chain is being compared
    bool gate_busy;                      // another announcement holds the gate
    std::function<Block(const OlvekNode&)> block;
    Requests asked;
    std::function<std::string(const Block&)> line;  // empty: no line at all
    bool joins;
    std::optional<uint64_t> peer_height;
    // The chain's refusal of the block, logged at WARN before the line.
    std::function<std::string(const Block&)> refusal = {};
  } cases[] = {
      {"ahead by many",
       12,
       50,
       {},
       false,
       [](auto&) { return stray(300); },
       {{51, 150}},
       [&](auto&) {
         return "[SYNC] NewBlock #300" + from + " is ahead of our height 50 \xE2\x80\x94 requesting blocks 51..300";
       },
       false,
       300},
      {"ahead by one missing block, the gate busy",
       12,
       50,
       {},
       true,
       [](auto&) { return stray(52); },
       {{51, 52}},
       [&](auto&) {
         return "[SYNC] NewBlock #52" + from + " is ahead of our height 50 \xE2\x80\x94 requesting blocks 51..52";
       },
       false,
       52},
      {"ahead by many, without the work its height needs",
       12,
       50,
       {},
       false,
       [](auto&) { return stray_without_work(300); },
       {},
       {},
       false,
       {}},
      // A shorter chain may carry more work: one request compares them.
      {"behind the cached height",
       12,
       50,
       {},
       false,
       [](auto&) { return stray(49); },
       {{39, 49}},
       [&](auto&) {
         return "[FORK] NewBlock #49" + from +
                " lies below our height 50 \xE2\x80\x94 requesting blocks 39..49 to compare the work of its chain";
       },
       false,
       49},
      {"behind the cached height, without the work its height needs",
       12,
       50,
       {},
       false,
       [](auto&) { return stray_without_work(49); },
       {},
       {},
       false,
       {}},
      {"behind, a block the chain holds",
       12,
       {},
       {},
       false,
       [](const OlvekNode& node) { return *node.chain->lock_shared_blocking()->block_at(11); },
       {},
       {},
       false,
       {}},
      {"extends the tip", 12, {}, {}, false, on_tip, {}, accepted, true, {}},
      {"extends the tip while the peer's chain is compared",
       12,
       {},
       *parse_socket_addr("127.0.0.2:8333"),
       false,
       on_tip,
       {},
       accepted,
       true,
       {}},
      // Another peer's comparison holds back nothing of this one.
      {"extends the tip while another peer's chain is compared",
       12,
       {},
       elsewhere,
       false,
       on_tip,
       {},
       accepted,
       true,
       {}},
      // Skipped, but not its evidence: the download asks for the block,
      // or its chain is compared, without a word more.
      {"while another announcement holds the gate", 12, {}, {}, true, on_tip, {{13, 13}}, skipping(13), false, 13},
      {"a lower hash while another announcement holds the gate",
       12,
       {},
       {},
       true,
       rival({}, [](Block&) {}),
       {{2, 12}},
       skipping(12),
       false,
       12},
      {"the tip itself while another announcement holds the gate",
       12,
       {},
       {},
       true,
       [](const OlvekNode& n) { return n.chain->lock_shared_blocking()->tip(); },
       {},
       skipping(12),
       false,
       {}},
      {"does not chain at 6",
       5,
       {},
       {},
       false,
       [](auto&) { return stray(6); },
       {{1, 6}},
       doesnt_chain(6, 1),
       false,
       {},
       [](const Block& b) {
         return "[REJECT] block #6: bad prev_hash: got " + core::short_hex(b.prev_hash, 16) + " expected ";
       }},
      {"does not chain at 12",
       11,
       {},
       {},
       false,
       [](auto&) { return stray(12); },
       {{1, 12}},
       doesnt_chain(12, 1),
       false,
       {},
       [](const Block& b) {
         return "[REJECT] block #12: bad prev_hash: got " + core::short_hex(b.prev_hash, 16) + " expected ";
       }},
      {"does not chain at 13",
       12,
       {},
       {},
       false,
       [](auto&) { return stray(13); },
       {{2, 13}},
       doesnt_chain(13, 2),
       false,
       {},
       [](const Block& b) {
         return "[REJECT] block #13: bad prev_hash: got " + core::short_hex(b.prev_hash, 16) + " expected ";
       }},
      {"the tip itself: an equal hash is not lower",
       12,
       {},
       {},
       false,
       [](const OlvekNode& n) { return n.chain->lock_shared_blocking()->tip(); },
       {},
       [&](auto&) { return "[BLOCK] Competing #12" + from + " has worse hash \xE2\x80\x94 ignored"; },
       false,
       {}},
      {"a lower hash wins",
       12,
       {},
       {},
       false,
       rival({carried}, [](Block&) {}),
       {},
       [&](const Block& b) {
         return "[REORG] Tip #12 replaced: " + old_tip + "\xE2\x80\xA6 \xE2\x86\x92 " + core::short_hex(b.hash, 16) +
                "\xE2\x80\xA6 (lower hash wins)";
       },
       true,
       {}},
      {"a lower hash with too much reward",
       12,
       {},
       {},
       false,
       rival({}, [](Block& b) { b.reward += 1; }),
       {},
       [&](auto&) {
         return "[BLOCK] Competing #12" + from + " is invalid (bad reward " + std::to_string(core::BLOCK_REWARD + 1) +
                " expected " + std::to_string(core::BLOCK_REWARD) + ") \xE2\x80\x94 ignored";
       },
       false,
       {}},
      // Not a competing tip but the tip of another chain, which may carry
      // more work: one request compares them.
      {"a lower hash on another parent",
       12,
       {},
       {},
       false,
       rival({}, [](Block& b) { b.prev_hash.fill(0x77); }),
       {{2, 12}},
       doesnt_chain(12, 2),
       false,
       12},
      {"a higher hash on another parent",
       12,
       {},
       {},
       false,
       [](const OlvekNode& node) {
         auto chain = node.chain->lock_shared_blocking();
         Block parent = *chain->block_at(11);
         parent.hash.fill(0x77);
         for (uint64_t t = 1;; ++t) {
           Block b = core::testing::block_on(parent, key_of(6), {}, core::system_time_ms().value() + t, 1);
           if (!(b.hash < chain->tip().hash)) return b;
         }
       },
       {{2, 12}},
       doesnt_chain(12, 2),
       false,
       12},
      {"a lower hash that fails late, on a payment without funds",
       12,
       {},
       {},
       false,
       rival({signed_tx(test_key(9), key_of(5), 1, 1, 1)}, [](Block&) {}),
       {},
       [&](auto&) { return "[REORG] Failed to apply competing block #12 \xE2\x80\x94 reverting"; },
       false,
       {},
       [](auto&) { return "[REJECT] block #12: tx 0 apply fail: InsufficientBalance { have: 0, need: 2 }"; }},
      {"a rival genesis block: no parent",
       0,
       {},
       {},
       false,
       [](auto&) {
         Block b = core::genesis_block();
         b.hash.fill(0);
         return b;
       },
       {},
       {},
       false,
       {}},
      {"below the chain while the figures lag",
       12,
       10,
       {},
       false,
       [](const OlvekNode& n) { return *n.chain->lock_shared_blocking()->block_at(11); },
       {},
       [&](auto&) { return "[BLOCK] #11 rejected" + from + " (" + invalid + ")"; },
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OlvekNode node = nodes.with_data_dir();
    share(base, node, c.height);
    put_in_mempool(node, carried);
    TestPeer announcer = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
    TestPeer other = TestPeer::attach(node, "127.0.0.3:8333", PeerDirection::Inbound);
    PeerLink peer{node, announcer.addr, announcer.sender, std::nullopt};
    const Block block = c.block(node);
    const Snapshot before = Snapshot::of(node);
    if (c.cached) node.status_figures->height.store(*c.cached);
    if (c.compared) {
      node.download->with([&](DownloadState& d) {
        d.comparisons = {
            Comparison{*c.compared, std::nullopt, std::nullopt, DownloadClock::now() + std::chrono::hours(1)}};
      });
    }
    std::string log;
    capturing(log, [&] {
      set_log_level(LogLevel::Debug);
      std::optional<BlockPermit> held =
          c.gate_busy ? BlockPermit::try_acquire(*node.block_processing_gate) : std::nullopt;
      EXPECT_TRUE(run(handle_new_block(peer, block)));
      set_log_level(LogLevel::Info);
      return 0;
    });
    node.status_figures->height.store(node.chain->lock_shared_blocking()->height);

    std::vector<Message> to_announcer;
    while (std::optional<Message> m = announcer.next()) to_announcer.push_back(*m);
    EXPECT_EQ(requests(to_announcer), c.asked);
    EXPECT_EQ(to_announcer.size(), c.asked.size()) << "nothing else goes back to the announcer";
    if (c.line) {
      EXPECT_EQ(count(log, "\n"), c.refusal ? 2u : 1u) << log;
      EXPECT_TRUE(contains(log, c.line(block) + "\n")) << log;
      if (c.refusal) {
        const size_t at = log.find(c.refusal(block));
        EXPECT_LT(at, log.find(c.line(block))) << log;
        EXPECT_TRUE(at != std::string::npos && contains(log.substr(0, at), "WARN")) << log;
      }
    } else {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(peer.peer_height, c.peer_height);
    if (c.joins) {
      EXPECT_EQ(node.chain->lock_shared_blocking()->tip(), block);
      EXPECT_EQ(other.next(), std::optional(Message{Message::NewBlock{block}}));
      EXPECT_TRUE(mempool_ids(node).empty()) << "its transactions leave the mempool";
    } else if (c.asked.empty()) {
      EXPECT_TRUE(Snapshot::of(node) == before);
      EXPECT_EQ(mempool_ids(node), std::set<std::string>{carried.hash_hex()});
    }
    EXPECT_TRUE(other.idle());
    EXPECT_TRUE(consistent(node));
  }
}

// Nodes joined each to each by in-memory queues: node i is 127.0.0.(2+i)
// in the others' peer tables, so what a node broadcasts reaches every
// other node, and the test pumps it into their block handlers.
struct Mesh {
  struct Link {
    PeerReceiver out;  // what the sending node queued for the receiving one
    PeerLink in;       // the receiving node's view of the sender
  };
  std::vector<Link> links;

  explicit Mesh(const std::vector<OlvekNode>& nodes) {
    auto addr = [](size_t i) { return *parse_socket_addr("127.0.0." + std::to_string(2 + i) + ":8333"); };
    std::map<std::pair<size_t, size_t>, PeerChannel> queues;  // (from, to)
    for (size_t x = 0; x < nodes.size(); ++x) {
      for (size_t y = 0; y < nodes.size(); ++y) {
        if (x == y) continue;
        PeerChannel channel = PeerChannel::create();
        nodes[x].peer_manager->with([&](PeerManager& peers) {
          ConnectionId id = *peers.add_peer(addr(y), PeerDirection::Outbound);
          peers.set_broadcast_tx(addr(y), id, channel.sender);
        });
        queues.emplace(std::pair{x, y}, std::move(channel));
      }
    }
    for (auto& [pair, channel] : queues) {
      const auto [x, y] = pair;
      links.push_back(
          {std::move(channel.receiver), PeerLink{nodes[y], addr(x), queues.at({y, x}).sender, std::nullopt}});
    }
  }
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Link& link : links) {
        while (link.out.queued_bytes() > 0) {
          Wire::dispatch(link.in, message_of(run(link.out.receive())));
          moved = true;
        }
      }
    }
  }
};

// Two nodes find blocks at the same height at once and announce them to
// each other and to a third: every node ends on the lower hash, whichever
// block reaches it first.
TEST(CompetingTipTest, EveryNodeEndsOnTheLowerHash) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first finder announces first" : "the second finder announces first");
    TestNodes nodes;
    std::vector<OlvekNode> trio = {nodes.with_data_dir(), nodes.with_data_dir(), nodes.with_data_dir()};
    grow(trio[0], 3, key_of(2));
    share(trio[0], trio[1], 3);
    share(trio[0], trio[2], 3);
    Mesh mesh(trio);
    const Block x = next_block(trio[0], key_of(7)), y = next_block(trio[1], key_of(8));
    std::string log;
    capturing(log, [&] {
      EXPECT_TRUE(run(change_chain(trio[0], extend_live(trio[0], x), Relay::nobody())).ok());
      EXPECT_TRUE(run(change_chain(trio[1], extend_live(trio[1], y), Relay::nobody())).ok());
      const int first = round, second = 1 - round;
      broadcast_message(*trio[first].peer_manager, Message{Message::NewBlock{first == 0 ? x : y}});
      broadcast_message(*trio[second].peer_manager, Message{Message::NewBlock{second == 0 ? x : y}});
      mesh.pump();
      return 0;
    });
    const Block& lower = x.hash < y.hash ? x : y;
    for (const OlvekNode& node : trio) {
      EXPECT_EQ(node.chain->lock_shared_blocking()->tip(), lower);
      EXPECT_TRUE(consistent(node));
    }
    EXPECT_TRUE(contains(log, "(lower hash wins)")) << log;
  }
}

// The chain's refusals that f logs, a line each without its time stamp or
// level: "[REJECT-IBD] block #13: …".
template <class F>
std::string notices_of(F&& f) {
  std::string log;
  capturing(log, f);
  std::string notices;
  for (const std::string& line : log_lines(log)) {
    if (line.starts_with("WARN [REJECT")) notices += line.substr(5) + "\n";
  }
  return notices;
}

// A list as a connection's reader hands it over: its prechecks begun as it
// was read, before the loop handles it.
boost::asio::awaitable<IoResult<void>> handle_as_read(PeerLink& peer, std::vector<Block> blocks) {
  std::shared_ptr<ListPrecheck> list = precheck_as_read(peer, blocks, co_await boost::asio::this_coro::executor);
  if (!list) {
    ADD_FAILURE() << "a list that answers a request is prechecked as it is read";
    co_return co_await handle_blocks(peer, std::move(blocks));
  }
  co_return co_await handle_blocks(peer, std::move(list));
}

// A downloaded list has its header hashes and signatures computed ahead on
// the runtime's threads (here four), when it is handled or as it is read,
// and the result is the block-by-block check's: the same blocks applied,
// the first bad block refused with the same notice, and nothing after it
// applied. A forged block (its stored hash not its header's, or missing its
// difficulty, which a list prechecked as read has judged when it is
// handled) also bans its sender, wherever it lies in the list; other faults
// do not.
TEST(DownloadCheckTest, ChecksComputedAheadGiveTheBlockByBlockResult) {
  const core::SigningKey payer = test_key(2);
  std::vector<Block> good;
  Block previous = core::genesis_block();
  for (uint64_t h = 1; h <= 30; ++h) {
    std::vector<core::Transaction> txs;
    for (uint64_t t = 0; h > 1 && t < 3; ++t) txs.push_back(signed_tx(payer, key_of(5), 1, 0, 3 * (h - 2) + t + 1));
    good.push_back(core::testing::block_on(previous, payer.public_key, std::move(txs), steady_time(h), 1));
    previous = good.back();
  }
  // Its own hash, which misses even the test difficulty.
  const auto without_work = [](Block& b) {
    for (++b.nonce;; ++b.nonce) {
      b.hash = b.hash_header();
      if (!core::meets_difficulty(b.hash, 1)) return;
    }
  };
  struct Case {
    const char* name;
    size_t bad;  // position of the spoilt block
    std::function<void(Block&)> spoil;
    std::string notice;  // how the first bad block is refused, the start of it
    bool forged;
  };
  const std::string n13 = "[REJECT-IBD] block #13: ";
  const Case cases[] = {
      {"every block good", good.size(), {}, "", false},
      {"a stored hash that is not the header's", 12, [](Block& b) { ++b.nonce; }, n13 + "bad hash: stored ", true},
      {"the first block's stored hash", 0, [](Block& b) { ++b.nonce; }, "[REJECT-IBD] block #1: bad hash: stored ",
       true},
      {"a stored hash in the last lane group", 27, [](Block& b) { b.miner[0] ^= 1; },
       "[REJECT-IBD] block #28: bad hash: stored ", true},
      {"a hash of its own that misses the difficulty", 12, without_work, n13 + "insufficient difficulty: hash ", true},
      {"a broken signature", 8, [](Block& b) { b.transactions[1].amount += 1; }, "", false},
      {"a link to another parent", 12,
       [](Block& b) {
         b.prev_hash[0] ^= 1;
         core::testing::mine(b, 1);
       },
       n13 + "bad prev_hash: got ", false},
  };
  for (const Case& c : cases)
    for (const bool as_read : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_read ? ", prechecked as read" : ""));
      std::vector<Block> list = good;
      if (c.spoil) c.spoil(list[c.bad]);
      TestNodes nodes;
      OlvekNode one_by_one = nodes.with_data_dir(), downloader = nodes.with_data_dir();
      const std::string expected = notices_of([&] {
        for (const Block& block : list) {
          if (!run(change_chain(one_by_one, extend_sync(block), Relay::nobody()))) break;
        }
      });
      PeerChannel to_source = PeerChannel::create();
      PeerLink source{downloader, *parse_socket_addr("127.0.0.3:8333"), to_source.sender, std::nullopt};
      std::optional<IoResult<void>> handled;
      const std::string notices = notices_of([&] {
        EXPECT_TRUE(run(handle_chain_height(source, list.size())));
        handled = run_on_threads(4, as_read ? handle_as_read(source, list) : handle_blocks(source, list));
      });
      EXPECT_EQ(notices.substr(0, expected.size()), expected);
      EXPECT_EQ(expected.substr(0, c.notice.size()), c.notice) << expected;
      EXPECT_EQ(downloader.chain->lock_shared_blocking()->height, c.bad) << "nothing after the bad block";
      EXPECT_TRUE(Snapshot::of(downloader) == Snapshot::of(one_by_one));
      EXPECT_TRUE(consistent(downloader));
      ASSERT_TRUE(handled);
      EXPECT_EQ(handled->ok(), !c.forged);
      if (c.forged) {
        EXPECT_EQ(handled->error().text, "forged block #" + std::to_string(c.bad + 1));
      }
      EXPECT_EQ(downloader.peer_manager->with([](PeerManager& peers) {
        return peers.is_banned(IpAddr::v4({127, 0, 0, 3}));
      }),
                c.forged);
    }
}

}  // namespace
}  // namespace olvek::node
