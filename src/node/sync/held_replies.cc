#include "node/sync/held_replies.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/branch.h"
#include "core/bytes.h"
#include "node/async/log.h"
#include "node/download.h"
#include "node/sync/block_list.h"
#include "node/sync/chain_change.h"
#include "node/sync/fork_handling.h"
#include "node/sync/peer_requests.h"

namespace olvek::node {

namespace {

// While a comparison's reply is handled: when the handling ends, however
// it ends (an exception too), a comparison that was asked nothing more
// ends, so that its place frees.
class ComparisonHold {
 public:
  ComparisonHold(const OlvekNode& node, const SocketAddr& addr) : node_(node), addr_(addr) {}
  ComparisonHold(const ComparisonHold&) = delete;
  ComparisonHold& operator=(const ComparisonHold&) = delete;
  ~ComparisonHold() { settle_comparison(node_, addr_); }

 private:
  const OlvekNode& node_;
  SocketAddr addr_;
};

// A reply taken in its turn: a comparison's answer, or the download
// proper's once the chain reaches the height below its range.
boost::asio::awaitable<bool> take_reply(PeerLink& peer, HeldReply reply) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  const std::vector<core::Block>& blocks = reply.blocks;
  const std::vector<core::BlockPrecheck>& prechecks = reply.prechecks;
  const BlockRequest& answered = reply.request;
  std::optional<ComparisonHold> hold;
  std::optional<core::Branch> beside;
  if (reply.compares) {
    hold.emplace(node, peer.addr);
    beside = node.download->with([&](DownloadState& state) -> std::optional<core::Branch> {
      Comparison* comparison = comparison_of(state, peer.addr);
      if (comparison == nullptr) return std::nullopt;
      return std::exchange(comparison->beside, std::nullopt);
    });
  }
  if (beside) co_return co_await continue_resync(peer, std::move(*beside), blocks, prechecks);
  if (blocks.empty()) {
    const uint64_t height = (co_await node.chain->lock_shared())->height;
    log_info("[SYNC] Sync complete" + LOG_DASH + "height: " + std::to_string(height));
    let_go(node, peer.addr);
    mark_sync_ready(node);
    co_return true;
  }

  // The first block the chain lacks goes to the fork handling at once when
  // it does not sit on the tip: no write lock is taken for it.
  size_t held = 0;
  bool on_tip = false;
  {
    auto chain = co_await node.chain->lock_shared();
    held = held_prefix(*chain, blocks);
    on_tip =
        held < blocks.size() && blocks[held].index == chain->height + 1 && blocks[held].prev_hash == chain->tip().hash;
  }
  ChainUpdate update(node, Relay::tip_all_but(peer.addr));
  uint64_t applied = 0, last = 0;
  bool forked = false;  // a block of the list did not extend the tip
  ForkOutcome fork;
  for (size_t i = held; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if ((i > held || on_tip) && co_await update.apply(extend_sync(block, prechecks[i]))) {
      ++applied;
      last = block.index;
      log_info("[SYNC] Applied block #" + std::to_string(block.index) + " | hash: " + core::short_hex(block.hash, 10) +
               LOG_ELLIPSIS);
      continue;
    }
    forked = true;
    fork = co_await settle_fork(peer, blocks, prechecks, answered, block);
    if (!fork.heavier) break;
    if (core::Result<ChainChange> switched = co_await update.apply(take_heavier(*fork.heavier)); switched) {
      log_info("[REORG] Reverted " + std::to_string(update.changed().removed.size()) + " blocks to height " +
               std::to_string(fork.heavier->fork_height()));
      for (const core::Block& taken : fork.heavier->blocks())
        log_info("[REORG] Applied block #" + std::to_string(taken.index));
      applied += fork.heavier->blocks().size();
      last = fork.heavier->height();
    } else {
      log_not_taken(*fork.heavier, switched.error());
    }
    break;
  }
  // A list that gives nothing lets its peer go, unless it leads on to a
  // request below the tip or a resync; one held whole goes on above it. A
  // lighter chain is refused at once.
  if (applied == 0 && forked && !fork.resync && !fork.look_back) {
    if (fork.light) co_return co_await refuse_light(peer, *fork.light, std::move(fork.light_tip));
    let_go(node, peer.addr);
    co_return true;
  }
  if (applied > 0) {
    log_info("[SYNC] Applied " + std::to_string(applied) + " blocks from " + from + LOG_DASH +
             "height now: " + std::to_string(last));
  }
  co_await update.finish();
  if (fork.resync) {
    // The peer's chain is fetched beside ours in a comparison of its own.
    const uint64_t next = fork.resync->height() + 1;
    const uint64_t target = std::max({peer.peer_height.value_or(0), top_index(blocks), answered.shown_tip});
    co_return continue_from(peer, next, target, std::move(fork.resync));
  }
  if (fork.look_back) {
    co_return ask(peer, WantedRange{fork.look_back->from, fork.look_back->to, false, fork.look_back->shown_tip},
                  peer.peer_height.value_or(top_index(blocks)), [](const BlockRequest&) {})
        .queued;
  }
  if (reply.forged) {  // its sender is banned: the download goes on without it
    let_go(node, peer.addr);
    co_return true;
  }
  co_return continue_or_complete(peer, (co_await node.chain->lock_shared())->height, reply.compares);
}

}  // namespace

ApplyingRight::~ApplyingRight() {
  if (node_ != nullptr)
    node_->download->with([](DownloadState& state) {
      state.applying = false;
      state.applying_to = 0;
    });
}

boost::asio::awaitable<bool> take_held(const OlvekNode& node, PeerLink* own, ApplyingRight right) {
  bool queued = true;
  for (;;) {
    std::optional<HeldReply> next =
        node.download->with([&](DownloadState& state) { return next_held(state, node.status_figures->height.load()); });
    if (!next) {
      right.given_back();
      co_return queued;
    }
    const SocketAddr addr = next->request.peer;
    if (own != nullptr && addr == own->addr) {
      queued = co_await take_reply(*own, std::move(*next)) && queued;
      continue;
    }
    PeerLink link{node, addr, sender_of(node, addr), next->peer_height, next->connection};
    (void)co_await take_reply(link, std::move(*next));
  }
}

boost::asio::awaitable<void> apply_held_replies(const OlvekNode& node) {
  if (node.download->with([](DownloadState& state) { return std::exchange(state.applying, true); })) co_return;
  (void)co_await take_held(node, nullptr, ApplyingRight(node));
}

}  // namespace olvek::node
