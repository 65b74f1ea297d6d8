// The IP addresses that belong to this host, so that the node never dials
// itself: the loopback addresses, what "hostname -I" prints, and the address
// the node listens on when that is not the any-address.
#pragma once

#include <string_view>
#include <unordered_set>

#include "node/wire/socket_addr.h"

namespace olvek::node {

// 127.0.0.1 and ::1, every piece of `hostname_output` (split at runs of
// Unicode white space) that parses as an IPv4 or IPv6 address, and
// listen_ip unless it is 0.0.0.0 or ::. Other pieces are skipped without a
// word; output that is not UTF-8 adds nothing.
std::unordered_set<IpAddr> own_addresses(std::string_view hostname_output, const IpAddr& listen_ip);

// What the command "hostname" with the single argument "-I" prints, run
// without a shell and waited for; its exit status is not looked at and its
// standard error is discarded. Empty when it cannot be run.
std::string run_hostname_i();

}  // namespace olvek::node
