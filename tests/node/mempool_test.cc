#include "node/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>
#include <vector>

#include "core/chain_testing.h"
#include "core/dede.h"
#include "core/error.h"
#include "core/wallet.h"
#include "node/runtime_thread.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using core::Transaction;
using Outcome = Admission::Outcome;
using testing::rethrow;

// Signed, proved transactions from one wallet; building each costs a proof,
// so the suite builds them once.
struct Transactions {
  core::Wallet wallet = core::Wallet::generate();
  std::vector<Transaction> valid;

  Transactions() {
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
      core::TxBuilder builder;
      builder.signer = &wallet.signing_key;
      builder.recipient[0] = 7;
      builder.amount = 1'000'000'000'000;  // far more than any balance: the mempool does not look
      builder.sequence = sequence * 1000;
      valid.push_back(core::TxBuilder::build_and_prove(std::move(builder)).value());
    }
  }
  // A changed copy, signed again when `resign`.
  Transaction tampered(std::function<void(Transaction&)> change, bool resign) const {
    Transaction tx = valid[0];
    change(tx);
    if (resign) tx.signature = wallet.signing_key.sign(tx.signing_message());
    return tx;
  }
};

const Transactions& transactions() {
  static const Transactions built;
  return built;
}

ProofVerifier& verifier() {
  static ProofVerifier shared(2);
  return shared;
}

Admission run_insert(AsyncRwLock<Mempool>& mempool, Transaction tx) {
  asio::io_context ctx;
  Admission result;
  asio::co_spawn(ctx, insert(mempool, verifier(), std::move(tx)), [&](std::exception_ptr e, Admission a) {
    rethrow(e);
    result = std::move(a);
  });
  ctx.run();
  return result;
}

size_t stored_count(AsyncRwLock<Mempool>& mempool) { return mempool.lock_shared_blocking()->txs.size(); }

TEST(MempoolTest, AdmitsOnlyWhatVerifiesAndSaysWhy) {
  const Transactions& t = transactions();
  auto flip_signature = [](Transaction& tx) { tx.signature[5] ^= 1; };
  auto flip_proof = [](Transaction& tx) { tx.dede_proof[0] ^= 1; };
  auto both = [&](Transaction& tx) {
    flip_signature(tx);
    flip_proof(tx);
  };
  auto too_many_steps = [](Transaction& tx) { tx.dede_steps = core::MAX_ADMITTED_DEDE_STEPS + 1; };
  const std::string bad_signature = "signature: " + core::to_string(core::OlvekError::invalid_signature());
  const std::string bad_proof = "dede: " + core::to_string(core::OlvekError::invalid_dede());
  struct Case {
    const char* label;
    Transaction tx;
    Outcome outcome;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"signed and proved", t.valid[0], Outcome::Stored, ""},
      {"bad signature and bad proof: the signature is checked first", t.tampered(both, false), Outcome::Refused,
       bad_signature},
      {"signed, but the proof does not match", t.tampered(flip_proof, true), Outcome::Refused, bad_proof},
      {"steps above the admission cap are refused before the signature", t.tampered(too_many_steps, false),
       Outcome::Refused, bad_proof},
      {"steps above the cap, signed", t.tampered(too_many_steps, true), Outcome::Refused, bad_proof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AsyncRwLock<Mempool> mempool;
    Admission a = run_insert(mempool, c.tx);
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.refusal, c.refusal);
    EXPECT_EQ(a.held.has_value(), c.outcome == Outcome::Stored);
    a.held.reset();
    EXPECT_EQ(mempool.lock_shared_blocking()->contains(c.tx.hash_hex()), c.outcome == Outcome::Stored);
  }
}

TEST(MempoolTest, AKnownIdIsNotVerifiedAgain) {
  const Transactions& t = transactions();
  Transaction broken = t.tampered([](Transaction& tx) { tx.signature[0] ^= 0x80; }, false);
  AsyncRwLock<Mempool> mempool;
  EXPECT_EQ(run_insert(mempool, t.valid[0]).outcome, Outcome::Stored);
  EXPECT_EQ(run_insert(mempool, t.valid[0]).outcome, Outcome::AlreadyPresent);
  // A transaction held under its id answers false even though it would fail
  // both checks: nothing is verified for a known id.
  mempool.lock_blocking()->add(broken.hash_hex(), broken);
  Admission again = run_insert(mempool, broken);
  EXPECT_EQ(again.outcome, Outcome::AlreadyPresent);
  EXPECT_FALSE(again.held.has_value());
  // Once removed, the same transaction is verified again.
  mempool.lock_blocking()->remove(broken.hash_hex());
  EXPECT_EQ(run_insert(mempool, broken).outcome, Outcome::Refused);
  EXPECT_EQ(stored_count(mempool), 1u);
}

TEST(MempoolTest, ConcurrentCopiesOfOneTransactionAreStoredOnce) {
  const Transactions& t = transactions();
  constexpr int kCallers = 6;
  AsyncRwLock<Mempool> mempool;
  asio::io_context ctx;
  std::atomic<int> stored{0}, present{0};
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          Admission a = co_await insert(mempool, verifier(), t.valid[1]);
          (a.outcome == Outcome::Stored ? stored : present)++;
        },
        rethrow);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(present.load(), kCallers - 1);
  EXPECT_EQ(stored_count(mempool), 1u);
}

TEST(MempoolTest, AStoredAdmissionKeepsTheWriteLockUntilReleased) {
  const Transactions& t = transactions();
  AsyncRwLock<Mempool> mempool;
  asio::io_context ctx;
  Admission first = run_insert(mempool, t.valid[2]);
  ASSERT_EQ(first.outcome, Outcome::Stored);
  bool read = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await mempool.lock_shared())->contains(t.valid[2].hash_hex()));
        read = true;
      },
      rethrow);
  ctx.poll();
  EXPECT_FALSE(read) << "readers wait while the admitting caller finishes";
  first.held.reset();
  ctx.run();
  EXPECT_TRUE(read);
}

// Full by count or by bytes: refused with nothing verified (a transaction
// that would fail both checks gets the same answer), and room again once an
// entry leaves.
TEST(MempoolTest, AFullMempoolRefusesWithoutVerifying) {
  const Transactions& t = transactions();
  Transaction broken = t.tampered([](Transaction& tx) { tx.signature[0] ^= 1; }, false);
  const size_t one = entry_bytes(t.valid[0]);
  ASSERT_EQ(entry_bytes(t.valid[1]), one);
  struct Case {
    const char* label;
    MempoolLimits limits;
    std::string full;
  } cases[] = {
      {"one transaction at most",
       {1, 1 << 20},
       "mempool full (1 of 1 transactions, " + std::to_string(one) + " of 1048576 bytes)"},
      {"bytes for one",
       {100, one + 1},
       "mempool full (1 of 100 transactions, " + std::to_string(one) + " of " + std::to_string(one + 1) + " bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AsyncRwLock<Mempool> mempool(Mempool{{}, 0, c.limits});
    ASSERT_EQ(run_insert(mempool, t.valid[0]).outcome, Outcome::Stored);
    for (const Transaction& tx : {t.valid[1], broken}) {
      Admission a = run_insert(mempool, tx);
      EXPECT_EQ(a.outcome, Outcome::Full);
      EXPECT_EQ(a.refusal, c.full);
    }
    EXPECT_EQ(run_insert(mempool, t.valid[0]).outcome, Outcome::AlreadyPresent) << "a known id is still known";
    mempool.lock_blocking()->remove(t.valid[0].hash_hex());
    EXPECT_EQ(mempool.lock_shared_blocking()->bytes, 0u);
    EXPECT_EQ(run_insert(mempool, t.valid[1]).outcome, Outcome::Stored);
    EXPECT_EQ(mempool.lock_shared_blocking()->bytes, one);
  }
}

// After a block: what it carries leaves, and so does every transaction whose
// sequence its sender's account now holds; the rest stay.
TEST(MempoolTest, SettledTransactionsLeave) {
  const core::SigningKey payer = core::testing::test_key(1), other = core::testing::test_key(2);
  const Transaction mined = core::testing::signed_tx(payer, other.public_key, 5, 1, 4);
  const Transaction rival = core::testing::signed_tx(payer, other.public_key, 6, 1, 4);  // same sequence
  const Transaction older = core::testing::signed_tx(payer, other.public_key, 7, 1, 3);
  const Transaction next = core::testing::signed_tx(payer, other.public_key, 8, 1, 5);
  const Transaction unknown_sender = core::testing::signed_tx(core::testing::test_key(3), other.public_key, 0, 0, 1);
  const Transaction others = core::testing::signed_tx(other, payer.public_key, 1, 1, 1);
  core::Ledger ledger;
  ledger.accounts[payer.public_key] = core::AccountState{100, 4, {}};  // after the block with `mined`
  ledger.accounts[other.public_key] = core::AccountState{5, 0, {}};
  core::Block block;
  block.transactions = {mined};

  Mempool mempool;
  for (const Transaction& tx : {mined, rival, older, next, unknown_sender, others}) mempool.add(tx.hash_hex(), tx);
  remove_settled(mempool, ledger, {block});
  std::vector<std::string> left = mempool.tx_hashes();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {next.hash_hex(), unknown_sender.hash_hex(), others.hash_hex()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(mempool.bytes, 3 * entry_bytes(next));
}

TEST(MempoolTest, Lookups) {
  const Transactions& t = transactions();
  Mempool mempool;
  EXPECT_FALSE(mempool.contains(t.valid[0].hash_hex()));
  mempool.remove(t.valid[0].hash_hex());
  EXPECT_TRUE(mempool.txs.empty());
  for (int i = 0; i < 2; ++i) mempool.add(t.valid[i].hash_hex(), t.valid[i]);
  const std::string a = t.valid[0].hash_hex();
  const std::string unknown(64, '0');
  std::vector<Transaction> got = mempool.get_txs({a, unknown, a});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], t.valid[0]);
  EXPECT_EQ(got[1], t.valid[0]);
  auto hashes = mempool.tx_hashes();
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> expected = {t.valid[0].hash_hex(), t.valid[1].hash_hex()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(mempool.all_txs().size(), 2u);
}

}  // namespace
}  // namespace olvek::node
