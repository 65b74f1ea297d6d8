/*
 * Picks the inbound peer to evict by removing protected candidates from a working copy. It then
 * groups the rest by network and takes the youngest connection of the largest group. protect_first
 * is the single removal step; it is used four times in a fixed order, and each step sees only what
 * the earlier ones left. eviction_candidates builds the input from the peer table, and
 * choose_eviction reads nothing else.
 */
#include "node/peers/eviction.h"

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

namespace olvek::node {

namespace {

using Candidates = std::vector<EvictionCandidate>;

// Later connections are younger; ids break ties, since the table gives them
// in order.
bool younger_connection(const EvictionCandidate& a, const EvictionCandidate& b) {
  return std::tie(a.connected_at, a.id) > std::tie(b.connected_at, b.id);
}

// Takes out of `left` the `count` candidates that rank first by `before`
// among those `counts` admits.
void protect_first(Candidates& left, size_t count, const std::function<bool(const EvictionCandidate&)>& counts,
                   const std::function<bool(const EvictionCandidate&, const EvictionCandidate&)>& before) {
  // Admitted candidates move to the front in their old order. Ties under `before` fall back to the
  // lower id, so the result does not depend on input order. If fewer are admitted than count, only
  // those are protected: 3 peers with a last block and count 4 removes 3.
  auto ranked_end = std::stable_partition(left.begin(), left.end(), counts);
  std::sort(left.begin(), ranked_end, [&](const EvictionCandidate& a, const EvictionCandidate& b) {
    return before(a, b) || (!before(b, a) && a.id < b.id);
  });
  left.erase(left.begin(), left.begin() + static_cast<ptrdiff_t>(std::min<size_t>(count, ranked_end - left.begin())));
}

}  // namespace

uint64_t address_group(const IpAddr& ip) {
  const auto& o = ip.octets;
  if (!ip.is_v6) return uint64_t{o[0]} << 8 | o[1];
  return uint64_t{1} << 32 | uint64_t{o[0]} << 24 | uint64_t{o[1]} << 16 | uint64_t{o[2]} << 8 | o[3];
}

std::optional<EvictionCandidate> choose_eviction(Candidates left) {
  protect_first(
      left, PROTECTED_BY_BLOCKS, [](const auto& c) { return c.last_block.has_value(); },
      [](const auto& a, const auto& b) { return *a.last_block > *b.last_block; });
  protect_first(
      left, PROTECTED_BY_TXS, [](const auto& c) { return c.last_tx.has_value(); },
      [](const auto& a, const auto& b) { return *a.last_tx > *b.last_tx; });
  protect_first(
      left, PROTECTED_BY_PING, [](const auto& c) { return c.min_ping.has_value(); },
      [](const auto& a, const auto& b) { return *a.min_ping < *b.min_ping; });
  // The oldest come first, and the count rounds down: of 5 left, the 2 oldest are protected, and a
  // single remaining candidate is never protected here.
  protect_first(
      left, left.size() / 2, [](const auto&) { return true; },
      [](const auto& a, const auto& b) { return younger_connection(b, a); });
  if (left.empty()) return std::nullopt;

  struct Group {
    size_t size = 0;
    const EvictionCandidate* youngest = nullptr;
  };
  std::map<uint64_t, Group> groups;
  for (const EvictionCandidate& candidate : left) {
    Group& group = groups[address_group(candidate.addr.ip)];
    ++group.size;
    if (group.youngest == nullptr || younger_connection(candidate, *group.youngest)) group.youngest = &candidate;
  }
  const Group* chosen = nullptr;
  for (const auto& [key, group] : groups) {
    // std::map visits groups in key order, and a later group wins only when it is larger or, at
    // equal size, its youngest is younger. groups is non-empty because left is, so chosen is
    // always set.
    if (chosen == nullptr || group.size > chosen->size ||
        (group.size == chosen->size && younger_connection(*group.youngest, *chosen->youngest))) {
      chosen = &group;
    }
  }
  return *chosen->youngest;
}

std::vector<EvictionCandidate> eviction_candidates(const PeerManager& peers) {
  Candidates out;
  for (const PeerInfo* peer : peers.all_peers()) {
    if (peer->direction != PeerDirection::Inbound || !peer->end_connection) continue;
    out.push_back(
        {peer->addr, peer->connection_id, peer->connected_at, peer->last_block, peer->last_tx, peer->min_ping});
  }
  return out;
}

}  // namespace olvek::node
