#include "node/sync/announcements.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/amount.h"
#include "core/blockchain.h"
#include "core/branch.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/fork_choice.h"
#include "core/hash.h"
#include "node/async/log.h"
#include "node/download.h"
#include "node/peers/broadcast.h"
#include "node/sync/block_gate.h"
#include "node/sync/chain_change.h"
#include "node/sync/fork_handling.h"
#include "node/sync/held_replies.h"
#include "node/sync/peer_requests.h"

namespace olvek::node {

namespace {

// The peer holding the turn of its own (node/download.h), if any.
std::optional<SocketAddr> turn_holder(const OlvekNode& node) {
  return node.download->with([](DownloadState& state) { return state.holder; });
}

// Whether the announced block's header hash is its own and meets `least`,
// the least difficulty its height can have.
bool has_work(const core::Block& block, uint32_t least) {
  return core::meets_difficulty(block.hash, least) && block.hash_header() == block.hash;
}

// The announced block lies above the local height (beyond the next one, or
// at it while another peer holds a turn): ask for what is missing. An
// announcement without the work its height needs asks for nothing; one
// from a peer whose request is unanswered changes only the height it
// claims.
bool ask_ahead(PeerLink& peer, const core::Block& block, uint64_t height) {
  const uint64_t index = block.index;
  const bool waiting_for_answer =
      peer.node.download->with([&](DownloadState& state) { return outstanding(state, peer.addr).has_value(); });
  const auto difficulty = static_cast<uint32_t>(peer.node.status_figures->difficulty.load());
  if (!waiting_for_answer &&
      (claims_light_chain(peer, index) || !has_work(block, core::least_difficulty_at(index, height, difficulty)))) {
    return true;
  }
  peer.peer_height = std::max(peer.peer_height.value_or(0), index);  // the peer holds at least this much
  return want_heights(peer, index, height, [&](const BlockRequest& request) {
    log_info("[SYNC] NewBlock #" + std::to_string(index) + " from " + to_string(peer.addr) +
             " is ahead of our height " + std::to_string(height) + LOG_DASH + "requesting blocks " +
             std::to_string(request.from) + ".." + std::to_string(index));
  });
}

// An announced block below the local height `height`. Peers report only
// heights, so a shorter chain with more work shows itself this way: a block
// that the chain does not hold, whose header hash is its own and meets the
// least difficulty its height can have on any chain, from a peer whose
// chain at that height was not found lighter, leads to a fork request up to
// it while no turn is held. The fork handling finds where the chains part
// and compares their work. Each request costs the peer a block with that
// proof of work at a height it had not shown; the checks before it cost a
// header hash and one block read, and only a block that meets the
// difficulty is hashed.
boost::asio::awaitable<bool> compare_below(PeerLink& peer, const core::Block& block, uint64_t height) {
  const OlvekNode& node = peer.node;
  const uint64_t index = block.index;
  const bool busy = node.download->with(
      [&](DownloadState& state) { return state.holder.has_value() || known_light(state, peer.addr.ip, index); });
  const uint32_t least = core::least_difficulty_at(index, 0, node.options->chain_params.initial_difficulty);
  if (busy || index == 0 || !core::meets_difficulty(block.hash, least)) co_return true;
  {
    std::optional<core::Block> held = (co_await node.chain->lock_shared())->block_at(index);
    if (held && held->hash == block.hash) co_return true;
  }
  if (!has_work(block, least)) co_return true;
  peer.peer_height = std::max(peer.peer_height.value_or(0), index);
  const uint64_t first = look_back_from(index);
  co_return ask(peer, WantedRange{first, index, false}, index, [&](const BlockRequest&) {
    log_info("[FORK] NewBlock #" + std::to_string(index) + " from " + to_string(peer.addr) + " lies below our height " +
             std::to_string(height) + LOG_DASH + "requesting blocks " + std::to_string(first) + ".." +
             std::to_string(index) + " to compare the work of its chain");
  }).queued;
}

std::string competing_failed_line(const std::string& index) {
  return "[REORG] Failed to apply competing block #" + index + LOG_DASH + "reverting";
}

// A block at the tip's own height, under the read locks: the lower hash
// wins. The block is checked whole as the next block of a branch from the
// tip's parent (every rule the chain applies); nothing is decided,
// silently, when the chain is no longer at its height. A block refused at
// its link, header or reward is ignored quietly; one refused by a rule
// beyond them is said with the chain's reason.
boost::asio::awaitable<ForkOutcome> judge_competing(const OlvekNode& node, const std::string& from,
                                                    const core::Block& block) {
  ForkOutcome outcome;
  const std::string index = std::to_string(block.index);
  auto chain = co_await node.chain->lock_shared();
  if (!(block.hash < chain->tip().hash)) {
    outcome.said.push_back(
        {LogLevel::Debug, "[BLOCK] Competing #" + index + " from " + from + " has worse hash" + LOG_DASH + "ignored"});
    co_return outcome;
  }
  std::optional<core::Block> parent = block.index == 0 ? std::nullopt : chain->block_at(block.index - 1);
  if (chain->height != block.index || !parent) co_return outcome;
  auto ledger = co_await node.ledger->lock_shared();
  const uint64_t now = live_rule_time(node);  // read under the locks, as extend_live reads it
  core::Branch branch = core::branch_from(*chain, *ledger, block.index - 1);
  core::BlockVerdict<void> extended = branch.extend(block, core::TxRule::Live, now);
  if (extended) {
    outcome.heavier = std::move(branch);
    co_return outcome;
  }
  const core::BlockRefusal& refusal = extended.error();
  using Check = core::BlockRefusal::Check;
  if (refusal.check == Check::Header || refusal.check == Check::Reward) {
    const std::string why =
        block.prev_hash != parent->hash ? " doesn't link to parent" : " is invalid (" + refusal.reason + ")";
    outcome.said.push_back(
        {LogLevel::Debug, "[BLOCK] Competing #" + index + " from " + from + why + LOG_DASH + "ignored"});
    co_return outcome;
  }
  if (std::optional<std::string> notice = core::refusal_notice(block.index, core::TxRule::Live, refusal)) {
    outcome.said.push_back({LogLevel::Warn, *notice});
  }
  outcome.said.push_back({LogLevel::Warn, competing_failed_line(index)});
  co_return outcome;
}

// A block at the tip's own height, judged under the read locks, takes the
// tip's place in one batch while the tip is still the one it was judged
// against.
boost::asio::awaitable<void> compete(PeerLink& peer, const core::Block& block) {
  const OlvekNode& node = peer.node;
  const std::string index = std::to_string(block.index);
  ForkOutcome outcome = co_await judge_competing(node, to_string(peer.addr), block);
  say(outcome.said);
  if (!outcome.heavier) co_return;
  const core::Branch& branch = *outcome.heavier;
  // Another block may have taken the tip's place meanwhile, or the chain
  // moved on: then the block has lost or is stale, and nothing is said.
  const auto still_wins = [&](const core::Blockchain& chain) {
    std::optional<core::Block> parent = chain.block_at(branch.fork_height());
    return chain.height == block.index && parent && parent->hash == branch.fork_hash() && block.hash < chain.tip().hash;
  };
  core::Result<ChainChange> swapped = co_await change_chain(
      node, take_branch(branch, still_wins), Relay::all_but(peer.addr), [&](const ChainChange& change) {
        log_info("[REORG] Tip #" + index + " replaced: " + core::short_hex(change.removed.front().hash, 16) +
                 LOG_ELLIPSIS + " \xE2\x86\x92 " + core::short_hex(block.hash, 16) + LOG_ELLIPSIS +
                 " (lower hash wins)");
      });
  if (!swapped && swapped.error() != superseded()) {
    log_warn(competing_failed_line(index));
  }
}

}  // namespace

boost::asio::awaitable<IoResult<void>> handle_new_block(PeerLink& peer, core::Block block) {
  const OlvekNode& node = peer.node;
  const uint64_t index = block.index;
  const std::string from = to_string(peer.addr);
  const uint64_t cached = node.status_figures->height.load();
  if (std::optional<SocketAddr> holder = turn_holder(node); holder && *holder != peer.addr) {
    if (index > cached) co_return queued_or_closed(ask_ahead(peer, block, cached));
    co_return IoResult<void>{};
  }
  if (index > cached + 1) co_return queued_or_closed(ask_ahead(peer, block, cached));
  if (index < cached) co_return queued_or_closed(co_await compare_below(peer, block, cached));

  std::optional<BlockPermit> permit = BlockPermit::try_acquire(*node.block_processing_gate);
  if (!permit) {
    log_debug("[BLOCK] Skipping #" + std::to_string(index) + " from " + from + LOG_DASH +
              "another block is being processed");
    co_return IoResult<void>{};
  }
  const uint64_t height_before = (co_await node.chain->lock_shared())->height;
  core::Result<ChainChange> applied = core::OlvekError::invalid_block();
  if (index > height_before) {
    applied = co_await change_chain(node, extend_live(node, block), Relay::all_but(peer.addr), [&](const ChainChange&) {
      log_info("[BLOCK] #" + std::to_string(index) + " accepted from " + from + " | hash: " +
               core::short_hex(block.hash, 16) + LOG_ELLIPSIS + " | reward: " + core::ovk_rounded(block.reward));
    });
  }
  if (applied) {
    // Replies held above the old tip may follow on from the new one.
    co_await apply_held_replies(node);
    co_return IoResult<void>{};
  }

  const uint64_t height = (co_await node.chain->lock_shared())->height;
  if (index > height + 1) co_return queued_or_closed(ask_ahead(peer, block, height));
  if (index == height + 1) {
    const uint64_t first = look_back_from(height);
    co_return queued_or_closed(ask(peer, WantedRange{first, index, false}, index, [&](const BlockRequest&) {
                                 log_info("[FORK] NewBlock #" + std::to_string(index) + " from " + from +
                                          " doesn't chain to our tip" + LOG_DASH + "requesting blocks " +
                                          std::to_string(first) + ".." + std::to_string(index) +
                                          " for reorg comparison");
                               }).queued);
  }
  if (index == height) {
    co_await compete(peer, block);
    co_return IoResult<void>{};
  }
  log_warn("[BLOCK] #" + std::to_string(index) + " rejected from " + from + " (" + core::to_string(applied.error()) +
           ")");
  co_return IoResult<void>{};
}

}  // namespace olvek::node
