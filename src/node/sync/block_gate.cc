/*
 * Takes the gate flag from false to true without waiting; the destructor of the permit that owns
 * it clears it again.
 */
#include "node/sync/block_gate.h"

#include <utility>

namespace olvek::node {

std::optional<BlockPermit> BlockPermit::try_acquire(std::atomic<bool>& gate) {
  bool expected = false;
  if (!gate.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return BlockPermit(&gate);
}

// The moved-from permit is left with a null pointer, so only one destructor releases the gate.
BlockPermit::BlockPermit(BlockPermit&& other) noexcept : taken_(std::exchange(other.taken_, nullptr)) {}

BlockPermit::~BlockPermit() {
  if (taken_ != nullptr) taken_->store(false, std::memory_order_release);
}

}  // namespace olvek::node
