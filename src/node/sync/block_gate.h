// The block gate: lets one block announcement be processed at a time in the
// whole node. The gate is the handle's block_processing_gate flag (true while
// a permit is out); a permit is taken from it without waiting and given back
// when the permit is destroyed.
#pragma once

#include <atomic>
#include <optional>

namespace olvek::node {

class BlockPermit {
 public:
  // The permit, or nothing while another holder has it. The permit must not
  // outlive `gate`.
  static std::optional<BlockPermit> try_acquire(std::atomic<bool>& gate);

  BlockPermit(BlockPermit&& other) noexcept;
  BlockPermit& operator=(BlockPermit&&) = delete;
  ~BlockPermit();

 private:
  explicit BlockPermit(std::atomic<bool>* taken) : taken_(taken) {}
  std::atomic<bool>* taken_;
};

}  // namespace olvek::node
