// The checks a block passes before it joins a chain or a branch, in their
// fixed order: checkpoint, header (link, hash, difficulty, and the clock
// under the live rule), reward, signatures, then its effects on the ledger.
// One function serves the chain's own apply and every branch, so a block is
// judged the same whichever way it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/block.h"
#include "core/chain_params.h"
#include "core/error.h"
#include "core/ledger.h"

namespace olvek::core {

// The block at a height below the one being checked, as the chain or branch
// that receives it holds it; absent when there is none.
using EarlierBlock = std::function<std::optional<Block>(uint64_t height)>;

// What the block before the new one leaves behind.
struct BlockSlot {
  const Block& previous;
  uint32_t difficulty;          // the new block must meet it
  const EarlierBlock& earlier;  // read for the retarget time, after every header check passed
};

// Checks `block` as the successor in `slot` and applies its effects to
// `ledger` under `rule`, recording prior states in `undo`. Returns the
// difficulty that follows the block (retargeted at every RETARGET_INTERVAL
// height). A refused block leaves the ledger as it was and gives
// InvalidBlock; its reason goes to standard error as "[REJECT] block #N:
// ..." (live) or "[REJECT-IBD] block #N: ..." (sync, checkpoint and header
// reasons only). Under the live rule without `now_ms` the system clock is
// read after the header hash. A retarget whose earlier block is missing
// throws: the store lost a block below a valid tip.
Result<uint32_t> check_and_apply_block(const ChainParams& params, const Block& block, const BlockSlot& slot,
                                       TxRule rule, std::optional<uint64_t> now_ms, Ledger& ledger, LedgerUndo& undo);

}  // namespace olvek::core
