/*
 * Turns the download state's decisions into GetBlocks messages. Each entry point decides inside
 * node.download->with and gets back BlockRequests. Only after that lock is released does it send
 * them through send_planned, which routes this connection's own peer through its reply queue and
 * every other peer through its peer-table entry. Deadlines go through expire_requests and then
 * after_expiry, which re-asks or releases each late range and disconnects peers that struck out. A
 * peer whose chain was found lighter is asked, as a turn, from a start computed by first_from
 * rather than through the general plan.
 */
#include "node/sync/peer_requests.h"

#include <algorithm>
#include <string>

#include "core/block_rules.h"
#include "core/fork_choice.h"
#include "node/async/log.h"
#include "node/peers/broadcast.h"
#include "node/wire/protocol.h"

namespace olvek::node {

namespace {

// Only the range is carried; the caller picks which queue it goes to.
Message get_blocks(const BlockRequest& request) { return Message{Message::GetBlocks{request.from, request.to}}; }

// Queues a request for the peer of another connection. A peer that is gone
// never answers: its range goes back at the deadline.
void send_elsewhere(const OlvekNode& node, const BlockRequest& request) {
  (void)send_to_peer(sender_of(node, request.peer), get_blocks(request));
}

// What overdue requests led to: each late peer's line, the requests that
// replace them sent, and a peer late too often disconnected.
void after_expiry(const OlvekNode& node, const Expired& expired) {
  // A copy, so that each re-ask can be removed once sent by itself; what remains goes out
  // afterwards with its Downloading line.
  std::vector<BlockRequest> rest = expired.next;
  for (const Expiry& expiry : expired.late) {
    const std::string late = "[SYNC] IBD peer " + to_string(expiry.late.peer) + " did not answer in time" + LOG_DASH;
    // A re-ask is matched by the late peer and the start height. It is sent here with its "asking
    // again" line and erased so that it is not sent twice.
    auto again = std::find_if(rest.begin(), rest.end(), [&](const BlockRequest& r) {
      return r.peer == expiry.late.peer && r.from == expiry.late.from;
    });
    if (again == rest.end()) {
      log_warn(late + "releasing the slot");
    } else {
      log_warn(late + "asking again for blocks " + std::to_string(again->from) + ".." + std::to_string(again->to));
      send_elsewhere(node, *again);
      rest.erase(again);
    }
    // Done after the re-ask is queued.
    if (expiry.standing == Standing::Disconnect) disconnect_slow(node, expiry.late.peer.ip);
  }
  (void)send_planned(node, rest, nullptr, {});
}

// The peer claims heights up to `claimed` above the local `height`: the
// download proper plans, and sends what it planned; `said` logs this peer's
// own request. False when it could not be queued.
bool claim_heights(PeerLink& peer, uint64_t claimed, uint64_t height, const RequestLine& said) {
  const OlvekNode& node = peer.node;
  // The plan is made under the download lock; the sending happens after release.
  std::vector<BlockRequest> planned = node.download->with([&](DownloadState& state) {
    return claim_download(state, HeightClaim{peer.addr, claimed}, download_now(node, height));
  });
  return send_planned(node, planned, &peer, said);
}

// The first height to ask `peer` for above the local `height`: where its
// chain, found lighter, was last seen, so that only what it added since is
// fetched; otherwise the next height.
uint64_t first_to_ask(const PeerLink& peer, uint64_t height) {
  std::optional<LightTip> seen =
      peer.node.download->with([&](DownloadState& state) { return light_tip(state, peer.addr.ip); });
  // Example: with no light tip recorded, a local height of 500 gives 501.
  return seen ? first_from(*seen) : height + 1;
}

}  // namespace

DownloadNow download_now(const OlvekNode& node) { return download_now(node, node.status_figures->height.load()); }

DownloadNow download_now(const OlvekNode& node, uint64_t height) {
  return DownloadNow{height, node.options->clock->monotonic(), node.options->ibd_reply_timeout};
}

void log_downloading(const BlockRequest& request) {
  log_info("[SYNC] Downloading blocks " + std::to_string(request.from) + ".." + std::to_string(request.to) + " from " +
           to_string(request.peer));
}

void log_continuing(const BlockRequest& request) {
  log_info("[SYNC] Continuing IBD: downloading blocks " + std::to_string(request.from) + ".." +
           std::to_string(request.to) + " from " + to_string(request.peer));
}

PeerSender sender_of(const OlvekNode& node, const SocketAddr& addr) {
  std::optional<PeerSender> sender = node.peer_manager->with([&](PeerManager& peers) -> std::optional<PeerSender> {
    auto entry = peers.peers.find(addr);
    if (entry == peers.peers.end()) return std::nullopt;
    return entry->second.sender;
  });
  // A departed peer gets the sender of a fresh channel, so its request reaches no one and its
  // range comes back at the deadline.
  return sender ? *sender : PeerChannel::create().sender;
}

bool send_planned(const OlvekNode& node, const std::vector<BlockRequest>& planned, const PeerLink* own,
                  const RequestLine& said) {
  bool queued = true;
  for (const BlockRequest& request : planned) {
    if (own != nullptr && request.peer == own->addr) {
      said(request);
      // ok() is evaluated before `queued`, so every own request is still sent after a failure; any
      // single failure makes the result false.
      queued = send_to_peer(own->reply, get_blocks(request)).ok() && queued;
    } else {
      log_downloading(request);
      // Failures toward other peers do not affect the result.
      send_elsewhere(node, request);
    }
  }
  return queued;
}

void disconnect_slow(const OlvekNode& node, const IpAddr& ip) {
  // The ban and the list of enders are made under the table's lock, and the enders run only after
  // it is released.
  std::vector<std::function<void()>> enders = node.peer_manager->with([&](PeerManager& peers) {
    peers.ban(ip, "Slow download peer " + to_string(ip) + ": " + std::to_string(STRIKES_TO_DISCONNECT) +
                      " requests late or far short while other peers served them");
    std::vector<std::function<void()>> out;
    for (const auto& [addr, info] : peers.peers) {
      // Every connection from that IP is ended, whatever its port.
      if (addr.ip == ip && info.end_connection) out.push_back(info.end_connection);
    }
    return out;
  });
  for (const std::function<void()>& end : enders) end();
}

AskResult ask(PeerLink& peer, const WantedRange& range, uint64_t claimed, const RequestLine& said) {
  const OlvekNode& node = peer.node;
  ClaimOutcome outcome = node.download->with([&](DownloadState& state) {
    return claim_turn(state, HeightClaim{peer.addr, claimed}, range, download_now(node));
  });
  // A claim that is not granted sends nothing and leaves `queued` at its default of true.
  if (outcome.result != ClaimResult::Granted) return {outcome.result};
  said(*outcome.request);
  return {outcome.result, send_to_peer(peer.reply, get_blocks(*outcome.request)).ok()};
}

bool claims_light_chain(const PeerLink& peer, uint64_t height) {
  return peer.node.download->with([&](DownloadState& state) { return known_light(state, peer.addr.ip, height); });
}

uint64_t first_from(const LightTip& tip) {
  const uint64_t context = core::RETARGET_INTERVAL - 1;
  // The retarget context below the tip is fetched, but never below the fork. With an interval of
  // 10 the context is 9: tip 50 and fork 45 give max(46, 41) = 46; tip 50 and fork 30 give 41; tip
  // 5 gives max(fork + 1, 1).
  return std::max(tip.fork_height + 1, tip.height > context ? tip.height - context : 1);
}

bool want_heights(PeerLink& peer, uint64_t claimed, uint64_t height, const RequestLine& said) {
  const uint64_t first = first_to_ask(peer, height);
  // The plan proper is used when there is no light tip, or when its start is anyway the next
  // height.
  if (first == height + 1) return claim_heights(peer, claimed, height, said);
  return ask(peer, WantedRange{first, claimed, true}, claimed, said).queued;
}

// Saturates at 1. With a lookback of 100, height 50 gives max(50, 101) − 100 = 1, and height 500
// gives 400.
uint64_t look_back_from(uint64_t height) { return std::max(height, core::FORK_LOOKBACK + 1) - core::FORK_LOOKBACK; }

void let_go(const OlvekNode& node, const SocketAddr& addr) {
  std::vector<BlockRequest> planned =
      node.download->with([&](DownloadState& state) { return drop_claim(state, addr, download_now(node)); });
  (void)send_planned(node, planned, nullptr, {});
}

bool continue_from(PeerLink& peer, uint64_t from, uint64_t target) {
  return ask(peer, WantedRange{from, target, true}, target, log_continuing).queued;
}

bool continue_or_complete(PeerLink& peer, uint64_t height, bool turn) {
  const OlvekNode& node = peer.node;
  std::vector<BlockRequest> planned = node.download->with([&](DownloadState& state) {
    // The turn ends before planning, so that the same plan can hand out ranges freely.
    if (turn) end_turn(state, peer.addr);
    // Without a known peer height the general plan runs; otherwise the peer's height is claimed
    // again.
    if (!peer.peer_height) return plan_requests(state, download_now(node, height));
    return claim_download(state, HeightClaim{peer.addr, *peer.peer_height}, download_now(node, height));
  });
  const bool queued = send_planned(node, planned, &peer, log_continuing);
  // Completion is judged after the requests are sent, and once the local height reaches the
  // peer's.
  if (peer.peer_height && height >= *peer.peer_height) {
    log_info("[SYNC] IBD complete" + LOG_DASH + "height: " + std::to_string(height));
    mark_sync_ready(node);
  }
  return queued;
}

void mark_sync_ready(const OlvekNode& node) {
  // exchange returns the old value, so the line is logged only by the call that first sets the
  // flag.
  if (!node.sync_ready_flag->exchange(true)) log_info("[SYNC] Sync ready" + LOG_DASH + "mining can start");
}

void forget_download_peer(const OlvekNode& node, const SocketAddr& addr) {
  // The ranges left by the departing peer come back as requests for others.
  std::vector<BlockRequest> planned =
      node.download->with([&](DownloadState& state) { return leave_download(state, addr, download_now(node)); });
  (void)send_planned(node, planned, nullptr, {});
}

void check_download_deadline(const OlvekNode& node) {
  Expired expired =
      node.download->with([&](DownloadState& state) { return expire_requests(state, download_now(node)); });
  // Logging and sending happen outside the download lock.
  after_expiry(node, expired);
}

std::optional<DownloadClock::time_point> download_deadline(const OlvekNode& node) {
  return node.download->with([](DownloadState& state) { return first_deadline(state); });
}

}  // namespace olvek::node
