// The texts --seed takes: a numeric socket address ("1.2.3.4:8333",
// "[::1]:8333") that the node dials, or a text it cannot dial, with the
// reason. `node start` and the first-run wizard judge them alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "node/wire/socket_addr.h"

namespace olvek::cli {

// The socket address a --seed text names ("1.2.3.4:8333", "[::1]:8333"), or
// why it cannot be used: blanks around it, no port, a port out of range, a
// host name (names are not resolved), no numeric IP address.
core::Expected<node::SocketAddr, std::string> seed_address(std::string_view text);

// The --seed texts that are numeric socket addresses, in order, duplicates
// kept; the others are left out.
std::vector<node::SocketAddr> seed_addresses(const std::vector<std::string>& texts);

// "Seed \"{text}\" not used: {why}" for each --seed text that cannot be used,
// in order: the WARN lines node start logs after the banner.
std::vector<std::string> unusable_seed_lines(const std::vector<std::string>& texts);

}  // namespace olvek::cli
