#include "node/sync/fork_handling.h"

#include <algorithm>
#include <utility>

#include "core/fork_choice.h"
#include "core/ledger.h"
#include "node/peers/broadcast.h"
#include "node/sync/block_list.h"
#include "node/sync/peer_requests.h"
#include "node/wire/protocol.h"

namespace olvek::node {

using core::BranchVerdict;
using core::ForkPlan;
using core::ForkView;

namespace {

// The first height of the next look for the fork point, after a list from
// `lowest` showed none: FORK_LOOKBACK heights below the tip for a list that
// started above it, then twice as far below the tip each time, down to
// height 1 (whose parent is the genesis block).
uint64_t look_further_from(uint64_t height, uint64_t lowest) {
  if (lowest > height) return look_back_from(height);
  const uint64_t looked = height + 1 - lowest;
  return height + 1 > 2 * looked ? height + 1 - 2 * looked : 1;
}

// The work of the local blocks above `fork`.
core::ChainWork work_above(const core::Blockchain& chain, uint64_t fork) {
  return chain.work - chain.work_at(std::min(fork, chain.height));
}

// "less" or, for equal work, "no more": equal work keeps ours.
std::string less_or_no_more(const core::ChainWork& theirs, const core::ChainWork& ours) {
  return theirs < ours ? "less" : "no more";
}

std::string lighter_line(const std::string& from, uint64_t fork, uint64_t top, const core::ChainWork& theirs,
                         const core::ChainWork& ours) {
  return "[SYNC] The chain of " + from + " from height " + std::to_string(fork) + " to " + std::to_string(top) +
         " carries " + less_or_no_more(theirs, ours) + " work than ours above it (" + core::to_string(theirs) +
         " against " + core::to_string(ours) + ")" + LOG_DASH + "keeping our chain";
}

std::string failed_after_reorg_line(uint64_t index, const std::string& reason) {
  return "[REORG] Block #" + std::to_string(index) + " failed after reorg: " + reason;
}

// Why a header run stopped: the refusal's reason; the chain's own words
// for a block that cannot link when the fork block is gone.
std::string stop_reason(const core::HeaderRun& run) {
  return run.refusal ? run.refusal->reason : core::to_string(core::OlvekError::invalid_block());
}

// Where the peer's blocks judged in `view` were last seen: the last of them
// whose header passed (above the fork point, which the first of them names
// as parent).
LightTip last_seen(const std::vector<core::Block>& blocks, const ForkView& view) {
  const uint64_t fork = *view.fork_point;
  LightTip tip{fork, {}, view.reached, {}, view.theirs, view.next_difficulty};
  for (const core::Block& block : blocks) {
    if (block.index == fork + 1) tip.fork_hash = block.prev_hash;
    if (block.index == view.reached) tip.hash = block.hash;
  }
  return tip;
}

// The hash of the block at `index` among `blocks`, or `otherwise` when they
// hold none there.
core::Hash32 hash_at(const std::vector<core::Block>& blocks, uint64_t index, const core::Hash32& otherwise) {
  for (const core::Block& block : blocks) {
    if (block.index == index) return block.hash;
  }
  return otherwise;
}

// Whether the local chain still holds the block `tip` leaves it from.
bool leaves_ours(const core::Blockchain& chain, const LightTip& tip) {
  std::optional<core::Block> fork_block = chain.block_at(tip.fork_height);
  return fork_block && fork_block->hash == tip.fork_hash;
}

// The chain found lighter that `blocks` go on from: the one their peer
// offered last when they hold where it was seen, or else any other whose
// tip they hold (the highest), whoever offered it, so that a light branch
// offered from a new address costs its new blocks, not the branch. A list
// that starts right above the point where a light chain leaves ours shows
// that branch whole, and is judged as any branch is (so a light chain that
// now carries more work, fetched whole, is taken). The peer's own note goes
// when its list is not that chain, or that chain no longer leaves ours
// where it did.
std::optional<LightTip> light_in(const core::Blockchain& chain, const PeerLink& peer,
                                 const std::vector<core::Block>& blocks) {
  return peer.node.download->with([&](DownloadState& state) -> std::optional<LightTip> {
    const auto held = [&](const LightTip& tip) {
      return leaves_ours(chain, tip) && !blocks.empty() && blocks.front().index > tip.fork_height + 1 &&
             std::any_of(blocks.begin(), blocks.end(),
                         [&](const core::Block& b) { return b.index == tip.height && b.hash == tip.hash; });
    };
    if (std::optional<LightTip> own = light_tip(state.light, peer.addr.ip)) {
      if (held(*own)) return own;
      forget_light(state.light, peer.addr.ip);
    }
    std::optional<LightTip> found;
    for (const LightTip& tip : state.light.branches) {
      if (held(tip) && (!found || tip.height > found->height)) found = tip;
    }
    return found;
  });
}

// Before a branch is downloaded beside the chain: the request that shows
// whether the peer's chain is a known light one (its tip, with the blocks
// below it that the retargets after it read), the highest that the peer's
// claims reach and that still leaves our chain where it did (at the view's
// fork point, when there is one). Each light chain is asked about once per
// peer; nothing when none fits.
std::optional<BlockRequest> probe_light(const core::Blockchain& chain, const PeerLink& peer, const ForkView& view) {
  const uint64_t claimed = std::max(view.incoming, view.peer_height.value_or(0));
  return peer.node.download->with([&](DownloadState& state) -> std::optional<BlockRequest> {
    std::optional<LightTip> best;
    for (const LightTip& tip : state.light.branches) {
      const bool fits = tip.height <= claimed && tip.height > view.reached && leaves_ours(chain, tip) &&
                        (!view.fork_point || *view.fork_point == tip.fork_height);
      if (fits && (!best || tip.height > best->height)) best = tip;
    }
    if (!best) return std::nullopt;
    DownloadPeer* probed = nullptr;
    for (DownloadPeer& p : state.peers) {
      if (p.peer == peer.addr) probed = &p;
    }
    if (probed == nullptr || probed->probed == best->hash) return std::nullopt;
    probed->probed = best->hash;
    return BlockRequest{peer.addr, first_from(*best), best->height, {}, view.incoming};
  });
}

// A list from a peer whose chain was found lighter, holding the block where
// it was last seen (`at`, the local chain still holding its fork block):
// only the blocks above that one are judged, by their headers, on top of
// the work it had. A list that stops short of a retarget, lacking the
// block it reads, is asked again from where the chain was seen, with the
// blocks below it the retargets read. The chain stays light and is refused
// again, or its peer claims more that could still make it heavier and the
// next blocks are asked for, or its headers now show more work than ours
// and it is fetched whole from its fork point, as any branch is.
ForkOutcome go_on_light(const core::Blockchain& chain, const PeerLink& peer, const std::vector<core::Block>& blocks,
                        const std::vector<core::BlockPrecheck>& prechecks, const LightTip& seen,
                        std::vector<core::Block>::const_iterator at, ForkView view) {
  ForkOutcome outcome;
  const std::string from = to_string(peer.addr);
  const core::EarlierBlock below = [&](uint64_t h) -> std::optional<core::Block> {
    for (const core::Block& block : blocks) {
      if (block.index == h) return block;
    }
    return h <= seen.fork_height ? chain.block_at(h) : std::nullopt;
  };
  const core::HeaderRun run = core::run_headers_from(chain.params, *at, seen.next_difficulty, below, blocks, prechecks);
  const uint64_t claimed = std::max(view.incoming, view.peer_height.value_or(0));
  if (run.failed) {
    outcome.said.push_back({LogLevel::Warn, failed_after_reorg_line(*run.failed, stop_reason(run))});
    outcome.light = claimed;
    outcome.light_tip = seen;
    return outcome;
  }
  const uint64_t seen_from = first_from(seen);
  if (run.reached < top_index(blocks) && bottom_index(blocks) > seen_from) {
    outcome.look_back = BlockRequest{
        peer.addr, seen_from, std::min(claimed, seen_from + MAX_BLOCKS_PER_REQUEST - 1), {}, view.incoming};
    return outcome;
  }
  view.fork_point = seen.fork_height;
  view.ours = work_above(chain, seen.fork_height);
  view.theirs = seen.work + run.work;
  view.reached = run.reached;
  view.next_difficulty = run.next_difficulty;
  view.our_tip = chain.tip().hash;
  view.their_tip = hash_at(blocks, run.reached, seen.hash);
  LightTip now = last_seen(blocks, view);
  now.fork_hash = seen.fork_hash;
  switch (core::plan_fork(view)) {
    case ForkPlan::Reorganise: {
      outcome.said.push_back({LogLevel::Info, "[SYNC] The chain of " + from + " from height " +
                                                  std::to_string(seen.fork_height) + " now carries more work (" +
                                                  core::to_string(view.theirs) + " against " +
                                                  core::to_string(view.ours) + ")" + LOG_DASH + "fetching it whole"});
      peer.node.download->with([&](DownloadState& state) { forget_light(state.light, peer.addr.ip); });
      const uint64_t first = seen.fork_height + 1;
      outcome.look_back =
          BlockRequest{peer.addr, first, std::min(claimed, first + MAX_BLOCKS_PER_REQUEST - 1), {}, view.incoming};
      return outcome;
    }
    case ForkPlan::Beside: {
      peer.node.download->with([&](DownloadState& state) { note_light(state.light, peer.addr.ip, now.height, now); });
      const uint64_t first = first_from(now);
      outcome.look_back =
          BlockRequest{peer.addr, first, std::min(claimed, first + MAX_BLOCKS_PER_REQUEST - 1), {}, view.incoming};
      return outcome;
    }
    default:  // lighter, with all it claims
      outcome.said.push_back(
          {LogLevel::Warn, lighter_line(from, seen.fork_height, run.reached, view.theirs, view.ours)});
      outcome.light = claimed;
      outcome.light_tip = now;
      return outcome;
  }
}

// Whether `branch`, growing beside our chain for `peer`, stays within what
// one branch may hold and what all of them hold together: past the second,
// the largest is let go (its peer's comparison ends, what it delivered
// noted light), this one when it is the largest.
bool within_beside_bound(const PeerLink& peer, const core::Branch& branch) {
  const OlvekNode& node = peer.node;
  const size_t limit = node.options->max_beside_bytes;
  if (branch.held_bytes() > limit) return false;
  std::optional<SocketAddr> largest = node.download->with(
      [&](DownloadState& state) { return largest_beside_over(state, peer.addr, branch.held_bytes(), limit); });
  if (!largest) return true;
  if (*largest == peer.addr) return false;
  log_warn("[SYNC] The branches beside our chain hold more than " + std::to_string(limit) + " bytes together" +
           LOG_DASH + "dropping the largest, of " + to_string(*largest));
  let_go(node, *largest);
  return true;
}

// settle_fork's decision, its lines not yet written.
boost::asio::awaitable<ForkOutcome> judge_fork(const PeerLink& peer, const std::vector<core::Block>& blocks,
                                               const std::vector<core::BlockPrecheck>& prechecks,
                                               const BlockRequest& asked, const core::Block& failed) {
  ForkOutcome outcome;
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  auto chain = co_await node.chain->lock_shared();
  ForkView view;
  view.height = chain->height;
  view.incoming = std::max(top_index(blocks), asked.shown_tip);
  view.lowest = std::min(bottom_index(blocks), asked.from);
  view.fork_point = chain->find_fork_point(blocks);
  view.peer_height = peer.peer_height;
  const uint64_t height = view.height;
  const uint64_t claimed = std::max(view.incoming, view.peer_height.value_or(0));
  if (std::optional<LightTip> seen = light_in(*chain, peer, blocks)) {
    const auto at =
        std::find_if(blocks.begin(), blocks.end(), [&](const core::Block& b) { return b.hash == seen->hash; });
    co_return go_on_light(*chain, peer, blocks, prechecks, *seen, at, view);
  }
  if (view.fork_point) {
    const core::HeaderRun run = core::run_headers(*chain, *view.fork_point, blocks, prechecks);
    if (run.failed) {
      outcome.said.push_back({LogLevel::Warn, failed_after_reorg_line(*run.failed, stop_reason(run))});
      co_return outcome;
    }
    view.ours = work_above(*chain, *view.fork_point);
    view.theirs = run.work;
    view.reached = run.reached;
    view.next_difficulty = run.next_difficulty;
    // With none of its blocks passed, the peer's chain ends at the fork
    // block: our tip when we hold nothing above it.
    view.our_tip = chain->tip().hash;
    view.their_tip = run.reached == *view.fork_point ? view.our_tip : hash_at(blocks, run.reached, view.our_tip);
  }
  const ForkPlan plan = core::plan_fork(view);
  if (plan == ForkPlan::Resync || plan == ForkPlan::Beside) {
    if (std::optional<BlockRequest> probe = probe_light(*chain, peer, view)) {
      outcome.said.push_back({LogLevel::Info, "[FORK] The chain of " + from + " may be one found lighter before" +
                                                  LOG_DASH + "requesting blocks " + std::to_string(probe->from) + ".." +
                                                  std::to_string(probe->to) + " to see"});
      outcome.look_back = probe;
      co_return outcome;
    }
  }
  switch (plan) {
    case ForkPlan::Lighter:
      outcome.said.push_back(
          {LogLevel::Warn, lighter_line(from, *view.fork_point, view.reached, view.theirs, view.ours)});
      outcome.light = claimed;
      outcome.light_tip = last_seen(blocks, view);
      co_return outcome;
    case ForkPlan::Resync:
      outcome.said.push_back({LogLevel::Warn, "[SYNC] No common ancestor" + LOG_DASH + "peer chain " +
                                                  std::to_string(view.incoming) + " vs our height " +
                                                  std::to_string(height) +
                                                  ". Downloading it from block 1 beside ours for a full resync."});
      outcome.resync = core::branch_from(*chain, core::Ledger::premine(), 0);
      co_return outcome;
    case ForkPlan::LookBack: {
      const uint64_t first = look_further_from(height, view.lowest);
      const uint64_t to = std::min(view.incoming, first + MAX_BLOCKS_PER_REQUEST - 1);
      const std::string asking = "requesting blocks " + std::to_string(first) + ".." + std::to_string(to);
      outcome.said.push_back(
          {LogLevel::Info, view.lowest > height
                               ? "[FORK] Blocks from " + from + " start above our height " + std::to_string(height) +
                                     LOG_DASH + asking + " for reorg comparison"
                               : "[FORK] No common ancestor with " + from + " from height " +
                                     std::to_string(view.lowest) + LOG_DASH + asking + " to look further back"});
      outcome.look_back = BlockRequest{peer.addr, first, to, {}, view.incoming};
      co_return outcome;
    }
    case ForkPlan::NoAncestor:
      outcome.said.push_back(
          {LogLevel::Warn, "[SYNC] Block #" + std::to_string(failed.index) + " rejected: no common ancestor found"});
      co_return outcome;
    case ForkPlan::Reorganise:
    case ForkPlan::Beside:
      break;
  }
  const uint64_t fork = *view.fork_point;
  outcome.said.push_back({LogLevel::Info, "[REORG] Fork detected at height " + std::to_string(fork) +
                                              " (our tip: " + std::to_string(height) + ")" + LOG_DASH + "reverting " +
                                              std::to_string(height - fork) + " blocks"});
  auto ledger = co_await node.ledger->lock_shared();
  core::Branch branch = core::branch_from(*chain, *ledger, fork);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if (block.index <= fork) continue;
    if (core::BlockVerdict<void> extended = branch.extend(block, core::TxRule::Sync, std::nullopt, &prechecks[i]);
        !extended) {
      outcome.said.push_back({LogLevel::Warn, failed_after_reorg_line(block.index, extended.error().reason)});
      co_return outcome;
    }
  }
  if (plan == ForkPlan::Reorganise) {
    outcome.heavier = std::move(branch);
    co_return outcome;
  }
  outcome.said.push_back({LogLevel::Info, "[REORG] The branch from height " + std::to_string(fork) + " reaches " +
                                              std::to_string(branch.height()) + " in this reply" + LOG_DASH +
                                              "downloading the rest beside our chain"});
  outcome.resync = std::move(branch);
  co_return outcome;
}

}  // namespace

void say(const std::vector<Said>& lines) {
  for (const Said& line : lines) log_at(line.level, line.text);
}

core::OlvekError superseded() { return core::OlvekError::validation("superseded by a change of the chain"); }

ChainEdit take_branch(const core::Branch& branch, std::function<bool(const core::Blockchain&)> still) {
  return
      [&branch, still = std::move(still)](core::Blockchain& chain, core::Ledger& ledger) -> core::Result<ChainChange> {
        if (!still(chain)) return superseded();
        core::Result<std::vector<core::Block>> removed = chain.adopt(branch.tail(), ledger);
        if (!removed) return removed.error();
        return ChainChange{std::move(removed).value(), branch.blocks()};
      };
}

ChainEdit take_heavier(const core::Branch& branch) {
  return take_branch(branch, [&branch](const core::Blockchain& chain) {
    const uint64_t fork = std::min(branch.fork_height(), chain.height);
    return core::judge_branch(work_above(chain, fork), branch.work(), chain.tip().hash, branch.tip_hash()) ==
           BranchVerdict::Heavier;
  });
}

void log_not_taken(const core::Branch& branch, const core::OlvekError& refusal) {
  if (refusal == superseded()) {
    log_warn("[REORG] The branch from height " + std::to_string(branch.fork_height()) +
             " no longer carries the work to replace our chain above it" + LOG_DASH + "keeping current chain");
  } else {
    log_warn("[REORG] Revert failed: " + core::to_string(refusal) + LOG_DASH + "keeping current chain");
  }
}

boost::asio::awaitable<ForkOutcome> settle_fork(const PeerLink& peer, const std::vector<core::Block>& blocks,
                                                const std::vector<core::BlockPrecheck>& prechecks,
                                                const BlockRequest& asked, const core::Block& failed) {
  ForkOutcome outcome = co_await judge_fork(peer, blocks, prechecks, asked, failed);
  say(outcome.said);
  co_return outcome;
}

boost::asio::awaitable<bool> continue_resync(PeerLink& peer, core::Branch branch,
                                             const std::vector<core::Block>& blocks,
                                             const std::vector<core::BlockPrecheck>& prechecks) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  uint64_t checked = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if (block.index <= branch.height()) continue;
    if (core::BlockVerdict<void> extended = branch.extend(block, core::TxRule::Sync, std::nullopt, &prechecks[i]);
        !extended) {
      log_warn("[SYNC] Block #" + std::to_string(block.index) + " of the resync from " + from +
               " failed: " + extended.error().reason + LOG_DASH + "keeping our chain");
      let_go(node, peer.addr);
      co_return true;
    }
    ++checked;
  }
  if (checked > 0) {
    log_info("[SYNC] Resync from " + from + ": " + std::to_string(checked) + " blocks checked beside our chain" +
             LOG_DASH + "its height now: " + std::to_string(branch.height()));
  }
  ForkView view;
  {
    auto chain = co_await node.chain->lock_shared();
    view.height = chain->height;
    view.ours = work_above(*chain, branch.fork_height());
    view.our_tip = chain->tip().hash;
  }
  view.their_tip = branch.tip_hash();
  view.incoming = view.reached = branch.height();
  view.lowest = branch.fork_height() + 1;
  view.fork_point = branch.fork_height();
  // A reply that brings nothing new shows where the peer's chain ends.
  if (checked > 0) view.peer_height = peer.peer_height;
  view.theirs = branch.work();
  view.next_difficulty = branch.difficulty();
  ForkPlan plan = core::plan_fork(view);
  if (plan == ForkPlan::Beside && !within_beside_bound(peer, branch)) {
    log_warn("[SYNC] The branch of " + from + " beside our chain holds " + std::to_string(branch.held_bytes()) +
             " bytes and still carries " + less_or_no_more(branch.work(), view.ours) + " work than ours" + LOG_DASH +
             "dropping it");
    plan = ForkPlan::Lighter;
  }
  if (plan == ForkPlan::Reorganise) {
    core::Result<ChainChange> switched = co_await change_chain(
        node, take_heavier(branch), Relay::tip_all_but(peer.addr), [&](const ChainChange& change) {
          log_info("[SYNC] Switched to the chain of " + from + LOG_DASH + std::to_string(change.removed.size()) +
                   " blocks replaced, height now: " + std::to_string(branch.height()));
        });
    if (switched) co_return continue_or_complete(peer, (co_await node.chain->lock_shared())->height, true);
    log_not_taken(branch, switched.error());
    plan = view.peer_height > branch.height() ? ForkPlan::Beside : ForkPlan::Lighter;
  }
  if (plan == ForkPlan::Beside) {
    const uint64_t next = branch.height() + 1;
    const uint64_t target = std::max(*view.peer_height, next);
    co_return continue_from(peer, next, target, std::move(branch));
  }
  log_warn(lighter_line(from, branch.fork_height(), branch.height(), branch.work(), view.ours));
  co_return co_await refuse_light(peer, std::max(branch.height(), peer.peer_height.value_or(0)),
                                  LightTip{branch.fork_height(), branch.fork_hash(), branch.height(), branch.tip_hash(),
                                           branch.work(), branch.difficulty()});
}

boost::asio::awaitable<bool> refuse_light(PeerLink& peer, uint64_t height, std::optional<LightTip> seen) {
  const OlvekNode& node = peer.node;
  node.download->with([&](DownloadState& state) { note_light(state.light, peer.addr.ip, height, std::move(seen)); });
  let_go(node, peer.addr);
  const core::Block tip = (co_await node.chain->lock_shared())->tip();
  if (!node.download->with([&](DownloadState& state) { return first_showing(state, peer.addr, tip.hash); })) {
    co_return true;
  }
  co_return send_to_peer(peer.reply, Message{Message::NewBlock{tip}}).ok();
}

}  // namespace olvek::node
