#include "node/download.h"

#include <algorithm>
#include <utility>

namespace olvek::node {

namespace {

// The record of `peer` in a state or a const one; null when it has none.
template <class State>
auto find_peer(State& state, const SocketAddr& peer) -> decltype(&state.peers.front()) {
  auto at = std::find_if(state.peers.begin(), state.peers.end(), [&](const DownloadPeer& p) { return p.peer == peer; });
  return at == state.peers.end() ? nullptr : &*at;
}

// The record of `peer`, made when it has none.
DownloadPeer& peer_record(DownloadState& state, const SocketAddr& peer) {
  if (DownloadPeer* p = find_peer(state, peer)) return *p;
  DownloadPeer added;
  added.peer = peer;
  state.peers.push_back(added);
  return state.peers.back();
}

// Whether the download proper has a request with a peer at `ip`.
bool busy(const DownloadState& state, const IpAddr& ip) {
  return std::any_of(state.requests.begin(), state.requests.end(),
                     [&](const BlockRequest& r) { return r.peer.ip == ip; });
}

bool benched(const DownloadState& state, const SocketAddr& peer, DownloadClock::time_point now) {
  const DownloadPeer* p = find_peer(state, peer);
  return p != nullptr && now < p->benched_until;
}

// A request to `peer` is sent: its range joins the ones it has to answer.
void note_sent(DownloadState& state, const BlockRequest& request) {
  std::deque<Span>& sent = peer_record(state, request.peer).sent;
  if (sent.size() >= SENT_KEPT) sent.pop_front();
  sent.push_back(Span{request.from, request.to});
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
      if (!held.compares && held.request.from <= h && h <= held.covers_to) {
        end = std::max(end.value_or(0), held.covers_to);
      }
    }
    return end;
  };
  uint64_t h = from;
  while (h <= to) {
    const std::optional<uint64_t> end = covering(h);
    if (!end) break;
    if (*end >= to) return std::nullopt;  // covered to the end, and no height after it can wrap
    h = *end + 1;
  }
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
  if (state.applying && state.applying_to >= from) from = state.applying_to + 1;
  for (bool moved = true; moved;) {
    moved = false;
    for (const HeldReply& held : state.held) {
      if (!held.compares && held.request.from <= from && from <= held.covers_to) {
        if (held.covers_to == UINT64_MAX) return UINT64_MAX;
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

// The last of `count` heights from `from`, at most the top of u64.
uint64_t last_of(uint64_t from, uint64_t count) { return from + std::min(count - 1, UINT64_MAX - from); }

// The planning order: peers that answered in full, then untried ones, then
// slow ones; in each, the order they first showed up.
int rank(const DownloadPeer& p) { return p.slow ? 2 : p.proven ? 0 : 1; }

BlockRequest comparison_request(const DownloadState& state, const HeightClaim& claim, const WantedRange& range,
                                const DownloadNow& now) {
  const DownloadPeer* p = find_peer(state, claim.peer);
  const uint64_t batch = p != nullptr ? p->batch : MAX_BLOCKS_PER_REQUEST;
  const uint64_t to = range.divisible ? std::min(range.to, last_of(range.from, batch)) : range.to;
  return BlockRequest{claim.peer, range.from, to, now.at + now.timeout, range.shown_tip, range.divisible, true};
}

// Opens the comparison of `claim.peer` in a free place: the range of the
// download proper it has is given back to the others.
BlockRequest open_comparison(DownloadState& state, const HeightClaim& claim, const WantedRange& range,
                             const DownloadNow& now) {
  std::erase_if(state.requests, [&](const BlockRequest& r) { return r.peer == claim.peer; });
  const BlockRequest request = comparison_request(state, claim, range, now);
  state.comparisons.push_back(Comparison{claim.peer, request, std::nullopt, request.deadline});
  note_sent(state, request);
  return request;
}

// Keeps the evidence of `claim.peer` for the first free place: the newest
// of each address.
void wait_for_place(DownloadState& state, const HeightClaim& claim, const WantedRange& range) {
  std::erase_if(state.waiting, [&](const WaitingComparison& w) { return w.claim.peer.ip == claim.peer.ip; });
  if (state.waiting.size() >= MAX_WAITING_COMPARISONS) state.waiting.erase(state.waiting.begin());
  state.waiting.push_back(WaitingComparison{claim, range});
}

// Whether the waiting evidence can take a place now, but for the places.
bool may_start(const DownloadState& state, const WaitingComparison& w, DownloadClock::time_point now) {
  return !comparing(state, w.claim.peer.ip) && !benched(state, w.claim.peer, now);
}

// The waiting comparisons that take the free places, oldest first.
std::vector<BlockRequest> start_waiting(DownloadState& state, const DownloadNow& now) {
  std::vector<BlockRequest> started;
  for (auto at = state.waiting.begin(); at != state.waiting.end() && state.comparisons.size() < MAX_COMPARISONS;) {
    if (!may_start(state, *at, now.at)) {
      ++at;
      continue;
    }
    const WaitingComparison waiting = *at;
    at = state.waiting.erase(at);
    started.push_back(open_comparison(state, waiting.claim, waiting.range, now));
  }
  return started;
}

// A comparison of `peer` went unanswered in time: it counts against the
// peer, which waits a whole time-out before it takes a place again.
Standing miss_comparison(DownloadState& state, const SocketAddr& peer, const DownloadNow& now) {
  DownloadPeer& p = peer_record(state, peer);
  p.benched_until = now.at + now.timeout;
  return ++p.comparisons_missed >= STRIKES_TO_DISCONNECT ? Standing::Disconnect : Standing::Slow;
}

// The part of a branch its peer delivered is lighter than ours (or it would
// have taken our blocks' place): noted light, up to whatever it claims.
void note_delivered_light(DownloadState& state, const Comparison& comparison) {
  if (!comparison.beside || comparison.beside->blocks().empty()) return;
  const core::Branch& branch = *comparison.beside;
  const DownloadPeer* p = find_peer(state, comparison.peer);
  const uint64_t claimed = std::max(branch.height(), p != nullptr ? p->claimed : 0);
  note_light(state.light, comparison.peer.ip, claimed,
             LightTip{branch.fork_height(), branch.fork_hash(), branch.height(), branch.tip_hash(), branch.work(),
                      branch.difficulty()});
}

// Whether `blocks` run contiguously from `span`'s first height within it
// (or up to `top`, when higher); an empty list fits any.
bool fits(const std::vector<core::Block>& blocks, const Span& span, uint64_t top) {
  return blocks.empty() || (blocks.front().index == span.from && blocks.back().index <= std::max(span.to, top));
}

}  // namespace

std::vector<BlockRequest> plan_requests(DownloadState& state, const DownloadNow& now) {
  std::vector<BlockRequest> planned = start_waiting(state, now);
  const uint64_t height = now.height;
  if (height == UINT64_MAX) return planned;
  const uint64_t next = first_missing(state, height + 1);
  const uint64_t top = last_of(height + 1, DOWNLOAD_WINDOW);
  if (next > top) return planned;  // all the window brings is held
  std::vector<size_t> order(state.peers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(state.peers[a]) < rank(state.peers[b]); });
  for (size_t i : order) {
    const DownloadPeer p = state.peers[i];
    if (p.claimed < next || comparing(state, p.peer.ip) || busy(state, p.peer.ip) ||
        known_light(state.light, p.peer.ip, p.claimed)) {
      continue;
    }
    const bool full = state.requests.size() + state.held.size() >= MAX_REQUESTS_IN_FLIGHT;
    const std::optional<Gap> gap = first_gap(state, next, std::min(p.claimed, top));
    const BlockRequest* waited = request_for(state, next);
    // The height the download waits for is with peers not yet shown to
    // serve: asked of this one too.
    const bool unserved = waited != nullptr && !p.slow && !proven_has(state, next);
    BlockRequest request{p.peer, 0, 0, now.at + now.timeout, 0, true};
    if (gap && gap->from == next) {
      // A slow peer never holds up the height the download waits for while
      // another peer claims it.
      if (p.slow && others_claim(state, p.peer, next)) continue;
      request.from = gap->from;
      request.to = std::min(gap->to, last_of(gap->from, p.batch));
    } else if (unserved && (p.proven || !gap || full)) {
      // Past the bound that height alone.
      request.from = next;
      request.to = full ? next : std::min({waited->to, p.claimed, top, last_of(next, p.batch)});
    } else if (gap && !full) {
      request.from = gap->from;
      request.to = std::min(gap->to, last_of(gap->from, p.batch));
    } else {
      continue;
    }
    state.requests.push_back(request);
    note_sent(state, request);
    planned.push_back(request);
  }
  return planned;
}

std::vector<BlockRequest> claim_download(DownloadState& state, const HeightClaim& claim, const DownloadNow& now) {
  peer_record(state, claim.peer).claimed = claim.height;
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
  std::vector<Comparison> ended;
  std::erase_if(state.comparisons, [&](Comparison& c) {
    if (now.at <= c.deadline) return false;
    ended.push_back(std::move(c));
    return true;
  });
  for (const Comparison& c : ended) {
    const BlockRequest late = c.request.value_or(BlockRequest{c.peer, 0, 0, c.deadline, 0, false, true});
    note_delivered_light(state, c);  // as end_comparison notes it
    expired.late.push_back(Expiry{late, true, miss_comparison(state, c.peer, now)});
  }
  std::vector<BlockRequest> late;
  std::erase_if(state.requests, [&](const BlockRequest& r) {
    if (now.at <= r.deadline) return false;
    late.push_back(r);
    return true;
  });
  for (const BlockRequest& r : late) expired.late.push_back(Expiry{r, false, mark_slow(state, r, true)});
  if (!expired.late.empty() || !state.waiting.empty()) expired.next = plan_requests(state, now);
  return expired;
}

std::optional<BlockRequest> take_request(DownloadState& state, const SocketAddr& peer) {
  if (Comparison* c = comparison_of(state, peer); c != nullptr && c->request) {
    return std::exchange(c->request, std::nullopt);
  }
  auto at =
      std::find_if(state.requests.begin(), state.requests.end(), [&](const BlockRequest& r) { return r.peer == peer; });
  if (at == state.requests.end()) return std::nullopt;
  BlockRequest taken = *at;
  state.requests.erase(at);
  return taken;
}

std::optional<BlockRequest> outstanding(const DownloadState& state, const SocketAddr& peer) {
  for (const Comparison& c : state.comparisons) {
    if (c.peer == peer && c.request) return c.request;
  }
  for (const BlockRequest& r : state.requests) {
    if (r.peer == peer) return r;
  }
  return std::nullopt;
}

ReplyCheck check_reply(DownloadState& state, const SocketAddr& peer, const std::vector<core::Block>& blocks) {
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i - 1].index == UINT64_MAX || blocks[i].index != blocks[i - 1].index + 1) {
      return {ReplyFit::Forged, blocks[i].index};
    }
  }
  DownloadPeer* p = find_peer(state, peer);
  if (p == nullptr || p->sent.empty()) return {ReplyFit::Unasked};
  // The range it fills to its end, else the oldest it fits: requests
  // planned at once by two tasks may reach the peer in either order.
  auto match = std::find_if(p->sent.begin(), p->sent.end(), [&](const Span& span) {
    return !blocks.empty() && blocks.back().index == span.to && fits(blocks, span, span.to);
  });
  if (match == p->sent.end()) {
    match = std::find_if(p->sent.begin(), p->sent.end(), [&](const Span& span) { return fits(blocks, span, span.to); });
  }
  if (match == p->sent.end()) {
    const Span oldest = p->sent.front();
    p->sent.pop_front();
    const bool below = blocks.front().index != oldest.from;
    return {ReplyFit::Forged, below ? blocks.front().index : oldest.to + 1};
  }
  const Span answered = *match;
  p->sent.erase(match);
  const std::optional<BlockRequest> current = outstanding(state, peer);
  if (!current) return {ReplyFit::Earlier};
  const Span asked{current->from, current->to};
  if (answered == asked && std::find(p->sent.begin(), p->sent.end(), asked) == p->sent.end()) {
    return {ReplyFit::Answer};
  }
  // A late answer to an earlier range stands for the outstanding request
  // when it brings blocks that fit it, whose own answer is then the late
  // one; an empty one says nothing of the heights asked since.
  return {!blocks.empty() && fits(blocks, asked, answered.to) ? ReplyFit::Answer : ReplyFit::Earlier};
}

std::optional<HeldReply> next_held(DownloadState& state, uint64_t height) {
  auto best = state.held.end();
  for (auto at = state.held.begin(); at != state.held.end(); ++at) {
    if (at->arriving || (!at->compares && at->request.from > height + 1)) continue;
    if (best == state.held.end() || (at->compares && !best->compares) ||
        (at->compares == best->compares && at->request.from < best->request.from)) {
      best = at;
    }
  }
  if (best == state.held.end()) {
    state.applying = false;
    state.applying_to = 0;
    return std::nullopt;
  }
  HeldReply taken = std::move(*best);
  state.held.erase(best);
  state.applying_to = taken.compares ? 0 : taken.covers_to;
  return taken;
}

void hold_checked(DownloadState& state, HeldReply reply) {
  std::erase_if(state.held, [&](const HeldReply& h) { return h.arriving && h.request.peer == reply.request.peer; });
  reply.arriving = false;
  state.held.push_back(std::move(reply));
}

ClaimOutcome claim_comparison(DownloadState& state, const HeightClaim& claim, const WantedRange& range,
                              const DownloadNow& now) {
  if (Comparison* c = comparison_of(state, claim.peer)) {
    if (c->request) return {ClaimResult::Outstanding, std::nullopt};
    c->request = comparison_request(state, claim, range, now);
    c->deadline = c->request->deadline;
    note_sent(state, *c->request);
    return {ClaimResult::Granted, c->request};
  }
  (void)peer_record(state, claim.peer);
  if (state.comparisons.size() >= MAX_COMPARISONS || !may_start(state, WaitingComparison{claim, range}, now.at)) {
    wait_for_place(state, claim, range);
    return {ClaimResult::Waiting, std::nullopt};
  }
  std::erase_if(state.waiting, [&](const WaitingComparison& w) { return w.claim.peer.ip == claim.peer.ip; });
  return {ClaimResult::Granted, open_comparison(state, claim, range, now)};
}

Comparison* comparison_of(DownloadState& state, const SocketAddr& peer) {
  auto at = std::find_if(state.comparisons.begin(), state.comparisons.end(),
                         [&](const Comparison& c) { return c.peer == peer; });
  return at == state.comparisons.end() ? nullptr : &*at;
}

bool comparing(const DownloadState& state, const IpAddr& ip) {
  return std::any_of(state.comparisons.begin(), state.comparisons.end(),
                     [&](const Comparison& c) { return c.peer.ip == ip; });
}

void end_comparison(DownloadState& state, const SocketAddr& peer) {
  std::erase_if(state.comparisons, [&](const Comparison& c) {
    if (c.peer != peer) return false;
    note_delivered_light(state, c);
    return true;
  });
}

std::vector<BlockRequest> drop_claim(DownloadState& state, const SocketAddr& peer, const DownloadNow& now) {
  end_comparison(state, peer);
  if (DownloadPeer* p = find_peer(state, peer)) p->claimed = std::min(p->claimed, now.height);
  return plan_requests(state, now);
}

std::vector<BlockRequest> leave_download(DownloadState& state, const SocketAddr& peer, const DownloadNow& now) {
  end_comparison(state, peer);
  std::erase_if(state.waiting, [&](const WaitingComparison& w) { return w.claim.peer == peer; });
  std::erase_if(state.requests, [&](const BlockRequest& r) { return r.peer == peer; });
  std::erase_if(state.held, [&](const HeldReply& h) { return h.arriving && h.request.peer == peer; });
  std::erase_if(state.peers, [&](const DownloadPeer& p) { return p.peer == peer; });
  return plan_requests(state, now);
}

Announced note_announcement(DownloadState& state, const SocketAddr& peer, const core::Hash32& hash,
                            DownloadClock::time_point now) {
  DownloadPeer& p = peer_record(state, peer);
  if (now - p.repeats_since > ANNOUNCEMENT_WINDOW) {
    for (AnnouncedBlock& a : p.announced) a.repeats = 0;
    p.repeats_since = now;
  }
  auto seen =
      std::find_if(p.announced.begin(), p.announced.end(), [&](const AnnouncedBlock& a) { return a.hash == hash; });
  if (seen == p.announced.end()) {
    if (p.announced.size() >= ANNOUNCEMENTS_KEPT) p.announced.pop_front();
    p.announced.push_back(AnnouncedBlock{hash, 0});
    return Announced::New;
  }
  const uint32_t repeats = ++seen->repeats;
  if (repeats >= ANNOUNCEMENT_REPEATS_TO_BAN) return Announced::Ban;
  if (repeats != ANNOUNCEMENT_REPEATS_TO_DROP) return Announced::Repeated;
  end_comparison(state, peer);
  std::erase_if(state.waiting, [&](const WaitingComparison& w) { return w.claim.peer == peer; });
  return Announced::Drop;
}

bool first_showing(DownloadState& state, const SocketAddr& peer, const core::Hash32& tip) {
  std::optional<core::Hash32>& shown = peer_record(state, peer).shown;
  if (shown == tip) return false;
  shown = tip;
  return true;
}

std::optional<SocketAddr> largest_beside_over(const DownloadState& state, const SocketAddr& growing, size_t bytes,
                                              size_t limit) {
  size_t total = bytes;
  SocketAddr largest = growing;
  size_t most = bytes;
  for (const Comparison& c : state.comparisons) {
    if (c.peer == growing || !c.beside) continue;
    total += c.beside->held_bytes();
    if (c.beside->held_bytes() > most) {
      most = c.beside->held_bytes();
      largest = c.peer;
    }
  }
  if (total <= limit) return std::nullopt;
  return largest;
}

std::optional<DownloadClock::time_point> first_deadline(const DownloadState& state) {
  std::optional<DownloadClock::time_point> first;
  auto consider = [&](DownloadClock::time_point at) { first = std::min(first.value_or(at), at); };
  for (const Comparison& c : state.comparisons) consider(c.deadline);
  for (const BlockRequest& r : state.requests) consider(r.deadline);
  if (state.comparisons.size() < MAX_COMPARISONS) {
    for (const WaitingComparison& w : state.waiting) {
      const DownloadPeer* p = find_peer(state, w.claim.peer);
      if (p != nullptr && !comparing(state, w.claim.peer.ip)) consider(p->benched_until);
    }
  }
  return first;
}

uint64_t highest_claim(const DownloadState& state) {
  uint64_t highest = 0;
  for (const DownloadPeer& p : state.peers) {
    if (!known_light(state.light, p.peer.ip, p.claimed)) highest = std::max(highest, p.claimed);
  }
  return highest;
}

bool waiting_on_peer(const DownloadState& state, uint64_t height) {
  if (!state.comparisons.empty()) return true;
  if (height == UINT64_MAX) return false;
  const uint64_t next = first_missing(state, height + 1);
  return next != UINT64_MAX && request_for(state, next) != nullptr;
}

}  // namespace olvek::node
