#include "node/download.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/chain_testing.h"

namespace olvek::node {
namespace {

using namespace std::chrono_literals;
using Time = DownloadClock::time_point;

constexpr std::chrono::milliseconds kTimeout = 60'000ms;
constexpr uint64_t kLie = 1'000'000'000'000;
const Time t0 = Time{} + 1h;

// The download at `height` at time `now`, with the reply time-out.
DownloadNow at(uint64_t height, Time now) { return DownloadNow{height, now, kTimeout}; }

SocketAddr peer(int n, uint16_t port = 8333) {
  return *parse_socket_addr("127.0.0." + std::to_string(n) + ":" + std::to_string(port));
}

BlockRequest request(int n, uint64_t from, uint64_t to, Time deadline, bool divisible = true) {
  return BlockRequest{peer(n), from, to, deadline, 0, divisible};
}

// What a planning gave, without the deadlines.
using Asked = std::vector<std::tuple<SocketAddr, uint64_t, uint64_t>>;
Asked asked(const std::vector<BlockRequest>& requests) {
  Asked out;
  for (const BlockRequest& r : requests) out.emplace_back(r.peer, r.from, r.to);
  return out;
}

DownloadPeer claimant(int n, uint64_t claimed, uint16_t port = 8333) {
  DownloadPeer p;
  p.peer = peer(n, port);
  p.claimed = claimed;
  return p;
}

// A held reply of the download proper from `n` for from..to.
HeldReply held(int n, uint64_t from, uint64_t to) {
  HeldReply reply;
  reply.request = request(n, from, to, t0);
  reply.covers_to = to;
  return reply;
}

// Which ranges the download proper asks of whom, from a given state.
TEST(DownloadPlanTest, WhichRangeIsAskedOfWhom) {
  struct Case {
    const char* label;
    std::function<void(DownloadState&)> setup;
    uint64_t height;
    Asked expected;
  };
  auto claims = [](std::vector<DownloadPeer> peers) { return [peers](DownloadState& s) { s.peers = peers; }; };
  const std::vector<Case> cases = {
      {"the heights spread over the peers that claim them; a claim that reaches only covered heights asks for the "
       "next one too, while only untried peers have it",
       claims({claimant(1, 500), claimant(2, 500), claimant(3, 150)}),
       0,
       {{peer(1), 1, 100}, {peer(2), 101, 200}, {peer(3), 1, 100}}},
      {"no more than the window above the tip",
       claims({claimant(1, kLie), claimant(2, kLie), claimant(3, kLie), claimant(4, kLie), claimant(5, 420)}),
       20,
       {{peer(1), 21, 120}, {peer(2), 121, 220}, {peer(3), 221, 320}, {peer(4), 321, 420}, {peer(5), 21, 120}}},
      {"one request per address",
       claims({claimant(1, 500, 1), claimant(1, 500, 2), claimant(2, 500)}),
       0,
       {{peer(1, 1), 1, 100}, {peer(2), 101, 200}}},
      {"a slow peer gets what the others cannot take at once, and never the next height twice",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500), claimant(2, 150), claimant(3, 60)};
         s.peers[0].slow = true;
       },
       0,
       {{peer(2), 1, 100}, {peer(3), 1, 60}, {peer(1), 101, 200}}},
      {"the next height held by a peer that answered in full is not asked again",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500), claimant(2, 50)};
         s.peers[0].proven = true;
         s.requests = {request(1, 1, 100, t0)};
       },
       0,
       {}},
      {"held replies cover their heights",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500)};
         s.held = {held(2, 1, 100), held(3, 101, 150)};
       },
       0,
       {{peer(1), 151, 250}}},
      {"at the bound only the next height is asked",
       [](DownloadState& s) {
         s.peers = {claimant(1, kLie), claimant(2, kLie)};
         for (int n = 10; n < 17; ++n) s.held.push_back(held(n, 101 + 10 * n, 110 + 10 * n));
       },
       0,
       {{peer(1), 1, 100}}},
      {"a peer's range size",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500)};
         s.peers[0].batch = 25;
       },
       10,
       {{peer(1), 11, 35}}},
      {"the peer in a turn, a light peer and a peer at our height ask for nothing",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500), claimant(2, 500), claimant(3, 10)};
         s.holder = peer(1);
         note_light(s, peer(2).ip, 600, std::nullopt);
       },
       10,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DownloadState state;
    c.setup(state);
    const size_t before = state.requests.size();
    std::vector<BlockRequest> planned = plan_requests(state, at(c.height, t0));
    EXPECT_EQ(asked(planned), c.expected);
    EXPECT_EQ(state.requests.size(), before + planned.size()) << "each registered";
    for (const BlockRequest& r : planned) EXPECT_EQ(r.deadline, t0 + kTimeout);
  }
}

// A liar (1) claims a height it never serves, again and again; an honest
// peer (2) at 91 is asked at once beside it. At the liar's deadline its
// range goes to the honest peer, and the liar, slow now, waits while the
// honest peer is free to serve.
TEST(DownloadPlanTest, ALiarsClaimsNeverExtendItsRequestNorKeepAnotherPeerWaiting) {
  DownloadState state;
  EXPECT_EQ(asked(claim_download(state, HeightClaim{peer(1), kLie}, at(0, t0))), (Asked{{peer(1), 1, 100}}));
  EXPECT_EQ(asked(claim_download(state, HeightClaim{peer(2), 91}, at(0, t0 + 1s))), (Asked{{peer(2), 1, 91}}));
  for (Time when : {t0 + 30s, t0 + kTimeout}) {
    EXPECT_TRUE(claim_download(state, HeightClaim{peer(1), kLie}, at(0, when)).empty());
    EXPECT_TRUE(expire_requests(state, at(0, when)).late.empty());
  }
  EXPECT_EQ(outstanding(state, peer(1)), request(1, 1, 100, t0 + kTimeout)) << "the first deadline stands";

  // The honest peer answers in full and goes on; the liar falls due.
  ASSERT_TRUE(take_request(state, peer(2)));
  mark_delivered(state, peer(2));
  state.held.push_back(held(2, 1, 91));
  EXPECT_EQ(asked(claim_download(state, HeightClaim{peer(2), 300}, at(0, t0 + 2s))), (Asked{{peer(2), 101, 200}}));
  const Time late = t0 + kTimeout + 1ms;
  Expired expired = expire_requests(state, at(0, late));
  ASSERT_EQ(expired.late.size(), 1u);
  EXPECT_EQ(expired.late[0].late.peer, peer(1));
  EXPECT_EQ(expired.late[0].standing, Standing::Slow) << "another peer claims those heights";
  EXPECT_EQ(asked(expired.next), (Asked{})) << "the heights the download waits for wait for the honest peer";
  EXPECT_TRUE(claim_download(state, HeightClaim{peer(1), kLie}, at(0, late)).empty());

  // Free again, the honest peer takes them.
  ASSERT_TRUE(take_request(state, peer(2)));
  state.held.push_back(held(2, 101, 200));
  EXPECT_EQ(asked(plan_requests(state, at(0, late))), (Asked{{peer(2), 92, 100}, {peer(1), 201, 250}}))
      << "a slow peer takes what the busy honest one cannot, at half its size";
}

// A peer late or short while another claims the same heights: slow, and
// disconnected at the third time; alone, it is asked again for half the
// range, down to one block, and later requests keep that size. A turn that
// falls due ends, and its resync with it.
TEST(DownloadPlanTest, WhatALateOrShortAnswerDoes) {
  {
    SCOPED_TRACE("alone");
    DownloadState state;
    ASSERT_EQ(claim_download(state, HeightClaim{peer(1), 250}, at(0, t0)).size(), 1u);
    Time now = t0;
    std::vector<uint64_t> ends;
    for (int i = 0; i < 8; ++i) {
      now += kTimeout + 1ms;
      Expired expired = expire_requests(state, at(0, now));
      ASSERT_EQ(expired.late.size(), 1u);
      EXPECT_EQ(expired.late[0].standing, Standing::Kept);
      ASSERT_EQ(expired.next.size(), 1u);
      EXPECT_EQ(expired.next[0].peer, peer(1));
      EXPECT_EQ(expired.next[0].from, 1u);
      ends.push_back(expired.next[0].to);
    }
    EXPECT_EQ(ends, (std::vector<uint64_t>{50, 25, 12, 6, 3, 1, 1, 1}));
    EXPECT_TRUE(expire_requests(state, at(0, now)).late.empty()) << "not overdue again at once";
    ASSERT_TRUE(take_request(state, peer(1)));
    EXPECT_EQ(asked(plan_requests(state, at(1, now))), (Asked{{peer(1), 2, 2}})) << "one block at a time";
  }
  {
    SCOPED_TRACE("beside another peer");
    DownloadState state;
    (void)claim_download(state, HeightClaim{peer(1), 500}, at(0, t0));
    (void)claim_download(state, HeightClaim{peer(2), 500}, at(0, t0));
    const BlockRequest late = *outstanding(state, peer(1));
    for (Standing expected : {Standing::Slow, Standing::Slow, Standing::Disconnect}) {
      EXPECT_EQ(mark_slow(state, late, false), expected);
    }
    EXPECT_EQ(mark_slow(state, *outstanding(state, peer(2)), true), Standing::Kept) << "the only other peer is slow";
    mark_delivered(state, peer(1));
    EXPECT_EQ(mark_slow(state, *outstanding(state, peer(2)), true), Standing::Slow)
        << "no longer once it answered in full";
  }
  {
    SCOPED_TRACE("a turn");
    DownloadState state;
    ClaimOutcome turn = claim_turn(state, HeightClaim{peer(1), 90}, WantedRange{20, 31, false}, at(0, t0));
    ASSERT_EQ(turn.result, ClaimResult::Granted);
    EXPECT_EQ(turn.request, request(1, 20, 31, t0 + kTimeout, false)) << "a fork comparison is not cut";
    EXPECT_EQ(claim_turn(state, HeightClaim{peer(2), 90}, WantedRange{20, 31, false}, at(0, t0)).result,
              ClaimResult::Queued);
    core::testing::ScratchDir dir;
    const core::Blockchain chain = core::testing::open_test_chain(dir.path / "chain.db", core::ChainParams::testing());
    state.resync = core::branch_from(chain, core::Ledger::premine(), 0);
    Expired expired = expire_requests(state, at(30, t0 + kTimeout + 1ms));
    ASSERT_EQ(expired.late.size(), 1u);
    EXPECT_TRUE(expired.late[0].turn);
    EXPECT_FALSE(state.holder);
    EXPECT_FALSE(state.resync) << "a silent peer's branch is dropped at its time-out";
  }
}

// A turn supersedes the peer's range of the download proper: the range
// goes to others, and the answer to it is known when it comes.
TEST(DownloadPlanTest, ATurnTakesThePeersRangeBackAndKnowsItsLateAnswer) {
  DownloadState state;
  (void)claim_download(state, HeightClaim{peer(1), 500}, at(0, t0));
  (void)claim_download(state, HeightClaim{peer(2), 500}, at(0, t0));
  ASSERT_EQ(claim_turn(state, HeightClaim{peer(1), 500}, WantedRange{1, 40, false}, at(0, t0)).result,
            ClaimResult::Granted);
  EXPECT_EQ(outstanding(state, peer(1)), request(1, 1, 40, t0 + kTimeout, false));
  EXPECT_FALSE(answers_superseded(state, peer(1), 2));
  EXPECT_TRUE(answers_superseded(state, peer(1), 1));
  EXPECT_FALSE(answers_superseded(state, peer(1), 1)) << "once";
  (void)take_request(state, peer(2));
  EXPECT_EQ(asked(plan_requests(state, at(0, t0))), (Asked{{peer(2), 1, 100}}));
}

// A reply held as it arrives, its blocks still being checked: its heights
// count as brought, so its peer is asked the next range at once, but it is
// not taken until it is held checked; checked, it takes the arriving one's
// place, with what it covers.
TEST(DownloadPlanTest, AnArrivingReplyCoversItsHeightsButWaitsForItsChecks) {
  DownloadState state;
  ASSERT_EQ(asked(claim_download(state, HeightClaim{peer(2), 300}, at(0, t0))), (Asked{{peer(2), 1, 100}}));
  ASSERT_TRUE(take_request(state, peer(2)));
  HeldReply arriving = held(2, 1, 100);
  arriving.arriving = true;
  state.held.push_back(arriving);
  EXPECT_EQ(asked(plan_requests(state, at(0, t0 + 1s))), (Asked{{peer(2), 101, 200}}));

  state.applying = true;
  EXPECT_FALSE(next_held(state, 0)) << "its checks are not done";
  EXPECT_FALSE(state.applying);

  HeldReply checked = held(2, 1, 100);
  checked.covers_to = 40;  // it ends at a forged block #41
  hold_checked(state, checked);
  ASSERT_EQ(state.held.size(), 1u);
  EXPECT_FALSE(state.held[0].arriving);
  ASSERT_TRUE(take_request(state, peer(2)));
  EXPECT_EQ(asked(drop_claim(state, peer(2), at(0, t0 + 2s))), (Asked{}));
  claim_download(state, HeightClaim{peer(3), 300}, at(0, t0 + 2s));
  EXPECT_EQ(outstanding(state, peer(3)), request(3, 41, 140, t0 + 2s + kTimeout))
      << "the heights after the forged block are asked of another peer";
  std::optional<HeldReply> next = next_held(state, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->covers_to, 40u);
}

// A connection whose handling of a reply ended before the reply was held
// checked (an exception) leaves no arriving reply behind to hold its
// heights: they go to the next peer.
TEST(DownloadPlanTest, AConnectionThatEndsTakesItsArrivingReplyWithIt) {
  DownloadState state;
  ASSERT_EQ(asked(claim_download(state, HeightClaim{peer(2), 300}, at(0, t0))), (Asked{{peer(2), 1, 100}}));
  ASSERT_TRUE(take_request(state, peer(2)));
  HeldReply arriving = held(2, 1, 100);
  arriving.arriving = true;
  state.held.push_back(arriving);
  claim_download(state, HeightClaim{peer(3), 300}, at(0, t0));
  EXPECT_EQ(outstanding(state, peer(3)), request(3, 201, 300, t0 + kTimeout)) << "peer 2 was asked 101..200";
  ASSERT_TRUE(take_request(state, peer(3)));
  EXPECT_EQ(asked(leave_download(state, peer(2), at(0, t0 + 1s))), (Asked{{peer(3), 1, 100}}));
  EXPECT_TRUE(state.held.empty());
}

// The held replies are taken in height order once the chain reaches the
// height below each, a turn's at once; with none to take, the right to
// apply is let go in the same step.
TEST(DownloadPlanTest, HeldRepliesAreTakenInHeightOrder) {
  DownloadState state;
  state.applying = true;
  state.held = {held(2, 201, 300), held(3, 101, 200)};
  EXPECT_FALSE(next_held(state, 0));
  EXPECT_FALSE(state.applying);
  state.applying = true;
  HeldReply turn = held(4, 5, 9);
  turn.turn = true;
  state.held.push_back(turn);
  std::vector<uint64_t> order;
  for (uint64_t height : {0, 100, 200}) {
    std::optional<HeldReply> next = next_held(state, height);
    ASSERT_TRUE(next);
    order.push_back(next->request.from);
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 101, 201}));
  EXPECT_TRUE(state.applying);
  EXPECT_FALSE(next_held(state, 300));
  EXPECT_FALSE(state.applying);
}

// Whatever order claims, deadlines, answers and departures come in, the
// bounds hold: one request per address, at most MAX_REQUESTS_IN_FLIGHT,
// each within the window above the tip when it was made and with a
// deadline ahead.
TEST(DownloadPlanTest, NoStepBreaksTheBounds) {
  enum Op { Claim, Expire, Answer, Leave, Turn };
  struct Step {
    Op op;
    int peer;
    std::chrono::milliseconds at;
  };
  // Nine claimants, more than the requests in flight; three answer and
  // claim again, and the rest fall due.
  auto crowd = [] {
    std::vector<Step> steps;
    for (int n = 1; n <= 9; ++n) steps.push_back({Claim, n, 0ms});
    for (int n = 2; n <= 4; ++n) steps.push_back({Answer, n, 1ms});
    for (int n = 2; n <= 3; ++n) steps.push_back({Claim, n, 2ms});
    steps.push_back({Expire, 0, kTimeout + 1ms});
    return steps;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{Claim, 1, 0ms}, {Claim, 1, kTimeout + 1ms}, {Claim, 2, kTimeout + 1ms}, {Claim, 1, kTimeout + 2ms}},
      {{Claim, 1, 0ms}, {Claim, 2, 1ms}, {Claim, 1, kTimeout + 1ms}, {Claim, 2, kTimeout + 1ms}},
      {{Claim, 1, 0ms}, {Claim, 2, 1ms}, {Claim, 3, 2ms}, {Expire, 0, kTimeout + 1ms}, {Leave, 2, kTimeout + 2ms}},
      {{Claim, 1, 0ms}, {Claim, 2, 1ms}, {Answer, 1, 2ms}, {Claim, 3, 3ms}, {Leave, 1, 4ms}, {Expire, 0, 3 * kTimeout}},
      {{Claim, 1, 0ms}, {Turn, 1, 1ms}, {Claim, 2, 2ms}, {Claim, 1, 3ms}, {Expire, 0, kTimeout + 3ms}},
      crowd(),
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    DownloadState state;
    const uint64_t height = 10;
    for (const Step& step : scripts[i]) {
      const Time now = t0 + step.at;
      switch (step.op) {
        case Claim:
          (void)claim_download(state, HeightClaim{peer(step.peer), kLie}, at(height, now));
          break;
        case Expire:
          (void)expire_requests(state, at(height, now));
          break;
        case Answer:
          if (std::optional<BlockRequest> r = take_request(state, peer(step.peer))) {
            HeldReply reply = held(step.peer, r->from, r->to);
            state.held.push_back(reply);
            (void)plan_requests(state, at(height, now));
          }
          break;
        case Leave:
          (void)leave_download(state, peer(step.peer), at(height, now));
          break;
        case Turn:
          (void)claim_turn(state, HeightClaim{peer(step.peer), kLie}, WantedRange{1, 5, false}, at(0, now));
          break;
      }
      EXPECT_LE(state.requests.size(), MAX_REQUESTS_IN_FLIGHT);
      for (size_t a = 0; a < state.requests.size(); ++a) {
        const BlockRequest& r = state.requests[a];
        if (step.op == Expire) {
          EXPECT_GE(r.deadline, now) << "nothing overdue after an expiry";
        }
        EXPECT_LE(r.to, height + DOWNLOAD_WINDOW);
        EXPECT_LE(r.to - r.from + 1, MAX_BLOCKS_PER_REQUEST);
        EXPECT_NE(state.holder, r.peer) << "a turn's peer has no range beside it";
        for (size_t b = a + 1; b < state.requests.size(); ++b) EXPECT_NE(r.peer.ip, state.requests[b].peer.ip);
      }
      if (state.holder) {
        ASSERT_TRUE(state.request);
        EXPECT_EQ(state.request->peer, *state.holder);
      }
    }
  }
}

}  // namespace
}  // namespace olvek::node
