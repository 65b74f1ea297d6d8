#include "node/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/chain_testing.h"
#include "core/dede.h"
#include "core/error.h"
#include "core/wallet.h"
#include "node/runtime_thread.h"
#include "node/wire/block_size.h"
#include "node/wire/frame.h"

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

// Signed and proved, with a fee of 1.
Transaction proven(const core::Wallet& wallet, uint64_t amount, uint64_t sequence) {
  core::TxBuilder builder;
  builder.signer = &wallet.signing_key;
  builder.recipient[0] = 9;
  builder.amount = amount;
  builder.fee = 1;
  builder.sequence = sequence;
  return core::TxBuilder::build_and_prove(std::move(builder)).value();
}

// A ledger on which tx is its sender's next transaction and paid for.
core::Ledger funding(const Transaction& tx) {
  core::Ledger ledger;
  ledger.accounts.set(tx.sender, core::AccountState{UINT64_MAX, tx.sequence - 1, {}});
  return ledger;
}

// The monotonic milliseconds of the system's clock, as a node on it dates
// its admissions.
uint64_t steady_now() { return core::monotonic_ms(*core::system_clock()); }

Admission run_insert(AsyncRwLock<Mempool>& mempool, Transaction tx, std::optional<core::Ledger> ledger = std::nullopt,
                     uint64_t now_ms = steady_now()) {
  AsyncRwLock<core::Ledger> accounts(ledger ? std::move(*ledger) : funding(tx));
  asio::io_context ctx;
  Admission result;
  asio::co_spawn(ctx, insert(accounts, mempool, verifier(), std::move(tx), now_ms),
                 [&](std::exception_ptr e, Admission a) {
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
  Transaction broken = t.valid[1];  // of another sequence than the stored one
  broken.signature[0] ^= 0x80;
  AsyncRwLock<Mempool> mempool;
  EXPECT_EQ(run_insert(mempool, t.valid[0]).outcome, Outcome::Stored);
  EXPECT_EQ(run_insert(mempool, t.valid[0]).outcome, Outcome::AlreadyPresent);
  // A transaction held under its id answers false even though it would fail
  // both checks: nothing is verified for a known id.
  mempool.lock_blocking()->add(broken.hash_hex(), broken, steady_now());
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
  AsyncRwLock<core::Ledger> ledger(funding(t.valid[1]));
  asio::io_context ctx;
  std::atomic<int> stored{0}, present{0};
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          Admission a = co_await insert(ledger, mempool, verifier(), t.valid[1], 0);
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
  Transaction broken = t.valid[1];  // the sequence after the stored one's account
  broken.signature[0] ^= 1;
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
    AsyncRwLock<Mempool> mempool(Mempool(c.limits));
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

// After a block: what it carries leaves, and of each sender's chain only
// the links that apply one after another on its account stay.
TEST(MempoolTest, SettledTransactionsLeaveAndChainsStayWhole) {
  const core::SigningKey payer = core::testing::test_key(1), other = core::testing::test_key(2);
  auto from_payer = [&](uint64_t amount, uint64_t sequence) {
    return core::testing::signed_tx(payer, other.public_key, amount, 1, sequence);
  };
  const Transaction mined = from_payer(5, 4);
  const Transaction older = from_payer(7, 3);
  const Transaction next = from_payer(8, 5);     // 91 left
  const Transaction after = from_payer(80, 6);   // 10 left
  const Transaction beyond = from_payer(20, 7);  // needs 21
  const Transaction past_gap = from_payer(1, 9);
  const Transaction unknown_sender = core::testing::signed_tx(core::testing::test_key(3), other.public_key, 0, 0, 1);
  const Transaction others = core::testing::signed_tx(other, payer.public_key, 1, 1, 1);
  Transaction rival = mined;  // the mined one's sequence, another id
  rival.amount = 6;
  core::Ledger ledger;
  ledger.accounts.set(payer.public_key, core::AccountState{100, 4, {}});  // after the block with `mined`
  ledger.accounts.set(other.public_key, core::AccountState{5, 0, {}});
  core::Block block;
  block.transactions = {mined};

  for (bool rival_pending : {false, true}) {
    SCOPED_TRACE(rival_pending ? "a rival held the mined one's sequence" : "the mined one was pending");
    Mempool mempool;
    for (const Transaction& tx :
         {rival_pending ? rival : mined, older, next, after, beyond, past_gap, unknown_sender, others}) {
      ASSERT_TRUE(mempool.add(tx.hash_hex(), tx, steady_now()));
    }
    EXPECT_FALSE(mempool.add(rival.hash_hex(), rival, steady_now())) << "a held sequence is not stored twice";
    remove_settled(mempool, ledger, {block}, 0);
    std::vector<std::string> expected = {next.hash_hex(), after.hash_hex(), others.hash_hex()};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> left = mempool.tx_hashes();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(mempool.bytes, 3 * entry_bytes(next));
    EXPECT_EQ(chain_end(mempool, ledger, payer.public_key).accounts.at(payer.public_key).sequence, 6u);
  }
}

// A payment admitted only as the next link of its sender's chain: the
// balance its chain leaves first, then the sequence after the chain, and a
// sequence a pending transaction holds names that one.
TEST(MempoolTest, AdmissionTakesTheNextLinkOfTheSendersChain) {
  const core::Wallet wallet = core::Wallet::generate();
  auto build = [&](uint64_t amount, uint64_t sequence) { return proven(wallet, amount, sequence); };
  const Transaction first = build(3, 5);  // 6 of 10 left
  core::Ledger ledger;
  ledger.accounts.set(wallet.signing_key.public_key, core::AccountState{10, 4, {}});
  using core::OlvekError;
  struct Case {
    const char* label;
    Transaction tx;
    Outcome outcome;
    std::optional<OlvekError> misplaced;
  };
  const std::vector<Case> cases = {
      {"the next sequence, paid for by what the chain leaves", build(5, 6), Outcome::Stored, std::nullopt},
      {"more than the chain leaves", core::testing::signed_tx(wallet.signing_key, {}, 6, 1, 6), Outcome::Misplaced,
       OlvekError::insufficient_balance(6, 7)},
      {"a gap after the chain", core::testing::signed_tx(wallet.signing_key, {}, 1, 1, 7), Outcome::Misplaced,
       OlvekError::invalid_sequence(6, 7)},
      {"the account's own sequence", core::testing::signed_tx(wallet.signing_key, {}, 1, 1, 4), Outcome::Misplaced,
       OlvekError::invalid_sequence(6, 4)},
      {"a sequence the chain holds", core::testing::signed_tx(wallet.signing_key, {}, 1, 1, 5), Outcome::Taken,
       std::nullopt},
      {"a sender without an account", core::testing::signed_tx(core::testing::test_key(4), {}, 0, 0, 1),
       Outcome::Misplaced, OlvekError::insufficient_balance(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AsyncRwLock<Mempool> mempool;
    mempool.lock_blocking()->add(first.hash_hex(), first, steady_now());
    Admission a = run_insert(mempool, c.tx, ledger);
    EXPECT_EQ(a.outcome, c.outcome);
    if (c.misplaced) {
      EXPECT_EQ(a.misplaced, *c.misplaced);
    }
    EXPECT_EQ(a.holder, c.outcome == Outcome::Taken ? first.hash_hex() : "");
    a.held.reset();
    EXPECT_EQ(stored_count(mempool), c.outcome == Outcome::Stored ? 2u : 1u);
  }
}

// No block can carry a transaction whose own encoding is longer than the
// room the longest header leaves: refused before anything is looked at.
// One at the room fits a Tx frame too.
TEST(MempoolTest, ATransactionNoBlockCanCarryIsRefused) {
  const core::SigningKey key = core::testing::test_key(5);
  Transaction fitting = core::testing::signed_tx(key, {}, 1, 1, 1);
  const size_t room = block_room_for_one_tx();
  // A zero data byte encodes as a digit and a comma; a signature's numbers
  // take 64 to 192 digits.
  fitting.data.assign((room - encoded_size(fitting) - 128) / 2, 0);
  fitting.signature = key.sign(fitting.signing_message());
  ASSERT_LE(encoded_size(fitting), room);
  ASSERT_GE(encoded_size(fitting), room - 256);
  Transaction tx = fitting;
  while (encoded_size(tx) <= room) tx.data.push_back(0);
  EXPECT_TRUE(encode_frame(Message{Message::Tx{fitting}})) << "what fits a block fits a Tx frame";
  AsyncRwLock<Mempool> mempool;
  EXPECT_EQ(run_insert(mempool, fitting).refusal, "dede: " + core::to_string(core::OlvekError::invalid_dede()))
      << "checked on to its proof";
  Admission a = run_insert(mempool, tx);
  EXPECT_EQ(a.outcome, Outcome::TooLarge);
  EXPECT_EQ(a.refusal, "too large for a block (" + std::to_string(encoded_size(tx)) + " bytes encoded, at most " +
                           std::to_string(room) + ")");
}

// A full mempool makes room by evicting the newest link of the sender that
// holds the most bytes, and refuses a sender that would hold more than any
// it would evict from.
TEST(MempoolTest, AFullMempoolEvictsFromTheLargestSender) {
  auto pending = [](uint8_t key, uint64_t sequence, size_t data) {
    Transaction tx = core::testing::signed_tx(core::testing::test_key(key), {}, 0, 0, sequence);
    tx.data.assign(data, 1);
    return tx;
  };
  const Transaction big1 = pending(1, 1, 4000), big2 = pending(1, 2, 4000);  // key 1 holds the most
  const Transaction mid = pending(2, 1, 6000), small = pending(3, 1, 100);
  const size_t largest = entry_bytes(big1) + entry_bytes(big2);
  const size_t bare = entry_bytes(pending(0, 1, 0));
  struct Case {
    const char* label;
    Transaction incoming;
    std::optional<std::vector<std::string>> evicted;
  };
  const std::vector<Case> cases = {
      {"a small payment evicts the largest sender's newest link", pending(4, 1, 100), {{big2.hash_hex()}}},
      {"a larger one goes on to the next largest", pending(4, 1, 4500), {{big2.hash_hex(), mid.hash_hex()}}},
      {"the largest sender itself is refused", pending(1, 3, 100), std::nullopt},
      {"a sender that would hold the most is refused", pending(6, 1, largest - bare + 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Mempool mempool(MempoolLimits{100, largest + entry_bytes(mid) + entry_bytes(small)});
    for (const Transaction& tx : {big1, big2, mid, small}) ASSERT_TRUE(mempool.add(tx.hash_hex(), tx, 10));
    EXPECT_EQ(eviction_plan(mempool, &c.incoming), c.evicted);
  }

  // Full by count, equal holdings: the chain admitted first gives up.
  Mempool mempool(MempoolLimits{2, 1 << 20});
  const Transaction later = pending(3, 1, 100), earlier = pending(7, 1, 100);
  mempool.add(later.hash_hex(), later, 20);
  mempool.add(earlier.hash_hex(), earlier, 10);
  const Transaction incoming = pending(8, 1, 100);
  EXPECT_EQ(eviction_plan(mempool, &incoming), std::vector<std::string>{earlier.hash_hex()});
  EXPECT_EQ(eviction_plan(mempool, nullptr), std::vector<std::string>{}) << "within the limits";
}

// A link pending for the age limit leaves with its sender's later links;
// younger ones, and earlier links of its chain, stay.
TEST(MempoolTest, PendingTransactionsExpireWithTheirLaterLinks) {
  const core::SigningKey a = core::testing::test_key(1), b = core::testing::test_key(2);
  auto tx = [](const core::SigningKey& key, uint64_t sequence) {
    return core::testing::signed_tx(key, {}, 0, 0, sequence);
  };
  Mempool mempool(MempoolLimits{100, 1 << 20, std::chrono::milliseconds(100)});
  const Transaction a1 = tx(a, 1), a2 = tx(a, 2), a3 = tx(a, 3), b1 = tx(b, 1), b2 = tx(b, 2);
  mempool.add(a1.hash_hex(), a1, 50);
  mempool.add(a2.hash_hex(), a2, 0);  // put back after a reorganisation, say: older than its predecessor
  mempool.add(a3.hash_hex(), a3, 60);
  mempool.add(b1.hash_hex(), b1, 1);
  mempool.add(b2.hash_hex(), b2, 2);
  expire(mempool, 100);
  std::vector<std::string> left = mempool.tx_hashes();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {a1.hash_hex(), b1.hash_hex(), b2.hash_hex()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  expire(mempool, 101);
  EXPECT_EQ(mempool.tx_hashes(), std::vector<std::string>{a1.hash_hex()});
  EXPECT_EQ(mempool.bytes, entry_bytes(a1));
}

// What a chain change offers again: the transactions pending longest, so
// that those just relayed wait their turn, given by sender and sequence as
// a peer must take them.
TEST(MempoolTest, TheLongestPendingComeBySenderAndSequence) {
  const core::SigningKey a = core::testing::test_key(1), b = core::testing::test_key(2);
  auto tx = [](const core::SigningKey& key, uint64_t sequence) {
    return core::testing::signed_tx(key, {}, 0, 0, sequence);
  };
  const Transaction a1 = tx(a, 1), a2 = tx(a, 2), a3 = tx(a, 3), b1 = tx(b, 1), b2 = tx(b, 2);
  Mempool mempool;
  for (auto [t, admitted] : {std::pair{&a1, 40}, {&a2, 10}, {&a3, 50}, {&b1, 20}, {&b2, 30}}) {
    mempool.add(t->hash_hex(), *t, admitted);
  }
  const std::vector<std::string> all = mempool.tx_hashes();
  auto in_order = [&](std::set<std::string> chosen) {
    std::vector<std::string> out;
    for (const std::string& id : all) {
      if (chosen.contains(id)) out.push_back(id);
    }
    return out;
  };
  struct Case {
    size_t count;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {2, in_order({a2.hash_hex(), b1.hash_hex()})},
      {4, in_order({a2.hash_hex(), b1.hash_hex(), b2.hash_hex(), a1.hash_hex()})},
      {5, all},
      {100, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(mempool.longest_pending(c.count), c.offered);
  }
}

// A payment from a fresh sender gets into a mempool that large
// transactions of other senders fill, none of them expired.
TEST(MempoolTest, AFullMempoolStillAdmitsAnHonestPayment) {
  const Transactions& t = transactions();
  constexpr size_t fillers = 4;
  auto filler = [](uint8_t key) {
    Transaction tx = core::testing::signed_tx(core::testing::test_key(key), {}, 0, 0, 1);
    tx.data.assign(10'000, 0);
    return tx;
  };
  AsyncRwLock<Mempool> mempool(Mempool(MempoolLimits{100, fillers * entry_bytes(filler(0))}));
  for (uint8_t key = 1; key <= fillers; ++key) {
    ASSERT_TRUE(mempool.lock_blocking()->add(filler(key).hash_hex(), filler(key), steady_now()));
  }
  Admission a = run_insert(mempool, t.valid[0]);
  EXPECT_EQ(a.outcome, Outcome::Stored) << a.refusal;
  a.held.reset();
  EXPECT_TRUE(mempool.lock_shared_blocking()->contains(t.valid[0].hash_hex()));
  EXPECT_EQ(stored_count(mempool), fillers) << "one filler made room";
}

// After a reorganisation: a returning transaction goes back in front of the
// later links its sender kept pending, which join its chain again; one whose
// sequence a pending transaction holds, or that does not verify, stays out.
TEST(MempoolTest, PutBackRejoinsTheSendersChain) {
  const core::Wallet wallet = core::Wallet::generate();
  auto build = [&](uint64_t amount, uint64_t sequence) { return proven(wallet, amount, sequence); };
  const Transaction returning = build(10, 5), rival = build(11, 5), later = build(20, 6);
  Transaction broken = build(12, 7);
  broken.signature[0] ^= 1;
  core::Ledger ledger;  // the reverted block's transaction is no longer applied
  ledger.accounts.set(wallet.signing_key.public_key, core::AccountState{100, 4, {}});
  struct Case {
    const char* label;
    std::vector<Transaction> pending;
    std::vector<Transaction> back;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"the later link joins again", {later}, {returning}, {returning.hash_hex(), later.hash_hex()}},
      {"without it the later link leaves", {later}, {}, {}},
      {"a pending rival keeps its sequence", {rival, later}, {returning}, {rival.hash_hex(), later.hash_hex()}},
      {"one that does not verify stays out", {}, {returning, later, broken}, {returning.hash_hex(), later.hash_hex()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AsyncRwLock<core::Ledger> accounts(ledger);
    AsyncRwLock<Mempool> mempool;
    for (const Transaction& tx : c.pending) mempool.lock_blocking()->add(tx.hash_hex(), tx, steady_now());
    const std::vector<core::Block> added;  // outlives the coroutine, as a caller's awaiting does
    asio::io_context ctx;
    asio::co_spawn(ctx, put_back(accounts, mempool, verifier(), c.back, added, steady_now()), rethrow);
    ctx.run();
    EXPECT_EQ(mempool.lock_shared_blocking()->tx_hashes(), c.left);
  }
}

TEST(MempoolTest, Lookups) {
  const Transactions& t = transactions();
  Mempool mempool;
  EXPECT_FALSE(mempool.contains(t.valid[0].hash_hex()));
  mempool.remove(t.valid[0].hash_hex());
  EXPECT_TRUE(mempool.txs.empty());
  for (int i = 0; i < 2; ++i) mempool.add(t.valid[i].hash_hex(), t.valid[i], steady_now());
  EXPECT_TRUE(mempool.contains(t.valid[0].hash_hex()));
  auto hashes = mempool.tx_hashes();
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> expected = {t.valid[0].hash_hex(), t.valid[1].hash_hex()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(mempool.all_txs().size(), 2u);
}

}  // namespace
}  // namespace olvek::node
