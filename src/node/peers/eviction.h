// Which inbound peer gives up its slot when every inbound slot is held and
// another peer connects. Without a rule, whoever takes the slots first keeps
// them: a few dozen addresses fill them, and every node that dials later is
// refused until its redials earn it a rate-limit ban. With this one, a
// newcomer takes the slot of a peer that has given the node the least, so
// holding slots keeps no one out; serving the node does.
//
// Protected, in this order, each from the peers the earlier steps left:
//  1. the PROTECTED_BY_BLOCKS peers whose blocks the chain took most
//     recently: a block the chain takes carries real proof of work;
//  2. the PROTECTED_BY_TXS peers whose new transactions the mempool took
//     most recently: each carries a valid signature and proof from a funded
//     sender;
//  3. the PROTECTED_BY_PING peers with the lowest ping round trip: slots
//     held by answering pings fast can be held only from close by;
//  4. the older half of the rest: a peer that has stayed long is one that
//     kept answering, and holding these needs connections older than the
//     honest peers', which evictions keep taking away.
// Of those left, the youngest connection of the address group (IPv4 /16,
// IPv6 /32) that holds the most of them is evicted (ties: the group whose
// youngest is younger): an attacker's addresses share few networks, so its
// own slots go first and peers from other networks keep theirs. When every
// peer is protected nobody is evicted and the newcomer is refused.
//
// The rule is a pure function over plain records; the accept loop
// (node/run/node_run.cc) builds them from the peer table and ends the
// connection chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "node/peers/peer_table.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

inline constexpr size_t PROTECTED_BY_BLOCKS = 4;
inline constexpr size_t PROTECTED_BY_TXS = 4;
inline constexpr size_t PROTECTED_BY_PING = 8;

// One inbound peer with the figures the rule weighs.
struct EvictionCandidate {
  SocketAddr addr;
  ConnectionId id = 0;
  Instant connected_at{};
  std::optional<Instant> last_block;          // when the chain last took a block from it
  std::optional<Instant> last_tx;             // when the mempool last took a new transaction from it
  std::optional<Instant::duration> min_ping;  // its lowest ping round trip
};

// The network an address belongs to: its first 16 bits for IPv4, its first
// 32 for IPv6 (the version counts too).
uint64_t address_group(const IpAddr& ip);

// The candidate to evict, or none when every one is protected.
std::optional<EvictionCandidate> choose_eviction(std::vector<EvictionCandidate> candidates);

// The table's inbound peers whose connections can be ended from here (the
// connection has attached its ender), with their figures.
std::vector<EvictionCandidate> eviction_candidates(const PeerManager& peers);

}  // namespace olvek::node
