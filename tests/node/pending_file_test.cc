#include "node/pending_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/chain_testing.h"
#include "core/file.h"
#include "node/node.h"
#include "node/node_testing.h"
#include "node/run/node_run.h"
#include "node/sync/chain_change.h"
#include "node/sync/intake.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

using core::Transaction;
using core::testing::signed_tx;
using core::testing::test_key;
using testing::CapturedLog;
using testing::eventually;
using testing::key_of;
using testing::mempool_ids;
using testing::payer;
using testing::proven_tx;
using testing::run;
using testing::RunningNode;

std::vector<std::string> ids_of(const std::vector<Transaction>& txs) {
  std::vector<std::string> ids;
  for (const Transaction& tx : txs) ids.push_back(tx.hash_hex());
  return ids;
}

// The form holds each sender's transactions by sequence; what is not the
// whole form of such a file is refused.
TEST(PendingFileTest, FormKeepsEachSendersOrderAndRefusesWhatIsNotWhole) {
  Mempool mempool;
  const Transaction a2 = signed_tx(test_key(2), key_of(5), 1, 1, 2), a1 = signed_tx(test_key(2), key_of(5), 1, 1, 1),
                    b1 = signed_tx(test_key(3), key_of(5), 1, 1, 1);
  for (const Transaction* tx : {&a2, &b1, &a1}) mempool.add(tx->hash_hex(), *tx, 0);
  const core::Bytes form = encode_pending(mempool);
  core::Result<std::vector<Transaction>> back = decode_pending(form);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ids_of(*back), mempool.tx_hashes());
  EXPECT_EQ(decode_pending(encode_pending(Mempool{})).value(), std::vector<Transaction>{});

  core::Bytes foreign = form;
  foreign[0] = 'x';
  core::Bytes trailing = form;
  trailing.push_back(0);
  core::Bytes counted = form;
  core::store_u64_le(counted.data() + 8, 4);
  struct Case {
    const char* name;
    core::Bytes bytes;
  } refused[] = {{"another file", foreign}, {"a byte after it", trailing}, {"a count beyond its bytes", counted}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_pending(c.bytes).ok());
  }
  for (size_t len = 0; len < form.size(); ++len) EXPECT_FALSE(decode_pending(core::ByteView(form).first(len)).ok());
}

// A node on a data directory whose chain funds the payer, run with a short
// period for "mempool.bin", stopped and started again on the same directory.
// Each start waits until the node has taken back what the file held: its
// line is in the log then, before a helper that captures the output runs,
// and from then on the file is written.
struct PendingRestartTest : ::testing::Test {
  core::testing::ScratchDir scratch;
  CapturedLog log;
  std::optional<RunningNode> running;
  std::filesystem::path dir = scratch.path / "node";
  std::filesystem::path file = dir / PENDING_FILE_NAME;

  void start() {
    NodeOptions options = testing::test_options(scratch.path, 2);
    options.pending_save_period = std::chrono::milliseconds(20);
    running.emplace(options, std::vector<SocketAddr>{}, 0, dir);
    ASSERT_TRUE(eventually([&] { return node().pending_saver->started(); }));
  }
  const OlvekNode& node() const { return running->node(); }
  void submit(const Transaction& tx) { ASSERT_TRUE(run(admit(node(), tx, TxOrigin::rest())).accepted()); }
  // The file as a new run finds it once this one has taken back the last.
  core::Bytes file_bytes() const {
    core::IoResult<std::string> text = core::read_file(file);
    return text ? core::Bytes(text->begin(), text->end()) : core::Bytes{};
  }
};

// Payments pending at a stop are pending again after the start, in the
// same chains; so are those a period wrote before a crash.
TEST_F(PendingRestartTest, PendingPaymentsSurviveAStopAndACrash) {
  start();
  testing::grow(node(), 1, payer.public_key);
  ASSERT_TRUE(log.shows("[MEMPOOL] No pending transactions to take back: mempool.bin is not there"));
  const Transaction first = proven_tx(payer, key_of(5), 1'000, 10, 1), second = proven_tx(payer, key_of(6), 7, 1, 2),
                    third = proven_tx(payer, key_of(6), 8, 1, 3);
  submit(first);
  submit(second);
  save_for_stop(node());
  running.reset();

  start();
  ASSERT_TRUE(log.shows("[MEMPOOL] 2 of 2 pending transactions admitted again from mempool.bin"));
  EXPECT_EQ(node().mempool->lock_shared_blocking()->tx_hashes(), ids_of({first, second}));
  submit(third);
  ASSERT_TRUE(eventually([&] {
    core::Result<std::vector<Transaction>> held = decode_pending(file_bytes());
    return held && held->size() == 3;
  })) << "written on the period";
  running.reset();  // a crash: nothing saved at the end

  start();
  ASSERT_TRUE(log.shows("[MEMPOOL] 3 of 3 pending transactions admitted again from mempool.bin"));
  EXPECT_EQ(node().mempool->lock_shared_blocking()->tx_hashes(), ids_of({first, second, third}));
  EXPECT_FALSE(log.has("not admitted again"));
}

// What cannot be taken back is passed over, each with its line, and the
// node runs on: a file cut short, and in a whole one, a payment the chain
// has mined since it was written, beside one that still applies. Once it
// has taken back what it could, the node writes the file anew.
TEST_F(PendingRestartTest, WhatCannotBeTakenBackIsPassedOverWithItsLine) {
  start();
  testing::grow(node(), 1, payer.public_key);
  const core::SigningKey other = test_key(9);
  testing::grow(node(), 1, other.public_key);
  const Transaction mined = proven_tx(payer, key_of(5), 1'000, 10, 1), kept = proven_tx(other, key_of(6), 7, 1, 1);
  submit(mined);
  submit(kept);
  save_for_stop(node());
  const core::Bytes saved = file_bytes();
  ASSERT_TRUE(
      run(change_chain(node(), extend_live(node(), testing::next_block(node(), key_of(7), {mined})), Relay::nobody()))
          .ok());
  running.reset();

  core::Bytes torn = saved;
  torn.resize(torn.size() - 1);
  ASSERT_TRUE(core::replace_file(file, dir / "torn.tmp", torn));
  start();
  ASSERT_TRUE(log.shows("[MEMPOOL] mempool.bin passed over: "));
  EXPECT_TRUE(mempool_ids(node()).empty());
  running.reset();

  ASSERT_TRUE(core::replace_file(file, dir / "whole.tmp", saved));
  start();
  ASSERT_TRUE(log.shows("[MEMPOOL] 1 of 2 pending transactions admitted again from mempool.bin"));
  EXPECT_TRUE(log.has("Pending tx " + mined.hash_hex().substr(0, 16) +
                      " not admitted again: Invalid sequence: expected 2, got 1"));
  EXPECT_EQ(mempool_ids(node()), std::set<std::string>{kept.hash_hex()});
  ASSERT_TRUE(eventually([&] { return decode_pending(file_bytes()).ok() && file_bytes() != saved; }));
  EXPECT_EQ(ids_of(decode_pending(file_bytes()).value()), std::vector<std::string>{kept.hash_hex()});
}

// A node that never ran leaves the file as it found it, however it stops:
// what the file holds has not been taken back yet.
TEST_F(PendingRestartTest, ANodeThatNeverRanLeavesTheFileAlone) {
  start();
  testing::grow(node(), 1, payer.public_key);
  submit(proven_tx(payer, key_of(5), 1'000, 10, 1));
  save_for_stop(node());
  const core::Bytes saved = file_bytes();
  running.reset();

  testing::TestNodes nodes;
  NodeConfig config;
  config.data_dir = dir;
  std::string out;
  OlvekNode idle = testing::capturing(out, [&] { return OlvekNode::create(config, nodes.options()); });
  save_for_stop(idle);
  EXPECT_EQ(file_bytes(), saved);
}

}  // namespace
}  // namespace olvek::node
