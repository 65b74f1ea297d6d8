// The table of connected peers and the node's connection policy: at most 16
// outbound and 1024 inbound peers (fewer where descriptors are few), at most 2 connections per IP address, and a
// one-hour ban for an IP address that attempts more than 10 connections within
// 60 seconds or sends a transaction whose signature or proof fails. When the
// inbound slots are full, a newcomer takes the slot of the peer that
// node/peers/eviction.h chooses by the figures each record keeps.
//
// The table has no lock of its own: the node keeps it behind a mutex and holds
// it for one call or a short group of calls, never across socket I/O. No call
// waits; broadcast only enqueues.
//
// Every record carries the id of the connection that made it, and the calls a
// connection makes on its own record take that id: a connection that ends
// after its address was taken over by a newer connection (after the reaper
// dropped it, or on a redial) leaves the newer record alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "node/peers/peer_queue.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

using Instant = std::chrono::steady_clock::time_point;
using ConnectionId = uint64_t;

enum class PeerDirection : uint8_t { Inbound, Outbound };

// "Inbound" or "Outbound".
const char* to_string(PeerDirection direction);

inline constexpr size_t MAX_OUTBOUND_PEERS = 16;
inline constexpr size_t MAX_INBOUND_PEERS = 1024;
inline constexpr uint32_t MAX_CONNECTIONS_PER_IP = 2;
inline constexpr size_t RATE_LIMIT_ATTEMPTS = 10;
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{60};
inline constexpr std::chrono::seconds BAN_DURATION{3600};

struct PeerInfo {
  SocketAddr addr;  // the record's key
  PeerDirection direction = PeerDirection::Inbound;
  ConnectionId connection_id = 0;
  uint8_t version = 0;     // from the peer's Hello; 0 until then
  std::string user_agent;  // from the peer's Hello; empty until then
  Instant connected_at{};
  Instant last_seen{};               // refreshed by touch, pong and update_hello
  std::optional<PeerSender> sender;  // the peer's outbound queue, once attached
  // Ends the connection from any thread (its socket is shut); empty until
  // the connection attaches it with its queue.
  std::function<void()> end_connection;

  // What the inbound eviction rule weighs (node/peers/eviction.h).
  std::optional<Instant> last_block;          // when the chain last took a block from it
  std::optional<Instant> last_tx;             // when the mempool last took a new transaction from it
  std::optional<Instant::duration> min_ping;  // its lowest ping round trip
  struct Ping {
    uint64_t nonce = 0;
    Instant sent{};
  };
  std::optional<Ping> ping;  // the last ping sent, until its pong
};

struct PeerManager {
  std::unordered_map<SocketAddr, PeerInfo> peers;
  // Entries only while the count is above 0.
  std::unordered_map<IpAddr, uint32_t> connections_per_ip;
  // When each ban began.
  std::unordered_map<IpAddr, Instant> bans;
  // Recent attempts per IP address, oldest first; pruned on the address's
  // next attempt, never removed.
  std::unordered_map<IpAddr, std::vector<Instant>> connection_attempts;
  std::shared_ptr<const core::Clock> clock;  // the node's; its monotonic time dates every instant
  size_t max_inbound = MAX_INBOUND_PEERS;    // lower where descriptors are few
  ConnectionId last_connection_id = 0;

  explicit PeerManager(std::shared_ptr<const core::Clock> clock = core::system_clock(),
                       size_t max_inbound_peers = MAX_INBOUND_PEERS);

  // Drops an expired ban on the way.
  bool is_banned(const IpAddr& ip);
  // True when allowed. The eleventh attempt within the window is refused and
  // bans the address (logged at WARN).
  bool track_connection_attempt(const IpAddr& ip);
  // Bans the address for BAN_DURATION from now, with the WARN line
  // "[P2P] {why} — banning 1h". Its connections are for the caller to end.
  void ban(const IpAddr& ip, const std::string& why);
  bool can_accept(PeerDirection direction) const;
  // Whether the IP already has MAX_CONNECTIONS_PER_IP connections.
  bool ip_at_limit(const IpAddr& ip) const;
  // The new record's connection id, or nothing when the address is banned,
  // its IP already has 2 connections, it is already present, or the
  // direction is full (checked in that order). Records no attempt.
  std::optional<ConnectionId> add_peer(const SocketAddr& addr, PeerDirection direction);

  // These act only on the record of connection `id`; otherwise nothing changes
  // (a given sender or text is released).
  void remove_peer(const SocketAddr& addr, ConnectionId id);
  void update_hello(const SocketAddr& addr, ConnectionId id, uint8_t version, std::string user_agent);
  void touch(const SocketAddr& addr, ConnectionId id);
  // The queue, and what ends the connection when the table must (an
  // eviction).
  void set_broadcast_tx(const SocketAddr& addr, ConnectionId id, PeerSender sender,
                        std::function<void()> end_connection = nullptr);
  // A ping went out with `nonce`; its pong gives the round trip.
  void ping_sent(const SocketAddr& addr, ConnectionId id, uint64_t nonce);
  // Touches the record; a pong to the last ping sent also lowers min_ping to
  // its round trip when that is lower. Any other nonce is taken as a touch.
  void pong(const SocketAddr& addr, ConnectionId id, uint64_t nonce);
  // The chain took a block from the peer; the mempool took a new
  // transaction from it.
  void took_block(const SocketAddr& addr, ConnectionId id);
  void took_tx(const SocketAddr& addr, ConnectionId id);
  // Takes the record's sender out, leaving none.
  std::optional<PeerSender> take_sender(const SocketAddr& addr, ConnectionId id);

  size_t inbound_count() const;
  size_t outbound_count() const;
  std::vector<SocketAddr> all_addrs() const;
  // Valid while the caller holds the table's lock.
  std::vector<const PeerInfo*> all_peers() const;

  // Queues the one shared frame on every attached queue but except's. A
  // closed queue is skipped without a word.
  void broadcast(const Frame& frame, const std::optional<SocketAddr>& except = std::nullopt) const;

 private:
  PeerInfo* own_record(const SocketAddr& addr, ConnectionId id);
};

}  // namespace olvek::node
