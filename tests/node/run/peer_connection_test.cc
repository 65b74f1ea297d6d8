// One node on loopback and a scripted peer at the other end of the wire.
#include "node/run/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "node/run/message_loop.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::loopback;
using testing::RunningNode;
using testing::WirePeer;

struct ConnectionTest : ::testing::Test {
  core::testing::ScratchDir scratch;
  CapturedLog log;

  NodeOptions options(uint8_t host = 1) const { return testing::test_options(scratch.path, host); }

  // Reads the opening messages of an inbound connection.
  static void skip_opening(WirePeer& peer) {
    ASSERT_EQ(peer.next_kind(), Message::Kind::Hello);
    ASSERT_EQ(peer.next_kind(), Message::Kind::GetChainHeight);
  }
};

TEST_F(ConnectionTest, AnInboundPeerIsGreetedWithHelloThenGetChainHeight) {
  RunningNode node(options());
  WirePeer peer = WirePeer::connect(loopback(1), node.addr());
  EXPECT_EQ(peer.next(), (Message{Message::Hello{1, node.addr().port, "olvek/0.2.0"}}));
  EXPECT_EQ(peer.next(), Message{Message::GetChainHeight{}});
  EXPECT_TRUE(log.shows("Incoming connection from " + to_string(peer.local_addr())));
}

// The node dials a listener on its own IP at another port: an ordinary
// connection, whose opening messages come in their order, with the node's
// listening port in Hello.
TEST_F(ConnectionTest, AnOutboundConnectionOpensWithFourMessagesInOrder) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, to_endpoint<asio::ip::tcp::endpoint>(SocketAddr{loopback(1), 0}));
  SocketAddr seed = *from_endpoint(listener.local_endpoint());
  RunningNode node(options(), {seed});
  WirePeer peer = WirePeer::accept(listener);
  for (int i = 0; i < 4; ++i) peer.next();
  EXPECT_EQ(peer.received, (std::vector<Message>{Message{Message::Hello{1, node.addr().port, "olvek/0.2.0"}},
                                                 Message{Message::GetChainHeight{}}, Message{Message::GetPeers{}},
                                                 Message{Message::GetTxHashes{}}}));
  EXPECT_TRUE(log.shows("Connected to peer " + to_string(seed)));
  EXPECT_EQ(node.outbound_count(), 1u);
}

// Each request is followed by a Ping; its Pong shows that everything the
// request was answered with has come, and that it had no other answer.
TEST_F(ConnectionTest, SimpleRequestsAreAnsweredInOrder) {
  RunningNode node(options());
  core::Transaction stored;
  stored.amount = 5;
  const std::string a = stored.hash_hex();
  node.node().mempool->lock_blocking()->add(a, stored, core::monotonic_ms(*node.node().options->clock));
  const std::string x(64, 'f');  // unknown
  NodeFinalityManager other = NodeFinalityManager::for_node_start();
  core::Hash32 final_id{};
  final_id[0] = 0xab;
  {
    auto tracker = node.node().finality_manager->tracker->lock_blocking();
    tracker->track(final_id, 0);
    tracker->record_ack(other.create_ack(final_id), 1);
  }
  const std::string final_hex = core::to_hex(final_id);
  std::string final_upper = final_hex;
  for (char& c : final_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  WirePeer peer = WirePeer::connect(loopback(1), node.addr());
  skip_opening(peer);
  const SocketAddr me = peer.local_addr();
  const SocketAddr learnt = *parse_socket_addr("127.0.0.9:8333");

  struct Case {
    const char* label;
    Message request;
    std::vector<Message> answers;
  };
  const std::vector<Case> cases = {
      {"GetPeers lists the asking peer", Message{Message::GetPeers{}}, {Message{Message::Peers{{me}}}}},
      {"GetTxHashes", Message{Message::GetTxHashes{}}, {Message{Message::TxHashes{{a}}}}},
      {"TxHashes asks for what is missing, repeats kept",
       Message{Message::TxHashes{{x, a, x}}},
       {Message{Message::GetTxs{{x, x}}}}},
      {"TxHashes of known ones only", Message{Message::TxHashes{{a}}}, {}},
      {"GetTxs answers one Tx per known id",
       Message{Message::GetTxs{{a, x, a}}},
       {Message{Message::Tx{stored}}, Message{Message::Tx{stored}}}},
      {"Ping", Message{Message::Ping{7}}, {Message{Message::Pong{7}}}},
      {"Pong with any nonce", Message{Message::Pong{12345}}, {}},
      {"GetChainHeight", Message{Message::GetChainHeight{}}, {Message{Message::ChainHeight{0}}}},
      {"GetTxStatus of a final transaction",
       Message{Message::GetTxStatus{final_hex}},
       {Message{Message::TxStatus{final_hex, 1, true}}}},
      {"GetTxStatus in upper case",
       Message{Message::GetTxStatus{final_upper}},
       {Message{Message::TxStatus{final_upper, 1, true}}}},
      {"GetTxStatus of text that is no id",
       Message{Message::GetTxStatus{"zz"}},
       {Message{Message::TxStatus{"zz", 0, false}}}},
      {"GetTxStatus of 62 digits",
       Message{Message::GetTxStatus{std::string(62, 'a')}},
       {Message{Message::TxStatus{std::string(62, 'a'), 0, false}}}},
      {"TxStatus is only logged", Message{Message::TxStatus{"abcde", 3, true}}, {}},
      {"Hello is not answered", Message{Message::Hello{1, 9, "other/1.0"}}, {}},
      {"Peers is not answered",
       Message{Message::Peers{{learnt, SocketAddr{loopback(1), 5}, *parse_socket_addr("0.0.0.0:1"), learnt}}},
       {}},
  };
  uint64_t marker = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    peer.send(c.request);
    peer.send(Message{Message::Ping{++marker}});
    std::vector<Message> answers = c.answers;
    answers.push_back(Message{Message::Pong{marker}});
    for (const Message& expected : answers) EXPECT_EQ(peer.next_not_ping(), expected);
  }

  EXPECT_TRUE(log.has("[STATUS] tx abcde \xE2\x80\x94 3 ACKs, final: true"));
  // Hello refreshed the record; Peers kept what names a host whose IP has no
  // connection yet, counting the repeat.
  PeerInfo record = node.node().peer_manager->with([&](PeerManager& peers) { return peers.peers.at(me); });
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.user_agent, "other/1.0");
  EXPECT_TRUE(log.has("[P2P] Discovered 2 new peers from " + to_string(me)));
  EXPECT_EQ(*node.node().known_peers->lock_shared_blocking(), (std::unordered_set<SocketAddr>{learnt}));
}

TEST_F(ConnectionTest, ASilentPeerIsPingedThenDroppedAndOneThatAnswersIsKept) {
  NodeOptions o = options();
  o.ping_interval = 50ms;
  o.idle_timeout = 1500ms;
  RunningNode node(o);

  // Served before the silent peer and answering every ping, this one is
  // still connected when the silent one has been dropped.
  WirePeer answering = WirePeer::connect(loopback(1), node.addr());
  skip_opening(answering);
  std::atomic<bool> done = false;
  std::thread answer([&] {
    while (!done) {
      std::optional<Message> m = answering.next();
      if (!m) return;
      if (auto* ping = std::get_if<Message::Ping>(&m->body)) answering.send(Message{Message::Pong{ping->nonce}});
    }
  });

  WirePeer silent = WirePeer::connect(loopback(1), node.addr());
  skip_opening(silent);
  while (silent.next()) {
  }
  ASSERT_GT(silent.received.size(), 2u);
  for (size_t i = 2; i < silent.received.size(); ++i) EXPECT_EQ(silent.received[i].kind(), Message::Kind::Ping);
  EXPECT_TRUE(log.shows("[P2P] Peer " + to_string(silent.local_addr()) + " idle for 120s \xE2\x80\x94 disconnecting"));
  EXPECT_TRUE(log.shows("Peer " + to_string(silent.local_addr()) + " disconnected: peer idle timeout"));
  EXPECT_TRUE(eventually([&] { return node.peer_addrs() == std::vector<SocketAddr>{answering.local_addr()}; }));

  done = true;
  answer.join();  // at the next ping
  EXPECT_FALSE(log.has("Peer " + to_string(answering.local_addr()) + " disconnected"));
}

// A Ping trickled a byte at a time, the node ticking after every byte,
// arrives whole, and the frame after it is read from its boundary. A ping's
// nonce is the wall clock at its tick, which tells a tick after the byte.
TEST_F(ConnectionTest, AFrameTrickledAcrossTicksArrivesWhole) {
  NodeOptions o = options();
  o.ping_interval = 20ms;
  RunningNode node(o);
  WirePeer peer = WirePeer::connect(loopback(1), node.addr());
  skip_opening(peer);
  auto tick_after = [&](std::chrono::system_clock::time_point sent) {
    const auto since =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count());
    for (;;) {
      std::optional<Message> m = peer.next();
      if (!m || m->kind() != Message::Kind::Ping) return false;
      if (std::get<Message::Ping>(m->body).nonce > since) return true;
    }
  };
  Frame ping = encode_frame(Message{Message::Ping{77}}).value();
  std::span<const uint8_t> bytes = ping.bytes();
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    auto sent = std::chrono::system_clock::now();
    peer.send_bytes(std::string(1, static_cast<char>(bytes[i])));
    ASSERT_TRUE(tick_after(sent)) << "only pings while the frame is incomplete";
  }
  peer.send_bytes(std::string(1, static_cast<char>(bytes.back())));
  peer.send(Message{Message::GetChainHeight{}});
  EXPECT_EQ(peer.next_not_ping(), Message{Message::Pong{77}});
  EXPECT_EQ(peer.next_not_ping(), Message{Message::ChainHeight{0}});
}

// An oversize frame ends the connection; a reply queued before it is still
// delivered, and only this peer's comparison of its chain ends with it.
TEST_F(ConnectionTest, AnOversizeFrameEndsTheConnectionAfterItsQueueIsDrained) {
  RunningNode node(options());
  const SocketAddr other = *parse_socket_addr("127.0.0.9:8333");
  for (bool held_here : {true, false}) {
    SCOPED_TRACE(held_here ? "the peer's chain is compared" : "another peer's is");
    WirePeer peer = WirePeer::connect(loopback(1), node.addr());
    skip_opening(peer);
    const SocketAddr compared = held_here ? peer.local_addr() : other;
    node.node().download->with([&](DownloadState& d) {
      d.comparisons = {Comparison{compared, std::nullopt, std::nullopt, DownloadClock::now() + 1h}};
    });

    Frame request = encode_frame(Message{Message::GetChainHeight{}}).value();
    std::string bytes(reinterpret_cast<const char*>(request.bytes().data()), request.bytes().size());
    bytes.append("\x00\x10\x00\x01", 4);  // 1,048,577 bytes announced
    peer.send_bytes(bytes);
    EXPECT_EQ(peer.next(), Message{Message::ChainHeight{0}});
    EXPECT_EQ(peer.next(), std::nullopt);
    EXPECT_TRUE(log.shows("Peer " + to_string(peer.local_addr()) + " disconnected: message too large: 1048577 bytes"));
    EXPECT_TRUE(eventually([&] { return node.peer_addrs().empty(); }));
    EXPECT_EQ(node.node().download->with([&](DownloadState& d) { return comparing(d, compared.ip); }), !held_here);
  }
}

// The peer asks for far more than it reads; when its connection ends, the
// writer cannot drain the queue and is aborted.
TEST_F(ConnectionTest, AStuckWriterIsAbortedAfterTheDrain) {
  NodeOptions o = options();
  o.writer_drain = 200ms;
  RunningNode node(o);
  {
    auto pool = node.node().mempool->lock_blocking();
    for (int i = 0; i < 15'000; ++i) {
      core::Transaction tx;
      tx.sequence = static_cast<uint64_t>(i);
      pool->add(core::to_hex(core::sha3_256(core::as_bytes(std::to_string(i)))), tx,
                core::monotonic_ms(*node.node().options->clock));
    }
  }
  WirePeer peer = WirePeer::connect(loopback(1), node.addr(), 4096);
  for (int i = 0; i < 10; ++i) peer.send(Message{Message::GetTxHashes{}});  // about 10 MB to send
  peer.send_bytes(std::string("\x00\x10\x00\x01", 4));
  EXPECT_TRUE(
      log.shows("[P2P] Writer to " + to_string(peer.local_addr()) + " stuck \xE2\x80\x94 aborting task to free FD"));
  EXPECT_TRUE(eventually([&] { return node.peer_addrs().empty(); }));
}

// Peers from several addresses ask for replies and never read them. Once
// all queues together pass their bound, the peer whose queue holds the most
// is ended; the others keep their queues, and a peer that reads is served.
TEST_F(ConnectionTest, UnreadRepliesBeyondTheCommonBoundEndTheLargestQueue) {
  NodeOptions o = options();
  o.peer_queues_byte_cap = 16u << 20;
  RunningNode node(o);
  {
    auto pool = node.node().mempool->lock_blocking();
    for (int i = 0; i < 15'000; ++i) {
      core::Transaction tx;
      tx.sequence = static_cast<uint64_t>(i);
      pool->add(core::to_hex(core::sha3_256(core::as_bytes(std::to_string(i)))), tx,
                core::monotonic_ms(*node.node().options->clock));
    }
  }
  const QueueBudget& budget = *node.node().queue_budget;
  auto ask = [](WirePeer& peer, int replies) {  // each TxHashes reply is about 1 MB
    for (int i = 0; i < replies; ++i) peer.send(Message{Message::GetTxHashes{}});
  };
  auto connected = [&](const WirePeer& peer) {
    std::vector<SocketAddr> addrs = node.peer_addrs();
    return std::find(addrs.begin(), addrs.end(), peer.local_addr()) != addrs.end();
  };
  WirePeer reader = WirePeer::connect(loopback(2), node.addr());
  skip_opening(reader);
  WirePeer first = WirePeer::connect(loopback(3), node.addr(), 4096);
  WirePeer second = WirePeer::connect(loopback(4), node.addr(), 4096);
  // The system's send buffer takes up to 4 MB of a connection's replies, so
  // these hold at most 4 MB each: once the total passes 16 MiB the last
  // peer's queue holds more than 8 MB, the most.
  ask(first, 4);
  ask(second, 4);
  WirePeer largest = WirePeer::connect(loopback(5), node.addr(), 4096);
  ask(largest, 30);

  EXPECT_TRUE(log.shows("[P2P] Queue to " + to_string(largest.local_addr()) + " over its bound \xE2\x80\x94 closing"));
  EXPECT_TRUE(eventually([&] { return !connected(largest); }));
  EXPECT_LE(budget.held(), budget.bound());
  EXPECT_TRUE(connected(first));
  EXPECT_TRUE(connected(second));
  reader.send(Message{Message::GetTxHashes{}});
  std::optional<Message> reply = reader.next_not_ping();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind(), Message::Kind::TxHashes);
  EXPECT_FALSE(log.has("[P2P] Queue to " + to_string(first.local_addr())));
  EXPECT_FALSE(log.has("[P2P] Queue to " + to_string(second.local_addr())));
}

// A mempool whose transactions take more frames than a queue may hold: a
// peer that fetches them all (GetTxHashes, then GetTxs) gets them in
// replies within TX_REPLY_BYTE_CAP, each followed by a TxHashes of the ids
// left over, and stays connected while it asks for the rest.
TEST_F(ConnectionTest, AMempoolSyncBeyondAQueueIsServedInReplies) {
  RunningNode node(options());
  constexpr uint64_t kTxs = 40;  // a frame of about 1 MB each: 40 MB
  {
    auto pool = node.node().mempool->lock_blocking();
    for (uint64_t sequence = 1; sequence <= kTxs; ++sequence) {
      core::Transaction tx;
      tx.sequence = sequence;
      tx.data.assign(500'000, 0);
      ASSERT_TRUE(pool->add(tx.hash_hex(), tx, core::monotonic_ms(*node.node().options->clock)));
    }
  }
  WirePeer peer = WirePeer::connect(loopback(1), node.addr());
  skip_opening(peer);
  peer.send(Message{Message::GetTxHashes{}});
  std::optional<Message> hashes = peer.next_not_ping();
  ASSERT_TRUE(hashes);
  std::vector<std::string> wanted = std::get<Message::TxHashes>(hashes->body).hashes;
  ASSERT_EQ(wanted.size(), kTxs);
  std::set<std::string> got;
  size_t replies = 0;
  while (!wanted.empty()) {
    SCOPED_TRACE("reply " + std::to_string(replies));
    ASSERT_LE(++replies, kTxs);
    peer.send(Message{Message::GetTxs{wanted}});
    size_t reply_bytes = 0;
    std::vector<std::string> rest;
    for (;;) {
      std::optional<Message> m = peer.next_not_ping();
      ASSERT_TRUE(m) << "the node ended the connection";
      if (m->kind() == Message::Kind::TxHashes) {
        rest = std::get<Message::TxHashes>(m->body).hashes;
        break;
      }
      ASSERT_EQ(m->kind(), Message::Kind::Tx);
      const core::Transaction& tx = std::get<Message::Tx>(m->body).tx;
      reply_bytes += queued_cost(encode_frame(*m).value());
      got.insert(tx.hash_hex());
      if (got.size() == kTxs) break;
    }
    EXPECT_LE(reply_bytes, TX_REPLY_BYTE_CAP);
    wanted = rest;
  }
  EXPECT_EQ(got.size(), kTxs);
  EXPECT_GT(replies, 1u);
  peer.send(Message{Message::Ping{3}});
  EXPECT_EQ(peer.next_not_ping(), Message{Message::Pong{3}}) << "still connected";
  EXPECT_FALSE(log.has("over its bound"));
}

struct DialCase {
  const char* label;
  std::function<SocketAddr(const RunningNode&)> target;
  std::function<void(const RunningNode&)> before;
  bool ok;
  std::string error;
  std::string logged;
};

TEST_F(ConnectionTest, DialsThatEndAtOnce) {
  RunningNode node(options());
  const std::vector<DialCase> cases = {
      {"the node itself", [](const RunningNode& n) { return n.addr(); }, nullptr, true, "",
       "[P2P] Self-connection detected to "},
      {"a banned address is refused by the table, unopened",
       [](const RunningNode&) { return *parse_socket_addr("127.0.0.7:1"); },
       [](const RunningNode& n) {
         n.node().peer_manager->with([](PeerManager& peers) { peers.bans[loopback(7)] = peers.clock->monotonic(); });
       },
       true, "", ""},
      {"a port nobody listens on", [](const RunningNode&) { return *parse_socket_addr("127.0.0.8:1"); }, nullptr, false,
       "Connection refused (os error 111)", ""},
      {"port 0 is never dialled", [](const RunningNode&) { return *parse_socket_addr("127.0.0.8:0"); }, nullptr, false,
       "refused to dial 127.0.0.8:0: it names no single host", ""},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before) c.before(node);
    SocketAddr target = c.target(node);
    std::future<IoResult<void>> dialled =
        boost::asio::co_spawn(node.runtime(), connect_to_peer(node.node(), target), boost::asio::use_future);
    IoResult<void> result = dialled.get();
    EXPECT_EQ(result.ok(), c.ok);
    if (!result.ok()) {
      EXPECT_EQ(result.error().text, c.error);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged + to_string(target) + " \xE2\x80\x94 disconnecting"));
    }
    EXPECT_FALSE(log.has("Connected to peer " + to_string(target))) << "nothing was sent";
    EXPECT_EQ(node.outbound_count(), 0u) << "no entry is left behind";
  }
}

}  // namespace
}  // namespace olvek::node
