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

std::string lighter_line(const std::string& from, uint64_t fork, uint64_t top, const core::ChainWork& theirs,
                         const core::ChainWork& ours) {
  return "[SYNC] The chain of " + from + " from height " + std::to_string(fork) + " to " + std::to_string(top) +
         " carries less work than ours above it (" + core::to_string(theirs) + " against " + core::to_string(ours) +
         ")" + LOG_DASH + "keeping our chain";
}

std::string too_deep_line(uint64_t fork, uint64_t height) {
  return "[SYNC] Fork too deep (fork_point: " + std::to_string(fork) + ", tip: " + std::to_string(height) + ")" +
         LOG_DASH + "skipping";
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

// A list from a peer whose chain was found lighter, holding the block where
// it was last seen (`at`, the local chain still holding its fork block):
// only the blocks above that one are judged, by their headers, on top of
// the work it had. The chain stays light and is refused again, or its peer
// claims more that could still make it heavier and the next blocks are
// asked for, or its headers now show more work than ours and it is fetched
// whole from its fork point, as any branch is.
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
  view.fork_point = seen.fork_height;
  view.ours = work_above(chain, seen.fork_height);
  view.theirs = seen.work + run.work;
  view.reached = run.reached;
  view.next_difficulty = run.next_difficulty;
  LightTip now = last_seen(blocks, view);
  now.fork_hash = seen.fork_hash;
  switch (core::plan_fork(view)) {
    case ForkPlan::Reorganise: {
      outcome.said.push_back({LogLevel::Info, "[SYNC] The chain of " + from + " from height " +
                                                  std::to_string(seen.fork_height) + " now carries more work (" +
                                                  core::to_string(view.theirs) + " against " +
                                                  core::to_string(view.ours) + ")" + LOG_DASH + "fetching it whole"});
      peer.node.download->with([&](DownloadState& state) { forget_light(state, peer.addr.ip); });
      const uint64_t first = seen.fork_height + 1;
      outcome.look_back =
          BlockRequest{peer.addr, first, std::min(claimed, first + MAX_BLOCKS_PER_REQUEST - 1), {}, view.incoming};
      return outcome;
    }
    case ForkPlan::Beside: {
      peer.node.download->with([&](DownloadState& state) { note_light(state, peer.addr.ip, now.height, now); });
      const uint64_t first = first_from(now);
      outcome.look_back =
          BlockRequest{peer.addr, first, std::min(claimed, first + MAX_BLOCKS_PER_REQUEST - 1), {}, view.incoming};
      return outcome;
    }
    default:
      outcome.said.push_back(
          {LogLevel::Warn, lighter_line(from, seen.fork_height, run.reached, view.theirs, view.ours)});
      outcome.light = claimed;
      outcome.light_tip = now;
      return outcome;
  }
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
  view.difficulty = chain->difficulty;
  view.incoming = std::max(top_index(blocks), asked.shown_tip);
  view.lowest = std::min(bottom_index(blocks), asked.from);
  view.fork_point = chain->find_fork_point(blocks);
  view.peer_height = peer.peer_height;
  const uint64_t height = view.height;
  const uint64_t claimed = std::max(view.incoming, view.peer_height.value_or(0));
  if (std::optional<LightTip> seen =
          node.download->with([&](DownloadState& state) { return light_tip(state, peer.addr.ip); })) {
    const auto at = std::find_if(blocks.begin(), blocks.end(),
                                 [&](const core::Block& b) { return b.index == seen->height && b.hash == seen->hash; });
    std::optional<core::Block> fork_block = chain->block_at(seen->fork_height);
    if (at != blocks.end() && fork_block && fork_block->hash == seen->fork_hash) {
      co_return go_on_light(*chain, peer, blocks, prechecks, *seen, at, view);
    }
    // Not the chain last seen, or it no longer leaves ours there.
    node.download->with([&](DownloadState& state) { forget_light(state, peer.addr.ip); });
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
  }
  const ForkPlan plan = core::plan_fork(view);
  switch (plan) {
    case ForkPlan::Lighter:
      outcome.said.push_back(
          {LogLevel::Warn, lighter_line(from, *view.fork_point, view.reached, view.theirs, view.ours)});
      outcome.light = claimed;
      outcome.light_tip = last_seen(blocks, view);
      co_return outcome;
    case ForkPlan::TooDeep:
      outcome.said.push_back({LogLevel::Warn, too_deep_line(*view.fork_point, height)});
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
    return core::judge_branch(work_above(chain, fork), branch.work(), chain.height - fork, chain.difficulty) ==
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
    view.difficulty = chain->difficulty;
    view.ours = work_above(*chain, branch.fork_height());
  }
  view.incoming = view.reached = branch.height();
  view.lowest = branch.fork_height() + 1;
  view.fork_point = branch.fork_height();
  // A reply that brings nothing new shows where the peer's chain ends.
  if (checked > 0) view.peer_height = peer.peer_height;
  view.theirs = branch.work();
  view.next_difficulty = branch.difficulty();
  ForkPlan plan = core::plan_fork(view);
  if (plan == ForkPlan::Beside && branch.held_bytes() > node.options->max_beside_bytes) {
    log_warn("[SYNC] The branch of " + from + " beside our chain holds " + std::to_string(branch.held_bytes()) +
             " bytes and still carries less work than ours" + LOG_DASH + "dropping it");
    plan = ForkPlan::Lighter;
  }
  if (plan == ForkPlan::Reorganise) {
    core::Result<ChainChange> switched =
        co_await change_chain(node, take_heavier(branch), Relay::nobody(), [&](const ChainChange& change) {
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
    node.download->with([&](DownloadState& download) { download.resync = std::move(branch); });
    co_return continue_from(peer, next, target);
  }
  log_warn(plan == ForkPlan::TooDeep
               ? too_deep_line(branch.fork_height(), view.height)
               : lighter_line(from, branch.fork_height(), branch.height(), branch.work(), view.ours));
  co_return co_await refuse_light(peer, std::max(branch.height(), peer.peer_height.value_or(0)),
                                  LightTip{branch.fork_height(), branch.fork_hash(), branch.height(),
                                           branch.blocks().empty() ? branch.fork_hash() : branch.blocks().back().hash,
                                           branch.work(), branch.difficulty()});
}

boost::asio::awaitable<bool> refuse_light(PeerLink& peer, uint64_t height, std::optional<LightTip> seen) {
  const OlvekNode& node = peer.node;
  node.download->with([&](DownloadState& state) { note_light(state, peer.addr.ip, height, std::move(seen)); });
  let_go(node, peer.addr);
  const core::Block tip = (co_await node.chain->lock_shared())->tip();
  co_return send_to_peer(peer.reply, Message{Message::NewBlock{tip}}).ok();
}

}  // namespace olvek::node
