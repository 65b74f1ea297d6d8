/*
 * Tests for the node handle: starting from a temporary store or a data directory, sharing state
 * between copies of the handle, reading status from cached figures, submitting mined blocks, and
 * broadcasting. The NodeTest fixture gives each test a scratch directory, and nodes are built with
 * the testing chain parameters and their log captured, so only the lines a test asks for reach it.
 * Coroutines run to completion through run, or through an io_context when a test must see what is
 * still waiting. Attached TestPeers record the messages queued for them. Most tests compare
 * NodeStatus figures, the mempool and the saved ledger file before and after one action.
 */
#include "node/node.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/chain_testing.h"
#include "core/genesis.h"
#include "core/raw_chain_store.h"
#include "core/store_reads.h"
#include "node/fake_frame.h"
#include "node/node_testing.h"
#include "node/peers/broadcast.h"
#include "node/run_awaitable.h"
#include "node/scenario_oracle.h"
#include "node/status.h"
#include "node/sync/mined_block.h"
#include "node/wire/protocol.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Block;
using core::Hash32;
using core::Transaction;
using core::testing::ScratchDir;

using namespace testing;

// The reward recipient for most blocks submitted in these tests.
const Hash32 MINER = key_of(1);

// Registers a peer with the manager but gives it no TestPeer queue. It still counts in status and
// in the broadcast line's peer total, which is why a broadcast logs "3 peers" while only two peers
// are checked for messages.
void add_unattached_peer(const OlvekNode& node, const char* text) {
  node.peer_manager->with(
      [&](PeerManager& peers) { peers.add_peer(*parse_socket_addr(text), PeerDirection::Inbound); });
}

// Each test gets a fresh ScratchDir, so stores, temporary directories and ledger files never leak
// between tests.
struct NodeTest : ::testing::Test {
  ScratchDir scratch;

  // The testing chain parameters give difficulty 1, which the start-up test reads back through
  // status. The temporary directory is created up front under the scratch path, so temporary
  // stores land inside it and the start-up test can search it for a ledger file.
  NodeOptions options() const {
    NodeOptions o;
    o.chain_params = core::ChainParams::testing();
    o.temp_dir = scratch.path / "tmp";
    fs::create_directories(o.temp_dir);
    return o;
  }
  // Port 18333 is the value the copy test expects to find untouched on the original handle.
  NodeConfig config_at(std::optional<fs::path> data_dir) const {
    NodeConfig config;
    config.data_dir = std::move(data_dir);
    config.port = 18333;
    return config;
  }
  // Output is always captured into a local string so the test log stays quiet. It is handed back
  // only when the caller asks for it.
  OlvekNode create(std::optional<fs::path> data_dir, std::string* log = nullptr) const {
    std::string out;
    OlvekNode node = capturing(out, [&] { return OlvekNode::create(config_at(std::move(data_dir)), options()); });
    if (log != nullptr) *log = out;
    return node;
  }
  // Submits with the node's lines captured into `log`.
  static bool submit(const OlvekNode& node, Block block, std::string* log = nullptr) {
    // Runs the submission coroutine to completion on the calling thread and returns whether the
    // block was accepted.
    std::string out;
    bool accepted = capturing(out, [&] { return run(submit_mined_block(node, std::move(block))); });
    if (log != nullptr) *log = out;
    return accepted;
  }
  // This directory is not created here. Opening a node on it makes chain.db and ledger.bin inside,
  // as the start-up test checks.
  fs::path data_dir() const { return scratch.path / "home" / "data" / ".olvek"; }
};

// ---- Start-up ----

// Makes two nodes without a data directory and exits with 0 when their
// stores are "_0" and "_1" after this process's id.
[[noreturn]] void exit_after_naming_two_temporary_stores() {
  // Runs in the death test's child process, so the process-wide store counter starts fresh there.
  ScratchDir scratch;
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = scratch.path;
  std::string out;
  capturing(out, [&] {
    // Two nodes are created in a row so the counter must give out both 0 and 1.
    OlvekNode::create(NodeConfig{}, options);
    return OlvekNode::create(NodeConfig{}, options);
  });
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path)) names.insert(entry.path().filename().string());
  // The expected names are the prefix, this process's id, and a counter value starting at 0.
  std::string prefix = "olvek_node_" + std::to_string(::getpid()) + "_";
  bool right = names == std::set<std::string>{prefix + "0", prefix + "1"};
  // Every name found is printed to stderr, so a failing exit shows which stores were actually
  // made.
  for (const std::string& name : names) std::fprintf(stderr, "%s\n", name.c_str());
  fs::remove_all(scratch.path);
  // The exit code is the only result the parent sees: 0 when exactly the two expected names exist.
  std::exit(right ? 0 : 1);
}

// Earlier tests in this process have already made temporary stores. Only a fresh process shows
// numbering that starts from zero.
TEST(NodeStartDeathTest, TemporaryStoresAreNumberedFromZeroInTheProcess) {
  // The numbering is process-wide, so it is seen from a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_after_naming_two_temporary_stores(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NodeTest, StartUpFiguresFollowTheStoreItOpens) {
  struct Case {
    const char* label;
    bool with_data_dir;
    uint64_t accounts;
    uint64_t supply;
    std::string log;
  };
  // The first case expects no accounts and no supply; the second expects one premine account
  // holding PREMINE_BALANCE.
  const std::vector<Case> cases = {
      {"a temporary store with an empty ledger", false, 0, 0,
       "[CHAIN] Fresh chain \xE2\x80\x94 genesis written to RocksDB\n"},
      {"a fresh data directory with the premine", true, 1, core::PREMINE_BALANCE,
       "Loaded state from disk \xE2\x80\x94 height: 0, accounts: 1\n"},
  };
  std::set<Hash32> node_keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string log;
    OlvekNode node = create(c.with_data_dir ? std::optional(data_dir()) : std::nullopt, &log);
    NodeStatus status = run(node_status(node));
    EXPECT_EQ(status.chain_height, 0u);
    EXPECT_EQ(status.best_hash, core::to_hex(core::genesis_block().hash));
    EXPECT_EQ(status.difficulty, 1u) << "the options' chain parameters reach the store";
    EXPECT_EQ(status.account_count, c.accounts);
    EXPECT_EQ(status.total_supply, c.supply);
    EXPECT_EQ(node.config.data_dir.has_value(), c.with_data_dir);
    EXPECT_FALSE(node.sync_ready_flag->load());
    EXPECT_FALSE(node.download->with([](DownloadState& d) { return d.holder.has_value(); }));
    // Both current cases carry a log line. The empty branch covers a case whose start is expected
    // to print nothing.
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(contains(log, "INFO")) << log;
      EXPECT_TRUE(log.ends_with(c.log)) << log;
    }
    // The set grows by one only when each node's finality key differs from every earlier one.
    node_keys.insert(node.finality_manager->signing_key->public_key);
  }
  EXPECT_EQ(node_keys.size(), cases.size()) << "every node makes its own key";
  EXPECT_TRUE(fs::is_directory(data_dir() / "chain.db"));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "ledger.bin"));
  // Searches only the temporary directory: the data-directory case is expected to write its ledger
  // file elsewhere.
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path / "tmp")) {
    EXPECT_NE(entry.path().filename(), "ledger.bin") << "a temporary node never saves its ledger";
  }
}

// A node's start reads a few blocks of its chain, whatever its height: the
// account and transaction index is kept in the store, and a ledger file at
// the chain's tip needs only the tip to be trusted.
TEST_F(NodeTest, StartUpReadsAFewBlocksWhateverTheChainsHeight) {
  std::vector<uint64_t> reads;  // from the store, at each height
  // Two heights, 20 and 400, so any read that grows with the chain shows up as a difference
  // between them.
  for (uint64_t height : {uint64_t{20}, uint64_t{400}}) {
    SCOPED_TRACE(height);
    const fs::path dir = scratch.path / ("chain_of_" + std::to_string(height));
    std::vector<Block> blocks;
    for (uint64_t h = 1; h <= height; ++h) {
      const Block& below = blocks.empty() ? core::genesis_block() : blocks.back();
      // Each block is stamped 30 seconds after its parent and pays BLOCK_REWARD to MINER.
      blocks.push_back(core::testing::raw_block_on(below, MINER, {}, below.timestamp + 30'000, core::BLOCK_REWARD));
    }
    fs::create_directories(dir);
    // The chain is written straight to the store with no ledger file, so the first open has to
    // index it.
    core::testing::write_raw_chain(dir / "chain.db", blocks);
    {
      OlvekNode first = create(dir);  // indexes the chain once and writes the ledger file
      // Waiting for the save means the counted open below finds a ledger file at the tip.
      first.ledger_saver->wait();
    }
    std::optional<OlvekNode> node;
    {
      // Reads are counted only while this object lives, so the first open's indexing is not
      // included.
      core::testing::StoreReads counted;  // what this thread reads: all of the start
      node = create(dir);
      reads.push_back(counted.count());
    }
    EXPECT_EQ(node->chain->lock_blocking()->height, height);
  }
  // Equal counts at 20 and 400 blocks show that start-up cost does not grow with height. The cap
  // of 12 bounds it outright.
  EXPECT_EQ(reads[0], reads[1]) << "the same reads at 20 and at 400 blocks";
  EXPECT_LE(reads[1], 12u);
}

TEST_F(NodeTest, AnExistingDataDirectoryIsReopenedWithWhatWasSaved) {
  Block block;
  core::Ledger ledger;
  {
    // The inner scope ends this node, and with it the last copy of the handle, before the file is
    // checked.
    OlvekNode node = create(data_dir());
    block = next_block(node, MINER);
    ASSERT_TRUE(submit(node, block));
    ledger = *node.ledger->lock_shared_blocking();
  }
  // The node's last copy is gone: the save its block asked has ended.
  EXPECT_TRUE(saved_ledger_is(data_dir() / "ledger.bin", ledger, block));
  std::string log;
  OlvekNode reopened = create(data_dir(), &log);
  // Two accounts: the premine and MINER's reward from the block applied above.
  EXPECT_TRUE(log.ends_with("Loaded state from disk \xE2\x80\x94 height: 1, accounts: 2\n")) << log;
  NodeStatus status = run(node_status(reopened));
  EXPECT_EQ(status.chain_height, 1u);
  EXPECT_EQ(status.best_hash, core::to_hex(block.hash));
  EXPECT_EQ(status.account_count, 2u);
  EXPECT_EQ(status.total_supply, core::PREMINE_BALANCE + core::BLOCK_REWARD);
}

// ---- Sharing ----

TEST_F(NodeTest, CopiesOfTheHandleSeeEachOthersChanges) {
  // Each case pairs a change with a check of whether another handle sees it. The same cases run
  // once through the original and once through the copy.
  struct Case {
    const char* label;
    std::function<void(const OlvekNode&)> change;
    std::function<bool(const OlvekNode&)> seen;
  };
  const std::vector<Case> cases = {
      {"an applied block", [](const OlvekNode& n) { ASSERT_TRUE(submit(n, next_block(n, MINER))); },
       [](const OlvekNode& n) {
         return run(node_status(n)).chain_height == 1 && n.ledger->lock_shared_blocking()->balance(MINER) > 0;
       }},
      {"a peer", [](const OlvekNode& n) { add_unattached_peer(n, "127.0.0.9:4000"); },
       [](const OlvekNode& n) { return run(node_status(n)).peer_count == 1; }},
      {"a counter", [](const OlvekNode& n) { n.status_figures->total_supply.store(99); },
       [](const OlvekNode& n) { return run(node_status(n)).total_supply == 99; }},
      {"the sync flag", [](const OlvekNode& n) { n.sync_ready_flag->store(true); },
       [](const OlvekNode& n) { return n.sync_ready_flag->load(); }},
      {"the download slot",
       [](const OlvekNode& n) {
         n.download->with([](DownloadState& d) { d.holder = parse_socket_addr("127.0.0.2:1"); });
       },
       [](const OlvekNode& n) { return n.download->with([](DownloadState& d) { return d.holder.has_value(); }); }},
      {"a known peer",
       [](const OlvekNode& n) { n.known_peers->lock_blocking()->insert(*parse_socket_addr("127.0.0.3:1")); },
       [](const OlvekNode& n) { return n.known_peers->lock_shared_blocking()->size() == 1; }},
      {"a mempool entry",
       [](const OlvekNode& n) {
         put_in_mempool(n, core::testing::signed_tx(core::testing::test_key(2), key_of(3), 1, 1, 1));
       },
       [](const OlvekNode& n) { return run(node_status(n)).mempool_size == 1; }},
  };
  for (bool from_copy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (from_copy ? ", made through the copy" : ", made through the original"));
      ScratchDir own;
      // Each case gets its own temporary directory, so stores and state from earlier cases cannot
      // satisfy the check.
      OlvekNode original = OlvekNode::create(config_at(std::nullopt), [&] {
        NodeOptions o = options();
        o.temp_dir = own.path;
        return o;
      }());
      // The copy shares the node's state with the original; only config is its own, as a later
      // test checks.
      OlvekNode copy = original;
      c.change(from_copy ? copy : original);
      EXPECT_TRUE(c.seen(from_copy ? original : copy));
    }
  }
}

// A node made in a process that may use only some of the machine's cores
// (as under taskset) checks proofs on that many threads, each with its own
// scratchpads: no more than it can run at once.
TEST_F(NodeTest, ProofChecksAreSizedByTheCoresTheProcessMayUse) {
  // The process's current affinity is saved so it can be restored after each restricted creation.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  for (size_t cores : {size_t{1}, size_t{2}}) {
    // A machine that allows fewer cores than the case needs skips that case instead of failing.
    if (cores > cpus.size()) continue;
    SCOPED_TRACE(cores);
    cpu_set_t some;
    CPU_ZERO(&some);
    // The first `cores` allowed CPUs form the restricted set.
    for (size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    OlvekNode node = OlvekNode::create(config_at(std::nullopt), options());
    // Affinity is restored right after the node is made and before the check, so a failed
    // expectation never leaves the rest of the run pinned.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(node.proof_verifier->threads(), cores);
  }
}

TEST_F(NodeTest, ACopyKeepsItsOwnConfiguration) {
  OlvekNode original = create(std::nullopt);
  OlvekNode copy = original;
  copy.config.port = 1;
  copy.config.seeds = std::vector{*parse_socket_addr("127.0.0.5:8333")};
  EXPECT_EQ(original.config.port, 18333);
  EXPECT_FALSE(original.config.seeds);
}

// ---- status ----

TEST_F(NodeTest, StatusCountsPeersAndMempoolAndReadsCachedFiguresWithoutTheChainLock) {
  OlvekNode node = create(data_dir());
  TestPeer in = TestPeer::attach(node, "127.0.0.2:5000", PeerDirection::Inbound);
  TestPeer out1 = TestPeer::attach(node, "127.0.0.3:8333", PeerDirection::Outbound);
  TestPeer out2 = TestPeer::attach(node, "127.0.0.4:8333", PeerDirection::Outbound);
  put_in_mempool(node, core::testing::signed_tx(core::testing::test_key(2), key_of(3), 1, 1, 1));
  // Figures that lag the chain, as between two refreshes.
  node.status_figures->height.store(77);
  // The high 32 bits hold 5 and the low 32 bits hold 9. Status is expected to report only the 9.
  node.status_figures->difficulty.store((uint64_t{5} << 32) | 9);
  node.status_figures->account_count.store(12);
  node.status_figures->total_supply.store(345);
  node.status_figures->best_hash_hex.with([](std::string& hex) { hex = std::string(64, 'a'); });

  // Both locks are held for the rest of the test, so any attempt by node_status to take either
  // would block it.
  auto chain_held = node.chain->lock_blocking();
  auto ledger_held = node.ledger->lock_blocking();
  asio::io_context ctx;
  std::optional<NodeStatus> status;
  asio::co_spawn(ctx, node_status(node), [&](std::exception_ptr e, NodeStatus s) {
    if (e) std::rethrow_exception(e);
    status = s;
  });
  // poll runs only handlers that are ready. If status waited on a held lock, it would never finish
  // and status would stay empty.
  ctx.poll();
  ASSERT_TRUE(status.has_value()) << "status waited for the chain or ledger lock";
  EXPECT_EQ(status->peer_count, 3u);
  EXPECT_EQ(status->inbound_count, 1u);
  EXPECT_EQ(status->outbound_count, 2u);
  EXPECT_EQ(status->mempool_size, 1u);
  EXPECT_EQ(status->chain_height, 77u);
  EXPECT_EQ(status->difficulty, 9u) << "only the low 32 bits hold the difficulty";
  EXPECT_EQ(status->account_count, 12u);
  EXPECT_EQ(status->total_supply, 345u);
  EXPECT_EQ(status->best_hash, std::string(64, 'a'));
}

// ---- submit_mined_block ----

TEST_F(NodeTest, AnAcceptedBlockIsAppliedSavedCleanedOutAndBroadcast) {
  for (bool with_data_dir : {true, false}) {
    SCOPED_TRACE(with_data_dir ? "with a data directory" : "on a temporary store");
    ScratchDir own;
    OlvekNode node = OlvekNode::create(config_at(with_data_dir ? std::optional(own.path / "d") : std::nullopt), [&] {
      NodeOptions o = options();
      o.temp_dir = own.path / "t";
      fs::create_directories(o.temp_dir);
      return o;
    }());
    NodeStatus before = run(node_status(node));
    // The first block pays key_of(1), the account that test_key(1) spends from below.
    ASSERT_TRUE(submit(node, next_block(node, MINER)));  // gives the miner funds to spend

    // Two payments from one sender with sequences 1 and 2 and a fee of 10 each. Only the first
    // goes into the next block.
    Transaction spent = core::testing::signed_tx(core::testing::test_key(1), key_of(4), 1'000, 10, 1);
    Transaction waiting = core::testing::signed_tx(core::testing::test_key(1), key_of(5), 2'000, 10, 2);
    put_in_mempool(node, spent);
    put_in_mempool(node, waiting);
    TestPeer a = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
    TestPeer b = TestPeer::attach(node, "127.0.0.3:6000", PeerDirection::Inbound);
    add_unattached_peer(node, "127.0.0.4:6000");
    Block block = next_block(node, key_of(6), {spent});

    std::string log;
    ASSERT_TRUE(submit(node, block, &log));

    NodeStatus after = run(node_status(node));
    EXPECT_EQ(after.chain_height, 2u);
    EXPECT_EQ(after.best_hash, core::to_hex(block.hash));
    EXPECT_EQ(after.difficulty, node.chain->lock_shared_blocking()->difficulty);
    // `before` is taken ahead of both blocks, so three new accounts appear: MINER, key_of(6) and
    // the recipient key_of(4).
    EXPECT_EQ(after.account_count, before.account_count + 3) << "two miners and the recipient";
    // Supply rises by two block rewards and falls by the mined payment's fee of 10.
    EXPECT_EQ(after.total_supply, before.total_supply + 2 * core::BLOCK_REWARD - spent.fee);
    EXPECT_EQ(mempool_ids(node), std::set<std::string>{waiting.hash_hex()});
    for (TestPeer* peer : {&a, &b}) {
      // Each attached peer gets the new block first, then the hash of the transaction still
      // pending, and nothing else.
      EXPECT_EQ(peer->next(), std::optional(Message{Message::NewBlock{block}}));
      EXPECT_EQ(peer->next(), std::optional(Message{Message::TxHashes{{waiting.hash_hex()}}}));
      EXPECT_TRUE(peer->idle());
    }
    // The peer count of 3 includes the unattached peer, even though it never receives a message.
    std::string broadcast_line =
        "[BROADCAST] Block #2 hash: " + core::short_hex(block.hash, 16) + "\xE2\x80\xA6 \xE2\x86\x92 3 peers\n";
    EXPECT_TRUE(contains(log, broadcast_line)) << log;
    EXPECT_TRUE(log.ends_with("Pool block #2 accepted and broadcast\n")) << log;
    EXPECT_TRUE(consistent(node));

    if (with_data_dir) {
      // The saved file is decoded and compared against the in-memory accounts, not just checked
      // for existence.
      std::string saved = file_bytes(own.path / "d" / "ledger.bin");
      auto decoded =
          core::decode_ledger_map(core::ByteView(reinterpret_cast<const uint8_t*>(saved.data()), saved.size()));
      ASSERT_TRUE(decoded.ok());
      EXPECT_TRUE(*decoded == node.ledger->lock_shared_blocking()->accounts) << "the file holds the new ledger";
    } else {
      for (const auto& entry : fs::recursive_directory_iterator(own.path)) {
        EXPECT_NE(entry.path().filename(), "ledger.bin");
      }
    }
  }
}

TEST_F(NodeTest, ARefusedBlockChangesNothing) {
  struct Case {
    const char* label;
    // Builds the block to submit; may submit others first.
    std::function<Block(const OlvekNode&, const Transaction&)> make;
    // An empty line means the refusal is expected to log nothing at all.
    std::string line;  // empty: refused silently
  };
  const std::vector<Case> cases = {
      {"the same block a second time",
       [](const OlvekNode& n, const Transaction&) {
         // The block is applied once here and then returned to be submitted a second time.
         Block block = next_block(n, MINER);
         EXPECT_TRUE(submit(n, block));
         return block;
       },
       ""},
      {"an index two above the cached height",
       [](const OlvekNode& n, const Transaction& tx) {
         // With the cached height at 0, an index of 2 is refused before the chain is asked, and
         // nothing is logged.
         return remined(next_block(n, MINER, {tx}), [](Block& b) { b.index += 1; });
       },
       ""},
      {"a height the chain reached after the cached figures were taken",
       [](const OlvekNode& n, const Transaction&) {
         // Both blocks are built on genesis. Applying `first` directly to the chain bypasses the
         // status figures, so the cached height stays 0 while the chain is at 1.
         Block competing = next_block(n, key_of(7));
         Block first = next_block(n, MINER);
         std::string ignored;
         capturing(ignored, [&] {
           auto chain = n.chain->lock_blocking();
           auto ledger = n.ledger->lock_blocking();
           return chain->apply_block(first, *ledger, first.timestamp).ok();
         });
         return competing;  // passes the cached-height test, then the chain refuses it
       },
       "Pool block #1 rejected: InvalidBlock\n"},
      {"a reward one above the block reward",
       [](const OlvekNode& n, const Transaction& tx) {
         return remined(next_block(n, MINER, {tx}), [](Block& b) { b.reward += 1; });
       },
       "Pool block #1 rejected: InvalidBlock\n"},
      {"another parent",
       [](const OlvekNode& n, const Transaction& tx) {
         return remined(next_block(n, MINER, {tx}), [](Block& b) { b.prev_hash[0] ^= 1; });
       },
       "Pool block #1 rejected: InvalidBlock\n"},
      {"a timestamp far ahead of the clock",
       [](const OlvekNode& n, const Transaction& tx) {
         // The timestamp is moved 600'000 ms, ten minutes, ahead of the clock.
         return remined(next_block(n, MINER, {tx}), [](Block& b) { b.timestamp += 600'000; });
       },
       "Pool block #1 rejected: InvalidBlock\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir own;
    std::string ignored;
    OlvekNode node = capturing(ignored, [&] { return OlvekNode::create(config_at(own.path), options()); });
    Transaction tx = core::testing::signed_tx(core::testing::test_key(2), key_of(3), 5, 1, 1);
    Block block = c.make(node, tx);
    // The transaction goes into the mempool after the block is built. Every case then expects
    // exactly one pending entry afterwards.
    put_in_mempool(node, tx);
    TestPeer peer = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
    NodeStatus before = run(node_status(node));
    node.ledger_saver->wait();  // a case that applied a block first has its save asked
    // The file's bytes are taken before the submission so any rewrite caused by the refused block
    // would show.
    std::string ledger_file = file_bytes(own.path / "ledger.bin");

    std::string log;
    EXPECT_FALSE(submit(node, block, &log));

    if (c.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(log.ends_with(c.line)) << log;
    }
    NodeStatus after = run(node_status(node));
    EXPECT_EQ(after.chain_height, before.chain_height);
    EXPECT_EQ(after.best_hash, before.best_hash);
    EXPECT_EQ(after.account_count, before.account_count);
    EXPECT_EQ(after.total_supply, before.total_supply);
    EXPECT_EQ(after.mempool_size, 1u);
    EXPECT_TRUE(peer.idle()) << "nothing was broadcast";
    EXPECT_EQ(file_bytes(own.path / "ledger.bin"), ledger_file);
    // Consistency is checked only when the figures match the chain. The third case left them
    // behind on purpose.
    if (node.status_figures->height.load() == node.chain->lock_shared_blocking()->height) {
      EXPECT_TRUE(consistent(node));  // except where the case moved the chain behind the figures' back
    }
  }
}

// A failed save is reported and stops nothing: the block is kept and the
// peers hear of it.
TEST_F(NodeTest, AFailedLedgerSaveIsReportedAndTheSubmissionGoesOn) {
  OlvekNode node = create(data_dir());
  // The block's miner pays it: it stays pending on the new account.
  Transaction tx = core::testing::signed_tx(core::testing::test_key(1), key_of(3), 5, 1, 1);
  put_in_mempool(node, tx);
  TestPeer peer = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  // A non-empty directory where the file should be: the rename over it fails.
  fs::remove(data_dir() / "ledger.bin");
  fs::create_directories(data_dir() / "ledger.bin" / "in-the-way");
  Block block = next_block(node, MINER);

  std::string log;
  const bool accepted = capturing(log, [&] {
    // The wait happens inside the capture so the saver's failure line lands in this log.
    const bool submitted = run(submit_mined_block(node, block));
    node.ledger_saver->wait();
    return submitted;
  });
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(contains(log, "[LEDGER] Failed to rename ledger: ")) << log;
  EXPECT_TRUE(contains(log, "accepted and broadcast")) << log;
  NodeStatus status = run(node_status(node));
  EXPECT_EQ(status.chain_height, 1u);
  EXPECT_EQ(status.best_hash, core::to_hex(block.hash));
  // The pending payment was not in the block, so it is still in the mempool.
  EXPECT_EQ(status.mempool_size, 1u);
  EXPECT_EQ(peer.next(), std::optional(Message{Message::NewBlock{block}}));
}

TEST_F(NodeTest, ConcurrentSubmissionsAtOneHeightApplyExactlyOne) {
  OlvekNode node = create(std::nullopt);
  std::vector<Block> candidates;
  // Six candidates from different miners, all built on genesis at height 1.
  for (uint8_t miner = 10; miner < 16; ++miner) candidates.push_back(next_block(node, key_of(miner)));

  asio::io_context ctx;
  std::atomic<int> accepted{0};
  std::string winner;
  std::mutex winner_mutex;
  for (const Block& block : candidates) {
    asio::co_spawn(ctx, submit_mined_block(node, block),
                   [&, hash = core::to_hex(block.hash)](std::exception_ptr e, bool ok) {
                     if (e || !ok) return;
                     accepted.fetch_add(1);
                     std::lock_guard<std::mutex> hold(winner_mutex);
                     winner = hash;
                   });
    // Status reads are interleaved with the submissions to exercise the cached figures while
    // blocks race.
    asio::co_spawn(ctx, node_status(node), [](std::exception_ptr, NodeStatus) {});
  }
  std::string log;
  capturing(log, [&] {
    std::vector<std::thread> workers;
    // Four threads share one io_context, so submissions really do run at the same time.
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { ctx.run(); });
    for (std::thread& worker : workers) worker.join();
    return 0;
  });
  EXPECT_EQ(accepted.load(), 1);
  NodeStatus status = run(node_status(node));
  EXPECT_EQ(status.chain_height, 1u);
  EXPECT_EQ(node.chain->lock_shared_blocking()->height, 1u);
  EXPECT_EQ(status.best_hash, winner);
  // A temporary store starts with an empty ledger, so the single winner's reward account is the
  // only account.
  EXPECT_EQ(status.account_count, 1u) << "one reward, in an empty ledger";
}

// ---- Broadcasts ----

TEST_F(NodeTest, BroadcastsReachEveryAttachedQueue) {
  OlvekNode node = create(std::nullopt);
  std::string log;
  capturing(log, [&] {
    // With nothing attached, the block broadcast still logs its line, with a count of 0 peers.
    broadcast_block(*node.peer_manager, core::genesis_block());
    return 0;
  });
  EXPECT_TRUE(log.ends_with("[BROADCAST] Block #0 hash: " + core::short_hex(core::genesis_block().hash, 16) +
                            "\xE2\x80\xA6 \xE2\x86\x92 0 peers\n"))
      << log;

  TestPeer a = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  TestPeer b = TestPeer::attach(node, "127.0.0.3:7000", PeerDirection::Inbound);
  add_unattached_peer(node, "127.0.0.4:7000");
  Transaction tx = core::testing::signed_tx(core::testing::test_key(2), key_of(3), 5, 1, 1);
  capturing(log, [&] {
    broadcast_tx(*node.peer_manager, tx);
    return 0;
  });
  // The capture replaces the earlier log, so an empty string means the transaction broadcast
  // itself printed nothing.
  EXPECT_EQ(log, "") << "a transaction broadcast logs nothing";
  // Both attached peers, inbound and outbound, get exactly one Tx message each.
  for (TestPeer* peer : {&a, &b}) {
    EXPECT_EQ(peer->next(), std::optional(Message{Message::Tx{tx}}));
    EXPECT_TRUE(peer->idle());
  }
}

}  // namespace
}  // namespace olvek::node
