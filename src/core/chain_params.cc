#include "core/chain_params.h"

namespace olvek::core {

ChainParams ChainParams::production() {
  ChainParams params;
  // The heights are fixed; the hashes are network data that only a running
  // network provides. They are filled in as the network reaches each height.
  for (uint64_t height = 500; height <= 7500; height += 500) params.checkpoints.push_back({height, ""});
  params.checkpoints.push_back({7937, ""});
  return params;
}

ChainParams ChainParams::testing() {
  ChainParams params;
  params.initial_difficulty = 1;
  return params;
}

const Checkpoint* ChainParams::checkpoint_at(uint64_t height) const {
  for (const Checkpoint& c : checkpoints) {
    if (c.height == height && !c.hash_hex.empty()) return &c;
  }
  return nullptr;
}

std::optional<uint64_t> ChainParams::guarding_checkpoint(uint64_t height) const {
  std::optional<uint64_t> guard;
  for (const Checkpoint& c : checkpoints) {
    if (c.height > height) continue;
    if (!guard || c.height > *guard) guard = c.height;
  }
  return guard;
}

}  // namespace olvek::core
