// Nodes run in one process, each on its own 127.0.0.N, meeting as separate
// hosts would.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manual_clock.h"
#include "node/async/log.h"
#include "node/node.h"
#include "node/node_testing.h"
#include "node/wire_peer.h"

namespace olvek::node {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::loopback;
using testing::RunningNode;
using testing::WirePeer;

struct NodeRunTest : ::testing::Test {
  core::testing::ScratchDir scratch;
  CapturedLog log;

  // Upkeep and pings in fractions of a second.
  NodeOptions options(uint8_t host) const {
    NodeOptions o = testing::test_options(scratch.path, host);
    o.ping_interval = 100ms;
    o.idle_timeout = 2s;
    o.upkeep_pause = 150ms;
    return o;
  }
};

std::set<IpAddr> ips(const std::vector<SocketAddr>& addrs) {
  std::set<IpAddr> out;
  for (const SocketAddr& addr : addrs) out.insert(addr.ip);
  return out;
}

// A dials B (its seed), C dials A (its seed) and learns from A's GetPeers
// where B listens: A's own outbound entry for B. Each node ends up with the
// other two, and the outbound peers stay. (A dial that ends at once, such as
// C's to an address A knows it by, holds a table entry for a moment: the
// whole picture is waited for, not any one count.)
TEST_F(NodeRunTest, ThreeNodesFindEachOtherAndKeepTheirOutboundPeers) {
  // The nodes' clock moves only as the test moves it; their pings still go
  // out every 100 ms.
  const std::shared_ptr<core::testing::ManualClock> clock = core::testing::ManualClock::make();
  auto on_clock = [&](uint8_t host) {
    NodeOptions o = options(host);
    o.clock = clock;
    return o;
  };
  RunningNode b(on_clock(3));
  RunningNode a(on_clock(2), {b.addr()});
  RunningNode c(on_clock(4), {a.addr()});

  struct Expected {
    const RunningNode* node;
    std::set<IpAddr> others;
    size_t outbound;
  };
  const std::vector<Expected> expected = {
      {&a, {loopback(3), loopback(4)}, 1}, {&b, {loopback(2), loopback(4)}, 0}, {&c, {loopback(2), loopback(3)}, 2}};
  auto as_expected = [&] {
    return std::all_of(expected.begin(), expected.end(), [](const Expected& e) {
      return ips(e.node->peer_addrs()) == e.others && e.node->outbound_count() == e.outbound;
    });
  };
  ASSERT_TRUE(eventually(as_expected));
  EXPECT_TRUE(log.has("[P2P] Discovered"));

  // Three idle limits pass on the nodes' clock, half a limit at a time, each
  // step waited out until every node has heard from each of its peers since
  // (or has lost one): the pings carry every connection across them. A dial
  // to an address learned from a peer may hold an extra entry meanwhile; a
  // lost connection is an expected peer gone.
  auto lost = [&] {
    return std::any_of(expected.begin(), expected.end(), [](const Expected& e) {
      const std::set<IpAddr> now = ips(e.node->peer_addrs());
      return !std::includes(now.begin(), now.end(), e.others.begin(), e.others.end());
    });
  };
  auto heard_since = [](const RunningNode& node, Instant since) {
    return node.node().peer_manager->with([&](PeerManager& peers) {
      const std::vector<const PeerInfo*> all = peers.all_peers();
      return std::all_of(all.begin(), all.end(), [&](const PeerInfo* peer) { return peer->last_seen >= since; });
    });
  };
  const std::chrono::milliseconds idle = a.node().options->idle_timeout;
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    clock->advance(idle / 2);
    const Instant now = clock->monotonic();
    ASSERT_TRUE(eventually([&] {
      return lost() || (as_expected() && std::all_of(expected.begin(), expected.end(),
                                                     [&](const Expected& e) { return heard_since(*e.node, now); }));
    }));
    ASSERT_FALSE(lost()) << "a connection ended";
  }
  EXPECT_TRUE(eventually(as_expected)) << "each node keeps the other two, and its outbound peers";
  EXPECT_FALSE(log.has("peer idle timeout"));
}

// A's connection to B counts against B's IP at A: one more from that IP is
// admitted, the next refused. An IP that tries eleven times within the
// minute is banned, and a banned IP's connection is closed unspoken to.
TEST_F(NodeRunTest, ThePerIpLimitAndABanHoldBetweenNodes) {
  RunningNode b(options(3));
  RunningNode a(options(2), {b.addr()});
  ASSERT_TRUE(eventually([&] { return a.outbound_count() == 1; }));

  WirePeer second = WirePeer::connect(loopback(3), a.addr());
  EXPECT_EQ(second.next_kind(), Message::Kind::Hello);
  WirePeer third = WirePeer::connect(loopback(3), a.addr());
  EXPECT_EQ(third.next(), std::nullopt);
  EXPECT_TRUE(log.shows("Rejecting " + to_string(third.local_addr()) + ": per-IP limit or duplicate"));

  std::vector<WirePeer> tries;
  for (int i = 0; i < 10; ++i) tries.push_back(WirePeer::connect(loopback(5), a.addr()));
  ASSERT_TRUE(eventually([&] { return log.count("Incoming connection from 127.0.0.5:") == 2; }));
  WirePeer eleventh = WirePeer::connect(loopback(5), a.addr());
  EXPECT_EQ(eleventh.next(), std::nullopt);
  EXPECT_TRUE(log.shows("[P2P] Rate limit exceeded from 127.0.0.5 (11 attempts/min) \xE2\x80\x94 banning 1h"));
  WirePeer banned = WirePeer::connect(loopback(5), a.addr());
  EXPECT_EQ(banned.next(), std::nullopt);
  EXPECT_TRUE(
      log.shows("Rejecting " + to_string(banned.local_addr()) + ": banned, rate limited, or inbound limit reached"));
  EXPECT_EQ(log.count("Rate limit exceeded"), 1u) << "a banned IP's attempt is not counted";
}

// ---- Full inbound slots ----

// A node whose few inbound slots are all held by connections from several
// addresses that never say a word, as an attacker holds them.
struct FullSlotsTest : NodeRunTest {
  static constexpr size_t SLOTS = 6;
  std::optional<RunningNode> a;
  std::vector<WirePeer> holders;
  uint8_t next_host = 10;

  void SetUp() override {
    NodeOptions o = options(2);
    o.max_inbound_peers = SLOTS;
    o.idle_timeout = 1h;  // the holders are never dropped as idle
    a.emplace(o);
    while (holders.size() < SLOTS) {
      for (int i = 0; i < 2; ++i) holders.push_back(WirePeer::connect(loopback(next_host), a->addr()));
      ++next_host;
    }
    ASSERT_TRUE(eventually([&] { return inbound() == SLOTS; }));
  }

  size_t inbound() const {
    return a->node().peer_manager->with([](PeerManager& peers) { return peers.inbound_count(); });
  }
  std::optional<SocketAddr> inbound_from(const IpAddr& ip) const {
    return a->node().peer_manager->with([&](PeerManager& peers) -> std::optional<SocketAddr> {
      for (const PeerInfo* peer : peers.all_peers()) {
        if (peer->addr.ip == ip && peer->direction == PeerDirection::Inbound) return peer->addr;
      }
      return std::nullopt;
    });
  }
  template <class Figure>
  bool has(const SocketAddr& addr, Figure PeerInfo::*figure) const {
    return a->node().peer_manager->with([&](PeerManager& peers) {
      auto found = peers.peers.find(addr);
      return found != peers.peers.end() && (found->second.*figure).has_value();
    });
  }
  // One more silent connection from an address of its own each, every one
  // let in at the cost of another; then each connection the node evicted
  // has been ended.
  void churn(int count) {
    for (int i = 0; i < count; ++i) {
      holders.push_back(WirePeer::connect(loopback(next_host++), a->addr()));
      ASSERT_EQ(holders.back().next_kind(), Message::Kind::Hello) << "newcomer " << i;
    }
    ASSERT_TRUE(eventually([&] { return inbound() == SLOTS; }));
    for (WirePeer& holder : holders) {
      if (!log.has("evicting " + to_string(holder.local_addr()) + " for ")) continue;
      // A hang guard: the node pings it ten times a second until it ends.
      int read = 0;
      while (holder.next() && ++read < 300) {
      }
      EXPECT_LT(read, 300) << to_string(holder.local_addr()) << " was never cut off";
    }
  }
};

// An honest node dials a node whose slots are all held: it gets in at its
// first dial, in place of the youngest holder, so it never redials into the
// rate limit. It answers pings, and with the lowest round trip it keeps its
// slot while more connections come and each takes another's.
TEST_F(FullSlotsTest, AnHonestNodeGetsInAndItsPingsKeepItThere) {
  // Its one outbound connection is the dial to its seed: its maintainer
  // waits past the test, so the addresses it learns from the seed are not
  // dialled meanwhile.
  NodeOptions honest_options = options(3);
  honest_options.upkeep_pause = 1h;
  RunningNode honest(honest_options, {a->addr()});
  ASSERT_TRUE(
      eventually([&] { return log.has("Incoming connection from 127.0.0.3:") || log.has("Rejecting 127.0.0.3:"); }));
  EXPECT_FALSE(log.has("Rejecting 127.0.0.3:"));
  ASSERT_TRUE(eventually([&] { return honest.outbound_count() == 1; }));
  EXPECT_TRUE(log.shows("[P2P] Inbound slots full" + std::string(LOG_DASH) + "evicting 127.0.0.12:"));
  std::optional<SocketAddr> at_a = inbound_from(loopback(3));
  ASSERT_TRUE(at_a);
  ASSERT_TRUE(eventually([&] { return has(*at_a, &PeerInfo::min_ping); }));

  ASSERT_NO_FATAL_FAILURE(churn(8));
  EXPECT_EQ(inbound_from(loopback(3)), at_a) << "the honest node kept its slot";
  EXPECT_EQ(honest.outbound_count(), 1u);
  EXPECT_EQ(log.count("Incoming connection from 127.0.0.3:"), 1u) << "one dial was enough";
  EXPECT_FALSE(log.has("Rate limit exceeded from 127.0.0.3"));
}

// A peer that delivered a block the chain took keeps its slot too, though
// it is the youngest there and never answers a ping.
TEST_F(FullSlotsTest, APeerWhoseBlockTheChainTookKeepsItsSlot) {
  WirePeer honest = WirePeer::connect(loopback(3), a->addr());
  ASSERT_EQ(honest.next_kind(), Message::Kind::Hello) << "let in, full as the slots are";
  const SocketAddr addr = honest.local_addr();
  honest.send(Message{Message::NewBlock{testing::next_block(a->node(), testing::key_of(3))}});
  ASSERT_TRUE(eventually([&] { return has(addr, &PeerInfo::last_block); }));
  EXPECT_FALSE(has(addr, &PeerInfo::min_ping));

  ASSERT_NO_FATAL_FAILURE(churn(8));
  EXPECT_EQ(inbound_from(loopback(3)), addr);
  honest.send(Message{Message::Ping{7}});
  std::optional<Message> reply;
  do {
    reply = honest.next_not_ping();
  } while (reply && reply->kind() != Message::Kind::Pong);
  EXPECT_TRUE(reply) << "its connection still served";
}

// A newcomer that the table would refuse anyway, a third connection from a
// holder's IP, costs no one a slot: else an attacker at its per-IP limit
// could empty slots for its other addresses without ever filling them.
TEST_F(FullSlotsTest, ANewcomerOverItsPerIpLimitEvictsNoOne) {
  WirePeer third = WirePeer::connect(loopback(10), a->addr());
  EXPECT_EQ(third.next(), std::nullopt);
  EXPECT_TRUE(log.shows("Rejecting " + to_string(third.local_addr()) + ": "));
  EXPECT_FALSE(log.has("Inbound slots full"));
  EXPECT_EQ(inbound(), SLOTS);
}

// A peer that keeps sending but never pings or greets is taken out of the
// table; its connection goes on.
TEST_F(NodeRunTest, AStalePeerIsReapedWhileItsConnectionLasts) {
  NodeOptions o = options(2);
  o.stale_after = 400ms;
  RunningNode a(o);
  WirePeer peer = WirePeer::connect(loopback(6), a.addr());
  std::atomic<bool> reaped = false;
  std::atomic<int> answered = 0;  // counted by the peer's own thread
  std::thread chatty([&] {
    while (!reaped) {
      peer.send(Message{Message::GetChainHeight{}});
      if (!peer.next_not_ping()) return;
      ++answered;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(log.shows("[P2P] Reaping 1 stale peers (no activity for 5min)"));
  EXPECT_TRUE(eventually([&] { return a.peer_addrs().empty(); }));
  const int before = answered;
  EXPECT_TRUE(eventually([&] { return answered > before + 3; })) << "still served";
  reaped = true;
  chatty.join();
}

// The node's own address at its own port is no seed to dial; its own IP at
// another port is. The first dial would end at once with the self-connection
// line, long before the second seed has answered a request.
TEST_F(NodeRunTest, ASeedThatIsTheNodeItselfIsNotDialled) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, to_endpoint<asio::ip::tcp::endpoint>(SocketAddr{loopback(2), 0}));
  const SocketAddr other_seed = *from_endpoint(other.local_endpoint());
  uint16_t own_port;
  {
    asio::ip::tcp::acceptor probe(io, to_endpoint<asio::ip::tcp::endpoint>(SocketAddr{loopback(2), 0}));
    own_port = probe.local_endpoint().port();
  }
  const SocketAddr self{loopback(2), own_port};
  RunningNode a(options(2), {self, other_seed}, own_port);
  ASSERT_EQ(a.addr(), self);

  WirePeer seed = WirePeer::accept(other);
  for (int i = 0; i < 4; ++i) seed.next();  // the opening messages
  seed.send(Message{Message::GetChainHeight{}});
  EXPECT_EQ(seed.next_not_ping(), Message{Message::ChainHeight{0}});
  EXPECT_FALSE(log.has("Self-connection detected"));
  EXPECT_FALSE(log.has("Incoming connection"));
  EXPECT_EQ(a.peer_addrs(), std::vector<SocketAddr>{other_seed});
}

// Out of descriptors, the accept loop logs and tries again after its pause
// instead of ending the node; the peer that waited in the backlog is then
// served. The soft descriptor limit was raised to the hard one at start.
TEST_F(NodeRunTest, AnAcceptOutOfDescriptorsIsRetried) {
  // The sanitizers' runtime needs descriptors of its own (UBSan's type
  // checks probe memory through a pipe), so a process left none reports
  // faults that are not the node's. g++ says it is there by a macro, clang
  // by a feature test.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a process without sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  if (saved.rlim_max > 256) {
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  NodeOptions o = options(2);
  o.accept_retry = 50ms;
  o.idle_timeout = 1h;
  RunningNode a(o);
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
  // Once a first peer is greeted, the node's start-up is over and it opens
  // or closes no descriptor of its own until the next connection.
  WirePeer first = WirePeer::connect(loopback(6), a.addr());
  ASSERT_EQ(first.next_kind(), Message::Kind::Hello);

  // Not one descriptor left for the node once the peer's socket is open.
  WirePeer peer = WirePeer::bound(loopback(7));
  int lowest_free = ::dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = raised;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  peer.connect_to(a.addr());
  bool refused = log.shows("[P2P] Accept failed: Too many open files (os error 24) \xE2\x80\x94 retrying");
  ::setrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_TRUE(refused);

  EXPECT_EQ(peer.next_kind(), Message::Kind::Hello);
  EXPECT_TRUE(log.shows("Incoming connection from " + to_string(peer.local_addr())));
}

TEST_F(NodeRunTest, ABusyPortEndsRunWithTheBindError) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, to_endpoint<asio::ip::tcp::endpoint>(SocketAddr{loopback(2), 0}));
  const uint16_t port = taken.local_endpoint().port();
  RunningNode a(options(2), {}, port);
  EXPECT_EQ(a.ended().text, "Failed to listen for peers on " + to_string(SocketAddr{loopback(2), port}) +
                                ": Address already in use (os error 98)");
  EXPECT_FALSE(log.has("OLVEK node listening"));
}

}  // namespace
}  // namespace olvek::node
