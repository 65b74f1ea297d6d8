/*
 * Carries out the block checks and the retarget arithmetic declared in block_rules.h.
 * check_and_apply_block runs check_header (checkpoint, then Block::validate_inner), then the
 * reward, then each signature, taken from a precheck when one is given. It then reads the next
 * difficulty through difficulty_after, and only after that lets the ledger apply the block.
 * refusal_notice turns a refusal into notice text; nothing here writes the store.
 */
#include "core/block_rules.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace olvek::core {

namespace {

// Unsigned addition wraps, so a sum below `a` means overflow: a = 4294967295 and b = 2 give sum 1,
// and the maximum is returned instead, which next_difficulty then clamps.
uint32_t saturating_add_u32(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<uint32_t>::max() : sum;
}

uint32_t saturating_sub_u32(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

// Steps by the span's length: from current 10, spans of 60000, 200000, 300000, 600000 and 1500000
// ms give 12, 11, 10, 9 and 8. The clamp keeps 30 at 30 after a fast span, and lifts a floored 0
// to MIN_DIFFICULTY.
uint32_t next_difficulty(uint32_t current, uint64_t oldest_ms, uint64_t newest_ms) {
  // A newest timestamp at or before the oldest counts as a fast span: one step up, capped at
  // MAX_DIFFICULTY.
  if (newest_ms <= oldest_ms) return std::min(saturating_add_u32(current, 1), MAX_DIFFICULTY);
  uint64_t span = newest_ms - oldest_ms;
  uint32_t next;
  if (span < 75'000) {
    next = saturating_add_u32(current, 2);
  } else if (span < RETARGET_TARGET_MS) {
    next = saturating_add_u32(current, 1);
  } else if (span == RETARGET_TARGET_MS) {
    next = current;
  } else if (span <= 1'200'000) {
    next = saturating_sub_u32(current, 1);
  } else {
    next = saturating_sub_u32(current, 2);
  }
  return std::clamp(next, MIN_DIFFICULTY, MAX_DIFFICULTY);
}

// Block 0 and heights that are not multiples of RETARGET_INTERVAL keep `current`; excluding block
// 0 also keeps the subtraction below from wrapping. Block 20 reads block 10 and passes both
// timestamps on.
uint32_t difficulty_after(const Block& block, uint32_t current, const EarlierBlock& earlier) {
  if (block.index == 0 || block.index % RETARGET_INTERVAL != 0) return current;
  const uint64_t oldest_height = block.index - RETARGET_INTERVAL;
  std::optional<Block> oldest = earlier(oldest_height);
  // Thrown rather than returned as a refusal, since the block being judged is not at fault.
  if (!oldest) throw std::runtime_error("retarget: block " + std::to_string(oldest_height) + " must exist in DB");
  return next_difficulty(current, oldest->timestamp, block.timestamp);
}

std::optional<std::string> refusal_notice(uint64_t index, TxRule rule, const BlockRefusal& refusal) {
  using Check = BlockRefusal::Check;
  // Under the sync rule only checkpoint and header refusals give a notice, and a checkpoint keeps
  // the live prefix under either rule: a sync header refusal at block 5 reads "[REJECT-IBD] block
  // #5: reason", while a sync reward refusal gives nothing.
  const bool live = rule == TxRule::Live;
  if (!live && refusal.check != Check::Checkpoint && refusal.check != Check::Header) return std::nullopt;
  const char* prefix = live || refusal.check == Check::Checkpoint ? "[REJECT] block #" : "[REJECT-IBD] block #";
  return prefix + std::to_string(index) + ": " + refusal.reason;
}

BlockVerdict<void> check_header(const ChainParams& params, const Block& block, const BlockSlot& slot, TxRule rule,
                                std::optional<uint64_t> now_ms, const Hash32* header_hash) {
  // Compared against the stated hash before validate_inner, so a wrong block at a checkpoint
  // height costs no header hashing.
  if (const Checkpoint* checkpoint = params.checkpoint_at(block.index);
      checkpoint && to_hex(block.hash) != checkpoint->hash_hex) {
    return BlockRefusal{BlockRefusal::Check::Checkpoint, "checkpoint mismatch"};
  }
  const bool live = rule == TxRule::Live;
  // The live rule without a time is a caller error, thrown rather than refused; the sync rule
  // passes no time on even when one is given.
  if (live && !now_ms) throw std::invalid_argument("check_header: the live rule without the time");
  CheckResult header = block.validate_inner(slot.previous, slot.difficulty, live ? now_ms : std::nullopt, header_hash);
  if (!header) return BlockRefusal{BlockRefusal::Check::Header, std::move(header).error()};
  return {};
}

BlockVerdict<uint32_t> check_and_apply_block(const ChainParams& params, const Block& block, const BlockSlot& slot,
                                             TxRule rule, std::optional<uint64_t> now_ms, Ledger& ledger,
                                             LedgerUndo& undo, const BlockPrecheck* precheck) {
  // A different signature count marks the precheck of another block, whose signatures would be
  // read out of range below.
  if (precheck && precheck->signatures.size() != block.transactions.size()) {
    throw std::invalid_argument("check_and_apply_block: the precheck of another block");
  }
  if (BlockVerdict<void> header =
          check_header(params, block, slot, rule, now_ms, precheck ? &precheck->header_hash : nullptr);
      !header) {
    return header.error();
  }
  if (block.reward != BLOCK_REWARD) {
    return BlockRefusal{BlockRefusal::Check::Reward,
                        "bad reward " + std::to_string(block.reward) + " expected " + std::to_string(BLOCK_REWARD)};
  }
  // The first failing transaction is reported by position; those after it are not checked.
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    const Result<void> verified = precheck ? precheck->signatures[i] : block.transactions[i].verify_signature();
    if (!verified) {
      return BlockRefusal{BlockRefusal::Check::Signature,
                          "tx " + std::to_string(i) + " sig fail: " + debug_string(verified.error())};
    }
  }

  // Read before the ledger changes: a missing block here stops the task.
  const uint32_t next = difficulty_after(block, slot.difficulty, slot.earlier);

  // Reached only once every check above passed; a failure names the transaction by position, with
  // its sender's leading hex and its amount.
  if (Expected<void, TxApplyFailure> applied = ledger.apply_block_effects(block, rule, undo); !applied) {
    const TxApplyFailure& failed = applied.error();
    const Transaction& tx = block.transactions[failed.position];
    return BlockRefusal{BlockRefusal::Check::Ledger,
                        "tx " + std::to_string(failed.position) + " apply fail: " + debug_string(failed.error) +
                            " (sender=" + short_hex(tx.sender, 16) + " amount=" + std::to_string(tx.amount) + ")"};
  }
  return next;
}

}  // namespace olvek::core
