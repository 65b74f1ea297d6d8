// Branch: blocks that would take the place of a chain's blocks above a fork
// point, each checked as the chain checks a block it applies (checkpoint,
// link, header hash, difficulty with its retargets, reward, signatures and
// the ledger effects) against the branch's own copy of the ledger. Nothing
// of the chain or of its ledger changes until Blockchain::adopt writes the
// whole branch in one batch, so a branch that fails anywhere, or is never
// adopted, costs only the work of checking it.
//
// A branch reads the chain it forks from through its blocks alone
// (core/block_source.h) and keeps no reference to it: it can outlive the
// chain lock under which it was made, and be extended as blocks arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/block_rules.h"
#include "core/block_source.h"
#include "core/chain_params.h"
#include "core/chain_work.h"
#include "core/ledger.h"

namespace olvek::core {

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
  // Why it did not; none when the chain no longer holds the fork block.
  std::optional<BlockRefusal> refusal;
};

// The header run of `blocks` (ascending; those at or below `start` are
// passed over) on top of `start`, a block the blocks' chain holds, where the
// next block must meet `difficulty` and `below` gives the blocks at or under
// the start that the first retargets read; each block with its precheck
// (same order) standing in for its header hash. The run stops short of a
// retarget block whose block RETARGET_INTERVAL below neither `below` nor
// the list gives: the difficulty after it cannot be told, so `reached` and
// `next_difficulty` stay those before it.
HeaderRun run_headers_from(const ChainParams& params, const Block& start, uint32_t difficulty,
                           const EarlierBlock& below, const std::vector<Block>& blocks,
                           const std::vector<BlockPrecheck>& prechecks);

// A chain at a height, as a branch forked there starts from it.
struct ForkPoint {
  uint64_t height = 0;
  uint32_t difficulty = 0;  // what the block after the one at `height` must meet
  ChainWork work;           // of blocks 1..height
};

// What takes the place of a chain's blocks above a fork point: the record
// Blockchain::adopt writes in one batch.
struct ChainTail {
  uint64_t fork_height = 0;
  Hash32 fork_hash{};
  std::vector<Block> blocks;        // ascending from fork_height + 1
  std::vector<Retarget> retargets;  // those of `blocks`, ascending
  std::vector<LedgerUndo> undos;    // what each of `blocks` replaced in the ledger, in their order
  uint32_t difficulty = 0;          // what the block after the last must meet
  ChainWork work;                   // of the chain the tail makes, from height 1 to its last block
  Ledger ledger;                    // the accounts after the last block
};

// What applying a stored block replaced in the ledger (Blockchain::undo_of);
// none when the store keeps no undo for it.
using StoredUndo = std::function<std::optional<LedgerUndo>(const Block&)>;

class Branch {
 public:
  // The chain whose blocks `chain` gives as it stood at `fork.height` (at
  // most its tip height, else std::invalid_argument): the blocks above it
  // undone, newest first, on a copy of `ledger` (the chain's ledger), each
  // by its stored undo (`undo_of`) or, without one, by the rules' inverses
  // (Ledger::revert_block_effects), with the difficulty and work `fork`
  // gives (Blockchain::difficulty_at, work_at: what applying the chain
  // forward gives). At height 0 nothing is walked back: the genesis state is
  // the premine ledger. Throws when a block of the chain below its tip
  // cannot be read.
  static Branch fork_from(const BlockSource& chain, const ChainParams& params, const ForkPoint& fork,
                          const Ledger& ledger, const StoredUndo& undo_of = {});

  // Checks `block` as the next one of the branch under `rule` (the live
  // rule judges its timestamp at `now_ms`, which it requires) and takes it
  // on. A refused block leaves the branch as it was, and the refusal says
  // why. A given precheck (the block's, core/block_precheck.h) stands in for
  // its header hash and signature checks.
  BlockVerdict<void> extend(const Block& block, TxRule rule, std::optional<uint64_t> now_ms = std::nullopt,
                            const BlockPrecheck* precheck = nullptr);

  uint64_t fork_height() const { return tail_.fork_height; }
  const Hash32& fork_hash() const { return tail_.fork_hash; }
  // The index of the branch's last block; the fork height while it has none.
  uint64_t height() const { return blocks().empty() ? fork_height() : blocks().back().index; }
  // The hash of the branch's last block; the fork block's while it has none.
  const Hash32& tip_hash() const { return blocks().empty() ? fork_hash() : blocks().back().hash; }
  uint32_t difficulty() const { return tail_.difficulty; }  // what the next block must meet
  // The work of blocks(): what the branch carries above the fork point.
  const ChainWork& work() const { return work_; }
  // The work of the chain the branch makes, from height 1 to its tip.
  const ChainWork& total_work() const { return tail_.work; }
  const std::vector<Block>& blocks() const { return tail_.blocks; }  // ascending from fork_height() + 1
  // What blocks() hold in memory: their records, their transactions' data
  // and their undos, counted as they are taken on.
  size_t held_bytes() const { return held_bytes_; }
  const std::vector<Retarget>& retargets() const { return tail_.retargets; }  // those of blocks(), ascending
  const Ledger& ledger() const { return tail_.ledger; }
  // What would take the place of the chain's blocks above the fork point.
  const ChainTail& tail() const { return tail_; }

 private:
  Branch() = default;
  std::optional<Block> block_at(uint64_t h) const;

  ChainParams params_;
  // The fork block last, with up to RETARGET_INTERVAL - 1 blocks below it,
  // for the retargets of the branch's first blocks.
  std::vector<Block> base_;
  ChainTail tail_;
  ChainWork work_;
  size_t held_bytes_ = 0;
};

}  // namespace olvek::core
