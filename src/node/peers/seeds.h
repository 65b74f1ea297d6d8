// The addresses the node dials at start and offers again to its outbound
// maintainer: the operator's seeds when any were given, else the built-in seed
// endpoints. This network has no public seed nodes yet, so the built-in
// endpoints are loopback placeholders; operators pass their seeds explicitly.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "node/wire/socket_addr.h"

namespace olvek::node {

// "host:port" texts, resolved in this order when no seed is configured.
inline constexpr std::array<std::string_view, 3> BUILTIN_SEEDS = {
    "127.0.0.2:8333",
    "127.0.0.3:8333",
    "127.0.0.4:8333",
};

// A copy of `configured`, in its order and unfiltered, when the operator
// configured seeds, even none that could be used (an empty list); otherwise
// every address the texts of `builtin` resolve to, text by text in the
// resolver's order. A text that does not resolve adds nothing.
std::vector<SocketAddr> resolve_seeds(const std::optional<std::vector<SocketAddr>>& configured,
                                      std::span<const std::string_view> builtin = BUILTIN_SEEDS);

// The addresses one "host:port" text resolves to with the platform's resolver;
// empty when it does not resolve. A text in the socket-address form resolves
// to that address without asking the resolver. The port must be a decimal
// number up to 65535.
std::vector<SocketAddr> resolve_host_port(std::string_view text);

}  // namespace olvek::node
