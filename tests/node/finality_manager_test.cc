/*
 * Tests NodeFinalityManager: the required acknowledgement count is raised to at least one, each
 * manager signs with its own key, acknowledgements count only when they verify and name a tracked
 * transaction, a rejection stays the answer, and the seen-sequence table keeps the first hash per
 * sender and sequence. Each coroutine operation is driven to completion with run, and state is
 * checked through the tracker's and seen_sequences' locks. A shared ManualClock makes finalization
 * times exact.
 */
#include "node/finality_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/manual_clock.h"
#include "core/wallet.h"
#include "node/run_awaitable.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using core::TransactionStatus;

using testing::run;

// Only the first byte differs, so each n up to 255 gives a distinct hash.
core::Hash32 id(uint8_t n) {
  core::Hash32 h{};
  h[0] = n;
  return h;
}

struct FinalityManagerTest : ::testing::Test {
  std::shared_ptr<core::testing::ManualClock> clock = core::testing::ManualClock::make();
  // The fixture's manager needs one acknowledgement and reads the clock the tests advance.
  NodeFinalityManager manager{1, core::Wallet::generate().signing_key, clock};
};

TEST_F(FinalityManagerTest, RequiredCountIsAtLeastOne) {
  // Both 0 and 1 must give 1.
  for (uint32_t required : {0u, 1u}) {
    NodeFinalityManager m(required, core::Wallet::generate().signing_key);
    EXPECT_EQ(m.tracker->lock_shared_blocking()->required_acks, 1u) << required;
  }
  EXPECT_EQ(NodeFinalityManager::for_node_start().tracker->lock_shared_blocking()->required_acks, 1u);
}

TEST_F(FinalityManagerTest, EachStartSignsWithAFreshKey) {
  NodeFinalityManager a = NodeFinalityManager::for_node_start();
  NodeFinalityManager b = NodeFinalityManager::for_node_start();
  core::TxAck from_a = a.create_ack(id(1));
  core::TxAck from_b = b.create_ack(id(1));
  EXPECT_NE(from_a.peer_pubkey, from_b.peer_pubkey);
  EXPECT_EQ(from_a.peer_pubkey, a.signing_key->public_key);
  EXPECT_EQ(from_a.tx_hash, id(1));
  EXPECT_TRUE(from_a.verify().ok());
  EXPECT_TRUE(from_b.verify().ok());
}

TEST_F(FinalityManagerTest, AcknowledgementsCountOnlyForKnownTransactions) {
  NodeFinalityManager peer = NodeFinalityManager::for_node_start();
  core::TxAck forged = peer.create_ack(id(3));
  // One flipped bit breaks the signature while the hash and key still name a pending transaction.
  forged.signature[0] ^= 1;
  // Tracked at the clock's start, so the 250 ms advance below shows up as 250 in the finalized
  // status.
  manager.tracker->lock_blocking()->track(id(3), core::monotonic_ms(*clock));
  struct Case {
    const char* label;
    core::TxAck ack;
    std::optional<TransactionStatus> answer;
  };
  const std::vector<Case> cases = {
      {"a transaction never seen", peer.create_ack(id(9)), std::nullopt},
      {"a forged acknowledgement of a pending one", forged, std::nullopt},
      {"a valid one completes the count", peer.create_ack(id(3)), TransactionStatus::finalized(250, 1)},
      {"after that, the stored outcome", peer.create_ack(id(3)), TransactionStatus::finalized(250, 1)},
  };
  // Advanced before any acknowledgement is recorded, so finalization happens 250 ms after
  // tracking.
  clock->advance(std::chrono::milliseconds(250));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases run in order: the fourth depends on the third having finalized the transaction.
    EXPECT_EQ(run(manager.record_ack(c.ack)), c.answer);
  }
  EXPECT_EQ(run(manager.get_status(id(3))), TransactionStatus::finalized(250, 1));
  EXPECT_EQ(run(manager.get_status(id(9))), std::nullopt);
}

TEST_F(FinalityManagerTest, ARejectionIsTheAnswerFromThenOn) {
  run(manager.reject(id(4), "double-spend"));
  EXPECT_EQ(run(manager.get_status(id(4))), TransactionStatus::rejected("double-spend"));
  NodeFinalityManager peer = NodeFinalityManager::for_node_start();
  EXPECT_EQ(run(manager.record_ack(peer.create_ack(id(4)))), TransactionStatus::rejected("double-spend"));
}

TEST_F(FinalityManagerTest, ThePairKeepsTheFirstIdSeen) {
  core::Transaction first;
  first.sender = id(20);
  first.sequence = 5;
  core::Transaction second = first;
  // The amount changes the hash but not the sender and sequence.
  second.amount = 1;  // another transaction, same sender and sequence
  run(manager.record_seen(first));
  // Recording the same transaction again must not add a second entry.
  run(manager.record_seen(first));
  run(manager.record_seen(second));
  auto seen = manager.seen_sequences->lock_shared_blocking();
  EXPECT_EQ(seen->seen.size(), 1u);
  EXPECT_EQ(seen->check_double_spend(id(20), 5), first.hash());
}

// A task may be spawned after the caller's arguments are gone or changed; each
// operation answers for the arguments it was called with.
TEST_F(FinalityManagerTest, OperationsKeepTheArgumentsTheyWereCalledWith) {
  manager.tracker->lock_blocking()->track(id(3), core::monotonic_ms(*clock));
  core::Hash32 asked = id(3);
  // Not yet run; the arguments are changed below before any of these operations runs.
  auto status = manager.get_status(asked);
  core::Hash32 rejected = id(5);
  auto rejection = manager.reject(rejected, "double-spend");
  core::Transaction tx;
  tx.sender = id(20);
  tx.sequence = 5;
  const core::Hash32 first_id = tx.hash();
  auto seen = manager.record_seen(tx);
  asked = id(9);
  rejected = id(6);
  tx.sequence = 6;

  // The status is for id(3), which is tracked, not for id(9), which asked now holds.
  EXPECT_EQ(run(std::move(status)), TransactionStatus::pending(0, 1));
  run(std::move(rejection));
  EXPECT_EQ(run(manager.get_status(id(5))), TransactionStatus::rejected("double-spend"));
  // The rejection used id(5), as passed, so id(6) stays unknown.
  EXPECT_EQ(run(manager.get_status(id(6))), std::nullopt);
  run(std::move(seen));
  auto table = manager.seen_sequences->lock_shared_blocking();
  EXPECT_EQ(table->check_double_spend(id(20), 5), first_id);
  // The table was filled from tx as it was when record_seen was called, with sequence 5.
  EXPECT_EQ(table->check_double_spend(id(20), 6), std::nullopt);
}

}  // namespace
}  // namespace olvek::node
