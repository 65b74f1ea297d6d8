/*
 * Tests PeerManager against a ManualClock. It covers the per-IP attempt rate limit and the
 * hour-long bans it imposes, and the per-IP and per-direction connection limits. It also covers
 * peer records keyed by socket address, where each call carries a ConnectionId so a stale
 * connection's calls leave a newer record alone. Finally it covers round-trip measurement from
 * ping nonces and broadcasting to attached queues. The fixture shares one clock and table, and add
 * records a failure when a peer is refused.
 */
#include "node/peers/peer_table.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/manual_clock.h"
#include "node/fake_frame.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::testing::ManualClock;
using testing::fake_frame;

struct PeerTableTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = ManualClock::make();
  PeerManager table{clock};

  static IpAddr ip(const char* text) { return parse_ip_addr(text).value(); }
  static SocketAddr at(const char* text, uint16_t port) { return SocketAddr{ip(text), port}; }

  // Returns 0 for a refused peer after flagging the failure, so a test can go on.
  ConnectionId add(const SocketAddr& addr, PeerDirection direction = PeerDirection::Inbound) {
    auto id = table.add_peer(addr, direction);
    EXPECT_TRUE(id.has_value()) << to_string(addr);
    return id.value_or(0);
  }
};

// ---- Rate limit and bans ----

TEST_F(PeerTableTest, RateLimitCountsAttemptsWithinTheWindow) {
  struct Case {
    const char* label;
    std::vector<std::chrono::milliseconds> attempts;  // since the first attempt
    std::vector<bool> allowed;
    size_t kept;  // attempts on record afterwards
  };
  const auto ten_at_zero = std::vector<std::chrono::milliseconds>(10, 0ms);
  // with and then build a case by appending one last attempt or one last expectation to the ten
  // shared ones.
  auto with = [](std::vector<std::chrono::milliseconds> v, std::chrono::milliseconds last) {
    v.push_back(last);
    return v;
  };
  const std::vector<bool> ten_allowed(10, true);
  auto then = [](std::vector<bool> v, bool last) {
    v.push_back(last);
    return v;
  };
  // The window is 60 s and allows ten attempts. In the last case, the five 0 ms attempts age out
  // at 60 s and 60 s to 64 s are allowed. At 65 s there are eleven in the window, so it and 66 s
  // are refused. That leaves the five 30 s attempts plus seven later ones, twelve on record.
  const std::vector<Case> cases = {
      {"ten attempts are allowed", ten_at_zero, ten_allowed, 10},
      {"the eleventh within the window is refused and kept", with(ten_at_zero, 59999ms), then(ten_allowed, false), 11},
      {"an attempt exactly 60 s old no longer counts", with(ten_at_zero, 60000ms), then(ten_allowed, true), 1},
      {"only the aged-out attempts are pruned",
       {0ms, 0ms, 0ms, 0ms, 0ms, 30s, 30s, 30s, 30s, 30s, 60s, 61s, 62s, 63s, 64s, 65s, 66s},
       {true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, false, false},
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<ManualClock> fake = ManualClock::make();
    PeerManager peers(fake);
    Instant start = fake->monotonic();
    std::vector<bool> got;
    for (auto offset : c.attempts) {
      fake->advance_to(start + offset);
      got.push_back(peers.track_connection_attempt(ip("10.0.0.1")));
    }
    EXPECT_EQ(got, c.allowed);
    // A ban exists exactly when the last attempt was refused.
    EXPECT_EQ(peers.bans.contains(ip("10.0.0.1")), !c.allowed.back());
    EXPECT_EQ(peers.connection_attempts.at(ip("10.0.0.1")).size(), c.kept);
  }
}

TEST_F(PeerTableTest, TheRefusedAttemptLogsTheBanLine) {
  struct Case {
    const char* ip;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9", "[P2P] Rate limit exceeded from 203.0.113.9 (11 attempts/min) \xE2\x80\x94 banning 1h\n"},
      {"2001:db8:0:0::1", "[P2P] Rate limit exceeded from 2001:db8::1 (11 attempts/min) \xE2\x80\x94 banning 1h\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(table.track_connection_attempt(ip(c.ip)));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(table.track_connection_attempt(ip(c.ip)));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(out.size(), std::string(c.line).size());
    EXPECT_EQ(out.substr(out.size() - std::string(c.line).size()), c.line);
    EXPECT_NE(out.find("WARN"), std::string::npos);
  }
}

TEST_F(PeerTableTest, ABanLastsUntilTheHourIsFull) {
  // The eleventh attempt is refused and starts the ban.
  for (int i = 0; i < 11; ++i) table.track_connection_attempt(ip("10.0.0.1"));
  Instant began = clock->monotonic();
  struct Step {
    std::chrono::seconds age;
    bool banned;
  };
  // The ban holds through 3599 s and is gone at exactly 3600 s. A second check after expiry still
  // finds no ban.
  for (Step step : {Step{0s, true}, Step{3599s, true}, Step{3600s, false}, Step{3599s, false}}) {
    clock->advance_to(began + step.age);
    EXPECT_EQ(table.is_banned(ip("10.0.0.1")), step.banned) << step.age.count();
  }
  EXPECT_TRUE(table.bans.empty()) << "the expired ban is gone, not merely ignored";
}

TEST_F(PeerTableTest, AddPeerChecksTheBanFirst) {
  // 10.0.0.1 holds its two connections, then gets banned.
  SocketAddr first = at("10.0.0.1", 1);
  // Two connections fill this IP's slots before the ban, so after the ban expires the table still
  // refuses it.
  add(first);
  add(at("10.0.0.1", 2));
  for (int i = 0; i < 11; ++i) table.track_connection_attempt(ip("10.0.0.1"));
  ASSERT_TRUE(table.bans.contains(ip("10.0.0.1")));

  EXPECT_FALSE(table.add_peer(first, PeerDirection::Inbound)) << "banned, full and duplicate";
  EXPECT_TRUE(table.bans.contains(ip("10.0.0.1")));

  // Once BAN_DURATION has passed, add_peer clears the expired ban before the full and duplicate
  // checks refuse the peer.
  clock->advance(BAN_DURATION);
  EXPECT_FALSE(table.add_peer(first, PeerDirection::Inbound)) << "no longer banned, but full";
  EXPECT_FALSE(table.bans.contains(ip("10.0.0.1"))) << "the expired ban is dropped before the later checks refuse";
  EXPECT_EQ(table.peers.size(), 2u);
  EXPECT_EQ(table.connections_per_ip.at(ip("10.0.0.1")), 2u);
}

// ---- Records and limits ----

TEST_F(PeerTableTest, PerIpLimitFreesASlotOnRemoval) {
  ConnectionId one = add(at("192.0.2.7", 4000));
  add(at("192.0.2.7", 4001));
  add(at("192.0.2.8", 4000));
  // A third connection from one IP is refused whatever its direction, while another IP is
  // unaffected.
  EXPECT_FALSE(table.add_peer(at("192.0.2.7", 4002), PeerDirection::Outbound));
  table.remove_peer(at("192.0.2.7", 4000), one);
  EXPECT_EQ(table.connections_per_ip.at(ip("192.0.2.7")), 1u);
  EXPECT_TRUE(table.add_peer(at("192.0.2.7", 4002), PeerDirection::Outbound));
  EXPECT_EQ(table.connections_per_ip.at(ip("192.0.2.7")), 2u);
}

TEST_F(PeerTableTest, IpKeysAreExactAddresses) {
  add(at("192.0.2.7", 1));
  add(at("192.0.2.7", 2));
  // IP keys are compared exactly, so the IPv4-mapped form is a separate key with its own two
  // slots.
  EXPECT_TRUE(table.add_peer(at("::ffff:192.0.2.7", 3), PeerDirection::Inbound)) << "a mapped address is another key";
}

TEST_F(PeerTableTest, ANewRecordStartsEmptyAndADuplicateChangesNothing) {
  // Advancing first makes the record's times differ from the clock's starting instant.
  clock->advance(5s);
  SocketAddr addr = at("198.51.100.1", 8333);
  ConnectionId id = add(addr, PeerDirection::Outbound);
  const PeerInfo& record = table.peers.at(addr);
  EXPECT_EQ(record.addr, addr);
  EXPECT_EQ(record.direction, PeerDirection::Outbound);
  EXPECT_EQ(record.connection_id, id);
  EXPECT_EQ(record.version, 0);
  EXPECT_EQ(record.user_agent, "");
  EXPECT_EQ(record.connected_at, clock->monotonic());
  EXPECT_EQ(record.last_seen, clock->monotonic());
  EXPECT_FALSE(record.sender.has_value());

  // A second add for a known address is refused even in the other direction, and no counter moves.
  EXPECT_FALSE(table.add_peer(addr, PeerDirection::Inbound));
  EXPECT_EQ(table.peers.size(), 1u);
  EXPECT_EQ(table.connections_per_ip.at(ip("198.51.100.1")), 1u);
  EXPECT_EQ(table.outbound_count(), 1u);
  EXPECT_EQ(table.inbound_count(), 0u);
}

TEST_F(PeerTableTest, EachDirectionHasItsOwnLimit) {
  struct Case {
    PeerDirection full;
    PeerDirection other;
    size_t limit;
  };
  for (Case c : {Case{PeerDirection::Outbound, PeerDirection::Inbound, MAX_OUTBOUND_PEERS},
                 Case{PeerDirection::Inbound, PeerDirection::Outbound, MAX_INBOUND_PEERS}}) {
    SCOPED_TRACE(to_string(c.full));
    PeerManager peers(clock);
    // Each index gets its own IP, 10.0.hi.lo, so the per-IP limit never interferes with the
    // direction limit.
    auto nth = [](size_t i) {
      return SocketAddr{IpAddr::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), 8333};
    };
    for (size_t i = 0; i < c.limit; ++i) ASSERT_TRUE(peers.add_peer(nth(i), c.full)) << i;
    EXPECT_FALSE(peers.can_accept(c.full));
    EXPECT_FALSE(peers.add_peer(nth(c.limit), c.full));
    EXPECT_TRUE(peers.can_accept(c.other));
    EXPECT_TRUE(peers.add_peer(nth(c.limit), c.other));
    EXPECT_EQ(peers.peers.size(), c.limit + 1);
  }
}

TEST_F(PeerTableTest, ALaterConnectionToTheSameAddressKeepsItsRecord) {
  SocketAddr addr = at("198.51.100.1", 8333);
  ConnectionId old_id = add(addr, PeerDirection::Outbound);
  // The reaper drops the old connection's record; a redial takes the address.
  table.remove_peer(addr, old_id);
  ConnectionId new_id = add(addr, PeerDirection::Outbound);
  ASSERT_NE(old_id, new_id);
  auto channel = PeerChannel::create();
  table.set_broadcast_tx(addr, new_id, channel.sender);
  clock->advance(30s);

  // What the old connection does while it winds down.
  auto stale_queue = PeerChannel::create();
  // Each of these calls carries the old id and must leave the new record alone, including the
  // final remove_peer.
  table.touch(addr, old_id);
  table.update_hello(addr, old_id, 9, "stale/1.0");
  table.set_broadcast_tx(addr, old_id, stale_queue.sender);
  table.ping_sent(addr, old_id, 5);
  table.pong(addr, old_id, 5);
  table.took_block(addr, old_id);
  table.took_tx(addr, old_id);
  EXPECT_FALSE(table.take_sender(addr, old_id).has_value());
  table.remove_peer(addr, old_id);

  ASSERT_TRUE(table.peers.contains(addr));
  const PeerInfo& record = table.peers.at(addr);
  EXPECT_EQ(record.connection_id, new_id);
  EXPECT_EQ(record.version, 0);
  EXPECT_EQ(record.last_seen, record.connected_at);
  EXPECT_FALSE(record.ping || record.min_ping || record.last_block || record.last_tx) << "its figures are its own";
  EXPECT_EQ(table.connections_per_ip.at(ip("198.51.100.1")), 1u);
  // Broadcast reaches only the sender attached with the current id; the stale queue got nothing.
  table.broadcast(fake_frame(1));
  EXPECT_NE(channel.receiver.queued_bytes(), 0u) << "broadcasts still reach the new connection's queue";
  EXPECT_EQ(stale_queue.receiver.queued_bytes(), 0u);
}

TEST_F(PeerTableTest, OwnRecordCallsRefreshAndDetach) {
  SocketAddr addr = at("198.51.100.1", 8333);
  ConnectionId id = add(addr);
  clock->advance(7s);
  table.touch(addr, id);
  EXPECT_EQ(table.peers.at(addr).last_seen, clock->monotonic());
  clock->advance(7s);
  table.update_hello(addr, id, 1, "olvek/0.2.0");
  EXPECT_EQ(table.peers.at(addr).version, 1);
  EXPECT_EQ(table.peers.at(addr).user_agent, "olvek/0.2.0");
  EXPECT_EQ(table.peers.at(addr).last_seen, clock->monotonic());
  auto channel = PeerChannel::create();
  table.set_broadcast_tx(addr, id, channel.sender);
  EXPECT_TRUE(table.take_sender(addr, id).has_value());
  EXPECT_FALSE(table.peers.at(addr).sender.has_value());
  // The port differs from the record's, so no record matches and nothing is removed.
  table.remove_peer(at("198.51.100.1", 1), id);
  EXPECT_EQ(table.peers.size(), 1u) << "an unknown address changes nothing";
  table.remove_peer(addr, id);
  EXPECT_TRUE(table.peers.empty());
  // The per-IP entry is erased, not left at zero, once its last connection is removed.
  EXPECT_TRUE(table.connections_per_ip.empty());
}

// The round trip is the time from a ping to the pong that carries its
// nonce; the lowest one is kept. A pong to another nonce (one never sent,
// an older ping's, a repeat) still refreshes last_seen but measures nothing.
TEST_F(PeerTableTest, APongToTheLastPingMeasuresTheRoundTrip) {
  struct Step {
    enum { Ping, Pong } what;
    uint64_t nonce;
    std::chrono::milliseconds after;  // clock advance before the step
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::optional<std::chrono::milliseconds> min_ping;
  };
  const std::vector<Case> cases = {
      {"a pong to the ping", {{Step::Ping, 1, 0ms}, {Step::Pong, 1, 40ms}}, 40ms},
      {"a pong nobody pinged for", {{Step::Pong, 1, 40ms}}, std::nullopt},
      {"a pong with another nonce", {{Step::Ping, 1, 0ms}, {Step::Pong, 2, 3ms}}, std::nullopt},
      {"a repeated pong measures once", {{Step::Ping, 1, 0ms}, {Step::Pong, 1, 50ms}, {Step::Pong, 1, 1ms}}, 50ms},
      {"an older ping's pong", {{Step::Ping, 1, 0ms}, {Step::Ping, 2, 10ms}, {Step::Pong, 1, 1ms}}, std::nullopt},
      {"the lowest stays",
       {{Step::Ping, 1, 0ms}, {Step::Pong, 1, 30ms}, {Step::Ping, 2, 0ms}, {Step::Pong, 2, 90ms}},
       30ms},
      {"a lower one replaces it",
       {{Step::Ping, 1, 0ms}, {Step::Pong, 1, 30ms}, {Step::Ping, 2, 0ms}, {Step::Pong, 2, 20ms}},
       20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PeerManager peers(clock);
    SocketAddr addr = at("198.51.100.1", 8333);
    ConnectionId id = *peers.add_peer(addr, PeerDirection::Inbound);
    for (const Step& step : c.steps) {
      // The round trip is the sum of the advances since the matching ping. For example, in "the
      // lowest stays" the pongs come 30 ms and 90 ms after their pings, so 30 ms is kept.
      clock->advance(step.after);
      if (step.what == Step::Ping) {
        peers.ping_sent(addr, id, step.nonce);
      } else {
        peers.pong(addr, id, step.nonce);
        // Every pong refreshes last_seen, whether or not it measures anything.
        EXPECT_EQ(peers.peers.at(addr).last_seen, clock->monotonic());
      }
    }
    EXPECT_EQ(peers.peers.at(addr).min_ping, c.min_ping);
  }
}

// ---- Broadcast ----

TEST_F(PeerTableTest, BroadcastSkipsTheExceptedPeerAndSurvivesAClosedQueue) {
  struct Peer {
    const char* ip;
    bool attach;
    bool close_queue;
    bool excepted;
    bool expect_delivery;
  };
  // Peer .2 is excepted, .3 has a closed queue, and .4 never attaches a sender. Peer .5 comes
  // after the closed queue, showing that broadcast goes on past it.
  const std::vector<Peer> setup = {
      {"10.0.0.1", true, false, false, true}, {"10.0.0.2", true, false, true, false},
      {"10.0.0.3", true, true, false, false}, {"10.0.0.4", false, false, false, false},
      {"10.0.0.5", true, false, false, true},
  };
  std::vector<std::optional<PeerChannel>> channels;
  std::optional<SocketAddr> except;
  for (const auto& p : setup) {
    SocketAddr addr = at(p.ip, 8333);
    ConnectionId id = add(addr);
    channels.push_back(PeerChannel::create());
    if (p.attach) table.set_broadcast_tx(addr, id, channels.back()->sender);
    if (p.close_queue) {
      // Destroying the receiver closes that peer's queue before the broadcast.
      auto gone = std::move(channels.back()->receiver);
    }
    if (p.excepted) except = addr;
  }
  Frame frame = fake_frame(7);
  table.broadcast(frame, except);
  asio::io_context ctx;
  for (size_t i = 0; i < setup.size(); ++i) {
    // The closed peer's receiver was moved out and destroyed, so its queue cannot be inspected.
    if (setup[i].close_queue) continue;
    SCOPED_TRACE(setup[i].ip);
    EXPECT_EQ(channels[i]->receiver.queued_bytes(), setup[i].expect_delivery ? queued_cost(frame) : 0u);
    if (!setup[i].expect_delivery) continue;
    // Each delivered frame must point at the same buffer that was broadcast.
    asio::co_spawn(ctx, channels[i]->receiver.receive(), [&](std::exception_ptr, Frame got) {
      EXPECT_EQ(got.bytes().data(), frame.bytes().data()) << "the one shared buffer";
    });
  }
  ctx.run();
}

}  // namespace
}  // namespace olvek::node
