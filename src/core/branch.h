// Branch: blocks that would take the place of a chain's blocks above a fork
// point, each checked as the chain checks a block it applies (checkpoint,
// link, header hash, difficulty with its retargets, reward, signatures and
// the ledger effects) against the branch's own copy of the ledger. Nothing
// of the chain or of its ledger changes until Blockchain::adopt writes the
// whole branch in one batch, so a branch that fails anywhere, or is never
// adopted, costs only the work of checking it.
//
// A branch holds no reference to the chain it forked from: it can outlive
// the chain lock under which it was made, and be extended as blocks arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/block_rules.h"
#include "core/chain_params.h"
#include "core/chain_work.h"
#include "core/error.h"
#include "core/ledger.h"

namespace olvek::core {

class Blockchain;
struct BlockPrecheck;

// What the headers of a peer's blocks above a fork point show before any
// ledger work: the work of the leading blocks whose checkpoint, link and
// header hash at the difficulty the branch demands hold (check_header, with
// the retargets along the way), and where that stops.
struct HeaderRun {
  ChainWork work;                  // of the blocks that passed, above the fork point
  uint64_t reached = 0;            // the last of them; the fork height when none did
  uint32_t next_difficulty = 0;    // what the block after `reached` must meet
  std::optional<uint64_t> failed;  // the index of the first block that did not pass
};

// The header run of `blocks` (ascending; those at or below `fork_height`
// are passed over) on `chain` from `fork_height`, each block with its
// precheck (same order) standing in for its header hash. Reads the fork
// block and, for the retargets of the first blocks, at most one block
// below it: the cost does not grow with the chain.
HeaderRun run_headers(const Blockchain& chain, uint64_t fork_height, const std::vector<Block>& blocks,
                      const std::vector<BlockPrecheck>& prechecks);
// The same on top of `start`, a block the blocks' chain holds, where the
// next block must meet `difficulty` and `below` gives the blocks at or
// under the start that the first retargets read.
HeaderRun run_headers_from(const ChainParams& params, const Block& start, uint32_t difficulty,
                           const EarlierBlock& below, const std::vector<Block>& blocks,
                           const std::vector<BlockPrecheck>& prechecks);

class Branch {
 public:
  // The chain as it stood at `fork_height` (at most the chain's height):
  // the blocks above it undone, newest first, on a copy of `ledger` (the
  // chain's ledger) by the undos the chain keeps (Blockchain::undo_of),
  // and the difficulty and work of the chain up to the fork block
  // (Blockchain::difficulty_at, work_at), which is what applying it forward
  // gives. At height 0 nothing is walked back: the genesis state is the
  // premine ledger and the initial difficulty. Throws when a block of the
  // chain below its tip cannot be read.
  static Branch fork_from(const Blockchain& chain, const Ledger& ledger, uint64_t fork_height);

  // Checks `block` as the next one of the branch under `rule` (the live
  // rule judges its timestamp at `now_ms`, which it requires) and takes it
  // on. A refused block leaves the branch as it was, with the chain's notice
  // on standard error. A given precheck (the block's, core/block_precheck.h)
  // stands in for its header hash and signature checks.
  Result<void> extend(const Block& block, TxRule rule, std::optional<uint64_t> now_ms = std::nullopt,
                      const BlockPrecheck* precheck = nullptr);

  uint64_t fork_height() const { return base_.back().index; }
  const Hash32& fork_hash() const { return base_.back().hash; }
  // The index of the branch's last block; the fork height while it has none.
  uint64_t height() const { return blocks_.empty() ? fork_height() : blocks_.back().index; }
  uint32_t difficulty() const { return difficulty_; }  // what the next block must meet
  // The work of blocks(): what the branch carries above the fork point.
  const ChainWork& work() const { return work_; }
  // The work of the chain the branch makes, from height 1 to its tip.
  ChainWork total_work() const { return base_work_ + work_; }
  const std::vector<Block>& blocks() const { return blocks_; }  // ascending from fork_height() + 1
  // What blocks() hold in memory: their records, their transactions' data
  // and their undos, counted as they are taken on.
  size_t held_bytes() const { return held_bytes_; }
  const std::vector<Retarget>& retargets() const { return retargets_; }  // those of blocks(), ascending
  // What each of blocks() replaced in the branch's ledger, in their order.
  const std::vector<LedgerUndo>& undos() const { return undos_; }
  const Ledger& ledger() const { return ledger_; }

 private:
  friend class Blockchain;
  Branch() = default;
  std::optional<Block> block_at(uint64_t h) const;

  ChainParams params_;
  // The fork block last, with up to RETARGET_INTERVAL - 1 blocks below it,
  // for the retargets of the branch's first blocks.
  std::vector<Block> base_;
  std::vector<Block> blocks_;
  std::vector<Retarget> retargets_;
  std::vector<LedgerUndo> undos_;
  Ledger ledger_;
  uint32_t difficulty_ = 0;
  ChainWork base_work_;  // the chain's up to the fork block
  ChainWork work_;
  size_t held_bytes_ = 0;
};

}  // namespace olvek::core
