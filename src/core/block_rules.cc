#include "core/block_rules.h"

#include <stdexcept>
#include <string>

#include "core/blockchain.h"
#include "core/console.h"

namespace olvek::core {

namespace {

// The difficulty once `block` is on top, from the one before it.
uint32_t difficulty_following(const ChainParams& params, const Block& block, const BlockSlot& slot) {
  if (block.index % RETARGET_INTERVAL != 0) return slot.difficulty;
  if (block.index < RETARGET_INTERVAL) return params.initial_difficulty;
  const uint64_t oldest_height = block.index - RETARGET_INTERVAL;
  std::optional<Block> oldest = slot.earlier(oldest_height);
  if (!oldest) throw std::runtime_error("retarget: block " + std::to_string(oldest_height) + " must exist in DB");
  return next_difficulty(slot.difficulty, oldest->timestamp, block.timestamp);
}

}  // namespace

Result<uint32_t> check_and_apply_block(const ChainParams& params, const Block& block, const BlockSlot& slot,
                                       TxRule rule, std::optional<uint64_t> now_ms, Ledger& ledger, LedgerUndo& undo) {
  const bool live = rule == TxRule::Live;
  const std::string prefix = (live ? "[REJECT] block #" : "[REJECT-IBD] block #") + std::to_string(block.index);

  if (const Checkpoint* checkpoint = params.checkpoint_at(block.index);
      checkpoint && to_hex(block.hash) != checkpoint->hash_hex) {
    write_stderr("[REJECT] block #" + std::to_string(block.index) + ": checkpoint mismatch\n");
    return OlvekError::invalid_block();
  }
  CheckResult header = now_ms ? block.validate_inner(slot.previous, slot.difficulty, live, *now_ms)
                              : block.validate_inner(slot.previous, slot.difficulty, live);
  if (!header) {
    write_stderr(prefix + ": " + header.error() + "\n");
    return OlvekError::invalid_block();
  }
  if (block.reward != BLOCK_REWARD) {
    if (live) {
      write_stderr(prefix + ": bad reward " + std::to_string(block.reward) + " expected " +
                   std::to_string(BLOCK_REWARD) + "\n");
    }
    return OlvekError::invalid_block();
  }
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    if (Result<void> verified = block.transactions[i].verify_signature(); !verified) {
      if (live)
        write_stderr(prefix + ": tx " + std::to_string(i) + " sig fail: " + debug_string(verified.error()) + "\n");
      return OlvekError::invalid_block();
    }
  }

  // Read before the ledger changes: a missing block here stops the task.
  const uint32_t next = difficulty_following(params, block, slot);

  if (Expected<void, TxApplyFailure> applied = ledger.apply_block_effects(block, rule, undo); !applied) {
    if (live) {
      const TxApplyFailure& failed = applied.error();
      const Transaction& tx = block.transactions[failed.position];
      write_stderr(prefix + ": tx " + std::to_string(failed.position) + " apply fail: " + debug_string(failed.error) +
                   " (sender=" + short_hex(tx.sender, 16) + " amount=" + std::to_string(tx.amount) + ")\n");
    }
    return OlvekError::invalid_block();
  }
  return next;
}

}  // namespace olvek::core
