#include "node/sync/block_sync.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "node/async/log.h"
#include "node/async/plain_executor.h"
#include "node/download.h"
#include "node/peers/broadcast.h"
#include "node/sync/block_list.h"
#include "node/sync/held_replies.h"
#include "node/sync/peer_requests.h"
#include "node/wire/protocol.h"

namespace olvek::node {

namespace {

// A forged block costs its sender nothing and this node the hashing (what
// `figures` says): the address is banned and the connection ended.
IoError punish_forged(const PeerLink& peer, uint64_t index, const std::string& figures) {
  const std::string block = "block #" + std::to_string(index);
  peer.node.peer_manager->with([&](PeerManager& peers) {
    peers.ban(peer.addr.ip, "Forged " + block + " from " + to_string(peer.addr.ip) + " (" + figures + ")");
  });
  return IoError::invalid_data("forged " + block);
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
// peer stands; a comparison's reply decides nothing before it is checked.
struct Arrival {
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
    if (answered.compares) return out;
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
      out.planned = plan_requests(state, download_now(node));
    }
    return out;
  });
}

// The list in `blocks`, prechecked as `checked`, as the answer to the
// peer's outstanding request, `answered`: held, and taken at once when it
// can be.
boost::asio::awaitable<bool> take_blocks(PeerLink& peer, ListPrecheck& list, std::optional<BlockRequest> answered,
                                         Prechecked& checked) {
  const OlvekNode& node = peer.node;
  const std::vector<core::Block>& listed = list.blocks;  // read only until its pieces have run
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
                    .compares = answered->compares,
                    .forged = checked.forged.has_value(),
                    .blocks = std::move(blocks),
                    .prechecks = std::move(checked.prechecks),
                    .covers_to = covers_to,
                    .peer_height = peer.peer_height,
                    .connection = peer.id};
    if (answered->compares) {
      Comparison* comparison = comparison_of(state, peer.addr);
      if (comparison == nullptr || !take_request(state, peer.addr)) return out;  // it ended meanwhile
      const DownloadNow now = download_now(node);
      comparison->deadline = now.at + now.timeout;  // its handling has a whole time-out
      state.held.push_back(std::move(reply));
    } else {
      hold_checked(state, std::move(reply));
    }
    if (!answered->compares && checked.forged) {
      // A forger is banned, not asked on: the range it was asked as its
      // list arrived and its claim go now, before its connection ends, so
      // that no plan made meanwhile picks it.
      (void)take_request(state, peer.addr);
      out.planned = drop_claim(state, peer.addr, download_now(node));
    }
    out.mine = !std::exchange(state.applying, true);
    return out;
  });
  std::optional<ApplyingRight> right;
  if (held.mine) right.emplace(node);
  queued = send_planned(node, held.planned, &peer, log_continuing) && queued;
  if (right) {
    // Applied off the connection's strand, so that its reader goes on
    // reading the next list and begins its prechecks meanwhile; this
    // handling ends once they are applied all the same.
    const boost::asio::any_io_executor pool = plain_executor(co_await boost::asio::this_coro::executor);
    queued =
        co_await boost::asio::co_spawn(pool, take_held(node, &peer, std::move(*right)), boost::asio::use_awaitable) &&
        queued;
  }
  co_return queued;
}

// A list is matched with what its peer was asked by its heights alone
// before anything else of it is read or held (node/download.h): one that
// answers no request is ignored, one with a height outside what was asked
// is forged.
boost::asio::awaitable<IoResult<void>> handle_list(PeerLink& peer, ListPrecheck& list) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  const size_t listed = list.blocks.size();
  std::optional<BlockRequest> answered;
  const ReplyCheck fit = node.download->with([&](DownloadState& state) {
    const ReplyCheck check = check_reply(state, peer.addr, list.blocks);
    if (check.fit == ReplyFit::Answer) answered = outstanding(state, peer.addr);
    return check;
  });
  switch (fit.fit) {
    case ReplyFit::Forged:
      node.download->with([&](DownloadState& state) { (void)take_request(state, peer.addr); });
      forget_download_peer(node, peer.addr);
      co_return punish_forged(peer, fit.index, "outside the blocks it was asked for");
    case ReplyFit::Unasked:
      log_debug("[SYNC] Ignoring Blocks from " + from + LOG_DASH + "no request of ours is waiting for it");
      co_return IoResult<void>{};
    case ReplyFit::Earlier:
      log_debug("[SYNC] Ignoring Blocks from " + from + LOG_DASH + "it answers an earlier request");
      co_return IoResult<void>{};
    case ReplyFit::Answer:
      break;
  }
  Prechecked checked;
  const bool queued = co_await take_blocks(peer, list, std::move(answered), checked);
  if (checked.forged) {
    co_return punish_forged(peer, checked.forged_index,
                            std::to_string(checked.hashed) + " of " + std::to_string(listed) + " headers hashed");
  }
  co_return queued_or_closed(queued);
}

}  // namespace

boost::asio::awaitable<IoResult<void>> handle_chain_height(PeerLink& peer, uint64_t reported) {
  const OlvekNode& node = peer.node;
  const std::string from = to_string(peer.addr);
  peer.peer_height = reported;
  const uint64_t height = (co_await node.chain->lock_shared())->height;
  if (reported <= height) {
    log_info("[SYNC] Peer " + from + " height " + std::to_string(reported) + LOG_DASH + "already in sync (height " +
             std::to_string(height) + ")");
    mark_sync_ready(node);
    co_return IoResult<void>{};
  }
  if (claims_light_chain(peer, reported)) {
    log_info("[SYNC] Peer " + from + " reports height " + std::to_string(reported) + LOG_DASH +
             "its chain up to there carries no more work than ours (height " + std::to_string(height) + ")");
    mark_sync_ready(node);
    co_return IoResult<void>{};
  }
  // A report from a peer whose request is unanswered changes only the
  // height it claims.
  bool launched = false;
  const bool queued = want_heights(peer, reported, height, [&](const BlockRequest& request) {
    launched = true;
    log_info("[SYNC] Peer " + from + " reports height " + std::to_string(reported) + LOG_DASH + "we are at " +
             std::to_string(height) + LOG_DASH + "launching IBD");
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

boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::vector<core::Block> blocks) {
  ListPrecheck list(std::move(blocks));
  co_return co_await handle_list(peer, list);
}

boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::shared_ptr<ListPrecheck> list) {
  co_return co_await handle_list(peer, *list);
}

}  // namespace olvek::node
