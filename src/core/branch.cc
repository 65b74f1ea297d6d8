#include "core/branch.h"

#include <algorithm>
#include <stdexcept>

#include "core/block_precheck.h"
#include "core/block_rules.h"
#include "core/blockchain.h"

namespace olvek::core {

namespace {

Block stored_block(const Blockchain& chain, uint64_t h) {
  std::optional<Block> block = chain.block_at(h);
  if (!block) throw std::runtime_error("block " + std::to_string(h) + " must exist in DB");
  return std::move(*block);
}

size_t memory_bytes(const Block& block) {
  size_t bytes = sizeof(Block);
  for (const Transaction& tx : block.transactions) bytes += sizeof(Transaction) + tx.data.size();
  return bytes;
}

}  // namespace

Branch Branch::fork_from(const Blockchain& chain, const Ledger& ledger, uint64_t fork_height) {
  if (fork_height > chain.height) fork_height = chain.height;
  Branch branch;
  branch.params_ = chain.params;
  branch.difficulty_ = chain.difficulty_at(fork_height);
  branch.base_work_ = chain.work_at(fork_height);
  if (fork_height == 0) {
    branch.ledger_ = Ledger::premine();
  } else {
    branch.ledger_ = ledger;
    for (uint64_t h = chain.height; h > fork_height; --h) {
      const Block block = stored_block(chain, h);
      if (std::optional<LedgerUndo> undo = chain.undo_of(block)) {
        branch.ledger_.roll_back(*undo);
      } else {
        LedgerUndo ignored;  // nothing to take back: the copy is thrown away whole on failure
        branch.ledger_.revert_block_effects(block, ignored);
      }
    }
  }
  const uint64_t lowest = fork_height >= RETARGET_INTERVAL - 1 ? fork_height - (RETARGET_INTERVAL - 1) : 0;
  for (uint64_t h = lowest; h <= fork_height; ++h) branch.base_.push_back(stored_block(chain, h));
  branch.ledger_.tip = LedgerTip{fork_height, branch.fork_hash()};
  return branch;
}

std::optional<Block> Branch::block_at(uint64_t h) const {
  const uint64_t lowest = base_.front().index;
  if (h < lowest) return std::nullopt;
  if (h <= fork_height()) return base_[h - lowest];
  if (h - fork_height() <= blocks_.size()) return blocks_[h - fork_height() - 1];
  return std::nullopt;
}

Result<void> Branch::extend(const Block& block, TxRule rule, std::optional<uint64_t> now_ms,
                            const BlockPrecheck* precheck) {
  const Block& previous = blocks_.empty() ? base_.back() : blocks_.back();
  const EarlierBlock earlier = [this](uint64_t h) { return block_at(h); };
  LedgerUndo undo;
  Result<uint32_t> next = check_and_apply_block(params_, block, BlockSlot{previous, difficulty_, earlier}, rule, now_ms,
                                                ledger_, undo, precheck);
  if (!next) return next.error();
  blocks_.push_back(block);
  held_bytes_ += memory_bytes(block) + undo.prior.size() * sizeof(LedgerUndo::Entry);
  undos_.push_back(std::move(undo));
  work_ += ChainWork::of_block(difficulty_);
  if (block.index % RETARGET_INTERVAL == 0) retargets_.push_back(Retarget{block.index, *next, total_work()});
  difficulty_ = *next;
  ledger_.tip = LedgerTip{block.index, block.hash};
  return {};
}

HeaderRun run_headers(const Blockchain& chain, uint64_t fork_height, const std::vector<Block>& blocks,
                      const std::vector<BlockPrecheck>& prechecks) {
  std::optional<Block> fork_block = chain.block_at(fork_height);
  if (!fork_block) {
    HeaderRun run;
    run.reached = fork_height;
    const auto first =
        std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.index > fork_height; });
    if (first != blocks.end()) run.failed = first->index;
    return run;
  }
  const EarlierBlock below = [&](uint64_t h) { return chain.block_at(h); };
  return run_headers_from(chain.params, *fork_block, chain.difficulty_at(fork_height), below, blocks, prechecks);
}

HeaderRun run_headers_from(const ChainParams& params, const Block& start, uint32_t difficulty,
                           const EarlierBlock& below, const std::vector<Block>& blocks,
                           const std::vector<BlockPrecheck>& prechecks) {
  HeaderRun run;
  run.reached = start.index;
  run.next_difficulty = difficulty;
  const auto first = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.index > start.index; });
  const size_t offset = static_cast<size_t>(first - blocks.begin());
  // Up to the start from `below`, above it from the blocks that passed.
  const EarlierBlock earlier = [&](uint64_t h) -> std::optional<Block> {
    if (h <= start.index) return below(h);
    return blocks[offset + (h - start.index - 1)];
  };
  const Block* previous = &start;
  for (size_t i = offset; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const BlockSlot slot{*previous, run.next_difficulty, earlier};
    if (!check_header(params, block, slot, TxRule::Sync, std::nullopt, &prechecks[i].header_hash)) {
      run.failed = block.index;
      return run;
    }
    run.work += ChainWork::of_block(run.next_difficulty);
    run.next_difficulty = difficulty_after(block, run.next_difficulty, earlier);
    run.reached = block.index;
    previous = &block;
  }
  return run;
}

}  // namespace olvek::core
