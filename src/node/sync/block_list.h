// A peer's list of blocks as the sync reads it: the heights it spans and
// how much of it the local chain already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/block.h"
#include "core/blockchain.h"

namespace olvek::node {

// The highest index in the list; 0 for an empty one.
uint64_t top_index(const std::vector<core::Block>& blocks);
// The lowest index in the list; UINT64_MAX for an empty one.
uint64_t bottom_index(const std::vector<core::Block>& blocks);
// How many leading blocks of the list the chain already holds.
size_t held_prefix(const core::Blockchain& chain, const std::vector<core::Block>& blocks);

}  // namespace olvek::node
