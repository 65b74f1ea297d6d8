// The fork choice: which of two chains that share blocks up to a fork point
// the node keeps, and what it asks for next when a peer's blocks do not
// extend its own. Pure functions over heights, difficulties and work
// (core/chain_work.h); the node's fork handling (node/sync/fork_handling.h)
// gathers the figures and acts on the decision.
//
// The chain with the most work wins: a branch takes the place of the local
// blocks above its fork point when it carries more work than they do,
// however many they are (a limit on the depth would split the network for
// good after a long partition); height alone never decides, since
// timestamps spaced apart lower a forged chain's difficulty. Of two chains
// with as much work, the one whose tip has the lower hash wins, as of two
// blocks on one parent: nodes left on chains of equal work when mining
// stops still end on one of them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/chain_work.h"

namespace olvek::core {

// A fork request starts this many heights below the local height (never
// below 1).
inline constexpr uint64_t FORK_LOOKBACK = 10;
// When a list shares no block with the local chain: how far ahead the peer
// must be for its chain to be fetched from height 1 rather than looked for
// further below the tip. This chooses what to download, never which chain
// wins.
inline constexpr uint64_t RESYNC_MIN_LEAD = 10;
inline constexpr uint64_t RESYNC_LOW_HEIGHT = 200;
inline constexpr uint64_t RESYNC_PEER_LEAD = 300;

// How a branch that carries `theirs` above its fork point, its last block
// `their_tip`, compares with the local blocks above it, which carry `ours`
// up to the local tip `our_tip`.
enum class BranchVerdict : uint8_t {
  Heavier,  // it takes their place: more work, or as much and the lower tip hash
  Lighter,  // it carries no more work than they do, and does not win a tie
};
BranchVerdict judge_branch(const ChainWork& ours, const ChainWork& theirs, const Hash32& our_tip,
                           const Hash32& their_tip);

// The most work the blocks from..to of a branch could carry when block
// `from` must meet `difficulty`: every retarget on the way raising it as
// far as the retarget rule can. Nothing when from > to.
ChainWork most_work(uint64_t from, uint64_t to, uint32_t difficulty);

// The least difficulty a block at `index` can meet on a chain that holds the
// local one up to `height`, where the next block needs `difficulty`: every
// retarget between them lowers it as far as the retarget rule can.
uint32_t least_difficulty_at(uint64_t index, uint64_t height, uint32_t difficulty);

// What the fork handling knows of a peer's list that does not extend the
// local chain, or of a branch downloaded beside it.
struct ForkView {
  uint64_t height = 0;    // the local chain's
  uint64_t incoming = 0;  // the highest block the peer has shown
  uint64_t lowest = 0;    // where the list starts (or was asked to)
  // Where the peer's blocks leave the local chain; none when they share no
  // block with it.
  std::optional<uint64_t> fork_point;
  std::optional<uint64_t> peer_height;  // what the peer last reported
  // With a fork point: the work above it of the local blocks and of the
  // peer's blocks up to `reached`, whose headers passed, and what the block
  // after `reached` must meet.
  ChainWork ours, theirs;
  uint64_t reached = 0;
  uint32_t next_difficulty = 0;
  // The local tip's hash and that of the peer's block at `reached`, which
  // settle a tie of work.
  Hash32 our_tip{}, their_tip{};
};

enum class ForkPlan : uint8_t {
  Lighter,     // the branch, with all its peer claims beyond, cannot carry more work than ours
  Reorganise,  // the blocks above the fork point give way to the branch's, once checked whole
  Beside,      // not yet enough, but the rest its peer claims could be: fetch it beside our chain
  Resync,      // no common block, far behind: the peer's chain is fetched from height 1
  LookBack,    // no fork point among the list's blocks: ask lower, down to height 1
  NoAncestor,  // no common block even from height 1, and not far enough behind for a resync
};
// With a fork point, judge_branch decides; a branch that is not heavier is
// fetched on while the most work of the heights its peer claims (the
// higher of `incoming` and `peer_height`) could give it more work than ours. Without one, a
// resync needs a tip more than RESYNC_MIN_LEAD above, and from
// RESYNC_LOW_HEIGHT up a peer more than RESYNC_PEER_LEAD above (the list's
// tip standing in for an unknown peer height); otherwise the fork point is
// looked for below the list (FORK_LOOKBACK heights below the tip for a
// list that starts above it) before anything is refused.
ForkPlan plan_fork(const ForkView& view);

}  // namespace olvek::core
