/*
 * Checks applicable_transactions, which picks from pending transactions the ones a block can carry
 * against a ledger and a miner reward. The cases cover ordering by sender key and then sequence,
 * crediting the reward to the miner first, and skipping transactions that do not apply: a sequence
 * gap, a short balance, an unknown sender, or the losing side of a double spend. They also cover
 * leaving the given ledger unchanged and keeping the NewBlock message within MAX_MESSAGE_SIZE,
 * passing over a transaction that would not fit along with its sender's later ones.
 */
#include "cli/block_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_testing.h"
#include "node/wire/protocol.h"

namespace olvek::cli {
namespace {

using core::Transaction;
using core::testing::signed_tx;
using core::testing::test_key;

// µOVK per OVK.
constexpr uint64_t OVK = 1'000'000;

const core::SigningKey RICH = test_key(1);         // 100 OVK
const core::SigningKey POOR = test_key(2);         // 1 OVK
const core::SigningKey NOBODY = test_key(3);       // no account
const core::SigningKey FRESH_MINER = test_key(4);  // no account before the reward
const core::Hash32 PAYEE = test_key(5).public_key;

// Returns a new ledger on each call, so the final check can compare the trial's ledger against
// untouched balances.
core::Ledger funded_ledger() {
  core::Ledger ledger;
  ledger.accounts.set(RICH.public_key, core::AccountState{.balance = 100 * OVK});
  ledger.accounts.set(POOR.public_key, core::AccountState{.balance = 1 * OVK});
  return ledger;
}

// Pairs each transaction with a label, so results can be compared by name through a hash-to-name
// map.
struct Named {
  std::string name;
  Transaction tx;
};

Named tx(std::string name, const core::SigningKey& from, uint64_t amount, uint64_t sequence,
         const core::Hash32& to = PAYEE) {
  return {std::move(name), signed_tx(from, to, amount, 1, sequence)};
}

TEST(BlockTemplateTest, TakesWhatAppliesInSenderAndSequenceOrder) {
  // Which of two double spends wins depends only on their ids.
  Named spend_a = tx("spend-a", RICH, 1 * OVK, 1, test_key(6).public_key);
  Named spend_b = tx("spend-b", RICH, 1 * OVK, 1, test_key(7).public_key);
  // Two spends of the same sequence from the same sender: the one with the smaller hash is the one
  // expected to be taken.
  const std::string double_spend_winner = spend_a.tx.hash() < spend_b.tx.hash() ? "spend-a" : "spend-b";
  // Senders are taken in public-key order, so the expected order in the "senders by key" case
  // depends on which key is smaller.
  const bool rich_first = RICH.public_key < POOR.public_key;

  struct Case {
    std::string label;
    std::vector<Named> pending;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"sequences out of order", {tx("r2", RICH, OVK, 2), tx("r1", RICH, OVK, 1)}, {"r1", "r2"}},
      {"a sequence gap", {tx("r1", RICH, OVK, 1), tx("r3", RICH, OVK, 3)}, {"r1"}},
      {"a spent balance", {tx("p1", POOR, 5 * OVK, 1), tx("r1", RICH, OVK, 1)}, {"r1"}},
      {"an unknown sender", {tx("n1", NOBODY, OVK, 1)}, {}},
      {"a balance used up by the sender's earlier one",
       {tx("r1", RICH, 60 * OVK, 1), tx("r2", RICH, 60 * OVK, 2)},
       {"r1"}},
      {"a double spend", {spend_a, spend_b}, {double_spend_winner}},
      {"the reward is credited first", {tx("m1", FRESH_MINER, 10 * OVK, 1)}, {"m1"}},
      {"senders by key",
       {tx("p1", POOR, 1, 1), tx("r1", RICH, 1, 1)},
       rich_first ? std::vector<std::string>{"r1", "p1"} : std::vector<std::string>{"p1", "r1"}},
      {"nothing pending", {}, {}},
  };
  const core::Ledger ledger = funded_ledger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<const Transaction*> pending;
    std::map<core::Hash32, std::string> names;
    for (const Named& named : c.pending) {
      // The pointers go into c.pending, which stays unchanged for the whole iteration.
      pending.push_back(&named.tx);
      names[named.tx.hash()] = named.name;
    }
    std::vector<std::string> taken;
    for (const Transaction& t : applicable_transactions(ledger, pending, FRESH_MINER.public_key, core::BLOCK_REWARD)) {
      // names.at throws for a hash that was never pending, which fails the test if anything
      // foreign is returned.
      taken.push_back(names.at(t.hash()));
    }
    EXPECT_EQ(taken, c.taken);
  }
  // The trial applies transactions to its own copy; the ledger passed in must keep its original
  // accounts.
  EXPECT_EQ(ledger.accounts, funded_ledger().accounts) << "the trial changed the ledger";
}

// A pending list whose block would not fit in one peer message is cut at
// the last transaction that fits, for the longest header a block can have.
TEST(BlockTemplateTest, StopsBeforeTheBlockOutgrowsAPeerMessage) {
  std::vector<Transaction> many;
  for (uint64_t sequence = 1; sequence <= 800; ++sequence) {
    Transaction t = signed_tx(RICH, PAYEE, 1, 1, sequence);
    // Setting the data changes the signing message, so the transaction is signed again or it would
    // not verify.
    t.data.assign(256, 0xff);
    t.signature = RICH.sign(t.signing_message());
    many.push_back(std::move(t));
  }
  std::vector<const Transaction*> pending;
  for (const Transaction& t : many) pending.push_back(&t);

  std::vector<Transaction> taken =
      applicable_transactions(funded_ledger(), pending, FRESH_MINER.public_key, core::BLOCK_REWARD);
  // More than 100 fit but not all 800, so the size limit, not the list, ends the selection.
  ASSERT_GT(taken.size(), 100u);
  ASSERT_LT(taken.size(), many.size());

  core::Block block;
  // Every header field set to all ones gives the largest values a header can hold.
  block.index = block.timestamp = block.nonce = ~uint64_t{0};
  block.prev_hash.fill(0xff);
  block.miner.fill(0xff);
  block.hash.fill(0xff);
  block.reward = core::BLOCK_REWARD;
  block.transactions = taken;
  auto encoded_size = [&] {
    std::string encoded;
    node::Message{node::Message::NewBlock{block}}.serialize(encoded);
    return encoded.size();
  };
  EXPECT_LE(encoded_size(), node::MAX_MESSAGE_SIZE);
  // Taken transactions are a prefix in sequence order, so many[taken.size()] is the next
  // candidate, and adding it must push the message over the limit.
  block.transactions.push_back(many[taken.size()]);
  EXPECT_GT(encoded_size(), node::MAX_MESSAGE_SIZE);
}

// A transaction that would take the block past one peer message is passed
// over, with its sender's later ones, and a payment behind it is taken.
TEST(BlockTemplateTest, GoesPastATransactionThatDoesNotFit) {
  std::vector<core::SigningKey> keys = {RICH, POOR, test_key(6)};
  // Sorting the keys fixes the order in which senders are tried, so keys[0]'s large transaction is
  // considered first.
  std::sort(keys.begin(), keys.end(),
            [](const core::SigningKey& a, const core::SigningKey& b) { return a.public_key < b.public_key; });
  core::Ledger ledger;
  for (const core::SigningKey& key : keys) ledger.accounts.set(key.public_key, core::AccountState{.balance = OVK});
  auto large = [](const core::SigningKey& from) {
    Transaction t = signed_tx(from, PAYEE, 1, 1, 1);
    t.data.assign(300'000, 0);  // about 600 KB encoded: two do not fit
    t.signature = from.sign(t.signing_message());
    return t;
  };
  const Transaction first = large(keys[0]), second = large(keys[1]);
  const Transaction after_second = signed_tx(keys[1], PAYEE, 1, 1, 2);
  const Transaction payment = signed_tx(keys[2], PAYEE, 1, 1, 1);
  // The pending order is scrambled on purpose; the result must still follow sender-key order.
  std::vector<const Transaction*> pending = {&payment, &after_second, &second, &first};

  std::vector<Transaction> taken = applicable_transactions(ledger, pending, FRESH_MINER.public_key, core::BLOCK_REWARD);
  // first fits and is taken. second would push the block past the limit, so it is skipped, and
  // after_second (sequence 2) then has a gap and is skipped too. The small payment from keys[2]
  // still fits.
  EXPECT_EQ(taken, (std::vector<Transaction>{first, payment}));
}

}  // namespace
}  // namespace olvek::cli
