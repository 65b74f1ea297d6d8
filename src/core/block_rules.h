// The checks a block passes before it joins a chain or a branch, in their
// fixed order: checkpoint, header (link, hash, difficulty, and the clock
// under the live rule), reward, signatures, then its effects on the ledger;
// and the retarget schedule that gives the difficulty after each block.
// One function serves the chain's own apply and every branch, so a block is
// judged the same whichever way it arrives. The checks say nothing of their
// own: a refusal carries its reason to the caller, which gives it where its
// notices go (core/notices.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/block.h"
#include "core/block_precheck.h"
#include "core/chain_params.h"
#include "core/chain_work.h"
#include "core/error.h"
#include "core/ledger.h"

namespace olvek::core {

inline constexpr uint64_t BLOCK_REWARD = 15'850'000;
inline constexpr uint64_t RETARGET_INTERVAL = 10;
inline constexpr uint64_t RETARGET_TARGET_MS = 300'000;
inline constexpr uint32_t MIN_DIFFICULTY = 1;
inline constexpr uint32_t MAX_DIFFICULTY = 30;

// The block at a height below the one being checked, as the chain or branch
// that receives it holds it; absent when there is none.
using EarlierBlock = std::function<std::optional<Block>(uint64_t height)>;

// The retarget schedule, the one place it is written: the difficulty that
// follows `block`, where `current` is the one it had to meet. It changes
// only after a block whose height is a multiple of RETARGET_INTERVAL, by
// next_difficulty over the span since the block RETARGET_INTERVAL below
// (read through `earlier`). The difficulty is thereby a function of the
// chain: what applying its blocks forward from the genesis block gives.
// Throws when that earlier block is missing: the store lost a block below a
// valid tip.
uint32_t difficulty_after(const Block& block, uint32_t current, const EarlierBlock& earlier);

// The retarget rule: the difficulty after a span of RETARGET_INTERVAL block
// intervals from `oldest_ms` to `newest_ms`, starting from `current`.
uint32_t next_difficulty(uint32_t current, uint64_t oldest_ms, uint64_t newest_ms);

// The difficulty that follows a block at a retarget height, and the chain's
// work up to and with that block, as a chain keeps them beside its blocks.
struct Retarget {
  uint64_t height = 0;
  uint32_t difficulty = 0;
  ChainWork work;
  bool operator==(const Retarget&) const = default;
};

// Why a block was refused: the check it failed and the reason, in the words
// of the chain's notice ("bad reward 15850001 expected 15850000").
struct BlockRefusal {
  enum class Check : uint8_t { Checkpoint, Header, Reward, Signature, Ledger };
  Check check = Check::Header;
  std::string reason;
  bool operator==(const BlockRefusal&) const = default;
};

template <class T>
using BlockVerdict = Expected<T, BlockRefusal>;

// The chain's notice of a refusal under `rule`: "[REJECT] block #N: reason"
// (live, and a checkpoint under either rule) or "[REJECT-IBD] block #N:
// reason" (sync). Under the sync rule only the checkpoint and the header are
// noticed: nothing for the other checks.
std::optional<std::string> refusal_notice(uint64_t index, TxRule rule, const BlockRefusal& refusal);

// What the block before the new one leaves behind.
struct BlockSlot {
  const Block& previous;
  uint32_t difficulty;          // the new block must meet it
  const EarlierBlock& earlier;  // read for the retarget time, after every header check passed
};

// The first checks alone, the ones that cost no ledger work: checkpoint,
// then the header (link, header hash meeting the slot's difficulty, and
// under the live rule the timestamp against `now_ms`, the time the block is
// judged at, which the live rule requires and the sync rule does not read).
// A given header_hash is the block's hash_header() computed ahead.
BlockVerdict<void> check_header(const ChainParams& params, const Block& block, const BlockSlot& slot, TxRule rule,
                                std::optional<uint64_t> now_ms, const Hash32* header_hash = nullptr);

// Checks `block` as the successor in `slot` and applies its effects to
// `ledger` under `rule`, recording prior states in `undo`. Returns the
// difficulty that follows the block (difficulty_after). A refused block
// leaves the ledger as it was. `now_ms` as for check_header. A given
// `precheck` (the block's, core/block_precheck.h) stands in for the header
// hash and the signature checks.
BlockVerdict<uint32_t> check_and_apply_block(const ChainParams& params, const Block& block, const BlockSlot& slot,
                                             TxRule rule, std::optional<uint64_t> now_ms, Ledger& ledger,
                                             LedgerUndo& undo, const BlockPrecheck* precheck = nullptr);

}  // namespace olvek::core
