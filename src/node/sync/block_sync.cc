#include "node/sync/block_sync.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "core/amount.h"
#include "core/block_precheck.h"
#include "core/branch.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/hash.h"
#include "node/async/log.h"
#include "node/async/parallel.h"
#include "node/async/plain_executor.h"
#include "node/async/task.h"
#include "node/peers/broadcast.h"
#include "node/sync/block_gate.h"
#include "node/sync/chain_change.h"
#include "node/wire/protocol.h"

// g++ 12 inlines Asio's coroutine frame allocation into these coroutines
// and then takes the frame's own operator delete for a mismatch: a known
// false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace olvek::node {

struct ListPrecheck {
  using Done = boost::asio::experimental::channel<void(boost::system::error_code)>;

  explicit ListPrecheck(std::vector<core::Block> list) : blocks(std::move(list)) {}

  std::vector<core::Block> blocks;
  std::optional<core::BlockPrechecks> work;  // over `blocks`, once begun
  std::optional<Done> done;                  // begun as read: told once its pieces have run
  std::exception_ptr failure;                // what a piece begun as read threw
};

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";  // "…"

std::string num(uint64_t n) { return std::to_string(n); }

// ---- The download's requests ----

std::optional<SocketAddr> slot_holder(const OlvekNode& node) {
  return node.download->with([](DownloadState& state) { return state.holder; });
}

Message get_blocks(const BlockRequest& request) { return Message{Message::GetBlocks{request.from, request.to}}; }

// The queue of the peer at `addr`, through its entry in the peer table; a
// closed one when it is gone.
PeerSender sender_of(const OlvekNode& node, const SocketAddr& addr) {
  std::optional<PeerSender> sender = node.peer_manager->with([&](PeerManager& peers) -> std::optional<PeerSender> {
    auto entry = peers.peers.find(addr);
    if (entry == peers.peers.end()) return std::nullopt;
    return entry->second.sender;
  });
  return sender ? *sender : PeerChannel::create().sender;
}

// Queues a request for the peer of another connection. A peer that is gone
// never answers: its range goes back at the deadline.
void send_elsewhere(const OlvekNode& node, const BlockRequest& request) {
  (void)send_to_peer(sender_of(node, request.peer), get_blocks(request));
}

void log_downloading(const BlockRequest& request) {
  log_info("[SYNC] Downloading blocks " + num(request.from) + ".." + num(request.to) + " from " +
           to_string(request.peer));
}

// Sends what the download proper planned: the request for this
// connection's own peer (`own`, when given) through its queue, its line
// said by `said`; every other with its "Downloading" line. False when the
// own peer's request could not be queued.
bool send_planned(const OlvekNode& node, const std::vector<BlockRequest>& planned, const PeerLink* own,
                  const std::function<void(const BlockRequest&)>& said) {
  bool queued = true;
  for (const BlockRequest& request : planned) {
    if (own != nullptr && request.peer == own->addr) {
      said(request);
      queued = send_to_peer(own->reply, get_blocks(request)).ok() && queued;
    } else {
      log_downloading(request);
      send_elsewhere(node, request);
    }
  }
  return queued;
}

// A peer late or short too often while others served: banned, as abuse is,
// and its connections ended.
void disconnect_slow(const OlvekNode& node, const IpAddr& ip) {
  std::vector<std::function<void()>> enders = node.peer_manager->with([&](PeerManager& peers) {
    peers.ban(ip, "Slow download peer " + to_string(ip) + ": " + num(STRIKES_TO_DISCONNECT) +
                      " requests late or far short while other peers served them");
    std::vector<std::function<void()>> out;
    for (const auto& [addr, info] : peers.peers) {
      if (addr.ip == ip && info.end_connection) out.push_back(info.end_connection);
    }
    return out;
  });
  for (const std::function<void()>& end : enders) end();
}

// What overdue requests led to: each late peer's line, the requests that
// replace them sent, and a peer late too often disconnected.
void after_expiry(const OlvekNode& node, const Expired& expired) {
  std::vector<BlockRequest> rest = expired.next;
  for (const Expiry& expiry : expired.late) {
    const std::string late = "[SYNC] IBD peer " + to_string(expiry.late.peer) + " did not answer in time" + LOG_DASH;
    auto again = std::find_if(rest.begin(), rest.end(), [&](const BlockRequest& r) {
      return r.peer == expiry.late.peer && r.from == expiry.late.from;
    });
    if (again == rest.end()) {
      log_warn(late + "releasing the slot");
    } else {
      log_warn(late + "asking again for blocks " + num(again->from) + ".." + num(again->to));
      send_elsewhere(node, *again);
      rest.erase(again);
    }
    if (expiry.standing == Standing::Disconnect) disconnect_slow(node, expiry.late.peer.ip);
  }
  (void)send_planned(node, rest, nullptr, {});
}

// What ask did: the claim's result, and false in `queued` when its request
// could not be put on the peer's queue.
struct Asked {
  ClaimResult result = ClaimResult::Queued;
  bool queued = true;
};

// Claims a turn for the peer's next request (node/download.h): when
// granted, `said` logs the request, which is then sent. Nothing is sent
// while another peer holds the turn or while this peer's last request is
// unanswered. `claimed` is the height the peer claims.
Asked ask(PeerLink& peer, const WantedRange& range, uint64_t claimed,
          const std::function<void(const BlockRequest&)>& said) {
  const OlvekNode& node = peer.node;
  ClaimOutcome outcome = node.download->with([&](DownloadState& state) {
    return claim_slot(state, SlotClaim{peer.addr, claimed}, range, node.options->clock->monotonic(),
                      node.options->ibd_reply_timeout);
  });
  if (outcome.result != ClaimResult::Granted) return {outcome.result};
  said(*outcome.request);
  return {outcome.result, send_to_peer(peer.reply, get_blocks(*outcome.request)).ok()};
}

// The peer claims heights up to `claimed` above the local `height`: the
// download proper plans, and sends what it planned; `said` logs this peer's
// own request. False when it could not be queued.
bool claim_heights(PeerLink& peer, uint64_t claimed, uint64_t height,
                   const std::function<void(const BlockRequest&)>& said) {
  const OlvekNode& node = peer.node;
  std::vector<BlockRequest> planned = node.download->with([&](DownloadState& state) {
    return claim_download(state, SlotClaim{peer.addr, claimed}, height, node.options->clock->monotonic(),
                          node.options->ibd_reply_timeout);
  });
  return send_planned(node, planned, &peer, said);
}

void mark_sync_ready(const OlvekNode& node) {
  if (!node.sync_ready_flag->exchange(true)) log_info("[SYNC] Sync ready" + LOG_DASH + "mining can start");
}

std::string reward_text(uint64_t reward) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", core::to_ovk(reward));
  return text;
}

// The first height of a fork request below the local height.
uint64_t look_back_from(uint64_t height) { return std::max(height, FORK_LOOKBACK + 1) - FORK_LOOKBACK; }

// ---- Announcements ----

// Whether the announced block's header hash is its own and meets `least`,
// the least difficulty its height can have.
bool has_work(const core::Block& block, uint32_t least) {
  return core::meets_difficulty(block.hash, least) && block.hash_header() == block.hash;
}

// Whether a claim of `height` by `peer` is of a chain found lighter than ours.
bool claims_light_chain(const PeerLink& peer, uint64_t height) {
  return peer.node.download->with([&](DownloadState& state) { return known_light(state, peer.addr.ip, height); });
}

// The first height of a request that goes on from `tip`: the block itself,
// which shows that the peer's chain still holds it, and the ones before it
// that the retargets of the next blocks read, down to the fork point.
uint64_t first_from(const LightTip& tip) {
  const uint64_t context = core::RETARGET_INTERVAL - 1;
  return std::max(tip.fork_height + 1, tip.height > context ? tip.height - context : 1);
}

// The first height to ask `peer` for above the local `height`: where its
// chain, found lighter, was last seen, so that only what it added since is
// fetched; otherwise the next height.
uint64_t first_to_ask(const PeerLink& peer, uint64_t height) {
  std::optional<LightTip> seen =
      peer.node.download->with([&](DownloadState& state) { return light_tip(state, peer.addr.ip); });
  return seen ? first_from(*seen) : height + 1;
}

// The heights up to `claimed` that `peer` claims above the local `height`:
// the download proper plans them, unless its chain was found lighter and
// the request goes on from where that chain was last seen, as a turn.
// `said` logs this peer's own request.
bool want_heights(PeerLink& peer, uint64_t claimed, uint64_t height,
                  const std::function<void(const BlockRequest&)>& said) {
  const uint64_t first = first_to_ask(peer, height);
  if (first == height + 1) return claim_heights(peer, claimed, height, said);
  return ask(peer, WantedRange{first, claimed, true}, claimed, said).queued;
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
      (claims_light_chain(peer, index) || !has_work(block, least_difficulty_at(index, height, difficulty)))) {
    return true;
  }
  peer.peer_height = std::max(peer.peer_height.value_or(0), index);  // the peer holds at least this much
  return want_heights(peer, index, height, [&](const BlockRequest& request) {
    log_info("[SYNC] NewBlock #" + num(index) + " from " + to_string(peer.addr) + " is ahead of our height " +
             num(height) + LOG_DASH + "requesting blocks " + num(request.from) + ".." + num(index));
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
  const uint32_t least = least_difficulty_at(index, 0, node.options->chain_params.initial_difficulty);
  if (busy || index == 0 || !core::meets_difficulty(block.hash, least)) co_return true;
  {
    std::optional<core::Block> held = (co_await node.chain->lock_shared())->block_at(index);
    if (held && held->hash == block.hash) co_return true;
  }
  if (!has_work(block, least)) co_return true;
  peer.peer_height = std::max(peer.peer_height.value_or(0), index);
  const uint64_t first = look_back_from(index);
  co_return ask(peer, WantedRange{first, index, false}, index, [&](const BlockRequest&) {
    log_info("[FORK] NewBlock #" + num(index) + " from " + to_string(peer.addr) + " lies below our height " +
             num(height) + LOG_DASH + "requesting blocks " + num(first) + ".." + num(index) +
             " to compare the work of its chain");
  }).queued;
}

// ---- Forks ----

// A line the fork handling writes once the locks it decided under are
// released.
struct Said {
  LogLevel level;
  std::string text;
};

void say(const std::vector<Said>& lines) {
  for (const Said& line : lines) log_at(line.level, line.text);
}

// What the fork handling decided under the read locks about blocks that do
// not extend the local tip, and the lines that say why.
struct ForkOutcome {
  // Checked whole on a copy of the ledger: it takes the place of the local
  // blocks above its fork point (a heavier branch, or a competing tip with
  // the lower hash).
  std::optional<core::Branch> heavier;
  std::optional<core::Branch> resync;     // the peer's chain is downloaded beside ours from here
  std::optional<BlockRequest> look_back;  // the range that can show the fork point
  std::optional<uint64_t> light;          // the height of the peer's chain, found lighter
  std::optional<LightTip> light_tip;      // where it was last seen
  std::vector<Said> said;                 // written once the locks are released
};

// take_branch's refusal when the chain changed since the branch was checked
// and it should no longer take the local blocks' place.
core::OlvekError superseded() { return core::OlvekError::validation("superseded by a change of the chain"); }

// Puts `branch`, checked whole under the read locks, in place of the local
// blocks above its fork point when, with the write locks held, `still` says
// it should: the chain may have changed since it was checked. Otherwise
// refused as superseded(); a refusal of the adoption itself is given back
// as it is.
ChainEdit take_branch(const core::Branch& branch, std::function<bool(const core::Blockchain&)> still) {
  return
      [&branch, still = std::move(still)](core::Blockchain& chain, core::Ledger& ledger) -> core::Result<ChainChange> {
        if (!still(chain)) return superseded();
        core::Result<std::vector<core::Block>> removed = chain.adopt(branch, ledger);
        if (!removed) return removed.error();
        return ChainChange{std::move(removed).value(), branch.blocks()};
      };
}

std::string competing_failed_line(const std::string& index) {
  return "[REORG] Failed to apply competing block #" + index + LOG_DASH + "reverting";
}

// A block at the tip's own height, under the read locks: the lower hash
// wins. The block is checked whole against the chain without the tip (link,
// header at the difficulty that applies there, reward, then every rule on a
// branch from the parent); nothing is decided, silently, when the chain is
// no longer at its height.
boost::asio::awaitable<ForkOutcome> judge_competing(const OlvekNode& node, const std::string& from,
                                                    const core::Block& block) {
  ForkOutcome outcome;
  const std::string index = num(block.index);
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
  core::Branch branch = core::Branch::fork_from(*chain, *ledger, block.index - 1);
  core::CheckResult header = block.validate_inner(*parent, branch.difficulty(), now);
  if (block.prev_hash != parent->hash || !header || block.reward != core::BLOCK_REWARD) {
    outcome.said.push_back({LogLevel::Debug, "[BLOCK] Competing #" + index + " from " + from +
                                                 " doesn't link to parent" + LOG_DASH + "ignored"});
    co_return outcome;
  }
  if (core::Result<void> extended = branch.extend(block, core::TxRule::Live, now); !extended) {
    outcome.said.push_back({LogLevel::Warn, competing_failed_line(index)});
    co_return outcome;
  }
  outcome.heavier = std::move(branch);
  co_return outcome;
}

// A block at the tip's own height, judged under the read locks, takes the
// tip's place in one batch while the tip is still the one it was judged
// against.
boost::asio::awaitable<void> compete(PeerLink& peer, const core::Block& block) {
  const OlvekNode& node = peer.node;
  const std::string index = num(block.index);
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
                 kEllipsis + " \xE2\x86\x92 " + core::short_hex(block.hash, 16) + kEllipsis + " (lower hash wins)");
      });
  if (!swapped && swapped.error() != superseded()) {
    log_warn(competing_failed_line(index));
  }
}

// ---- The download ----

uint64_t top_index(const std::vector<core::Block>& blocks) {
  uint64_t top = 0;
  for (const core::Block& block : blocks) top = std::max(top, block.index);
  return top;
}

uint64_t bottom_index(const std::vector<core::Block>& blocks) {
  uint64_t bottom = UINT64_MAX;
  for (const core::Block& block : blocks) bottom = std::min(bottom, block.index);
  return bottom;
}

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
  return "[SYNC] The chain of " + from + " from height " + num(fork) + " to " + num(top) +
         " carries less work than ours above it (" + core::to_string(theirs) + " against " + core::to_string(ours) +
         ")" + LOG_DASH + "keeping our chain";
}

std::string too_deep_line(uint64_t fork, uint64_t height) {
  return "[SYNC] Fork too deep (fork_point: " + num(fork) + ", tip: " + num(height) + ")" + LOG_DASH + "skipping";
}

std::string failed_after_reorg_line(uint64_t index, const core::OlvekError& error) {
  return "[REORG] Block #" + num(index) + " failed after reorg: " + core::to_string(error);
}

// The peer gave what it had for now: its turn ends and its claim is
// forgotten, and the download proper plans without it.
void let_go(const OlvekNode& node, const SocketAddr& addr) {
  std::vector<BlockRequest> planned = node.download->with([&](DownloadState& state) {
    return drop_claim(state, addr, node.status_figures->height.load(), node.options->clock->monotonic(),
                      node.options->ibd_reply_timeout);
  });
  (void)send_planned(node, planned, nullptr, {});
}

// The peer's chain, up to `height`, carries no more work than ours: its
// claims up to there start nothing more (node/download.h), its turn ends,
// and the peer is shown our tip, from which it can compare our chain with
// its own (peers report only heights).
boost::asio::awaitable<bool> refuse_light(PeerLink& peer, uint64_t height, std::optional<LightTip> seen) {
  const OlvekNode& node = peer.node;
  node.download->with([&](DownloadState& state) { note_light(state, peer.addr.ip, height, std::move(seen)); });
  let_go(node, peer.addr);
  const core::Block tip = (co_await node.chain->lock_shared())->tip();
  co_return send_to_peer(peer.reply, Message{Message::NewBlock{tip}}).ok();
}

// take_branch while `branch` still carries more work than the local blocks
// above its fork point (judge_branch): the chain may have grown since the
// branch was checked.
ChainEdit take_heavier(const core::Branch& branch) {
  return take_branch(branch, [&branch](const core::Blockchain& chain) {
    const uint64_t fork = std::min(branch.fork_height(), chain.height);
    return judge_branch(work_above(chain, fork), branch.work(), chain.height - fork, chain.difficulty) ==
           BranchVerdict::Heavier;
  });
}

// Why the chain did not take a heavier branch, said once the locks are
// released.
void log_not_taken(const core::Branch& branch, const core::OlvekError& refusal) {
  if (refusal == superseded()) {
    log_warn("[REORG] The branch from height " + num(branch.fork_height()) +
             " no longer carries the work to replace our chain above it" + LOG_DASH + "keeping current chain");
  } else {
    log_warn("[REORG] Revert failed: " + core::to_string(refusal) + LOG_DASH + "keeping current chain");
  }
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
    outcome.said.push_back({LogLevel::Warn, failed_after_reorg_line(*run.failed, core::OlvekError::invalid_block())});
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
  switch (plan_fork(view)) {
    case ForkPlan::Reorganise: {
      outcome.said.push_back({LogLevel::Info, "[SYNC] The chain of " + from + " from height " + num(seen.fork_height) +
                                                  " now carries more work (" + core::to_string(view.theirs) +
                                                  " against " + core::to_string(view.ours) + ")" + LOG_DASH +
                                                  "fetching it whole"});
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

// Settles a list, the answer to `asked`, whose block `failed` did not extend
// the tip, under the read locks: the peer's blocks from where they leave
// the local chain are measured by their headers and compared by work with
// the local blocks above that point (plan_fork). Only a branch that carries
// more, or may once the rest its peer claims comes, is checked whole on a
// copy of the ledger, which walks the local chain back to the fork point;
// the write locks are taken only to put a heavier branch in place. Without
// a fork point: a request further below the tip, or a download of the
// peer's chain from height 1 beside ours. A list counts as starting where
// it was asked to, so a peer that keeps answering above the tip gets one
// request below it, not one per answer.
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
      outcome.said.push_back({LogLevel::Warn, failed_after_reorg_line(*run.failed, core::OlvekError::invalid_block())});
      co_return outcome;
    }
    view.ours = work_above(*chain, *view.fork_point);
    view.theirs = run.work;
    view.reached = run.reached;
    view.next_difficulty = run.next_difficulty;
  }
  const ForkPlan plan = plan_fork(view);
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
                                                  num(view.incoming) + " vs our height " + num(height) +
                                                  ". Downloading it from block 1 beside ours for a full resync."});
      outcome.resync = core::Branch::fork_from(*chain, core::Ledger::premine(), 0);
      co_return outcome;
    case ForkPlan::LookBack: {
      const uint64_t first = look_further_from(height, view.lowest);
      const uint64_t to = std::min(view.incoming, first + MAX_BLOCKS_PER_REQUEST - 1);
      const std::string asking = "requesting blocks " + num(first) + ".." + num(to);
      outcome.said.push_back(
          {LogLevel::Info, view.lowest > height ? "[FORK] Blocks from " + from + " start above our height " +
                                                      num(height) + LOG_DASH + asking + " for reorg comparison"
                                                : "[FORK] No common ancestor with " + from + " from height " +
                                                      num(view.lowest) + LOG_DASH + asking + " to look further back"});
      outcome.look_back = BlockRequest{peer.addr, first, to, {}, view.incoming};
      co_return outcome;
    }
    case ForkPlan::NoAncestor:
      outcome.said.push_back(
          {LogLevel::Warn, "[SYNC] Block #" + num(failed.index) + " rejected: no common ancestor found"});
      co_return outcome;
    case ForkPlan::Reorganise:
    case ForkPlan::Beside:
      break;
  }
  const uint64_t fork = *view.fork_point;
  outcome.said.push_back({LogLevel::Info, "[REORG] Fork detected at height " + num(fork) + " (our tip: " + num(height) +
                                              ")" + LOG_DASH + "reverting " + num(height - fork) + " blocks"});
  auto ledger = co_await node.ledger->lock_shared();
  core::Branch branch = core::Branch::fork_from(*chain, *ledger, fork);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if (block.index <= fork) continue;
    if (core::Result<void> extended = branch.extend(block, core::TxRule::Sync, std::nullopt, &prechecks[i]);
        !extended) {
      outcome.said.push_back({LogLevel::Warn, failed_after_reorg_line(block.index, extended.error())});
      co_return outcome;
    }
  }
  if (plan == ForkPlan::Reorganise) {
    outcome.heavier = std::move(branch);
    co_return outcome;
  }
  outcome.said.push_back({LogLevel::Info, "[REORG] The branch from height " + num(fork) + " reaches " +
                                              num(branch.height()) + " in this reply" + LOG_DASH +
                                              "downloading the rest beside our chain"});
  outcome.resync = std::move(branch);
  co_return outcome;
}

// judge_fork, its lines written once the read locks are released.
boost::asio::awaitable<ForkOutcome> settle_fork(const PeerLink& peer, const std::vector<core::Block>& blocks,
                                                const std::vector<core::BlockPrecheck>& prechecks,
                                                const BlockRequest& asked, const core::Block& failed) {
  ForkOutcome outcome = co_await judge_fork(peer, blocks, prechecks, asked, failed);
  say(outcome.said);
  co_return outcome;
}

void log_continuing(const BlockRequest& request) {
  log_info("[SYNC] Continuing IBD: downloading blocks " + num(request.from) + ".." + num(request.to) + " from " +
           to_string(request.peer));
}

// Asks the turn's peer for its blocks from `from` on, up to `target`.
bool continue_from(PeerLink& peer, uint64_t from, uint64_t target) {
  return ask(peer, WantedRange{from, target, true}, target, log_continuing).queued;
}

// After a reply taken at the local `height`: a turn ends, the download
// proper asks for its next ranges, and the download is complete once the
// peer's height is reached.
bool continue_or_complete(PeerLink& peer, uint64_t height, bool turn) {
  const OlvekNode& node = peer.node;
  std::vector<BlockRequest> planned = node.download->with([&](DownloadState& state) {
    if (turn) end_turn(state, peer.addr);
    const auto now = node.options->clock->monotonic();
    const std::chrono::milliseconds timeout = node.options->ibd_reply_timeout;
    if (!peer.peer_height) return plan_requests(state, height, now, timeout);
    return claim_download(state, SlotClaim{peer.addr, *peer.peer_height}, height, now, timeout);
  });
  const bool queued = send_planned(node, planned, &peer, log_continuing);
  if (peer.peer_height && height >= *peer.peer_height) {
    log_info("[SYNC] IBD complete" + LOG_DASH + "height: " + num(height));
    mark_sync_ready(node);
  }
  return queued;
}

// A list for a download beside our chain: it extends the peer's branch,
// which replaces our blocks above its fork point in one step once it
// carries more work than they do. Until then it is fetched on while the
// rest its peer claims could give it the lead, and dropped at once when it
// cannot. Blocks the node mines meanwhile only raise the work it must beat.
boost::asio::awaitable<bool> continue_resync(PeerLink& peer, core::Branch branch,
                                             const std::vector<core::Block>& blocks,
                                             const std::vector<core::BlockPrecheck>& prechecks) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  uint64_t checked = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if (block.index <= branch.height()) continue;
    if (core::Result<void> extended = branch.extend(block, core::TxRule::Sync, std::nullopt, &prechecks[i]);
        !extended) {
      log_warn("[SYNC] Block #" + num(block.index) + " of the resync from " + from +
               " failed: " + core::to_string(extended.error()) + LOG_DASH + "keeping our chain");
      let_go(node, peer.addr);
      co_return true;
    }
    ++checked;
  }
  if (checked > 0) {
    log_info("[SYNC] Resync from " + from + ": " + num(checked) + " blocks checked beside our chain" + LOG_DASH +
             "its height now: " + num(branch.height()));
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
  ForkPlan plan = plan_fork(view);
  if (plan == ForkPlan::Beside && branch.held_bytes() > node.options->max_beside_bytes) {
    log_warn("[SYNC] The branch of " + from + " beside our chain holds " + num(branch.held_bytes()) +
             " bytes and still carries less work than ours" + LOG_DASH + "dropping it");
    plan = ForkPlan::Lighter;
  }
  if (plan == ForkPlan::Reorganise) {
    core::Result<ChainChange> switched =
        co_await change_chain(node, take_heavier(branch), Relay::nobody(), [&](const ChainChange& change) {
          log_info("[SYNC] Switched to the chain of " + from + LOG_DASH + num(change.removed.size()) +
                   " blocks replaced, height now: " + num(branch.height()));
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

// What the prechecks of a list found.
struct Prechecked {
  std::vector<core::BlockPrecheck> prechecks;
  std::optional<size_t> forged;  // the first forged block (core/block_precheck.h)
  uint64_t forged_index = 0;     // its index
  size_t hashed = 0;             // the header hashes computed
};

// The least difficulty each block of the list must meet where the list
// extends the local tip link by link (least_difficulty_at); 0, no bound,
// elsewhere: a branch beside the chain may have lower difficulties.
std::vector<uint32_t> least_difficulties(const core::Blockchain& chain, const std::vector<core::Block>& blocks) {
  std::vector<uint32_t> least(blocks.size(), 0);
  core::Block previous = chain.tip();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].index <= chain.height && previous.index == chain.height) continue;  // held, or a branch's
    if (blocks[i].index != previous.index + 1 || blocks[i].prev_hash != previous.hash) break;
    least[i] = least_difficulty_at(blocks[i].index, chain.height, chain.difficulty);
    previous = blocks[i];
  }
  return least;
}

boost::asio::awaitable<void> run_pieces(const OlvekNode& node, core::BlockPrechecks& work) {
  co_await run_in_parallel(work.pieces(), *node.precheck_slots,
                           [&work](size_t piece) { return work.run_piece(piece); });
}

boost::asio::awaitable<void> run_as_read(const OlvekNode& node, std::shared_ptr<ListPrecheck> list) {
  try {
    co_await run_pieces(node, *list->work);
  } catch (...) {
    list->failure = std::current_exception();
  }
  list->done->try_send(boost::system::error_code{});
}

// The header hashes and signature checks of a list, computed ahead on the
// runtime's threads up to its first forged block: its blocks are then
// checked in order as ever, each with what was computed for it. A list
// whose prechecks began as it was read has its least difficulties judged
// now, against the chain that holds the blocks below it.
boost::asio::awaitable<Prechecked> precheck(const OlvekNode& node, ListPrecheck& list) {
  const std::vector<core::Block>& blocks = list.blocks;
  const bool as_read = list.done.has_value();
  if (as_read) {
    co_await list.done->async_receive(boost::asio::use_awaitable);
    if (list.failure) std::rethrow_exception(list.failure);
  } else {
    list.work.emplace(blocks, least_difficulties(*co_await node.chain->lock_shared(), blocks));
    co_await run_pieces(node, *list.work);
  }
  std::optional<size_t> forged = list.work->first_forged();
  if (as_read) {
    const std::vector<uint32_t> least = least_difficulties(*co_await node.chain->lock_shared(), blocks);
    for (size_t b = 0; b < forged.value_or(blocks.size()); ++b) {
      if (core::meets_difficulty(blocks[b].hash, least[b])) continue;
      forged = b;
      break;
    }
  }
  const size_t hashed = list.work->headers_hashed();
  co_return Prechecked{std::move(*list.work).take(), forged, forged ? blocks[*forged].index : 0, hashed};
}

// A forged block costs its sender nothing and this node the hashing: the
// address is banned and the connection ended.
IoError punish_forged(const PeerLink& peer, const Prechecked& checked, size_t listed) {
  const std::string block = "block #" + num(checked.forged_index);
  const std::string figures = " (" + num(checked.hashed) + " of " + num(listed) + " headers hashed)";
  peer.node.peer_manager->with([&](PeerManager& peers) {
    peers.ban(peer.addr.ip, "Forged " + block + " from " + to_string(peer.addr.ip) + figures);
  });
  return IoError::invalid_data("forged " + block);
}

// How many leading blocks of the list the chain already holds.
size_t held_prefix(const core::Blockchain& chain, const std::vector<core::Block>& blocks) {
  size_t held = 0;
  while (held < blocks.size()) {
    std::optional<core::Block> local = chain.block_at(blocks[held].index);
    if (!local || local->hash != blocks[held].hash) break;
    ++held;
  }
  return held;
}

// A list that ends below the peer's request and brings nothing new (the
// chain, or the resync's branch, holds those heights) is the late answer to
// a request that timed out and was asked again smaller, and one that
// answers the range the peer gave back for its turn is the answer to that:
// the request it does not answer stays outstanding.
boost::asio::awaitable<bool> answers_earlier_request(const OlvekNode& node, const SocketAddr& addr,
                                                     const std::vector<core::Block>& blocks) {
  if (blocks.empty()) co_return false;
  struct Pending {
    uint64_t from;
    std::optional<uint64_t> resync_height;
  };
  bool superseded = false;
  std::optional<Pending> pending = node.download->with([&](DownloadState& state) -> std::optional<Pending> {
    superseded = answers_superseded(state, addr, bottom_index(blocks));
    std::optional<BlockRequest> request = outstanding(state, addr);
    if (!request) return std::nullopt;
    const bool resync = state.holder == addr && state.resync;
    return Pending{request->from, resync ? std::optional<uint64_t>(state.resync->height()) : std::nullopt};
  });
  if (superseded) co_return true;
  const uint64_t top = top_index(blocks);
  if (!pending || top >= pending->from) co_return false;
  if (pending->resync_height) co_return top <= *pending->resync_height;
  co_return held_prefix(*co_await node.chain->lock_shared(), blocks) == blocks.size();
}

}  // namespace

void release_download_slot(const OlvekNode& node, const SocketAddr& addr) {
  std::vector<BlockRequest> planned = node.download->with([&](DownloadState& state) {
    return leave_download(state, addr, node.status_figures->height.load(), node.options->clock->monotonic(),
                          node.options->ibd_reply_timeout);
  });
  (void)send_planned(node, planned, nullptr, {});
}

void check_download_deadline(const OlvekNode& node) {
  Expired expired = node.download->with([&](DownloadState& state) {
    return expire_requests(state, node.status_figures->height.load(), node.options->clock->monotonic(),
                           node.options->ibd_reply_timeout);
  });
  after_expiry(node, expired);
}

std::optional<DownloadClock::time_point> download_deadline(const OlvekNode& node) {
  return node.download->with([](DownloadState& state) { return first_deadline(state); });
}

uint32_t least_difficulty_at(uint64_t index, uint64_t height, uint32_t difficulty) {
  if (index <= height + 1) return difficulty;
  // The retargets after the blocks height + 1 .. index - 1.
  uint64_t retargets = (index - 1) / core::RETARGET_INTERVAL - height / core::RETARGET_INTERVAL;
  for (; retargets > 0; --retargets) {
    const uint32_t lower = core::next_difficulty(difficulty, 0, UINT64_MAX);  // the slowest span there is
    if (lower >= difficulty) break;
    difficulty = lower;
  }
  return difficulty;
}

BranchVerdict judge_branch(const core::ChainWork& ours, const core::ChainWork& theirs, uint64_t depth,
                           uint32_t difficulty) {
  if (theirs <= ours) return BranchVerdict::Lighter;
  if (depth <= SHALLOW_REORG_LIMIT) return BranchVerdict::Heavier;
  const core::ChainWork lead = core::ChainWork::of_block(difficulty).times(LONG_CHAIN_MARGIN);
  return theirs > ours + lead ? BranchVerdict::Heavier : BranchVerdict::TooDeep;
}

core::ChainWork most_work(uint64_t from, uint64_t to, uint32_t difficulty) {
  core::ChainWork most;
  for (uint64_t h = std::max<uint64_t>(from, 1); h <= to;) {
    const uint32_t raised = core::next_difficulty(difficulty, 0, 1);  // the fastest span there is
    if (raised <= difficulty) return most + core::ChainWork::of_block(difficulty).times(to - h + 1);
    // The blocks up to the next retarget height meet `difficulty`.
    const uint64_t retarget = h + (core::RETARGET_INTERVAL - h % core::RETARGET_INTERVAL) % core::RETARGET_INTERVAL;
    const uint64_t last = std::min(to, retarget);
    most += core::ChainWork::of_block(difficulty).times(last - h + 1);
    if (last == to) break;
    h = last + 1;
    difficulty = raised;
  }
  return most;
}

ForkPlan plan_fork(const ForkView& view) {
  if (!view.fork_point) {
    const uint64_t height = view.height, incoming = view.incoming;
    const bool far_behind =
        incoming > height + RESYNC_MIN_LEAD &&
        (height < RESYNC_LOW_HEIGHT || view.peer_height.value_or(incoming) > height + RESYNC_PEER_LEAD);
    if (far_behind) return ForkPlan::Resync;
    return view.lowest > 1 ? ForkPlan::LookBack : ForkPlan::NoAncestor;
  }
  const uint64_t depth = view.height - std::min(*view.fork_point, view.height);
  const BranchVerdict verdict = judge_branch(view.ours, view.theirs, depth, view.difficulty);
  if (verdict == BranchVerdict::Heavier) return ForkPlan::Reorganise;
  const uint64_t claimed = std::max(view.incoming, view.peer_height.value_or(0));
  if (claimed > view.reached) {
    const core::ChainWork could = view.theirs + most_work(view.reached + 1, claimed, view.next_difficulty);
    if (judge_branch(view.ours, could, depth, view.difficulty) == BranchVerdict::Heavier) return ForkPlan::Beside;
  }
  return verdict == BranchVerdict::TooDeep ? ForkPlan::TooDeep : ForkPlan::Lighter;
}

boost::asio::awaitable<IoResult<void>> handle_new_block(PeerLink& peer, core::Block block) {
  const OlvekNode& node = peer.node;
  const uint64_t index = block.index;
  const std::string from = to_string(peer.addr);
  const uint64_t cached = node.status_figures->height.load();
  if (std::optional<SocketAddr> holder = slot_holder(node); holder && *holder != peer.addr) {
    if (index > cached) co_return queued_or_closed(ask_ahead(peer, block, cached));
    co_return IoResult<void>{};
  }
  if (index > cached + 1) co_return queued_or_closed(ask_ahead(peer, block, cached));
  if (index < cached) co_return queued_or_closed(co_await compare_below(peer, block, cached));

  std::optional<BlockPermit> permit = BlockPermit::try_acquire(*node.block_processing_gate);
  if (!permit) {
    log_debug("[BLOCK] Skipping #" + num(index) + " from " + from + LOG_DASH + "another block is being processed");
    co_return IoResult<void>{};
  }
  const uint64_t height_before = (co_await node.chain->lock_shared())->height;
  core::Result<ChainChange> applied = core::OlvekError::invalid_block();
  if (index > height_before) {
    applied = co_await change_chain(node, extend_live(node, block), Relay::all_but(peer.addr), [&](const ChainChange&) {
      log_info("[BLOCK] #" + num(index) + " accepted from " + from + " | hash: " + core::short_hex(block.hash, 16) +
               kEllipsis + " | reward: " + reward_text(block.reward) + " OVK");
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
                                 log_info("[FORK] NewBlock #" + num(index) + " from " + from +
                                          " doesn't chain to our tip" + LOG_DASH + "requesting blocks " + num(first) +
                                          ".." + num(index) + " for reorg comparison");
                               }).queued);
  }
  if (index == height) {
    co_await compete(peer, block);
    co_return IoResult<void>{};
  }
  log_warn("[BLOCK] #" + num(index) + " rejected from " + from + " (" + core::to_string(applied.error()) + ")");
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> handle_chain_height(PeerLink& peer, uint64_t reported) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  peer.peer_height = reported;
  const uint64_t height = (co_await node.chain->lock_shared())->height;
  if (reported <= height) {
    log_info("[SYNC] Peer " + from + " height " + num(reported) + LOG_DASH + "already in sync (height " + num(height) +
             ")");
    mark_sync_ready(node);
    co_return IoResult<void>{};
  }
  if (claims_light_chain(peer, reported)) {
    log_info("[SYNC] Peer " + from + " reports height " + num(reported) + LOG_DASH +
             "its chain up to there carries less work than ours (height " + num(height) + ")");
    mark_sync_ready(node);
    co_return IoResult<void>{};
  }
  // A report from a peer whose request is unanswered changes only the
  // height it claims.
  bool launched = false;
  const bool queued = want_heights(peer, reported, height, [&](const BlockRequest& request) {
    launched = true;
    log_info("[SYNC] Peer " + from + " reports height " + num(reported) + LOG_DASH + "we are at " + num(height) +
             LOG_DASH + "launching IBD");
    log_downloading(request);
  });
  if (!launched) {
    log_debug("[SYNC] Peer " + from + " wants IBD but other peers cover its heights" + LOG_DASH + "skipping");
  }
  co_return queued_or_closed(queued);
}

std::vector<core::Block> blocks_for_reply(const core::Blockchain& chain, uint64_t from, uint64_t to) {
  // {"Blocks":[ ... ]}: 13 bytes around the blocks, a comma between two.
  constexpr size_t kFrame = 13;
  std::vector<core::Block> blocks;
  size_t size = kFrame;
  const uint64_t last = std::min(to, chain.height);
  for (uint64_t h = from; h <= last; ++h) {
    std::optional<core::Block> block = chain.block_at(h);
    if (!block) continue;
    std::string json;
    block->serialize(json);
    const size_t grown = size + json.size() + (blocks.empty() ? 0 : 1);
    if (grown > MAX_MESSAGE_SIZE && !blocks.empty()) break;
    size = grown;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

boost::asio::awaitable<IoResult<void>> handle_get_blocks(PeerLink& peer, uint64_t from, uint64_t to) {
  auto chain = co_await peer.node.chain->lock_shared();
  co_return queued_or_closed(
      send_to_peer(peer.reply, Message{Message::Blocks{blocks_for_reply(*chain, from, to)}}).ok());
}

namespace {

// A reply taken in its turn: a turn's answer, or the download proper's
// once the chain reaches the height below its range.
boost::asio::awaitable<bool> take_reply(PeerLink& peer, HeldReply reply) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  const std::vector<core::Block>& blocks = reply.blocks;
  const std::vector<core::BlockPrecheck>& prechecks = reply.prechecks;
  const BlockRequest& answered = reply.request;
  std::optional<core::Branch> resync;
  if (reply.turn) {
    resync = node.download->with([&](DownloadState& state) -> std::optional<core::Branch> {
      if (state.holder != peer.addr) return std::nullopt;
      return std::exchange(state.resync, std::nullopt);
    });
  }
  if (resync) co_return co_await continue_resync(peer, std::move(*resync), blocks, prechecks);
  if (blocks.empty()) {
    const uint64_t height = (co_await node.chain->lock_shared())->height;
    log_info("[SYNC] Sync complete" + LOG_DASH + "height: " + num(height));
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
  ChainUpdate update(node, Relay::nobody());
  uint64_t applied = 0, last = 0;
  bool forked = false;  // a block of the list did not extend the tip
  ForkOutcome fork;
  for (size_t i = held; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if ((i > held || on_tip) && co_await update.apply(extend_sync(block, prechecks[i]))) {
      ++applied;
      last = block.index;
      log_info("[SYNC] Applied block #" + num(block.index) + " | hash: " + core::short_hex(block.hash, 10) + kEllipsis);
      continue;
    }
    forked = true;
    fork = co_await settle_fork(peer, blocks, prechecks, answered, block);
    if (!fork.heavier) break;
    if (core::Result<ChainChange> switched = co_await update.apply(take_heavier(*fork.heavier)); switched) {
      log_info("[REORG] Reverted " + num(update.changed().removed.size()) + " blocks to height " +
               num(fork.heavier->fork_height()));
      for (const core::Block& taken : fork.heavier->blocks()) log_info("[REORG] Applied block #" + num(taken.index));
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
    log_info("[SYNC] Applied " + num(applied) + " blocks from " + from + LOG_DASH + "height now: " + num(last));
  }
  co_await update.finish();
  if (fork.resync) {
    // The peer's chain is fetched beside ours in a turn of its own.
    const uint64_t next = fork.resync->height() + 1;
    const uint64_t target = std::max({peer.peer_height.value_or(0), top_index(blocks), answered.shown_tip});
    Asked asked = ask(peer, WantedRange{next, target, true}, target, log_continuing);
    if (asked.result == ClaimResult::Granted) {
      node.download->with([&](DownloadState& state) { state.resync = std::move(fork.resync); });
    }
    co_return asked.queued;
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
  co_return continue_or_complete(peer, (co_await node.chain->lock_shared())->height, reply.turn);
}

// Takes the held replies that can be taken, one after the other, while
// this caller holds the right to apply (DownloadState::applying); the
// replies of `own`'s peer through its own link, the others' through one
// made for them. False when a message to `own`'s peer could not be queued.
boost::asio::awaitable<bool> take_held(const OlvekNode& node, PeerLink* own) {
  bool queued = true;
  for (;;) {
    std::optional<HeldReply> next =
        node.download->with([&](DownloadState& state) { return next_held(state, node.status_figures->height.load()); });
    if (!next) co_return queued;
    const SocketAddr addr = next->request.peer;
    if (own != nullptr && addr == own->addr) {
      queued = co_await take_reply(*own, std::move(*next)) && queued;
      continue;
    }
    PeerLink link{node, addr, sender_of(node, addr), next->peer_height, next->connection};
    (void)co_await take_reply(link, std::move(*next));
  }
}

// Far less than asked: under a quarter of the heights, in a reply under a
// quarter of a frame (a frame full of large blocks is no short answer).
bool far_short(const BlockRequest& asked, const std::vector<core::Block>& blocks) {
  if (!asked.divisible || blocks.empty() || blocks.size() * 4 >= asked.to - asked.from + 1) return false;
  size_t bytes = 0;
  std::string json;
  for (const core::Block& block : blocks) {
    json.clear();
    block.serialize(json);
    bytes += json.size();
  }
  return bytes * 4 < MAX_MESSAGE_SIZE;
}

// Whether the list follows on from the local blocks below it, or lies above
// the tip; otherwise it leaves the local chain and the fork handling decides
// what its peer is asked next.
boost::asio::awaitable<bool> follows_on(const OlvekNode& node, const std::vector<core::Block>& blocks) {
  if (blocks.empty() || blocks.front().index > node.status_figures->height.load() + 1) co_return true;
  auto chain = co_await node.chain->lock_shared();
  const size_t held = held_prefix(*chain, blocks);
  co_return held == blocks.size() ||
      (blocks[held].index == chain->height + 1 && blocks[held].prev_hash == chain->tip().hash);
}

// What the arrival of a reply decided: the requests to send and how its
// peer stands; a turn's reply decides nothing before it is checked.
struct Arrival {
  bool turn = false;
  Standing standing = Standing::Kept;
  std::vector<BlockRequest> planned;
};

// A reply of the download proper, as it arrives: its request is answered,
// it is held as arriving, and, when it follows on, its peer is asked its
// next range while this one is checked.
Arrival arrive(const OlvekNode& node, const PeerLink& peer, const BlockRequest& answered,
               const std::vector<core::Block>& blocks, bool short_answer, bool follows) {
  return node.download->with([&](DownloadState& state) {
    Arrival out;
    out.turn = state.holder == peer.addr;
    if (out.turn) return out;
    (void)take_request(state, peer.addr);
    if (short_answer) {
      out.standing = mark_slow(state, answered, false);
    } else if (!blocks.empty()) {
      mark_delivered(state, peer.addr);
    }
    HeldReply arriving;
    arriving.request = answered;
    arriving.arriving = true;
    arriving.covers_to = top_index(blocks);
    state.held.push_back(std::move(arriving));
    if (follows) {
      out.planned = plan_requests(state, node.status_figures->height.load(), node.options->clock->monotonic(),
                                  node.options->ibd_reply_timeout);
    }
    return out;
  });
}

// The list in `blocks`, prechecked as `checked`, as the answer to the
// peer's outstanding request: held, and taken at once when it can be.
boost::asio::awaitable<bool> take_blocks(PeerLink& peer, ListPrecheck& list, Prechecked& checked) {
  const OlvekNode& node = peer.node;
  const std::vector<core::Block>& listed = list.blocks;  // read only until its pieces have run
  const std::string from = to_string(peer.addr);
  if (co_await answers_earlier_request(node, peer.addr, listed)) {
    log_debug("[SYNC] Ignoring Blocks from " + from + LOG_DASH + "it answers an earlier request");
    co_return true;
  }
  std::optional<BlockRequest> answered =
      node.download->with([&](DownloadState& state) { return outstanding(state, peer.addr); });
  if (!answered) {
    log_debug("[SYNC] Ignoring Blocks from " + from + LOG_DASH + "no request of ours is waiting for it");
    co_return true;
  }
  const Arrival arrival =
      arrive(node, peer, *answered, listed, far_short(*answered, listed), co_await follows_on(node, listed));
  bool queued = send_planned(node, arrival.planned, &peer, log_continuing);
  if (arrival.standing == Standing::Disconnect) disconnect_slow(node, peer.addr.ip);

  checked = co_await precheck(node, list);
  std::vector<core::Block> blocks = std::move(list.blocks);
  uint64_t covers_to = top_index(blocks);
  if (checked.forged) {
    // Nothing after the first forged block counts: the list ends there,
    // though it still shows how high the peer's chain is said to reach.
    answered->shown_tip = std::max(answered->shown_tip, top_index(blocks));
    covers_to = 0;
    for (size_t i = 0; i < *checked.forged; ++i) covers_to = std::max(covers_to, blocks[i].index);
    blocks.resize(*checked.forged + 1);
  }
  struct Held {
    bool mine = false;  // this caller applies
    std::vector<BlockRequest> planned;
  };
  Held held = node.download->with([&](DownloadState& state) {
    Held out;
    HeldReply reply{.request = *answered,
                    .turn = arrival.turn,
                    .forged = checked.forged.has_value(),
                    .blocks = std::move(blocks),
                    .prechecks = std::move(checked.prechecks),
                    .covers_to = covers_to,
                    .peer_height = peer.peer_height,
                    .connection = peer.id};
    if (arrival.turn) {
      if (!take_request(state, peer.addr)) return out;  // the turn ended meanwhile
      state.held.push_back(std::move(reply));
    } else {
      hold_checked(state, std::move(reply));
    }
    if (!arrival.turn && checked.forged) {
      // A forger is banned, not asked on: the range it was asked as its
      // list arrived and its claim go now, before its connection ends, so
      // that no plan made meanwhile picks it.
      (void)take_request(state, peer.addr);
      out.planned = drop_claim(state, peer.addr, node.status_figures->height.load(), node.options->clock->monotonic(),
                               node.options->ibd_reply_timeout);
    }
    out.mine = !std::exchange(state.applying, true);
    return out;
  });
  queued = send_planned(node, held.planned, &peer, log_continuing) && queued;
  if (held.mine) {
    // Applied off the connection's strand, so that its reader goes on
    // reading the next list and begins its prechecks meanwhile; this
    // handling ends once they are applied all the same.
    const boost::asio::any_io_executor pool = plain_executor(co_await boost::asio::this_coro::executor);
    queued = co_await boost::asio::co_spawn(pool, take_held(node, &peer), boost::asio::use_awaitable) && queued;
  }
  co_return queued;
}

}  // namespace

boost::asio::awaitable<void> apply_held_replies(const OlvekNode& node) {
  if (node.download->with([](DownloadState& state) { return std::exchange(state.applying, true); })) co_return;
  (void)co_await take_held(node, nullptr);
}

namespace {

boost::asio::awaitable<IoResult<void>> handle_list(PeerLink& peer, ListPrecheck& list) {
  const size_t listed = list.blocks.size();
  Prechecked checked;
  const bool queued = co_await take_blocks(peer, list, checked);
  if (checked.forged) co_return punish_forged(peer, checked, listed);
  co_return queued_or_closed(queued);
}

}  // namespace

boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::vector<core::Block> blocks) {
  ListPrecheck list(std::move(blocks));
  co_return co_await handle_list(peer, list);
}

boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::shared_ptr<ListPrecheck> list) {
  co_return co_await handle_list(peer, *list);
}

std::shared_ptr<ListPrecheck> precheck_as_read(const PeerLink& peer, std::vector<core::Block>& blocks,
                                               const boost::asio::any_io_executor& executor) {
  if (!peer.node.download->with([&](DownloadState& state) { return outstanding(state, peer.addr).has_value(); })) {
    return nullptr;
  }
  auto list = std::make_shared<ListPrecheck>(std::move(blocks));
  list->work.emplace(list->blocks);
  list->done.emplace(executor, 1);
  boost::asio::co_spawn(executor, run_as_read(peer.node, list), report_task_end);
  return list;
}

size_t precheck_pieces_in_flight() { return usable_cores(); }

}  // namespace olvek::node

#pragma GCC diagnostic pop
