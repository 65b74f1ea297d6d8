// The solo miner on a node at difficulty 1, where nearly every batch finds a
// block: its threads, its found blocks through the chain change and its
// console lines.
#include "cli/solo_miner.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/block_template.h"
#include "cli/test_node.h"
#include "cli_test_text.h"
#include "core/chain_testing.h"
#include "core/file.h"
#include "core/ledger.h"
#include "core/manual_clock.h"
#include "node/node_testing.h"
#include "node/run_awaitable.h"
#include "node/runtime_thread.h"
#include "node/scenario_oracle.h"
#include "node/status_figures.h"
#include "node/sync/chain_change.h"
#include "node/wire_peer.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using core::Block;
using core::Transaction;
using core::testing::ScratchDir;
using core::testing::signed_tx;
using core::testing::test_key;
using testing::CapturedStream;
using testing::eventually;
using testing::test_node;

const core::SigningKey MINER = test_key(1);
const core::SigningKey SENDER = test_key(2);
const core::Hash32 SOMEONE = test_key(3).public_key;

// Gives `key` one block reward through a block applied to the node.
void fund(const node::OlvekNode& node, const core::SigningKey& key) {
  auto chain = node.chain->lock_blocking();
  auto ledger = node.ledger->lock_blocking();
  Block block = core::testing::extend(*chain, *ledger, key.public_key);
  refresh_status_figures(*node.status_figures, *chain, *ledger, block.hash);
}

void put_in_mempool(const node::OlvekNode& node, const Transaction& tx) {
  node.mempool->lock_blocking()->add(tx.hash_hex(), tx, core::monotonic_ms(*node.options->clock));
}

uint64_t height(const node::OlvekNode& node) { return node.chain->lock_shared_blocking()->height; }

// The "[BROADCAST]" line of the block at `index`, up to its hash.
std::string broadcast_of(uint64_t index) { return "[BROADCAST] Block #" + std::to_string(index) + " hash: "; }

// Runs the miner, its found blocks changing the chain on a runtime of its
// own, until `done`, then stops its threads; returns what it printed to
// standard output and standard error, and the node's log.
struct MinerRun {
  std::string out, err, log;
  std::shared_ptr<SoloMinerCounters> counters;
};

MinerRun mine_until(const node::OlvekNode& node, uint32_t threads, const std::function<bool()>& done) {
  CapturedStream out, err;
  MinerRun run;
  node::testing::CapturedLog log;
  ::testing::internal::CaptureStderr();  // the chain's notices on blocks that lost a race
  {
    node::testing::Runtime runtime;
    runtime.start();
    SoloMiner miner = start_solo_miner(node, runtime.ctx, MINER.public_key, threads, {out.file(), err.file()});
    run.counters = miner.counters;
    eventually(done);
  }
  ::testing::internal::GetCapturedStderr();
  run.out = out.text();
  run.err = err.text();
  run.log = log.text();
  return run;
}

// Two threads find blocks one after another, and a second node, knowing only
// the genesis block, accepts each of them under the live rules.
TEST(SoloMinerTest, TwoThreadsMineBlocksASecondNodeAccepts) {
  ScratchDir scratch, other_scratch;
  node::OlvekNode node = test_node(scratch, std::nullopt);
  MinerRun run = mine_until(node, 2, [&] { return height(node) >= 4; });

  node::OlvekNode other = test_node(other_scratch, std::nullopt);
  const uint64_t top = height(node);  // not inside the read below: a second read waits behind a writer
  std::vector<Block> mined = node.chain->lock_shared_blocking()->blocks_range(1, top);
  for (const Block& block : mined) {
    SCOPED_TRACE("block " + std::to_string(block.index));
    EXPECT_EQ(block.miner, MINER.public_key);
    EXPECT_EQ(block.reward, core::BLOCK_REWARD);
    // As the second node takes an announced block: the live rules, its clock.
    core::Result<node::ChainChange> applied =
        node::testing::run(node::change_chain(other, node::extend_live(other, block), node::Relay::nobody()));
    EXPECT_TRUE(applied.ok()) << core::to_string(applied.error());
  }
  EXPECT_EQ(height(other), mined.size());
  EXPECT_EQ(other.ledger->lock_shared_blocking()->balance(MINER.public_key), mined.size() * core::BLOCK_REWARD);
  EXPECT_TRUE(node::testing::consistent(other));
  // Only the blocks the chain took are counted, printed and broadcast, each
  // once: a thread stopped with its block in flight waited for its change.
  EXPECT_EQ(run.counters->solutions.load(), mined.size());
  EXPECT_GE(run.counters->hashes.load(), run.counters->solutions.load());
  for (const Block& block : mined) {
    EXPECT_EQ(occurrences(run.out, " [BLOCK] #" + std::to_string(block.index) + " | "), 1u) << run.out;
    EXPECT_EQ(occurrences(run.log, broadcast_of(block.index) + core::short_hex(block.hash, 16)), 1u) << run.log;
  }
  EXPECT_EQ(occurrences(run.out, " [BLOCK] #"), mined.size()) << run.out;
  EXPECT_EQ(occurrences(run.log, "[BROADCAST] Block #"), mined.size()) << run.log;
  EXPECT_EQ(occurrences(run.out, " Solution #" + std::to_string(mined.size()) + " | "), 1u) << run.out;
}

// The status figures the node shows are those of the chain and ledger after
// the miner's blocks, as every other apply path leaves them.
TEST(SoloMinerTest, StatusFiguresAfterMinedBlocksEqualFreshReads) {
  ScratchDir scratch;
  node::OlvekNode node = test_node(scratch, std::nullopt);
  mine_until(node, 2, [&] { return height(node) >= 3; });
  EXPECT_TRUE(node::testing::consistent(node));
}

// One transaction in the mempool that cannot apply stays out of every block
// and there for good, while mining goes on and a sound one is mined.
TEST(SoloMinerTest, ATransactionThatCannotApplyDoesNotStopMining) {
  ScratchDir scratch;
  node::OlvekNode node = test_node(scratch, std::nullopt);
  fund(node, SENDER);
  const Transaction sound = signed_tx(SENDER, SOMEONE, 1'000'000, 1, 1);
  const Transaction overspent = signed_tx(test_key(9), SOMEONE, 1'000'000, 1, 1);  // no such account
  put_in_mempool(node, overspent);
  put_in_mempool(node, sound);

  const uint64_t start = height(node);
  mine_until(node, 2, [&] { return height(node) >= start + 3; });

  std::set<core::Hash32> mined;
  const uint64_t top = height(node);
  for (const Block& block : node.chain->lock_shared_blocking()->blocks_range(start + 1, top)) {
    for (const Transaction& tx : block.transactions) mined.insert(tx.hash());
  }
  EXPECT_EQ(mined, std::set<core::Hash32>{sound.hash()});
  EXPECT_EQ(node.ledger->lock_shared_blocking()->balance(SOMEONE), 1'000'000u);
  auto pool = node.mempool->lock_shared_blocking();
  EXPECT_FALSE(pool->contains(sound.hash_hex()));
  EXPECT_FALSE(pool->contains(overspent.hash_hex())) << "it left with the first block: its sender has no account";
}

// Blocks the local chain refuses (here: its clock two hours ahead) are
// neither printed, counted nor broadcast; the refusal goes to standard
// error, and nothing changes on the chain, in the mempool or in the file.
TEST(SoloMinerTest, RefusedBlocksAreNeitherPrintedCountedNorBroadcast) {
  ScratchDir scratch;
  const fs::path data_dir = scratch / "data";
  node::OlvekNode node = test_node(scratch, data_dir, [](node::NodeOptions& options) {
    auto ahead = core::testing::ManualClock::make();
    ahead->advance(std::chrono::hours(2));
    options.clock = ahead;
  });
  fund(node, SENDER);
  const Transaction pending = signed_tx(SENDER, SOMEONE, 1, 1, 1);
  put_in_mempool(node, pending);
  const std::string saved = *core::read_file(data_dir / "ledger.bin");

  const std::string refusal =
      " [MINER] Block #2 rejected: Invalid block: index or prev_hash mismatch, or hash doesn't meet difficulty\n";
  CapturedStream out, err;
  node::testing::CapturedLog log;
  ::testing::internal::CaptureStderr();  // the chain's notices
  {
    node::testing::Runtime runtime;
    runtime.start();
    SoloMiner miner = start_solo_miner(node, runtime.ctx, MINER.public_key, 1, {out.file(), err.file()});
    eventually([&] { return err.written() >= static_cast<long>(3 * refusal.size()); });
    { ThreadGroup stopped = std::move(miner.threads); }
    EXPECT_EQ(miner.counters->solutions.load(), 0u);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(height(node), 1u);
  EXPECT_TRUE(node.mempool->lock_shared_blocking()->contains(pending.hash_hex()));
  EXPECT_EQ(*core::read_file(data_dir / "ledger.bin"), saved);
  EXPECT_EQ(log.text().find("[BROADCAST]"), std::string::npos) << log.text();
  EXPECT_GE(occurrences(err.text(), refusal), 3u) << err.text();
  const std::string lines = out.text();
  EXPECT_EQ(lines.find(" [BLOCK] "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Solution"), std::string::npos) << lines;
}

TEST(SoloMinerTest, ThreadZeroAloneSaysHowTheSyncWaitEnded) {
  const std::string synced = " [MINER] Sync complete \xE2\x80\x94 starting mining\n";
  const std::string unsynced = " [MINER] No peers found after 30s \xE2\x80\x94 starting mining (solo mode)\n";
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "synced" : "no peers");
    ScratchDir scratch;
    node::OlvekNode node = test_node(scratch, std::nullopt);
    node.sync_ready_flag->store(flag);
    MinerRun run = mine_until(node, 3, [&] { return height(node) >= 2; });
    EXPECT_EQ(count(run.err, synced), flag ? 1u : 0u) << run.err;
    EXPECT_EQ(count(run.err, unsynced), flag ? 0u : 1u) << run.err;
    // Besides the one notice, only the refusals of blocks that lost a race
    // between the threads, whose lines may come before it.
    EXPECT_EQ(count(run.err, "\n"), 1 + count(run.err, " rejected: ")) << run.err;
  }
}

// Without miner threads the statistics still come, with nothing hashed.
TEST(SoloMinerTest, NoThreadsStillPrintsStatistics) {
  ScratchDir scratch;
  node::OlvekNode node = test_node(scratch, std::nullopt);
  CapturedStream out;
  boost::asio::io_context runtime;
  {
    SoloMiner miner = start_solo_miner(node, runtime, MINER.public_key, 0, {out.file(), stderr});
    EXPECT_EQ(miner.threads.size(), 1u);
    eventually([&] { return out.written() > 0; });
  }
  const std::string lines = out.text();
  const std::string first =
      " [MINER] \xE2\x9B\x8F     0.00  H/s  |  0 hashes  |  0 solutions  |  diff: 1  |  00:00:00\n";
  EXPECT_TRUE(lines.starts_with(first)) << lines;
}

TEST(SoloMinerTest, FoundBlockLines) {
  Block block;
  block.index = 42;
  block.hash = {0x00, 0x00, 0x1a, 0x2b, 0xff};
  block.nonce = 18'446'744'073'709'551'615u;
  block.reward = core::BLOCK_REWARD;
  EXPECT_EQ(found_block_lines(block, 7, 31'700'000),
            " [BLOCK] #42 | hash: 00001a2b\xE2\x80\xA6 | nonce: 18446744073709551615 | +15.85 OVK\n"
            " [MINER] \xE2\x98\x85 Solution #7 | Balance: 31.70 OVK\n");
}

TEST(SoloMinerTest, StatisticsLine) {
  struct Case {
    uint64_t hashes;
    double mining, elapsed;
    std::string line;
  };
  const Case cases[] = {
      {9'990, 10, 10, " [MINER] \xE2\x9B\x8F   999.00  H/s  |  9990 hashes  |  3 solutions  |  diff: 14  |  00:00:10"},
      {15'000, 10.5, 10.5,
       " [MINER] \xE2\x9B\x8F     1.43 kH/s  |  15000 hashes  |  3 solutions  |  diff: 14  |  00:00:10"},
      {901'262'500'000, 360'505, 360'505,
       " [MINER] \xE2\x9B\x8F     2.50 MH/s  |  901262500000 hashes  |  3 solutions  |  diff: 14  |  100:08:25"},
      {0, 0, 0, " [MINER] \xE2\x9B\x8F     0.00  H/s  |  0 hashes  |  3 solutions  |  diff: 14  |  00:00:00"},
      // After a 30 s wait for peers: the rate of the 10 s that were mined.
      {9'600, 10, 40, " [MINER] \xE2\x9B\x8F   960.00  H/s  |  9600 hashes  |  3 solutions  |  diff: 14  |  00:00:40"},
      {0, 0, 10, " [MINER] \xE2\x9B\x8F     0.00  H/s  |  0 hashes  |  3 solutions  |  diff: 14  |  00:00:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(miner_statistics_line(c.hashes, 3, 14, c.mining, c.elapsed), c.line);
  }
}

// One thread's blocks are printed, numbered and broadcast in the order it
// found them: it waits for each block's change before it mines the next.
TEST(SoloMinerTest, AThreadsBlocksGoOutInTheOrderItFoundThem) {
  ScratchDir scratch;
  node::OlvekNode node = test_node(scratch, std::nullopt);
  MinerRun run = mine_until(node, 1, [&] { return height(node) >= 4; });
  const uint64_t top = height(node);
  size_t printed = 0, broadcast = 0;
  for (uint64_t index = 1; index <= top; ++index) {
    SCOPED_TRACE("block " + std::to_string(index));
    const size_t line = run.out.find(" [BLOCK] #" + std::to_string(index) + " | ");
    const size_t sent = run.log.find(broadcast_of(index));
    ASSERT_NE(line, std::string::npos) << run.out;
    ASSERT_NE(sent, std::string::npos) << run.log;
    EXPECT_GE(line, printed);
    EXPECT_GE(sent, broadcast);
    EXPECT_NE(run.out.find(" Solution #" + std::to_string(index) + " | ", line), std::string::npos) << run.out;
    printed = line;
    broadcast = sent;
  }
}

// A found block through the chain change: a refused one leaves the chain,
// the mempool, the file and the peers alone, and its lines are not
// printed; a taken one has its lines printed once the figures moved and
// before the ledger is saved and the block broadcast, then takes its
// transactions out of the mempool. Both report the miner's balance after
// the step.
TEST(SoloMinerTest, FoundBlockStep) {
  ScratchDir scratch;
  const fs::path data_dir = scratch / "data";
  node::OlvekNode node = test_node(scratch, data_dir);
  fund(node, SENDER);
  const Transaction tx = signed_tx(SENDER, SOMEONE, 5, 1, 1);
  put_in_mempool(node, tx);
  node::testing::run(node::save_ledger(node));
  BlockTemplate t = fetch_block_template(node, MINER.public_key, core::BLOCK_REWARD);
  ASSERT_EQ(t.transactions, std::vector<Transaction>{tx});

  Block block = t.header(MINER.public_key, core::BLOCK_REWARD);
  block.timestamp = core::system_time_ms().value_or(0);
  block.transactions = t.transactions;
  core::testing::mine(block, t.difficulty);
  Block wrong_index = block;
  wrong_index.index += 1;
  core::testing::mine(wrong_index, t.difficulty);

  struct Case {
    std::string label;
    Block block;
    bool taken;
  };
  const Case cases[] = {{"refused", wrong_index, false}, {"taken", block, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string saved = *core::read_file(data_dir / "ledger.bin");
    node::testing::CapturedLog log;
    struct Seen {
      uint64_t height, balance;
      bool saved, broadcast;
    };
    std::vector<Seen> seen;
    ::testing::internal::CaptureStderr();  // the chain's notice
    FoundBlockResult result =
        node::testing::run(take_found_block(node, c.block, MINER.public_key, [&](const Block& b, uint64_t balance) {
          EXPECT_EQ(b, c.block);
          seen.push_back({node.status_figures->height.load(), balance,
                          *core::read_file(data_dir / "ledger.bin") != saved,
                          log.text().find("[BROADCAST]") != std::string::npos});
        }));
    ::testing::internal::GetCapturedStderr();
    const bool broadcast = occurrences(log.text(), broadcast_of(c.block.index)) == 1;
    EXPECT_EQ(result.refusal.has_value(), !c.taken);
    EXPECT_EQ(result.balance, c.taken ? core::BLOCK_REWARD : 0);
    EXPECT_EQ(node.mempool->lock_shared_blocking()->contains(tx.hash_hex()), !c.taken);
    EXPECT_EQ(height(node), c.taken ? block.index : block.index - 1);
    EXPECT_EQ(*core::read_file(data_dir / "ledger.bin") != saved, c.taken);
    EXPECT_EQ(broadcast, c.taken) << log.text();
    if (c.taken) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].height, block.index);
      EXPECT_EQ(seen[0].balance, core::BLOCK_REWARD);
      EXPECT_FALSE(seen[0].saved);
      EXPECT_FALSE(seen[0].broadcast);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
  EXPECT_TRUE(node::testing::consistent(node));
}

// The miner is stopped while its found block's change waits on the runtime
// for the chain (a reader holds it). With the runtime going on, the thread
// waits for the change, so the block lands whole: applied, printed, counted,
// saved and broadcast, and no block after it. With the runtime destroyed
// first, the change is dropped before it touched anything and the thread
// ends all the same. Either way the threads join.
TEST(SoloMinerTest, StoppingWithABlockInFlightLosesNothingAndHangsNothing) {
  for (bool goes_on : {true, false}) {
    SCOPED_TRACE(goes_on ? "the runtime goes on" : "the runtime is destroyed");
    ScratchDir scratch;
    const fs::path data_dir = scratch / "data";
    node::OlvekNode node = test_node(scratch, data_dir);
    const std::string saved = *core::read_file(data_dir / "ledger.bin");
    CapturedStream out, err;
    node::testing::CapturedLog log;
    std::shared_ptr<SoloMinerCounters> counters;
    {
      std::optional<boost::asio::io_context> runtime(std::in_place);
      auto work = boost::asio::make_work_guard(*runtime);
      std::optional<node::AsyncRwLock<core::Blockchain>::ReadGuard> reading(node.chain->lock_shared_blocking());
      SoloMiner miner = start_solo_miner(node, *runtime, MINER.public_key, 1, {out.file(), err.file()});
      counters = miner.counters;
      EXPECT_EQ(runtime->run_one(), 1u);  // the handed-over change starts and waits for the chain
      miner.threads.request_stop();
      work.reset();
      if (goes_on) {
        reading.reset();
        runtime->run();
      } else {
        runtime.reset();
        reading.reset();
      }
    }
    const uint64_t landed = goes_on ? 1 : 0;
    EXPECT_EQ(height(node), landed);
    EXPECT_EQ(counters->solutions.load(), landed);
    const std::string lines = out.text();
    EXPECT_EQ(occurrences(lines, " [BLOCK] #1 | "), landed) << lines;
    EXPECT_EQ(occurrences(lines, " Solution #1 | "), landed) << lines;
    EXPECT_EQ(occurrences(lines, " [BLOCK] "), landed) << lines;
    EXPECT_EQ(occurrences(log.text(), broadcast_of(1)), landed) << log.text();
    EXPECT_EQ(*core::read_file(data_dir / "ledger.bin") != saved, goes_on);
    EXPECT_EQ(err.text().find(" rejected: "), std::string::npos) << err.text();
    EXPECT_TRUE(node::testing::consistent(node));
  }
}

// A save that fails (a directory holds the temporary file's name, which
// refuses root as well) is reported and stops nothing: every found block is
// still announced to the connected peer, and the next save writes the file.
TEST(SoloMinerTest, AFailedSaveIsReportedAndEveryBlockIsStillAnnounced) {
  ScratchDir scratch;
  const fs::path data_dir = scratch / "data";
  node::testing::CapturedLog log;
  node::testing::RunningNode running(node::testing::test_options(scratch.path, 2), {}, 0, data_dir);
  const node::OlvekNode& node = running.node();
  node::testing::WirePeer peer = node::testing::WirePeer::connect(node::testing::loopback(3), running.addr());
  ASSERT_EQ(peer.next_kind(), node::Message::Kind::Hello);
  ASSERT_TRUE(node::testing::eventually([&] { return running.peer_addrs().size() == 1; }));

  const core::Hash32 miner = MINER.public_key;
  // As a solo miner thread does with a block it found.
  auto mine_and_hand_over = [&] {
    core::Block block = node::testing::next_block(node, miner);
    std::optional<FoundBlockResult> result = hand_over_found_block(running.runtime(), node, block, miner);
    EXPECT_TRUE(result && !result->refusal);
    return block.hash;
  };
  auto next_announced = [&]() -> std::optional<core::Hash32> {
    while (std::optional<node::Message> m = peer.next()) {
      if (auto* announced = std::get_if<node::Message::NewBlock>(&m->body)) return announced->block.hash;
    }
    return std::nullopt;
  };

  fs::create_directories(data_dir / "ledger.bin.tmp");
  const core::Hash32 first = mine_and_hand_over();
  EXPECT_EQ(next_announced(), first);
  EXPECT_TRUE(log.shows("[LEDGER] Failed to write ledger tmp: Is a directory (os error 21)"));

  fs::remove(data_dir / "ledger.bin.tmp");
  const core::Hash32 second = mine_and_hand_over();
  EXPECT_EQ(next_announced(), second);  // saved before it is announced
  core::IoResult<std::string> saved = core::read_file(data_dir / "ledger.bin");
  ASSERT_TRUE(saved);
  core::Result<core::AccountMap> accounts = core::decode_ledger_map(core::as_bytes(*saved));
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->at(miner).balance, 2 * core::BLOCK_REWARD);
  EXPECT_EQ(log.count("[LEDGER] Failed"), 1u);
}

}  // namespace
}  // namespace olvek::cli
