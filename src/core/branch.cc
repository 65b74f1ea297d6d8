/*
 * Builds a branch off a stored chain and checks blocks on it. fork_from copies the ledger and
 * takes it back to the fork height, by stored undos where given and otherwise by the rules'
 * inverses. It also keeps the fork block and up to RETARGET_INTERVAL-1 blocks below it as a base
 * for retarget lookups. extend then checks and applies each new block onto the tail, keeping its
 * difficulty, work, undo and retarget entry. block_at serves base and tail as one range of
 * heights, and run_headers_from checks headers alone, summing work up to the first refusal.
 */
#include "core/branch.h"

#include <algorithm>
#include <stdexcept>

#include "core/block_precheck.h"
#include "core/block_rules.h"

namespace olvek::core {

namespace {

// A block the chain's height says it holds but cannot read is fatal, so this throws rather than
// return none.
Block stored_block(const BlockSource& chain, uint64_t h) {
  std::optional<Block> block = chain.block_at(h);
  if (!block) throw std::runtime_error("block " + std::to_string(h) + " must exist in DB");
  return std::move(*block);
}

// An estimate of the block's memory: the structs plus each transaction's data bytes.
size_t memory_bytes(const Block& block) {
  size_t bytes = sizeof(Block);
  for (const Transaction& tx : block.transactions) bytes += sizeof(Transaction) + tx.data.size();
  return bytes;
}

}  // namespace

Branch Branch::fork_from(const BlockSource& chain, const ChainParams& params, const ForkPoint& fork,
                         const Ledger& ledger, const StoredUndo& undo_of) {
  const uint64_t fork_height = fork.height;
  if (fork_height > chain.tip_height()) throw std::invalid_argument("Branch::fork_from: a fork above the chain's tip");
  Branch branch;
  branch.params_ = params;
  branch.tail_.difficulty = fork.difficulty;
  branch.tail_.work = fork.work;
  // A fork at the genesis block starts from the premine ledger instead of taking back every block.
  if (fork_height == 0) {
    branch.tail_.ledger = Ledger::premine();
  } else {
    branch.tail_.ledger = ledger;
    // Newest first: each undo gives the state before its block, so they must be taken back in the
    // reverse of application order.
    for (uint64_t h = chain.tip_height(); h > fork_height; --h) {
      const Block block = stored_block(chain, h);
      if (std::optional<LedgerUndo> undo = undo_of ? undo_of(block) : std::nullopt) {
        branch.tail_.ledger.roll_back(*undo);
      } else {
        LedgerUndo ignored;  // nothing to take back: the copy is thrown away whole on failure
        branch.tail_.ledger.revert_block_effects(block, ignored);
      }
    }
  }
  // Clamped at 0 so that forks near the genesis block keep a shorter base; base_ always ends with
  // the fork block and so is never empty.
  const uint64_t lowest = fork_height >= RETARGET_INTERVAL - 1 ? fork_height - (RETARGET_INTERVAL - 1) : 0;
  for (uint64_t h = lowest; h <= fork_height; ++h) branch.base_.push_back(stored_block(chain, h));
  branch.tail_.fork_height = fork_height;
  branch.tail_.fork_hash = branch.base_.back().hash;
  branch.tail_.ledger.tip = LedgerTip{fork_height, branch.tail_.fork_hash};
  return branch;
}

std::optional<Block> Branch::block_at(uint64_t h) const {
  const uint64_t lowest = base_.front().index;
  if (h < lowest) return std::nullopt;
  if (h <= fork_height()) return base_[h - lowest];
  // For example, with a fork at 100, height 101 is the tail's first block, blocks()[0].
  if (h - fork_height() <= blocks().size()) return blocks()[h - fork_height() - 1];
  return std::nullopt;
}

BlockVerdict<void> Branch::extend(const Block& block, TxRule rule, std::optional<uint64_t> now_ms,
                                  const BlockPrecheck* precheck) {
  // With an empty tail, the new block must follow the fork block itself.
  const Block& previous = blocks().empty() ? base_.back() : blocks().back();
  const EarlierBlock earlier = [this](uint64_t h) { return block_at(h); };
  LedgerUndo undo;
  BlockVerdict<uint32_t> next = check_and_apply_block(params_, block, BlockSlot{previous, tail_.difficulty, earlier},
                                                      rule, now_ms, tail_.ledger, undo, precheck);
  // On refusal nothing is pushed, so the tail's blocks, work and difficulty are as before.
  if (!next) return next.error();
  tail_.blocks.push_back(block);
  held_bytes_ += memory_bytes(block) + undo.prior.size() * sizeof(LedgerUndo::Entry);
  tail_.undos.push_back(std::move(undo));
  // The work counts the difficulty this block had to meet, taken before it is replaced by the next
  // one.
  const ChainWork block_work = ChainWork::of_block(tail_.difficulty);
  work_ += block_work;
  tail_.work += block_work;
  if (block.index % RETARGET_INTERVAL == 0) tail_.retargets.push_back(Retarget{block.index, *next, tail_.work});
  tail_.difficulty = *next;
  tail_.ledger.tip = LedgerTip{block.index, block.hash};
  return {};
}

HeaderRun run_headers_from(const ChainParams& params, const Block& start, uint32_t difficulty,
                           const EarlierBlock& below, const std::vector<Block>& blocks,
                           const std::vector<BlockPrecheck>& prechecks) {
  HeaderRun run;
  run.reached = start.index;
  run.next_difficulty = difficulty;
  // Blocks at or below the start are passed over; those after must run on from start+1 without
  // gaps, since `earlier` indexes them by height.
  const auto first = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.index > start.index; });
  const size_t offset = static_cast<size_t>(first - blocks.begin());
  // Up to the start from `below`, above it from the blocks that passed.
  const EarlierBlock earlier = [&](uint64_t h) -> std::optional<Block> {
    if (h <= start.index) return below(h);
    // For example, with a start at 100 and offset 2, height 101 is blocks[2].
    return blocks[offset + (h - start.index - 1)];
  };
  const Block* previous = &start;
  for (size_t i = offset; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const BlockSlot slot{*previous, run.next_difficulty, earlier};
    if (BlockVerdict<void> header =
            check_header(params, block, slot, TxRule::Sync, std::nullopt, &prechecks[i].header_hash);
        !header) {
      // On a refusal, reached and work still cover only the blocks that passed.
      run.failed = block.index;
      run.refusal = std::move(header).error();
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
