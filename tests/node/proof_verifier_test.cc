#include "node/proof_verifier.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chain_testing.h"
#include "core/dede.h"
#include "node/node_testing.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using core::Transaction;
using testing::eventually;

// A batch check that records each batch and the thread it ran on, and holds
// the first batch until released, so later checks must wait for a thread.
struct HeldCheck {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<std::vector<uint64_t>> batches;  // the sequences of each batch
  std::vector<std::string> thread_names;

  std::vector<core::CheckResult> operator()(const std::vector<const Transaction*>& txs) {
    std::unique_lock<std::mutex> hold(mutex);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_names.emplace_back(name);
    std::vector<uint64_t>& batch = batches.emplace_back();
    for (const Transaction* tx : txs) batch.push_back(tx->sequence);
    if (batches.size() == 1) released_cv.wait(hold, [&] { return released; });
    std::vector<core::CheckResult> results;
    for (const Transaction* tx : txs) results.push_back("refused " + std::to_string(tx->sequence));
    return results;
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
    released_cv.notify_all();
  }
  size_t batch_count() {
    std::lock_guard<std::mutex> hold(mutex);
    return batches.size();
  }
};

Transaction numbered(uint64_t sequence) {
  Transaction tx;
  tx.sequence = sequence;
  return tx;
}

// One thread: the first transaction, arriving alone, is checked at once; the
// ten that arrive while it is checked wait and go in batches of at most
// eight, oldest first, each caller getting its own answer on its own
// executor, never on a verifier thread.
TEST(ProofVerifierTest, ALoneTransactionIsCheckedAtOnceAndWaitingOnesShareBatches) {
  auto held = std::make_shared<HeldCheck>();
  ProofVerifier verifier(1, [held](const auto& txs) { return (*held)(txs); });
  asio::io_context callers;
  std::vector<std::string> answers(11);
  std::vector<std::thread::id> answered_on(11);
  auto ask = [&](uint64_t n) {
    asio::co_spawn(
        callers,
        [&, n]() -> asio::awaitable<void> {
          core::CheckResult answer = co_await verifier.check(numbered(n));
          answers[n] = answer ? "passed" : answer.error();
          answered_on[n] = std::this_thread::get_id();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  };
  ask(0);
  callers.poll();
  ASSERT_TRUE(eventually([&] { return held->batch_count() == 1; }));
  for (uint64_t n = 1; n <= 10; ++n) ask(n);
  callers.poll();
  ASSERT_TRUE(eventually([&] { return verifier.waiting() == 10; }));
  held->release();
  callers.run();

  EXPECT_EQ(held->batches, (std::vector<std::vector<uint64_t>>{{0}, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}}));
  EXPECT_EQ(held->thread_names, (std::vector<std::string>(3, "proof-check")));
  for (uint64_t n = 0; n <= 10; ++n) {
    EXPECT_EQ(answers[n], "refused " + std::to_string(n));
    EXPECT_EQ(answered_on[n], std::this_thread::get_id());
  }
}

// Real transactions in one batch get the answers they get alone.
TEST(ProofVerifierTest, EachTransactionOfABatchGetsItsOwnAnswer) {
  const core::SigningKey key = core::testing::test_key(1);
  Transaction good = testing::proven_tx(key, testing::key_of(2), 1, 1, 1);
  Transaction bad_proof = good;
  bad_proof.dede_proof[0] ^= 1;
  bad_proof.signature = key.sign(bad_proof.signing_message());
  Transaction bad_signature = good;
  bad_signature.signature[0] ^= 1;
  Transaction too_many_steps = good;
  too_many_steps.dede_steps = core::MAX_ADMITTED_DEDE_STEPS + 1;
  too_many_steps.signature = key.sign(too_many_steps.signing_message());
  const std::vector<const Transaction*> batch = {&bad_proof, &good, &bad_signature, &too_many_steps, &good};
  const std::vector<std::string> expected = {"dede: Invalid DeDE proof", "", "signature: Invalid signature",
                                             "dede: Invalid DeDE proof", ""};
  auto refusal = [](const core::CheckResult& r) { return r ? std::string() : r.error(); };
  std::vector<core::CheckResult> together = check_for_admission(batch);
  ASSERT_EQ(together.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refusal(together[i]), expected[i]);
    EXPECT_EQ(refusal(check_for_admission({batch[i]}).front()), expected[i]) << "the same alone";
  }
}

}  // namespace
}  // namespace olvek::node
