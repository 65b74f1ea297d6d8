// ChainParams: the network constants a chain is opened with. Production uses
// ChainParams::production(); tests open chains at difficulty 1, where a block
// is mined in milliseconds, and inject their own checkpoint table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace olvek::core {

// Difficulty below height 10 and after a revert to height 0, in production.
inline constexpr uint32_t INITIAL_DIFFICULTY = 14;

// A block that must sit at a height. A checkpoint without a hash marks a
// height whose block the network has not fixed yet: it is not enforced.
struct Checkpoint {
  uint64_t height = 0;
  std::string hash_hex;  // 64 lower-case hex digits, or empty
};

struct ChainParams {
  uint32_t initial_difficulty = INITIAL_DIFFICULTY;
  std::vector<Checkpoint> checkpoints;

  // Difficulty 14 and the network's checkpoint table.
  static ChainParams production();
  // Difficulty 1 and no checkpoints.
  static ChainParams testing();

  // The enforced checkpoint at exactly this height, if any.
  const Checkpoint* checkpoint_at(uint64_t height) const;
  // The highest checkpoint height at or below `height`: no revert may go
  // below it. The guard is by height alone, so it holds also while an
  // entry's hash is not yet known.
  std::optional<uint64_t> guarding_checkpoint(uint64_t height) const;
};

}  // namespace olvek::core
