// The discovery responder: answers the UDP probe "OLVEK_DISCOVERY" with
// "OLVEK_NODE:{port}", the node's TCP port, so that whoever broadcasts the
// probe on the local network learns where the node accepts peers. The node
// never sends the probe itself; it only answers.
//
// Every datagram is read into a 256-byte buffer (a longer one is cut) and
// handled before the next is read; only a datagram of exactly the probe's 15
// bytes is answered, once, and only to its own unicast sender. Nothing about
// askers is kept. The answer is subject to the build's outbound rule
// (node/peers/outbound_guard.h).
//
// Only <boost/asio/awaitable.hpp> is included here; the sockets live in
// discovery.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// Fixed: it does not follow the node's TCP port.
inline constexpr uint16_t DISCOVERY_PORT = 8334;
inline constexpr std::string_view DISCOVERY_PROBE = "OLVEK_DISCOVERY";
inline constexpr size_t DISCOVERY_BUFFER_SIZE = 256;

struct DiscoveryOptions {
  // All IPv4 interfaces, "0.0.0.0:8334". Tests bind 127.0.0.1 port 0.
  SocketAddr bind{IpAddr{false, {0, 0, 0, 0}}, DISCOVERY_PORT};
  // Told the bound address once the responder listens (tests learn the port).
  std::function<void(const SocketAddr& bound)> on_listening;
};

// "OLVEK_NODE:{tcp_port}", no terminator or line end.
std::string discovery_answer(uint16_t tcp_port);

// Runs the responder for a node whose TCP port is tcp_port. Returns only with
// the error of the bind, of enabling broadcast or of a receive; a failed
// answer is logged and the responder goes on.
boost::asio::awaitable<IoError> run_discovery_listener(uint16_t tcp_port, DiscoveryOptions options = {});

// The node's discovery task: runs the responder and, when it ends, logs WARN
// "Discovery listener error: {}". The responder is not restarted.
boost::asio::awaitable<void> run_discovery_task(uint16_t tcp_port, DiscoveryOptions options = {});

}  // namespace olvek::node
