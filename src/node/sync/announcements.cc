#include "node/sync/announcements.h"

#include <algorithm>
#include <functional>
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

// Whether the announced block's header hash is its own and meets `least`,
// the least difficulty its height can have.
bool has_work(const core::Block& block, uint32_t least) {
  return core::meets_difficulty(block.hash, least) && block.hash_header() == block.hash;
}

// Whether `block` is the tip of a chain found lighter than ours, whoever
// offers it.
bool known_light_tip(const OlvekNode& node, const core::Block& block) {
  return node.download->with([&](DownloadState& state) { return light_branch(state.light, block.hash).has_value(); });
}

// The announced block lies above the local height, beyond the next one
// (or it is the next one, skipped at the gate): ask for what is missing,
// saying so by `said`. An announcement without the work its height
// needs, or of a tip found lighter, asks for nothing; one from a peer whose
// request is unanswered changes only the height it claims.
bool ask_ahead(PeerLink& peer, const core::Block& block, uint64_t height, const RequestLine& said) {
  const uint64_t index = block.index;
  const bool waiting_for_answer =
      peer.node.download->with([&](DownloadState& state) { return outstanding(state, peer.addr).has_value(); });
  const auto difficulty = static_cast<uint32_t>(peer.node.status_figures->difficulty.load());
  if (!waiting_for_answer &&
      (claims_light_chain(peer, index) || !has_work(block, core::least_difficulty_at(index, height, difficulty)) ||
       known_light_tip(peer.node, block))) {
    return true;
  }
  peer.peer_height = std::max(peer.peer_height.value_or(0), index);  // the peer holds at least this much
  return want_heights(peer, index, height, said);
}

// "[SYNC] NewBlock #I from ADDR is ahead of our height H — requesting
// blocks F..I".
RequestLine ahead_line(const core::Block& block, const SocketAddr& from, uint64_t height) {
  return [index = block.index, from, height](const BlockRequest& request) {
    log_info("[SYNC] NewBlock #" + std::to_string(index) + " from " + to_string(from) + " is ahead of our height " +
             std::to_string(height) + LOG_DASH + "requesting blocks " + std::to_string(request.from) + ".." +
             std::to_string(index));
  };
}

// The line of a fork request for blocks `first`..the announced block's
// index (none when empty).
using ForkRequestLine = std::function<std::string(uint64_t first)>;

// An announced block below the local height, or at it on another parent:
// peers report only heights, so a shorter chain with more work, or one as
// high, shows itself this way. A block that the chain does not hold, whose
// header hash is its own and meets the least difficulty its height can
// have on any chain, from a peer whose chain at that height was not found
// lighter, leads to a fork request up to it (said by `line`) while its
// chain is not being compared already; when every place is taken, the
// request waits for one. The fork handling finds where the chains part and
// compares their work. Each request costs the peer a block with that proof
// of work at a height it had not shown; the checks before it cost a header
// hash and one block read, and only a block that meets the difficulty is
// hashed. A tip found lighter, whoever offers it, costs the header hash.
boost::asio::awaitable<bool> compare_below(PeerLink& peer, const core::Block& block, const ForkRequestLine& line) {
  const OlvekNode& node = peer.node;
  const uint64_t index = block.index;
  const bool busy = node.download->with([&](DownloadState& state) {
    return comparing(state, peer.addr.ip) || known_light(state.light, peer.addr.ip, index) ||
           light_branch(state.light, block.hash).has_value();
  });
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
    if (line) log_info(line(first));
  }).queued;
}

// Whether the block, at the local height, sits on another parent than the
// local tip: then it is not a competing tip but the tip of another chain.
boost::asio::awaitable<bool> on_another_parent(const OlvekNode& node, const core::Block& block) {
  if (block.index == 0) co_return false;
  auto chain = co_await node.chain->lock_shared();
  std::optional<core::Block> parent = chain->block_at(block.index - 1);
  co_return chain->height == block.index&& parent && parent->hash != block.prev_hash;
}

// "[FORK] NewBlock #I from ADDR doesn't chain to our tip — requesting
// blocks F..I for reorg comparison".
std::string doesnt_chain_line(uint64_t index, const SocketAddr& from, uint64_t first) {
  return "[FORK] NewBlock #" + std::to_string(index) + " from " + to_string(from) + " doesn't chain to our tip" +
         LOG_DASH + "requesting blocks " + std::to_string(first) + ".." + std::to_string(index) +
         " for reorg comparison";
}

// An announcement skipped at the gate is still evidence, acted on without
// a word more (whatever holds the gate may be applying the same block
// meanwhile): the next block is asked of its sender by the download, and a
// block at the cached height that the chain does not hold is compared as
// any other tip would be (the fork handling breaks a tie of work by the
// lower tip hash). Otherwise a tip skipped while another was applied could
// leave two nodes on tips of one height for good once no more blocks come.
boost::asio::awaitable<bool> keep_evidence(PeerLink& peer, const core::Block& block, uint64_t cached) {
  if (block.index == cached + 1) co_return ask_ahead(peer, block, cached, [](const BlockRequest&) {});
  co_return co_await compare_below(peer, block, {});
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
  switch (node.download->with([&](DownloadState& state) {
    return note_announcement(state, peer.addr, block.hash, node.options->clock->monotonic());
  })) {
    case Announced::New:
      break;
    case Announced::Repeated:  // handled when it came first
      co_return IoResult<void>{};
    case Announced::Drop:
      let_go(node, peer.addr);
      co_return IoResult<void>{};
    case Announced::Ban:
      ban_and_disconnect(node, peer.addr.ip,
                         "Peer " + to_string(peer.addr.ip) + " announced block #" + std::to_string(index) + " " +
                             std::to_string(ANNOUNCEMENT_REPEATS_TO_BAN) + " times over");
      co_return IoError::invalid_data("block #" + std::to_string(index) + " announced again and again");
  }
  if (index > cached + 1)
    co_return queued_or_closed(ask_ahead(peer, block, cached, ahead_line(block, peer.addr, cached)));
  if (index < cached) {
    co_return queued_or_closed(co_await compare_below(peer, block, [&](uint64_t first) {
      return "[FORK] NewBlock #" + std::to_string(index) + " from " + from + " lies below our height " +
             std::to_string(cached) + LOG_DASH + "requesting blocks " + std::to_string(first) + ".." +
             std::to_string(index) + " to compare the work of its chain";
    }));
  }

  std::optional<BlockPermit> permit = BlockPermit::try_acquire(*node.block_processing_gate);
  if (!permit) {
    log_debug("[BLOCK] Skipping #" + std::to_string(index) + " from " + from + LOG_DASH +
              "another block is being processed");
    co_return queued_or_closed(co_await keep_evidence(peer, block, cached));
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
  if (index > height + 1)
    co_return queued_or_closed(ask_ahead(peer, block, height, ahead_line(block, peer.addr, height)));
  if (index == height + 1) {
    const uint64_t first = look_back_from(height);
    co_return queued_or_closed(ask(peer, WantedRange{first, index, false}, index, [&](const BlockRequest&) {
                                 log_info(doesnt_chain_line(index, peer.addr, first));
                               }).queued);
  }
  if (index == height && co_await on_another_parent(node, block)) {
    co_return queued_or_closed(co_await compare_below(
        peer, block, [&](uint64_t first) { return doesnt_chain_line(index, peer.addr, first); }));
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
