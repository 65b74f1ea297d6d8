#include "cli/companion_tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/test_node.h"
#include "core/blockchain.h"
#include "core/chain_testing.h"
#include "core/ledger.h"
#include "node/status.h"
#include "node/status_figures.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::ScratchDir;
using testing::CapturedStream;
using testing::eventually;
using testing::test_node;

node::NodeStatus sample_status() {
  node::NodeStatus s;
  s.chain_height = 1234;
  s.best_hash = "00000a1b2c3d4e5f60718293a4b5c6d7e8f90011223344556677889900aabbcc";
  s.difficulty = 14;
  s.peer_count = 3;
  s.inbound_count = 1;
  s.outbound_count = 2;
  s.mempool_size = 5;
  s.account_count = 9;
  s.total_supply = 20'000'015'850'000;
  return s;
}

TEST(CompanionTasksTest, StatusLine) {
  struct Case {
    std::string label;
    std::function<void(node::NodeStatus&)> change;
    uint64_t uptime;
    std::string line;
  };
  const Case cases[] = {
      {"a running node",
       {},
       3'725,
       " [NODE] height: 1234  |  hash: 00000a1b2c\xE2\x80\xA6  |  peers: 3 (in:1 out:2)  |  mempool: 5 tx  |  "
       "mined: 19558.90 OVK  |  uptime: 01:02:05"},
      {"no peers, nothing pending, a young node",
       [](node::NodeStatus& s) { s.peer_count = s.inbound_count = s.outbound_count = s.mempool_size = 0; }, 0,
       " [NODE] height: 1234  |  hash: 00000a1b2c\xE2\x80\xA6  |  peers: 0 (in:0 out:0)  |  mempool: 0 tx  |  "
       "mined: 19558.90 OVK  |  uptime: 00:00:00"},
      {"a hash of exactly 10 characters", [](node::NodeStatus& s) { s.best_hash = "0123456789"; }, 59,
       " [NODE] height: 1234  |  hash: 0123456789\xE2\x80\xA6  |  peers: 3 (in:1 out:2)  |  mempool: 5 tx  |  "
       "mined: 19558.90 OVK  |  uptime: 00:00:59"},
      {"a shorter hash is shown whole", [](node::NodeStatus& s) { s.best_hash = "abc"; }, 360'000,
       " [NODE] height: 1234  |  hash: abc  |  peers: 3 (in:1 out:2)  |  mempool: 5 tx  |  "
       "mined: 19558.90 OVK  |  uptime: 100:00:00"},
      {"the genesis block alone: the premine is not mined",
       [](node::NodeStatus& s) {
         s.chain_height = 0;
         s.total_supply = core::PREMINE_BALANCE;
       },
       1,
       " [NODE] height: 0  |  hash: 00000a1b2c\xE2\x80\xA6  |  peers: 3 (in:1 out:2)  |  mempool: 5 tx  |  "
       "mined: 0.00 OVK  |  uptime: 00:00:01"},
      {"one block, whatever fees burnt", [](node::NodeStatus& s) { s.chain_height = 1, s.total_supply = 5'000; }, 1,
       " [NODE] height: 1  |  hash: 00000a1b2c\xE2\x80\xA6  |  peers: 3 (in:1 out:2)  |  mempool: 5 tx  |  "
       "mined: 15.85 OVK  |  uptime: 00:00:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    node::NodeStatus status = sample_status();
    if (c.change) c.change(status);
    EXPECT_EQ(status_line(status, c.uptime), c.line);
  }
}

TEST(CompanionTasksTest, SnapshotCarriesTheWholeHash) {
  node::NodeStateFile file = state_snapshot(sample_status(), 77, 1'700'000'000, 4321);
  EXPECT_EQ(file, (node::NodeStateFile{.chain_height = 1234,
                                       .best_hash = sample_status().best_hash,
                                       .peer_count = 3,
                                       .inbound_count = 1,
                                       .outbound_count = 2,
                                       .mempool_size = 5,
                                       .total_supply = 20'000'015'850'000,
                                       .uptime_secs = 77,
                                       .updated_at = 1'700'000'000,
                                       .difficulty = 14,
                                       .pid = 4321}));
}

// With a period of milliseconds: each pass prints the line and rewrites the
// snapshot with the node's figures at that moment.
TEST(CompanionTasksTest, HeartbeatPrintsAndRewritesTheSnapshot) {
  ScratchDir scratch;
  const fs::path data_dir = scratch / "data";
  node::OlvekNode node = test_node(scratch, data_dir);
  const fs::path state_path = data_dir / "node-state.json";
  CapturedStream out;
  boost::asio::io_context runtime;
  start_heartbeat_task(runtime, node, StatusFile::starting_now(node, state_path), out.file());
  std::thread worker([&] { runtime.run(); });

  eventually([&] { return node::NodeStateFile::load(state_path).has_value(); });
  {
    auto chain = node.chain->lock_blocking();
    auto ledger = node.ledger->lock_blocking();
    core::Block block = core::testing::extend(*chain, *ledger, core::testing::test_key(1).public_key);
    refresh_status_figures(*node.status_figures, *chain, *ledger, block.hash);
  }
  eventually([&] {
    std::optional<node::NodeStateFile> file = node::NodeStateFile::load(state_path);
    return file && file->chain_height == 1;
  });
  runtime.stop();
  worker.join();

  node::NodeStateFile file = *node::NodeStateFile::load(state_path);
  EXPECT_EQ(file.best_hash, best_hash(*node.status_figures));
  EXPECT_EQ(file.total_supply, node.status_figures->total_supply.load());
  EXPECT_GT(file.updated_at, 1'700'000'000u);
  EXPECT_EQ(file.pid, static_cast<uint64_t>(::getpid()));
  const std::string lines = out.text();
  EXPECT_TRUE(lines.starts_with(" [NODE] height: 0  |  hash: ")) << lines;
  EXPECT_NE(lines.find("\n [NODE] height: 1  |  hash: "), std::string::npos) << lines;
}

}  // namespace
}  // namespace olvek::cli
