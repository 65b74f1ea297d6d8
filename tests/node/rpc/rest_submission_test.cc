// The two submission routes against a node on a prepared store, with one
// connected peer whose outbound queue the test reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/chain_testing.h"
#include "core/clock.h"
#include "core/dede.h"
#include "core/ledger.h"
#include "node/fake_frame.h"
#include "node/node_testing.h"
#include "node/rest_test_node.h"
#include "node/run_awaitable.h"
#include "node/wire/protocol.h"

namespace olvek::node::rpc {
namespace {

using core::Block;
using core::Hash32;
using core::Transaction;
using core::testing::ScratchDir;
using core::testing::signed_tx;
using core::testing::test_key;
using node::testing::log_lines;
using testing::decode;
using testing::post_json;
using testing::PreparedStore;
using testing::ServedNode;

// Unit prefix that every balance message below puts before OVK, kept as raw UTF-8 bytes so the
// expected text compares byte for byte with the response body.
const std::string kMicro = "\xC2\xB5";

// Builds through TxBuilder::build_and_prove, so the transaction carries the proof the submit route
// checks; one from signed_tx has only a signature and, once its balance and sequence pass, is
// refused with an invalid proof.
Transaction proven(const core::SigningKey& from, const Hash32& to, uint64_t amount, uint64_t fee, uint64_t sequence,
                   core::Bytes data = {}) {
  core::Result<Transaction> tx =
      core::TxBuilder::build_and_prove(core::TxBuilder{std::move(data), &from, to, amount, fee, sequence, Hash32{}});
  EXPECT_TRUE(tx.ok());
  return *tx;
}

using Lines = std::vector<std::string>;

// Request bodies are the record's own serialize output, so each test posts exactly what a client
// holding the record would send.
std::string json_of(const Transaction& tx) {
  std::string out;
  tx.serialize(out);
  return out;
}

std::string json_of(const Block& block) {
  std::string out;
  block.serialize(out);
  return out;
}

// A mines blocks 1 and 2, B block 3, all stamped a moment ago; one peer is
// attached with its own queue.
struct SubmissionTest : ::testing::Test {
  ScratchDir scratch;
  std::filesystem::path data_dir = scratch / "data";
  core::SigningKey a = test_key(1), b = test_key(2), c = test_key(3);
  // Members initialize in declaration order: prepare() writes and closes the store before `served`
  // opens data_dir, and attach_peer() runs only after `served` exists to supply its peer manager.
  bool prepared = prepare();
  ServedNode served{data_dir};
  PeerReceiver peer = attach_peer();

  // Stamps the three blocks 3000, 2000 and 1000 ms before now, in rising order; a ends with two
  // rewards and b with one, and the next block is #4. The store is closed so the node built next
  // opens a finished directory.
  bool prepare() {
    PreparedStore store(data_dir);
    uint64_t now = core::system_time_ms().value_or(0);
    store.add(a.public_key, {}, now - 3000);
    store.add(a.public_key, {}, now - 2000);
    store.add(b.public_key, {}, now - 1000);
    store.close();
    return true;
  }
  // Registers an outbound peer under a fixed loopback address and gives the node the channel's
  // sender as that peer's broadcast queue, so whatever the node sends to it collects in `peer` for
  // queued() to read.
  PeerReceiver attach_peer() {
    PeerChannel channel = PeerChannel::create();
    served.node().peer_manager->with([&](PeerManager& peers) {
      SocketAddr addr = *parse_socket_addr("127.0.0.2:8333");
      ConnectionId id = *peers.add_peer(addr, PeerDirection::Outbound);
      peers.set_broadcast_tx(addr, id, channel.sender);
    });
    return std::move(channel.receiver);
  }
  const OlvekNode& node() const { return served.node(); }

  // Every message queued for the peer so far.
  std::vector<Message> queued() {
    std::vector<Message> out;
    while (peer.queued_bytes() > 0) out.push_back(node::testing::message_of(node::testing::run(peer.receive())));
    return out;
  }
  // The answer, with what the node logged meanwhile.
  testing::HttpResponse post(const std::string& route, const std::string& body, std::string* log = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Stderr is captured only to keep it out of the test output and is thrown away; the INFO and
    // WARN lines the tests compare arrive on stdout.
    auto res = served.exchange(post_json("/api/v1/" + route, body));
    ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = out;
    return res;
  }
  std::set<std::string> mempool_ids() const {
    auto pool = node().mempool->lock_shared_blocking();  // held for the whole loop
    std::set<std::string> ids;
    // A set, so tests compare the pool's contents without depending on its iteration order.
    for (const auto& [id, tx] : pool->txs) ids.insert(id);
    return ids;
  }
};

// Each case passes every check before the one it names, so its message shows the order: balance is
// tested before sequence ("both tests failing" reports balance), both come before the proof since
// every signed_tx case lacks one yet is refused for something else, and the signature comes before
// the proof.
TEST_F(SubmissionTest, TransactionChecksComeInTheirOrder) {
  // a holds 2 * reward from blocks 1 and 2. With amount UINT64_MAX and fee 1 the need stops at
  // 18446744073709551615 instead of wrapping to 0, and a sender with no account is refused even
  // when it needs 0.
  const uint64_t reward = core::BLOCK_REWARD;
  const uint64_t max = UINT64_MAX;
  Hash32 nobody = test_key(9).public_key;
  Transaction bad_signature = signed_tx(a, b.public_key, 5, 1, 1);
  // One flipped bit leaves a signature of the right size that no longer verifies, while amount and
  // sequence still pass.
  bad_signature.signature[0] ^= 1;
  Transaction too_many_steps = signed_tx(a, b.public_key, 5, 1, 1);
  too_many_steps.dede_steps = core::MAX_ADMITTED_DEDE_STEPS + 1;
  // Re-signed after raising dede_steps, so the refusal comes from the proof check and not from the
  // signature.
  too_many_steps.signature = a.sign(too_many_steps.signing_message());
  const struct {
    const char* name;
    Transaction tx;
    unsigned status;
    std::string message;
  } cases[] = {
      {"balance below amount plus fee", signed_tx(a, b.public_key, 2 * reward, 1, 1), 400,
       "Insufficient balance: have " + std::to_string(2 * reward) + " " + kMicro + "OVK, need " +
           std::to_string(2 * reward + 1) + " " + kMicro + "OVK"},
      {"a sender without an account", signed_tx(test_key(9), b.public_key, 0, 1, 1), 400,
       "Insufficient balance: have 0 " + kMicro + "OVK, need 1 " + kMicro + "OVK"},
      {"a sum past 64 bits", signed_tx(a, b.public_key, max, 1, 1), 400,
       "Insufficient balance: have " + std::to_string(2 * reward) + " " + kMicro + "OVK, need 18446744073709551615 " +
           kMicro + "OVK"},
      {"both tests failing", signed_tx(a, b.public_key, 3 * reward, 0, 7), 400,
       "Insufficient balance: have " + std::to_string(2 * reward) + " " + kMicro + "OVK, need " +
           std::to_string(3 * reward) + " " + kMicro + "OVK"},
      {"a sequence ahead", signed_tx(a, b.public_key, 5, 1, 2), 400, "Invalid sequence: expected 1, got 2"},
      {"a sequence of 0", signed_tx(a, b.public_key, 5, 1, 0), 400, "Invalid sequence: expected 1, got 0"},
      {"a sender without an account, paying nothing", signed_tx(test_key(9), nobody, 0, 0, 1), 400,
       "Insufficient balance: have 0 " + kMicro + "OVK, need 0 " + kMicro + "OVK"},
      {"a wrong signature", bad_signature, 400, "Invalid transaction: signature: Invalid signature"},
      {"a signed transaction without its proof", signed_tx(a, b.public_key, 5, 1, 1), 400,
       "Invalid transaction: dede: Invalid DeDE proof"},
      {"more proof steps than admitted", too_many_steps, 400, "Invalid transaction: dede: Invalid DeDE proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    auto res = post("submit_tx", json_of(c.tx), &log);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[testing::http::field::content_type], APPLICATION_JSON);
    // A refusal still echoes the transaction's hash, with accepted false and the failing check's
    // message.
    EXPECT_EQ(decode<SubmitTxResponse>(res.body()), (SubmitTxResponse{c.tx.hash_hex(), false, c.message}));
    EXPECT_EQ(log, "");
  }
  // Nothing refused reaches the pool or the peer.
  EXPECT_TRUE(mempool_ids().empty());
  EXPECT_TRUE(queued().empty());
}

// Payments in a row from one sender each take the sequence after the
// pending ones; a second one with a pending sequence is refused and names
// the one that holds it.
TEST_F(SubmissionTest, PaymentsInARowArePendingAndQueuedForThePeersOnce) {
  // Amounts 1000, 2000 and 3000 with fee 10 each, so the three pending payments spend 6030 of a's
  // 2 * reward, the figure behind `left` below.
  Transaction pay = proven(a, c.public_key, 1000, 10, 1);
  Transaction next = proven(a, c.public_key, 2000, 10, 2);
  Transaction last = proven(a, b.public_key, 3000, 10, 3);
  for (const Transaction& tx : {pay, next, last}) {
    SCOPED_TRACE(tx.hash_hex());
    std::string log;
    auto res = post("submit_tx", json_of(tx), &log);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(decode<SubmitTxResponse>(res.body()), (SubmitTxResponse{tx.hash_hex(), true, "Transaction accepted"}));
    // The log names only the first 16 hex characters of the hash.
    EXPECT_EQ(log_lines(log), Lines{"INFO Accepted tx " + tx.hash_hex().substr(0, 16) + " into mempool"});
    // Each accepted transaction goes to the peer as a single Tx message, at once and only once.
    EXPECT_EQ(queued(), std::vector<Message>{Message{Message::Tx{tx}}});
  }
  EXPECT_EQ(mempool_ids(), (std::set<std::string>{pay.hash_hex(), next.hash_hex(), last.hash_hex()}));

  // Pending spends count against the balance: with three pending the next sequence is 4, and
  // paying all of `left` plus fee 1 needs one unit more than remains.
  const uint64_t left = 2 * core::BLOCK_REWARD - 6030;
  const struct {
    const char* name;
    Transaction tx;
    std::string message;
  } refused[] = {
      {"a pending sequence", proven(a, b.public_key, 5, 1, 2),
       "Sequence 2 already taken by pending transaction " + next.hash_hex().substr(0, 16)},
      {"a gap after the pending ones", signed_tx(a, b.public_key, 5, 1, 5), "Invalid sequence: expected 4, got 5"},
      {"more than the pending ones leave", signed_tx(a, b.public_key, left, 1, 4),
       "Insufficient balance: have " + std::to_string(left) + " " + kMicro + "OVK, need " + std::to_string(left + 1) +
           " " + kMicro + "OVK"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string log;
    auto res = post("submit_tx", json_of(r.tx), &log);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(decode<SubmitTxResponse>(res.body()), (SubmitTxResponse{r.tx.hash_hex(), false, r.message}));
    EXPECT_EQ(log, "");
    EXPECT_TRUE(queued().empty());
  }

  std::string log;
  auto again = post("submit_tx", json_of(pay), &log);
  EXPECT_EQ(again.result_int(), 200u);
  // A duplicate is answered with 200 and accepted false rather than 400, and is not logged.
  EXPECT_EQ(decode<SubmitTxResponse>(again.body()), (SubmitTxResponse{pay.hash_hex(), false, "Duplicate transaction"}));
  EXPECT_EQ(log, "");
  EXPECT_TRUE(queued().empty()) << "a duplicate is not sent again";
  // Only a block moves coins; c still holds nothing while its payments are pending.
  EXPECT_EQ(node().ledger->lock_shared_blocking()->balance(c.public_key), 0u) << "admission moves no coins";
  auto account = decode<AccountResponse>(
      served.exchange(testing::get("/api/v1/accounts/" + core::address_from_pubkey(a.public_key))).body());
  // sequence comes from the ledger, still 0, while pending_sequence is the highest one held in the
  // pool, here 3.
  EXPECT_EQ(account.sequence, 0u);
  EXPECT_EQ(account.pending_sequence, 3u);
}

// Full: a 503 that names the limits, with nothing verified, queued or logged.
TEST_F(SubmissionTest, AFullMempoolRefusesUntilThereIsRoom) {
  Transaction pay = proven(a, c.public_key, 1000, 10, 1);
  Transaction other = proven(a, c.public_key, 7, 0, 2);  // its sender holds the most: no eviction
  ASSERT_EQ(post("submit_tx", json_of(pay)).result_int(), 200u);
  // Discards pay's broadcast so the check below sees only what the refused submission sent.
  queued();
  // Lowered on the live pool under its write lock; with pay already in it, the pool is now full.
  node().mempool->lock_blocking()->limits.max_txs = 1;
  const std::string full = "Transaction not admitted: mempool full (1 of 1 transactions, " +
                           std::to_string(entry_bytes(pay)) + " of 33554432 bytes)";
  std::string log;
  auto res = post("submit_tx", json_of(other), &log);
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(decode<SubmitTxResponse>(res.body()), (SubmitTxResponse{other.hash_hex(), false, full}));
  EXPECT_EQ(log, "");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(mempool_ids(), std::set<std::string>{pay.hash_hex()});

  node().mempool->lock_blocking()->limits.max_txs = 2;
  // Raising the limit admits the same transaction, so the refusal left nothing recorded against
  // it.
  EXPECT_EQ(post("submit_tx", json_of(other)).result_int(), 200u);
}

TEST_F(SubmissionTest, SubmittedBlockIsAppliedSavedCleanedOutAndAnnounced) {
  Transaction pay = proven(a, c.public_key, 1000, 10, 1);
  Transaction after = proven(a, c.public_key, 2000, 10, 2);  // stays: it follows the block's
  Transaction rival = proven(a, b.public_key, 5, 1, 1);      // the block's, taking pay's sequence
  Transaction other = proven(b, c.public_key, 7, 0, 1);
  // b's payment has no tie to a's sequences, so it must survive the block.
  for (const Transaction& tx : {pay, after, other}) ASSERT_EQ(post("submit_tx", json_of(tx)).result_int(), 200u);
  queued();

  Block block = [&] {
    auto chain = node().chain->lock_shared_blocking();
    // The shared lock ends with the lambda, before the block is posted.
    return core::testing::next_block(*chain, c.public_key, {rival});
  }();
  std::string log;
  auto res = post("submit_block", json_of(block), &log);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(decode<SubmitBlockResponse>(res.body()), (SubmitBlockResponse{true, "Block accepted"}));
  // The store held three blocks, so this one is #4, and the broadcast line counts the single
  // attached peer.
  EXPECT_EQ(log_lines(log), (Lines{"INFO [BROADCAST] Block #4 hash: " + core::short_hex(block.hash, 16) +
                                       "\xE2\x80\xA6 \xE2\x86\x92 1 peers",
                                   "INFO Pool block #4 accepted and broadcast"}));

  auto status = decode<StatusResponse>(served.exchange(testing::get("/api/v1/status")).body());
  EXPECT_EQ(status.chain_height, 4u);
  EXPECT_EQ(status.best_hash, core::to_hex(block.hash));
  EXPECT_EQ(mempool_ids(), (std::set<std::string>{after.hash_hex(), other.hash_hex()}))
      << "the block's transactions leave, and those whose sequence it took";
  // Read after the block is applied, so it lists what is still pending: after and other.
  const std::vector<std::string> pending = node().mempool->lock_shared_blocking()->tx_hashes();
  EXPECT_EQ(queued(), (std::vector<Message>{Message{Message::NewBlock{block}}, Message{Message::TxHashes{pending}}}))
      << "the block, then what is still pending offered again";
  {
    // Waits on the ledger saver before reading ledger.bin, so the comparison sees the file written
    // after the block.
    node().ledger_saver->wait();
    std::ifstream in(data_dir / "ledger.bin", std::ios::binary);
    std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto accounts = core::decode_ledger_map(core::as_bytes(saved));
    ASSERT_TRUE(accounts.ok());
    EXPECT_EQ(*accounts, node().ledger->lock_shared_blocking()->accounts) << "the ledger file holds the block";
    // c mined the block and got none of the pool's payments, because pay left the pool without
    // being applied.
    EXPECT_EQ(accounts->at(c.public_key).balance, core::BLOCK_REWARD);
  }

  log.clear();
  // Resending the same block, whose index 4 is now the tip's.
  auto stale = post("submit_block", json_of(block), &log);
  EXPECT_EQ(stale.result_int(), 400u);
  EXPECT_EQ(decode<SubmitBlockResponse>(stale.body()), (SubmitBlockResponse{false, "Block rejected"}));
  EXPECT_EQ(log, "") << "the index test refuses it before any lock";
}

// Each refused block leaves the chain, the ledger, the mempool and the
// peers as they were; one refused by the chain has its reason said at
// WARN, and its refusal at INFO.
TEST_F(SubmissionTest, RefusedBlocksChangeNothing) {
  Transaction pay = proven(a, c.public_key, 1000, 10, 1);
  ASSERT_EQ(post("submit_tx", json_of(pay)).result_int(), 200u);
  queued();
  Block tip = node().chain->lock_shared_blocking()->tip();
  // A valid block #4 holding pay, the one transaction in the pool; each case below alters a copy
  // of it.
  Block next = [&] {
    auto chain = node().chain->lock_shared_blocking();
    return core::testing::next_block(*chain, c.public_key, {pay});
  }();
  // Applies one change and mines again, so the stored hash matches the header and the change is
  // the block's only fault.
  auto remined = [](Block block, auto change) {
    change(block);
    core::testing::mine(block, 1);
    return block;
  };
  using core::short_hex;
  // `refusal`: the chain's reason, logged at WARN; none for a block the
  // index test refuses before the chain sees it.
  const struct {
    const char* name;
    Block block;
    // Left empty for the three index cases, which are refused before the chain sees the block and
    // log nothing.
    std::function<std::string(const Block&)> refusal;
  } cases[] = {
      {"the tip's own index", remined(next, [](Block& b) { b.index = 3; }), {}},
      {"an index ahead", remined(next, [](Block& b) { b.index = 5; }), {}},
      {"index 0", remined(next, [](Block& b) { b.index = 0; }), {}},
      {"another reward", remined(next, [](Block& b) { b.reward += 1; }),
       [](const Block&) {
         // The reward must equal BLOCK_REWARD exactly; one unit more is refused.
         return "bad reward " + std::to_string(core::BLOCK_REWARD + 1) + " expected " +
                std::to_string(core::BLOCK_REWARD);
       }},
      {"another previous block", remined(next, [](Block& b) { b.prev_hash[0] ^= 1; }),
       [&](const Block& b) {
         return "bad prev_hash: got " + short_hex(b.prev_hash, 16) + " expected " + short_hex(tip.hash, 16);
       }},
      {"a wrong stored hash",
       [&] {
         // Not remined: the stored hash no longer equals hash_header(), while every other field
         // stays valid.
         Block b = next;
         b.hash[31] ^= 1;
         return b;
       }(),
       [](const Block& b) {
         return "bad hash: stored " + short_hex(b.hash, 16) + " computed " + short_hex(b.hash_header(), 16);
       }},
      {"a second transaction that does not apply",
       remined(next, [&](Block& b) { b.transactions.push_back(signed_tx(a, c.public_key, 1, 0, 5)); }),
       [](const Block& b) {
         // The added transaction sits at position 1; pay takes sequence 1 earlier in the same
         // block, so a's next is 2 and sequence 5 fails.
         return "tx 1 apply fail: InvalidSequence { expected: 2, got: 5 } (sender=" +
                short_hex(b.transactions[1].sender, 16) + " amount=1)";
       }},
  };
  // Copied once before the loop, so every case compares against the ledger as it was before any
  // refused block.
  auto ledger_before = node().ledger->lock_shared_blocking()->accounts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    auto res = post("submit_block", json_of(c.block), &log);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(decode<SubmitBlockResponse>(res.body()), (SubmitBlockResponse{false, "Block rejected"}));
    // A chain refusal logs two lines, WARN with the reason and then INFO with the error kind; an
    // index refusal logs neither.
    EXPECT_EQ(log_lines(log), (c.refusal ? Lines{"WARN [REJECT] block #4: " + c.refusal(c.block),
                                                 "INFO Pool block #4 rejected: InvalidBlock"}
                                         : Lines{}));
    EXPECT_EQ(node().chain->lock_shared_blocking()->tip(), tip);
    EXPECT_EQ(node().ledger->lock_shared_blocking()->accounts, ledger_before);
    EXPECT_EQ(mempool_ids(), std::set<std::string>{pay.hash_hex()});
    EXPECT_TRUE(queued().empty());
  }
  EXPECT_EQ(post("submit_block", json_of(next)).result_int(), 200u) << "the block itself still applies";
}

}  // namespace
}  // namespace olvek::node::rpc
