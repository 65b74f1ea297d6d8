// The chains the node found to carry less work than its own
// (node/sync/fork_handling.h), kept so that offering one again costs a
// header check, not the branch: each is known by what it offers, the point
// where it leaves the local chain and its tip (hash), whoever offers it;
// and by the address that offered it, whose claims up to that chain's
// height then start no download, while a higher claim continues from where
// that chain was last seen, so a light branch stretched costs only its new
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/chain_work.h"
#include "core/hash.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// Where a chain found lighter was last seen: its last block checked and,
// by the headers up to there, the work of its blocks above the point where
// it leaves ours, and what its next block must meet.
struct LightTip {
  uint64_t fork_height = 0;
  core::Hash32 fork_hash{};  // the local block it leaves from
  uint64_t height = 0;
  core::Hash32 hash{};
  core::ChainWork work;
  uint32_t next_difficulty = 0;

  bool operator==(const LightTip&) const = default;
};

// A peer whose chain, up to `height`, was found lighter than ours; kept by
// address, so that a new connection from it is known too.
struct LightPeer {
  IpAddr ip;
  uint64_t height = 0;
  std::optional<LightTip> tip;

  bool operator==(const LightPeer&) const = default;
};

// What is kept of each: the newest this many.
inline constexpr size_t LIGHT_PEERS_KEPT = 64;
inline constexpr size_t LIGHT_BRANCHES_KEPT = 64;

struct LightChains {
  std::deque<LightPeer> peers;    // newest last
  std::deque<LightTip> branches;  // newest last, one per tip hash
};

// Notes that the chain of the peer at `ip` up to `height` is lighter than
// ours, last seen at `tip` (then known by what it offers too).
void note_light(LightChains& light, const IpAddr& ip, uint64_t height, std::optional<LightTip> tip);
// Forgets the peer at `ip`: its chain may now carry more work than ours.
// The branch it offered stays known by its tip.
void forget_light(LightChains& light, const IpAddr& ip);
// Where the chain of the peer at `ip`, found lighter, was last seen.
std::optional<LightTip> light_tip(const LightChains& light, const IpAddr& ip);
// Whether a claim of `height` by the peer at `ip` is of a chain found lighter.
bool known_light(const LightChains& light, const IpAddr& ip, uint64_t height);
// The light branch whose tip is the block `hash`, whoever offered it.
std::optional<LightTip> light_branch(const LightChains& light, const core::Hash32& hash);

}  // namespace olvek::node
