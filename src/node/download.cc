#include "node/download.h"

#include <algorithm>
#include <utility>

namespace olvek::node {

namespace {

// Takes the claimant's place in line, or updates the height it waits for.
void join_line(std::deque<SlotClaim>& waiting, const SlotClaim& claim) {
  auto at = std::find_if(waiting.begin(), waiting.end(), [&](const SlotClaim& c) { return c.peer == claim.peer; });
  if (at == waiting.end()) {
    waiting.push_back(claim);
  } else {
    at->height = claim.height;
  }
}

void leave_line(std::deque<SlotClaim>& waiting, const SocketAddr& peer) {
  std::erase_if(waiting, [&](const SlotClaim& c) { return c.peer == peer; });
}

// Gives the slot to `claim.peer` for a turn of its own: a fresh state that
// keeps only the line.
void begin_turn(DownloadState& state, const SlotClaim& claim) {
  std::deque<SlotClaim> waiting = std::move(state.waiting);
  std::deque<LightPeer> light = std::move(state.light);
  leave_line(waiting, claim.peer);
  state = DownloadState{};
  state.holder = claim.peer;
  state.claimed = claim.height;
  state.waiting = std::move(waiting);
  state.light = std::move(light);
}

BlockRequest registered(DownloadState& state, const SocketAddr& peer, const WantedRange& range,
                        DownloadClock::time_point deadline) {
  const uint64_t to = range.divisible ? std::min(range.to, range.from + state.batch - 1) : range.to;
  state.request = BlockRequest{peer, range.from, to, deadline, range.shown_tip, range.divisible};
  return *state.request;
}

// The first waiting peer still above `height` begins its turn, asked for
// the heights above it; those no longer above it leave the line.
std::optional<BlockRequest> next_turn(DownloadState& state, uint64_t height, DownloadClock::time_point deadline) {
  std::erase_if(state.waiting, [&](const SlotClaim& c) { return c.height <= height; });
  if (state.waiting.empty()) return std::nullopt;
  const SlotClaim next = state.waiting.front();
  begin_turn(state, next);
  return registered(state, next.peer, WantedRange{height + 1, next.height, true}, deadline);
}

}  // namespace

std::optional<Expiry> expire_request(DownloadState& state, uint64_t height, DownloadClock::time_point now,
                                     std::chrono::milliseconds timeout) {
  if (!state.holder || !state.request || state.request->peer != *state.holder || now <= state.request->deadline) {
    return std::nullopt;
  }
  const SlotClaim late{*state.holder, state.claimed};
  std::erase_if(state.waiting, [&](const SlotClaim& c) { return c.peer == late.peer || c.height <= height; });
  if (!state.waiting.empty()) {
    std::optional<BlockRequest> next = next_turn(state, height, now + timeout);
    state.waiting.push_back(late);
    return Expiry{late.peer, *next};
  }
  BlockRequest& again = *state.request;
  if (again.divisible) {
    state.batch = std::max<uint64_t>(1, (again.to - again.from + 1) / 2);
    again.to = again.from + state.batch - 1;
  }
  again.deadline = now + timeout;
  return Expiry{late.peer, again};
}

ClaimOutcome claim_slot(DownloadState& state, const SlotClaim& claim, const WantedRange& range, uint64_t height,
                        DownloadClock::time_point now, std::chrono::milliseconds timeout) {
  ClaimOutcome outcome;
  const bool another_held = state.holder && *state.holder != claim.peer;
  if (another_held) join_line(state.waiting, claim);
  if (state.holder == claim.peer) state.claimed = claim.height;
  outcome.expiry = expire_request(state, height, now, timeout);
  if (state.holder && *state.holder != claim.peer) {
    outcome.result = ClaimResult::Queued;
    return outcome;
  }
  if (!state.holder) {
    begin_turn(state, claim);
  } else if (!another_held && state.request) {
    outcome.result = ClaimResult::Outstanding;
    return outcome;
  }
  // A free slot, a holder between two requests, or a late holder's turn
  // that just passed to the claimant: its own request goes out.
  outcome.result = ClaimResult::Granted;
  outcome.request = registered(state, claim.peer, range, now + timeout);
  if (another_held) outcome.expiry->next = *outcome.request;
  return outcome;
}

std::optional<BlockRequest> leave_slot(DownloadState& state, const SocketAddr& peer, uint64_t height,
                                       DownloadClock::time_point now, std::chrono::milliseconds timeout) {
  leave_line(state.waiting, peer);
  if (state.holder != peer) return std::nullopt;
  state.holder.reset();
  std::deque<SlotClaim> waiting = std::move(state.waiting);
  std::deque<LightPeer> light = std::move(state.light);
  state = DownloadState{};
  state.waiting = std::move(waiting);
  state.light = std::move(light);
  return next_turn(state, height, now + timeout);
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
