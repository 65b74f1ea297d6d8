// The rule for traffic the node starts towards other hosts: datagrams it sends
// and connections it dials. A test build (core/test_build.h) refuses every
// destination outside the loopback network, so no test, and no manual run of
// such a build, ever reaches another host; other builds allow every
// destination.
#pragma once

#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// 127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address in 127.0.0.0/8 (which the
// kernel delivers to 127.0.0.0/8 as well).
bool is_loopback(const IpAddr& ip);

// Whether `to` names one host and port: not port 0, an any-address
// (0.0.0.0/8, ::), the IPv4 broadcast address or a multicast group.
bool names_one_host(const SocketAddr& to);

// Whether this build lets traffic go out to `to`.
bool outbound_allowed(const SocketAddr& to);

// Nothing when outbound_allowed(to); else an error naming the address, to be
// returned or logged in place of the refused send or dial.
IoResult<void> check_outbound(const SocketAddr& to);

}  // namespace olvek::node
