// The node's one clock: a test that moves it moves every reading of the
// node's time at once, with no real wait.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/chain_testing.h"
#include "core/manual_clock.h"
#include "node/node_testing.h"
#include "node/sync/block_sync.h"
#include "node/sync/peer_requests.h"

namespace olvek::node {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::optional<std::pair<uint64_t, uint64_t>> asked(std::optional<Message> message) {
  if (!message) return std::nullopt;
  const auto* get = std::get_if<Message::GetBlocks>(&message->body);
  if (get == nullptr) return std::nullopt;
  return std::pair{get->from, get->to};
}

// One manual clock moves the download's deadline, the mempool's ages and
// the live rules' time check together.
TEST(NodeClockTest, OneClockMovesTheDeadlineTheMempoolAgeAndTheBlockTime) {
  auto clock = core::testing::ManualClock::make();
  TestNodes nodes{clock};
  OlvekNode node = nodes.with_data_dir();
  std::string log;
  // A block on the tip stamped `timestamp`, through the chain change's live rules.
  auto live_block = [&](uint64_t timestamp, const core::Hash32& miner) {
    core::Block block = core::testing::block_on(node.chain->lock_shared_blocking()->tip(), miner, {}, timestamp, 1);
    return capturing(log, [&] { return run(change_chain(node, extend_live(node, block), Relay::nobody())).ok(); });
  };
  auto node_time = [&] { return core::unix_ms(*clock).value(); };

  ASSERT_TRUE(live_block(node_time(), payer.public_key));  // funds the payer
  const core::Transaction pending = core::testing::signed_tx(payer, key_of(2), 5, 1, 1);
  put_in_mempool(node, pending);

  // The download's request falls due a whole time-out later on the node's clock.
  TestPeer server = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  PeerLink link{node, server.addr, server.sender, std::nullopt};
  ASSERT_TRUE(capturing(log, [&] { return run(handle_chain_height(link, 50)).ok(); }));
  EXPECT_EQ(asked(server.next()), (std::pair<uint64_t, uint64_t>{2, 50}));
  clock->advance(node.options->ibd_reply_timeout);
  check_download_deadline(node);
  EXPECT_TRUE(server.idle()) << "due, not yet overdue";
  clock->advance(1ms);
  capturing(log, [&] { return (check_download_deadline(node), 0); });
  EXPECT_TRUE(contains(log, "[SYNC] IBD peer 127.0.0.2:8333 did not answer in time")) << log;
  EXPECT_EQ(asked(server.next()), (std::pair<uint64_t, uint64_t>{2, 25})) << "asked again for half";

  // A pending transaction ages on it: a minute old it stays through a chain
  // change, an hour old it leaves with the next.
  ASSERT_TRUE(live_block(node_time(), key_of(3)));
  EXPECT_EQ(mempool_ids(node), std::set<std::string>{pending.hash_hex()});
  clock->advance(node.options->mempool_limits.max_age);

  // The live rules judge a block's time by it: the system's time is now an
  // hour away from the node's.
  EXPECT_FALSE(live_block(core::system_time_ms().value(), key_of(3)));
  EXPECT_TRUE(live_block(node_time(), key_of(3)));
  EXPECT_EQ(mempool_ids(node), std::set<std::string>{}) << "an hour old, it expired with the chain change";
}

}  // namespace
}  // namespace olvek::node
