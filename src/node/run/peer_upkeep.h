// Two background tasks keep the node's set of peers in shape, each pausing
// upkeep_pause before every pass:
//
//  - the outbound maintainer tops up the outbound connections while there is
//    room: from the seeds while fewer than 2 outbound peers are connected,
//    and from every address that Peers messages left in known_peers (taken
//    out, so the set is empty after each pass with room). It never dials an
//    address whose IP already has a connection, nor the node itself;
//  - the stale-peer reaper removes from the peer table every peer last seen
//    (Hello, Ping, Pong) more than stale_after ago. The connection itself
//    goes on until its own loop ends; only the table entry and its queue go.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <unordered_set>

#include "node/node.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// Seeds count as candidates only while fewer outbound peers are connected.
inline constexpr size_t SEED_THRESHOLD = 2;

using OwnIps = std::unordered_set<IpAddr>;

// Whether dialling `addr` would reach this node: one of its IPs with its port.
bool is_this_node(const OwnIps& own_ips, const SocketAddr& addr, uint16_t own_port);

// The node's port is node.config.port, the one it listens on.
boost::asio::awaitable<void> run_outbound_maintainer(OlvekNode node, std::shared_ptr<const OwnIps> own_ips);
boost::asio::awaitable<void> run_stale_peer_reaper(OlvekNode node);

}  // namespace olvek::node
