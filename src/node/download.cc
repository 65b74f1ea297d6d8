#include "node/download.h"

#include <algorithm>
#include <utility>

namespace olvek::node {

namespace {

DownloadPeer* find_peer(DownloadState& state, const SocketAddr& peer) {
  auto at = std::find_if(state.peers.begin(), state.peers.end(), [&](const DownloadPeer& p) { return p.peer == peer; });
  return at == state.peers.end() ? nullptr : &*at;
}

bool busy(const DownloadState& state, const IpAddr& ip) {
  return std::any_of(state.requests.begin(), state.requests.end(),
                     [&](const BlockRequest& r) { return r.peer.ip == ip; });
}

// The first height in from..to that no outstanding request or held reply
// covers, and the height below the next covered one above it.
struct Gap {
  uint64_t from = 0;
  uint64_t to = 0;
};

std::optional<Gap> first_gap(const DownloadState& state, uint64_t from, uint64_t to) {
  auto covering = [&](uint64_t h) -> std::optional<uint64_t> {  // the last height covered from h on
    std::optional<uint64_t> end;
    for (const BlockRequest& r : state.requests) {
      if (r.from <= h && h <= r.to) end = std::max(end.value_or(0), r.to);
    }
    for (const HeldReply& held : state.held) {
      if (!held.turn && held.request.from <= h && h <= held.covers_to) end = std::max(end.value_or(0), held.covers_to);
    }
    return end;
  };
  uint64_t h = from;
  for (std::optional<uint64_t> end = covering(h); end && h <= to; end = covering(h)) h = *end + 1;
  if (h > to) return std::nullopt;
  uint64_t last = h;
  while (last < to && !covering(last + 1)) ++last;
  return Gap{h, last};
}

// Whether a peer of another address, not slow, claims `height`.
bool others_claim(const DownloadState& state, const SocketAddr& peer, uint64_t height) {
  return std::any_of(state.peers.begin(), state.peers.end(),
                     [&](const DownloadPeer& p) { return p.peer.ip != peer.ip && p.claimed >= height && !p.slow; });
}

// The first height from `from` on that no held reply brings: where the
// download waits.
uint64_t first_missing(const DownloadState& state, uint64_t from) {
  for (bool moved = true; moved;) {
    moved = false;
    for (const HeldReply& held : state.held) {
      if (!held.turn && held.request.from <= from && from <= held.covers_to) {
        from = held.covers_to + 1;
        moved = true;
      }
    }
  }
  return from;
}

// Whether a peer that answered in full has a request for `height`.
bool proven_has(DownloadState& state, uint64_t height) {
  return std::any_of(state.requests.begin(), state.requests.end(), [&](const BlockRequest& r) {
    const DownloadPeer* p = find_peer(state, r.peer);
    return r.from <= height && height <= r.to && p != nullptr && p->proven;
  });
}

// The lowest outstanding request for `height`.
const BlockRequest* request_for(const DownloadState& state, uint64_t height) {
  const BlockRequest* found = nullptr;
  for (const BlockRequest& r : state.requests) {
    if (r.from <= height && height <= r.to && (found == nullptr || r.from < found->from)) found = &r;
  }
  return found;
}

// The planning order: peers that answered in full, then untried ones, then
// slow ones; in each, the order they first claimed.
int rank(const DownloadPeer& p) { return p.slow ? 2 : p.proven ? 0 : 1; }

}  // namespace

std::vector<BlockRequest> plan_requests(DownloadState& state, const DownloadNow& now) {
  const uint64_t height = now.height;
  std::vector<BlockRequest> planned;
  const uint64_t next = first_missing(state, height + 1);
  std::vector<size_t> order(state.peers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(state.peers[a]) < rank(state.peers[b]); });
  for (size_t i : order) {
    const DownloadPeer p = state.peers[i];
    if (p.claimed < next || p.peer == state.holder || busy(state, p.peer.ip) ||
        known_light(state, p.peer.ip, p.claimed)) {
      continue;
    }
    // Past the bound only the height the download waits for is asked.
    const bool full = state.requests.size() + state.held.size() >= MAX_REQUESTS_IN_FLIGHT;
    std::optional<Gap> gap = first_gap(state, next, std::min(p.claimed, height + DOWNLOAD_WINDOW));
    if (full && !(gap && gap->from == next)) continue;
    // A slow peer never holds up the height the download waits for while
    // another peer claims it.
    if (p.slow && gap && gap->from == next && others_claim(state, p.peer, next)) continue;
    BlockRequest request{p.peer, 0, 0, now.at + now.timeout, 0, true};
    if (gap) {
      request.from = gap->from;
      request.to = std::min(gap->to, gap->from + p.batch - 1);
    } else if (const BlockRequest* stalled = request_for(state, next);
               !p.slow && stalled != nullptr && !proven_has(state, next)) {
      // Only covered heights in reach, and the one the download waits for
      // is with a peer not yet proven: ask for it too.
      request.from = next;
      request.to = std::min({stalled->to, p.claimed, next + p.batch - 1});
    } else {
      continue;
    }
    state.requests.push_back(request);
    planned.push_back(request);
  }
  return planned;
}

std::vector<BlockRequest> claim_download(DownloadState& state, const HeightClaim& claim, const DownloadNow& now) {
  if (DownloadPeer* p = find_peer(state, claim.peer)) {
    p->claimed = claim.height;
  } else {
    DownloadPeer added;
    added.peer = claim.peer;
    added.claimed = claim.height;
    state.peers.push_back(added);
  }
  return plan_requests(state, now);
}

Standing mark_slow(DownloadState& state, const BlockRequest& request, bool late) {
  DownloadPeer* p = find_peer(state, request.peer);
  if (p == nullptr) return Standing::Kept;
  if (late) p->batch = std::max<uint64_t>(1, (request.to - request.from + 1) / 2);
  if (!others_claim(state, request.peer, request.from)) return Standing::Kept;
  p->slow = true;
  p->proven = false;
  return ++p->strikes >= STRIKES_TO_DISCONNECT ? Standing::Disconnect : Standing::Slow;
}

void mark_delivered(DownloadState& state, const SocketAddr& peer) {
  if (DownloadPeer* p = find_peer(state, peer)) {
    p->proven = true;
    p->slow = false;
  }
}

Expired expire_requests(DownloadState& state, const DownloadNow& now) {
  Expired expired;
  if (state.request && now.at > state.request->deadline) {
    expired.late.push_back(Expiry{*state.request, true});
    end_turn(state, state.request->peer);
  }
  std::vector<BlockRequest> late;
  std::erase_if(state.requests, [&](const BlockRequest& r) {
    if (now.at <= r.deadline) return false;
    late.push_back(r);
    return true;
  });
  for (const BlockRequest& r : late) expired.late.push_back(Expiry{r, false, mark_slow(state, r, true)});
  if (!expired.late.empty()) expired.next = plan_requests(state, now);
  return expired;
}

std::optional<BlockRequest> take_request(DownloadState& state, const SocketAddr& peer) {
  if (state.request && state.request->peer == peer) return std::exchange(state.request, std::nullopt);
  auto at =
      std::find_if(state.requests.begin(), state.requests.end(), [&](const BlockRequest& r) { return r.peer == peer; });
  if (at == state.requests.end()) return std::nullopt;
  BlockRequest taken = *at;
  state.requests.erase(at);
  return taken;
}

std::optional<BlockRequest> outstanding(const DownloadState& state, const SocketAddr& peer) {
  if (state.request && state.request->peer == peer) return state.request;
  for (const BlockRequest& r : state.requests) {
    if (r.peer == peer) return r;
  }
  return std::nullopt;
}

bool answers_superseded(DownloadState& state, const SocketAddr& peer, uint64_t lowest) {
  DownloadPeer* p = find_peer(state, peer);
  if (p == nullptr || !p->superseded || p->superseded->from != lowest) return false;
  p->superseded.reset();
  return true;
}

std::optional<HeldReply> next_held(DownloadState& state, uint64_t height) {
  auto best = state.held.end();
  for (auto at = state.held.begin(); at != state.held.end(); ++at) {
    if (at->arriving || (!at->turn && at->request.from > height + 1)) continue;
    if (best == state.held.end() || (at->turn && !best->turn) ||
        (at->turn == best->turn && at->request.from < best->request.from)) {
      best = at;
    }
  }
  if (best == state.held.end()) {
    state.applying = false;
    return std::nullopt;
  }
  HeldReply taken = std::move(*best);
  state.held.erase(best);
  return taken;
}

void hold_checked(DownloadState& state, HeldReply reply) {
  std::erase_if(state.held, [&](const HeldReply& h) { return h.arriving && h.request.peer == reply.request.peer; });
  reply.arriving = false;
  state.held.push_back(std::move(reply));
}

ClaimOutcome claim_turn(DownloadState& state, const HeightClaim& claim, const WantedRange& range,
                        const DownloadNow& now) {
  if (state.holder && *state.holder != claim.peer) return {ClaimResult::Queued, std::nullopt};
  if (state.holder && state.request) return {ClaimResult::Outstanding, std::nullopt};
  DownloadPeer* p = find_peer(state, claim.peer);
  std::erase_if(state.requests, [&](const BlockRequest& r) {
    if (r.peer != claim.peer) return false;
    if (p != nullptr) p->superseded = r;
    return true;
  });
  state.holder = claim.peer;
  const uint64_t batch = p != nullptr ? p->batch : MAX_BLOCKS_PER_REQUEST;
  const uint64_t to = range.divisible ? std::min(range.to, range.from + batch - 1) : range.to;
  state.request = BlockRequest{claim.peer, range.from, to, now.at + now.timeout, range.shown_tip, range.divisible};
  return {ClaimResult::Granted, state.request};
}

void end_turn(DownloadState& state, const SocketAddr& peer) {
  if (state.holder != peer) return;
  state.holder.reset();
  state.request.reset();
  state.resync.reset();
}

std::vector<BlockRequest> drop_claim(DownloadState& state, const SocketAddr& peer, const DownloadNow& now) {
  end_turn(state, peer);
  if (DownloadPeer* p = find_peer(state, peer)) p->claimed = std::min(p->claimed, now.height);
  return plan_requests(state, now);
}

std::vector<BlockRequest> leave_download(DownloadState& state, const SocketAddr& peer, const DownloadNow& now) {
  end_turn(state, peer);
  std::erase_if(state.requests, [&](const BlockRequest& r) { return r.peer == peer; });
  std::erase_if(state.held, [&](const HeldReply& h) { return h.arriving && h.request.peer == peer; });
  std::erase_if(state.peers, [&](const DownloadPeer& p) { return p.peer == peer; });
  return plan_requests(state, now);
}

std::optional<DownloadClock::time_point> first_deadline(const DownloadState& state) {
  std::optional<DownloadClock::time_point> first;
  if (state.request) first = state.request->deadline;
  for (const BlockRequest& r : state.requests) first = std::min(first.value_or(r.deadline), r.deadline);
  return first;
}

void note_light(DownloadState& state, const IpAddr& ip, uint64_t height, std::optional<LightTip> tip) {
  forget_light(state, ip);
  if (state.light.size() >= LIGHT_PEERS_KEPT) state.light.pop_front();
  state.light.push_back(LightPeer{ip, height, std::move(tip)});
}

void forget_light(DownloadState& state, const IpAddr& ip) {
  std::erase_if(state.light, [&](const LightPeer& p) { return p.ip == ip; });
}

std::optional<LightTip> light_tip(const DownloadState& state, const IpAddr& ip) {
  for (const LightPeer& p : state.light) {
    if (p.ip == ip) return p.tip;
  }
  return std::nullopt;
}

bool known_light(const DownloadState& state, const IpAddr& ip, uint64_t height) {
  return std::any_of(state.light.begin(), state.light.end(),
                     [&](const LightPeer& p) { return p.ip == ip && height <= p.height; });
}

}  // namespace olvek::node
