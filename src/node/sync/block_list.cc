/*
 * Scans a peer's block list for its highest and lowest indices, and counts how many leading blocks
 * match the local chain by hash.
 */
#include "node/sync/block_list.h"

#include <algorithm>
#include <optional>

namespace olvek::node {

uint64_t top_index(const std::vector<core::Block>& blocks) {
  uint64_t top = 0;
  for (const core::Block& block : blocks) top = std::max(top, block.index);
  return top;
}

uint64_t bottom_index(const std::vector<core::Block>& blocks) {
  uint64_t bottom = UINT64_MAX;
  for (const core::Block& block : blocks) bottom = std::min(bottom, block.index);
  return bottom;
}

size_t held_prefix(const core::Blockchain& chain, const std::vector<core::Block>& blocks) {
  size_t held = 0;
  while (held < blocks.size()) {
    std::optional<core::Block> local = chain.block_at(blocks[held].index);
    // Stops at the first block the chain lacks or holds with another hash, so a later match never
    // counts.
    if (!local || local->hash != blocks[held].hash) break;
    ++held;
  }
  return held;
}

}  // namespace olvek::node
