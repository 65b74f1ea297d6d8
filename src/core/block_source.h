// BlockSource: stored blocks by height, as a reader that replays them sees
// them. The ledger is rebuilt from one and brought up to one; the chain
// store is one.
#pragma once

#include <cstdint>
#include <optional>

#include "core/block.h"

namespace olvek::core {

class BlockSource {
 public:
  virtual ~BlockSource() = default;

  // The height of the last block.
  virtual uint64_t tip_height() const = 0;
  // The block at `height`; absent when there is none or it cannot be read.
  virtual std::optional<Block> block_at(uint64_t height) const = 0;
};

}  // namespace olvek::core
