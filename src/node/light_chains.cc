/*
 * Keeps two bounded lists, newest last: one entry per peer address and one per branch tip hash.
 * note_light replaces any earlier entry for the same address or the same tip hash, and when a list
 * is full it drops the oldest entry first. Each lookup is a linear scan of at most 64 entries.
 */
#include "node/light_chains.h"

#include <algorithm>
#include <utility>

namespace olvek::node {

void note_light(LightChains& light, const IpAddr& ip, uint64_t height, std::optional<LightTip> tip) {
  forget_light(light, ip);
  if (tip) {
    std::erase_if(light.branches, [&](const LightTip& known) { return known.hash == tip->hash; });
    if (light.branches.size() >= LIGHT_BRANCHES_KEPT) light.branches.pop_front();
    light.branches.push_back(*tip);
  }
  if (light.peers.size() >= LIGHT_PEERS_KEPT) light.peers.pop_front();
  light.peers.push_back(LightPeer{ip, height, std::move(tip)});
}

void forget_light(LightChains& light, const IpAddr& ip) {
  std::erase_if(light.peers, [&](const LightPeer& p) { return p.ip == ip; });
}

std::optional<LightTip> light_tip(const LightChains& light, const IpAddr& ip) {
  for (const LightPeer& p : light.peers) {
    if (p.ip == ip) return p.tip;
  }
  return std::nullopt;
}

// A claim at or below the noted height counts as known light: with 100 noted, a claim of 100 is
// true and a claim of 101 is false.
bool known_light(const LightChains& light, const IpAddr& ip, uint64_t height) {
  return std::any_of(light.peers.begin(), light.peers.end(),
                     [&](const LightPeer& p) { return p.ip == ip && height <= p.height; });
}

std::optional<LightTip> light_branch(const LightChains& light, const core::Hash32& hash) {
  for (const LightTip& known : light.branches) {
    if (known.hash == hash) return known;
  }
  return std::nullopt;
}

}  // namespace olvek::node
