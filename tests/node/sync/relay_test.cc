#include "node/sync/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/dede.h"
#include "core/wallet.h"
#include "node/async/log.h"
#include "node/node_testing.h"
#include "node/scenario_oracle.h"
#include "node/sync/mined_block.h"
#include "node/wire/block_size.h"
#include "node/wire/frame.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

using core::Transaction;
using core::testing::signed_tx;
using core::testing::test_key;
using namespace testing;

// A node whose ledger gives the payer one block reward, with three peers:
// the one a transaction comes from and two others.
struct RelayTest : ::testing::Test {
  TestNodes nodes;
  OlvekNode node = nodes.with_data_dir();
  TestPeer sender = TestPeer::attach(node, "127.0.0.2:8333", PeerDirection::Outbound);
  TestPeer second = TestPeer::attach(node, "127.0.0.3:8333", PeerDirection::Outbound);
  TestPeer third = TestPeer::attach(node, "127.0.0.4:7000", PeerDirection::Inbound);

  RelayTest() { fund(payer.public_key); }
  ~RelayTest() override { set_log_level(LogLevel::Info); }

  // A block whose reward goes to `key`, its broadcast drained.
  void fund(const core::Hash32& key) {
    std::string log;
    EXPECT_TRUE(capturing(log, [&] { return run(submit_mined_block(node, next_block(node, key))); }));
    drain();
  }
  void drain() {
    for (TestPeer* peer : {&sender, &second, &third}) {
      while (peer->next()) {
      }
    }
  }
  // Hands tx over as the sender's loop would; the lines go to `log`.
  IoResult<void> receive(const Transaction& tx, std::string& log, TestPeer* from = nullptr) {
    TestPeer& peer = from != nullptr ? *from : sender;
    return capturing(log, [&] { return run(handle_tx(node, peer.addr, peer.sender, tx)); });
  }
  void receive_ack(const core::TxAck& ack, std::string& log) {
    capturing(log, [&] {
      run(handle_tx_ack(node, sender.addr, ack));
      return 0;
    });
  }
};

TEST_F(RelayTest, APaymentIsAcknowledgedToItsSenderThenRelayedToTheOthers) {
  Transaction tx = proven_tx(payer, key_of(5), 1'000, 10, 1);
  std::string log;
  set_log_level(LogLevel::Debug);
  ASSERT_TRUE(receive(tx, log));

  std::optional<Message> ack = sender.next();
  ASSERT_TRUE(ack && ack->kind() == Message::Kind::TxAck);
  const core::TxAck& signed_ack = std::get<Message::TxAck>(ack->body).ack;
  EXPECT_EQ(signed_ack.tx_hash, tx.hash());
  EXPECT_EQ(signed_ack.peer_pubkey, node.finality_manager->signing_key->public_key);
  EXPECT_TRUE(signed_ack.verify().ok());
  EXPECT_TRUE(sender.idle()) << "the sender gets its acknowledgement and nothing else";
  for (TestPeer* peer : {&second, &third}) {
    EXPECT_EQ(peer->next(), std::optional(Message{Message::Tx{tx}}));
    EXPECT_EQ(peer->next(), std::optional(Message{Message::TxAck{signed_ack}}));
    EXPECT_TRUE(peer->idle());
  }
  const std::string short_id = tx.hash_hex().substr(0, 16);
  EXPECT_TRUE(contains(log, "[TX] " + short_id + " from peer 127.0.0.2:8333 \xE2\x80\x94 validated \xE2\x9C\x93\n"))
      << log;
  EXPECT_TRUE(contains(log, "[ACK] Sent ACK for " + short_id + " to 127.0.0.2:8333\n")) << log;
  EXPECT_EQ(mempool_ids(node), std::set<std::string>{tx.hash_hex()});
  EXPECT_EQ(node.ledger->lock_shared_blocking()->get_account(payer.public_key)->sequence, 0u)
      << "admission never touches the ledger";

  // The same transaction relayed back by another peer is a duplicate.
  ASSERT_TRUE(receive(tx, log, &third));
  EXPECT_TRUE(contains(log, "Duplicate tx " + tx.hash_hex() + " from 127.0.0.4:7000\n")) << log;
  EXPECT_FALSE(contains(log, "DOUBLE-SPEND")) << log;
  for (TestPeer* peer : {&sender, &second, &third}) EXPECT_TRUE(peer->idle());
  EXPECT_FALSE(run(node.finality_manager->get_status(tx.hash())).has_value()) << "the tracker stores nothing";
  EXPECT_TRUE(consistent(node));
}

// A transaction that fails the ledger's rule may come from an honest peer;
// one whose signature or proof fails costs its sender nothing and this node
// a proof: its address is banned and its connection ended.
TEST_F(RelayTest, RefusalsAreLoggedAndNothingIsAcknowledgedOrRelayed) {
  std::string log;
  const std::string peer = " from 127.0.0.2:8333: ";
  Transaction forged = proven_tx(payer, key_of(7), 1, 1, 1);
  forged.signature[3] ^= 1;
  struct Case {
    const char* name;
    Transaction tx;
    std::string line;
    std::string ended;  // the loop's end, empty when it goes on
  } cases[] = {
      {"a balance below amount plus fee", signed_tx(test_key(9), key_of(5), 1, 1, 1), "", ""},
      {"a sequence the ledger does not expect", signed_tx(payer, key_of(5), 1, 1, 3), "", ""},
      {"no proof", signed_tx(payer, key_of(6), 1, 1, 1), "", "invalid transaction: dede: Invalid DeDE proof"},
      {"a broken signature", forged, "", "invalid transaction: signature: Invalid signature"},
  };
  cases[0].line =
      "Ledger validation failed for tx " + cases[0].tx.hash_hex() + peer + "Insufficient balance: have 0, need 2";
  cases[1].line =
      "Ledger validation failed for tx " + cases[1].tx.hash_hex() + peer + "Invalid sequence number: expected 1, got 3";
  cases[2].line = "Mempool validation failed for tx " + cases[2].tx.hash_hex() + peer + "dede: Invalid DeDE proof";
  cases[3].line = "Mempool validation failed for tx " + cases[3].tx.hash_hex() + peer + "signature: Invalid signature";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoResult<void> handled = receive(c.tx, log);
    EXPECT_EQ(handled ? std::string() : handled.error().text, c.ended);
    EXPECT_TRUE(contains(log, "WARN")) << log;
    EXPECT_TRUE(contains(log, c.line + "\n")) << log;
    const bool punished = !c.ended.empty();
    EXPECT_EQ(contains(log, "[P2P] Invalid transaction from 127.0.0.2 \xE2\x80\x94 banning 1h\n"), punished) << log;
    EXPECT_EQ(node.peer_manager->with([](PeerManager& peers) {
      return peers.is_banned(IpAddr::v4({127, 0, 0, 2}));
    }),
              punished);
    for (TestPeer* p : {&sender, &second, &third}) EXPECT_TRUE(p->idle());
    EXPECT_TRUE(mempool_ids(node).empty());
    node.peer_manager->with([](PeerManager& peers) { peers.bans.clear(); });
  }
}

// Same sender and sequence, another id: refused and recorded as rejected;
// an acknowledgement of it is then relayed once, however often it comes.
TEST_F(RelayTest, ADoubleSpendIsRejectedAndItsAcknowledgementRelayedOnce) {
  Transaction first = proven_tx(payer, key_of(5), 1'000, 10, 1);
  Transaction conflicting = proven_tx(payer, key_of(6), 1'000, 10, 1);
  std::string log;
  ASSERT_TRUE(receive(first, log));
  drain();
  ASSERT_TRUE(receive(conflicting, log));
  EXPECT_TRUE(contains(log, "[DOUBLE-SPEND] tx " + conflicting.hash_hex().substr(0, 16) +
                                " rejected \xE2\x80\x94 conflicts with " + first.hash_hex().substr(0, 16) + "\n"))
      << log;
  for (TestPeer* p : {&sender, &second, &third}) EXPECT_TRUE(p->idle());
  std::optional<core::TransactionStatus> status = run(node.finality_manager->get_status(conflicting.hash()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, core::TransactionStatus::rejected("double-spend"));

  core::TxAck ack = core::TxAck::create(conflicting.hash(), test_key(30), 1);
  receive_ack(ack, log);
  EXPECT_EQ(log, "") << "a rejected transaction's acknowledgement has no line";
  EXPECT_TRUE(sender.idle()) << "never back to where it came from";
  for (TestPeer* p : {&second, &third}) {
    EXPECT_EQ(p->next(), std::optional(Message{Message::TxAck{ack}}));
    EXPECT_TRUE(p->idle());
  }
  receive_ack(ack, log);
  for (TestPeer* p : {&sender, &second, &third}) EXPECT_TRUE(p->idle()) << "a copy seen before is not relayed";

  core::TxAck unknown = core::TxAck::create(first.hash(), test_key(30), 1);
  core::TxAck broken = ack;
  broken.signature[0] ^= 1;
  for (const core::TxAck& dropped : {unknown, broken}) {
    receive_ack(dropped, log);
    EXPECT_EQ(log, "");
    for (TestPeer* p : {&sender, &second, &third}) EXPECT_TRUE(p->idle());
  }
}

// A sequence that a transaction admitted through the REST API holds (which
// records no pair) is a double spend too; the payment after it is next.
TEST_F(RelayTest, ASequenceAPendingTransactionHoldsIsADoubleSpend) {
  Transaction submitted = proven_tx(payer, key_of(5), 1'000, 10, 1);
  Transaction conflicting = proven_tx(payer, key_of(6), 1'000, 10, 1);
  Transaction next = proven_tx(payer, key_of(6), 1'000, 10, 2);
  put_in_mempool(node, submitted);
  std::string log;
  ASSERT_TRUE(receive(conflicting, log));
  EXPECT_TRUE(contains(log, "[DOUBLE-SPEND] tx " + conflicting.hash_hex().substr(0, 16) +
                                " rejected \xE2\x80\x94 conflicts with " + submitted.hash_hex().substr(0, 16) + "\n"))
      << log;
  EXPECT_EQ(run(node.finality_manager->get_status(conflicting.hash())),
            std::optional(core::TransactionStatus::rejected("double-spend")));
  for (TestPeer* p : {&sender, &second, &third}) EXPECT_TRUE(p->idle());
  ASSERT_TRUE(receive(next, log));
  EXPECT_EQ(mempool_ids(node), (std::set<std::string>{submitted.hash_hex(), next.hash_hex()}));
}

// Two conflicting transactions from two peers at the same moment, many
// times over on four threads: exactly one of each pair gets in.
TEST_F(RelayTest, OfTwoConflictingTransactionsHandledAtOnceExactlyOneIsAdmitted) {
  constexpr uint64_t kRounds = 8;
  std::vector<std::pair<Transaction, Transaction>> pairs;
  for (uint64_t round = 0; round < kRounds; ++round) {
    core::SigningKey key = test_key(static_cast<uint8_t>(40 + round));
    pairs.emplace_back(proven_tx(key, key_of(5), 10, 1, 1), proven_tx(key, key_of(6), 10, 1, 1));
  }
  // Every sender needs funds for the trial to pass.
  for (const auto& pair : pairs) fund(pair.first.sender);
  std::string log;
  capturing(log, [&] {
    boost::asio::io_context ctx;
    for (const auto& [a, b] : pairs) {
      for (auto [tx, peer] : {std::pair{&a, &sender}, std::pair{&b, &second}}) {
        boost::asio::co_spawn(ctx, handle_tx(node, peer->addr, peer->sender, *tx),
                              [](std::exception_ptr e, IoResult<void>) {
                                if (e) std::rethrow_exception(e);
                              });
      }
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { ctx.run(); });
    for (std::thread& worker : workers) worker.join();
    return 0;
  });
  std::set<std::string> pooled = mempool_ids(node);
  EXPECT_EQ(pooled.size(), kRounds);
  for (const auto& [a, b] : pairs) EXPECT_NE(pooled.contains(a.hash_hex()), pooled.contains(b.hash_hex()));
}

// A running node whose one funded key pays, with scripted peers over
// loopback.
struct RelayOverTheWire : ::testing::Test {
  core::testing::ScratchDir scratch;
  CapturedLog log;
  RunningNode running{test_options(scratch.path, 1)};
  const core::SigningKey funded = test_key(20);

  RelayOverTheWire() { grow(running.node(), 1, funded.public_key); }
};

// A funded peer that sends transactions with made-up proofs at the highest
// admitted step count: the first ends its connection and bans its address,
// so it can neither go on nor come back, while another peer's requests are
// answered throughout.
TEST_F(RelayOverTheWire, APeerSendingBadProofsIsDisconnectedAndBanned) {
  const core::SigningKey& attacker = funded;

  WirePeer honest = WirePeer::connect(loopback(2), running.addr());
  WirePeer hostile = WirePeer::connect(loopback(3), running.addr());
  for (WirePeer* peer : {&honest, &hostile}) {
    ASSERT_EQ(peer->next_kind(), Message::Kind::Hello);
    ASSERT_EQ(peer->next_kind(), Message::Kind::GetChainHeight);
  }
  for (uint8_t n = 0; n < 8; ++n) {
    Transaction tx = signed_tx(attacker, key_of(5), 1, 1, 1);
    tx.dede_steps = core::MAX_ADMITTED_DEDE_STEPS;
    tx.dede_proof.fill(n);
    tx.signature = attacker.sign(tx.signing_message());
    hostile.send(Message{Message::Tx{tx}});
    honest.send(Message{Message::Ping{n}});
  }
  for (uint64_t n = 0; n < 8; ++n) EXPECT_EQ(honest.next_not_ping(), Message{Message::Pong{n}});
  EXPECT_EQ(hostile.next_not_ping(), std::nullopt) << "the node closed the connection";
  EXPECT_TRUE(log.shows("[P2P] Invalid transaction from 127.0.0.3 \xE2\x80\x94 banning 1h"));
  EXPECT_EQ(log.count("Mempool validation failed for tx "), 1u) << "nothing after the first is looked at";
  EXPECT_TRUE(running.node().peer_manager->with([](PeerManager& peers) { return peers.is_banned(loopback(3)); }));

  WirePeer again = WirePeer::connect(loopback(3), running.addr());
  EXPECT_EQ(again.next(), std::nullopt) << "a banned address is closed unspoken to";
  honest.send(Message{Message::Ping{99}});
  EXPECT_EQ(honest.next_not_ping(), Message{Message::Pong{99}});
  EXPECT_TRUE(mempool_ids(running.node()).empty());
}

// The array form of a transaction's JSON: its object form without the keys.
std::string array_form(const Transaction& tx) {
  std::string json;
  tx.serialize(json);
  for (const char* key : {"version", "sender", "recipient", "amount", "fee", "sequence", "timestamp_ms", "prev_tx_hash",
                          "data", "dede_proof", "dede_steps", "signature"}) {
    const std::string quoted = std::string("\"") + key + "\":";
    json.erase(json.find(quoted), quoted.size());
  }
  json.front() = '[';
  json.back() = ']';
  return json;
}

// Transactions no block can carry, sent in a Tx frame (one of them in the
// array form, whose object form, the one the node writes, exceeds a frame),
// are refused without a ban; the peer stays, its payment behind them is
// admitted, and another peer's mempool sync is served.
TEST_F(RelayOverTheWire, TransactionsNoBlockCanCarryAreRefused) {
  const core::SigningKey& payer = funded;
  auto sized = [&](size_t encoded) {  // signed, its object form `encoded` bytes to 100 more
    Transaction tx = signed_tx(payer, key_of(5), 1, 1, 1);
    for (;;) {  // a zero data byte encodes as a digit and a comma; the signature's digits vary
      tx.signature = payer.sign(tx.signing_message());
      const size_t now = encoded_size(tx);
      if (now >= encoded && now <= encoded + 100) return tx;
      if (now < encoded) tx.data.resize(tx.data.size() + (encoded + 50 - now) / 2);
      if (now > encoded + 100) tx.data.resize(tx.data.size() - (now - encoded - 50) / 2);
    }
  };
  const Transaction past_a_block = sized(block_room_for_one_tx() + 100);
  ASSERT_TRUE(encode_frame(Message{Message::Tx{past_a_block}})) << "it fits a Tx frame";
  const Transaction past_a_frame = sized(MAX_MESSAGE_SIZE);  // its Tx frame adds the kind's name
  ASSERT_FALSE(encode_frame(Message{Message::Tx{past_a_frame}}));
  IoResult<Frame> array_frame = make_frame("{\"Tx\":{\"tx\":" + array_form(past_a_frame) + "}}");
  ASSERT_TRUE(array_frame) << "its array form fits one";

  WirePeer peer = WirePeer::connect(loopback(2), running.addr());
  ASSERT_EQ(peer.next_kind(), Message::Kind::Hello);
  ASSERT_EQ(peer.next_kind(), Message::Kind::GetChainHeight);
  peer.send(Message{Message::Tx{past_a_block}});
  peer.send_raw(*array_frame);
  const Transaction payment = [&] {
    core::TxBuilder builder;
    builder.signer = &payer;
    builder.recipient = key_of(6);
    builder.amount = 5;
    builder.fee = 1;
    builder.sequence = 1;
    return core::TxBuilder::build_and_prove(std::move(builder)).value();
  }();
  peer.send(Message{Message::Tx{payment}});
  std::optional<Message> ack = peer.next_not_ping();
  ASSERT_TRUE(ack) << "the node closed the connection";
  EXPECT_EQ(ack->kind(), Message::Kind::TxAck);
  for (const Transaction* tx : {&past_a_block, &past_a_frame}) {
    EXPECT_TRUE(log.shows("Mempool validation failed for tx " + tx->hash_hex() + " from " +
                          to_string(peer.local_addr()) + ": too large for a block (" +
                          std::to_string(encoded_size(*tx)) + " bytes encoded, at most " +
                          std::to_string(block_room_for_one_tx()) + ")"));
  }
  EXPECT_FALSE(running.node().peer_manager->with([](PeerManager& peers) { return peers.is_banned(loopback(2)); }));
  EXPECT_EQ(mempool_ids(running.node()), std::set<std::string>{payment.hash_hex()});

  WirePeer syncing = WirePeer::connect(loopback(3), running.addr());
  ASSERT_EQ(syncing.next_kind(), Message::Kind::Hello);
  ASSERT_EQ(syncing.next_kind(), Message::Kind::GetChainHeight);
  syncing.send(Message{Message::GetTxs{{payment.hash_hex()}}});
  EXPECT_EQ(syncing.next_not_ping(), Message{Message::Tx{payment}});
}

}  // namespace
}  // namespace olvek::node
