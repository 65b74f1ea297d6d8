#include "node/download.h"

#include <gtest/gtest.h>

#include <algorithm>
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
      {"at the bound only the next height is asked, alone while no peer that answered in full has it",
       [](DownloadState& s) {
         s.peers = {claimant(1, kLie), claimant(2, kLie), claimant(3, kLie)};
         s.peers[2].slow = true;
         for (int n = 10; n < 17; ++n) s.held.push_back(held(n, 101 + 10 * n, 110 + 10 * n));
       },
       0,
       {{peer(1), 1, 100}, {peer(2), 1, 1}}},
      {"a peer that answered in full asks for the next height before any above it",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500), claimant(2, 500)};
         s.peers[1].proven = true;
         s.requests = {request(1, 1, 100, t0)};
       },
       0,
       {{peer(2), 1, 100}}},
      {"the reply being applied covers its heights",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500)};
         s.applying = true;
         s.applying_to = 100;
       },
       11,
       {{peer(1), 101, 200}}},
      {"a peer's range size",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500)};
         s.peers[0].batch = 25;
       },
       10,
       {{peer(1), 11, 35}}},
      {"a peer whose chain is compared, a light peer and a peer at our height ask for nothing",
       [](DownloadState& s) {
         s.peers = {claimant(1, 500), claimant(2, 500), claimant(3, 10)};
         s.comparisons.push_back(Comparison{peer(1), request(1, 5, 15, t0, false), std::nullopt, t0});
         note_light(s.light, peer(2).ip, 600, std::nullopt);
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
// peer (2) at 91 is asked at once beside it, and once it has answered, for
// the rest of the liar's range, where the download waits. At the liar's
// deadline the liar, slow now, takes only heights past that one, and the
// honest peer, free again, is asked beside it for the height waited on.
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
  EXPECT_EQ(asked(claim_download(state, HeightClaim{peer(2), 300}, at(0, t0 + 2s))), (Asked{{peer(2), 92, 100}}))
      << "a peer that served asks first for the height the download waits on";
  const Time late = t0 + kTimeout + 1ms;
  Expired expired = expire_requests(state, at(0, late));
  ASSERT_EQ(expired.late.size(), 1u);
  EXPECT_EQ(expired.late[0].late.peer, peer(1));
  EXPECT_EQ(expired.late[0].standing, Standing::Slow) << "another peer claims those heights";
  EXPECT_EQ(asked(expired.next), (Asked{{peer(1), 101, 150}}))
      << "a slow peer takes what lies past the height waited on, at half its size";
  EXPECT_TRUE(claim_download(state, HeightClaim{peer(1), kLie}, at(0, late)).empty());

  // Free again, the honest peer takes the height waited on beside the liar.
  ASSERT_TRUE(take_request(state, peer(2)));
  state.held.push_back(held(2, 92, 100));
  EXPECT_EQ(asked(plan_requests(state, at(0, late))), (Asked{{peer(2), 101, 150}}));
}

// A peer late or short while another claims the same heights: slow, and
// disconnected at the third time; alone, it is asked again for half the
// range, down to one block, and later requests keep that size.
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
}

// A branch from the genesis block of `blocks` blocks at the test
// difficulty, as a comparison holds one beside the chain.
core::Branch branch_of(const core::Blockchain& chain, uint64_t blocks) {
  core::Branch branch = core::branch_from(chain, core::Ledger::premine(), 0);
  core::Block tip = chain.tip();
  for (uint64_t h = 1; h <= blocks; ++h) {
    tip = core::testing::block_on(tip, core::testing::test_key(9).public_key, {},
                                  core::GENESIS_TIMESTAMP_MS + h * core::RETARGET_TARGET_MS / 10, 1);
    EXPECT_TRUE(branch.extend(tip, core::TxRule::Sync).ok());
  }
  return branch;
}

// Comparisons run side by side, one per address, MAX_COMPARISONS at once;
// a claim that finds no place waits, the newest of each address, and takes
// the first place that frees, oldest first. A comparison goes on while its
// peer has no request outstanding.
TEST(DownloadComparisonTest, SideBySideAndWaitingForAPlace) {
  static_assert(MAX_COMPARISONS == 4);
  DownloadState state;
  const WantedRange fork{20, 31, false};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const ClaimOutcome granted = claim_comparison(state, HeightClaim{peer(n), 90}, fork, at(0, t0));
    ASSERT_EQ(granted.result, ClaimResult::Granted);
    BlockRequest expected = request(n, 20, 31, t0 + kTimeout, false);
    expected.compares = true;
    EXPECT_EQ(granted.request, expected) << "a fork comparison is not cut";
  }
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(1), 90}, fork, at(0, t0)).result, ClaimResult::Outstanding);
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(5), 90}, WantedRange{1, 9, false}, at(0, t0)).result,
            ClaimResult::Waiting);
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(5), 95}, WantedRange{5, 15, false}, at(0, t0)).result,
            ClaimResult::Waiting);
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(6), 90}, fork, at(0, t0)).result, ClaimResult::Waiting);
  EXPECT_EQ(state.waiting.size(), 2u) << "the newest of each address";

  ASSERT_TRUE(take_request(state, peer(1)));
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(1), 90}, WantedRange{32, 90, true}, at(0, t0 + 1s)).request,
            (BlockRequest{peer(1), 32, 90, t0 + 1s + kTimeout, 0, true, true}))
      << "its comparison goes on";

  EXPECT_EQ(asked(drop_claim(state, peer(2), at(0, t0 + 2s))), (Asked{{peer(5), 5, 15}}))
      << "the first waiting takes the freed place";
  EXPECT_TRUE(comparing(state, peer(5).ip));
  EXPECT_EQ(asked(leave_download(state, peer(3), at(0, t0 + 3s))), (Asked{{peer(6), 20, 31}}));
  EXPECT_TRUE(state.waiting.empty());

  // A second connection from a compared address waits for the first.
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(4, 1), 90}, fork, at(0, t0)).result, ClaimResult::Waiting);
  EXPECT_EQ(asked(drop_claim(state, peer(5), at(0, t0 + 4s))), (Asked{})) << "the address still compares";
  EXPECT_EQ(asked(drop_claim(state, peer(4), at(0, t0 + 4s))), (Asked{{peer(4, 1), 20, 31}}));
}

// A comparison that falls due, with its request outstanding or while its
// reply is handled, ends: it counts against its peer (the third time bans
// it), the part of its branch delivered so far is noted light whatever its
// peer claims, and its peer waits a whole time-out before it takes a place
// again, so that others go first.
TEST(DownloadComparisonTest, OneThatFallsDueCountsAgainstItsPeer) {
  core::testing::ScratchDir dir;
  const core::Blockchain chain = core::testing::open_test_chain(dir.path / "chain.db", core::ChainParams::testing());
  DownloadState state;
  (void)claim_download(state, HeightClaim{peer(1), 500}, at(0, t0));
  ASSERT_EQ(claim_comparison(state, HeightClaim{peer(1), 500}, WantedRange{1, 5, true}, at(0, t0)).result,
            ClaimResult::Granted);
  comparison_of(state, peer(1))->beside = branch_of(chain, 3);
  const core::Hash32 delivered = comparison_of(state, peer(1))->beside->blocks().back().hash;
  EXPECT_EQ(first_deadline(state), t0 + kTimeout);
  EXPECT_TRUE(expire_requests(state, at(0, t0 + kTimeout)).late.empty()) << "not before its deadline";

  Time now = t0 + kTimeout + 1ms;
  Expired expired = expire_requests(state, at(0, now));
  ASSERT_EQ(expired.late.size(), 1u);
  EXPECT_TRUE(expired.late[0].compares);
  EXPECT_EQ(expired.late[0].standing, Standing::Slow);
  EXPECT_FALSE(comparing(state, peer(1).ip));
  const std::optional<LightTip> light = light_branch(state.light, delivered);
  ASSERT_TRUE(light) << "what it delivered is known light";
  EXPECT_EQ(light->height, 3u);
  EXPECT_TRUE(known_light(state.light, peer(1).ip, 500)) << "whatever it claims";

  // Benched: another peer's evidence takes the place first.
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(1), 600}, WantedRange{1, 5, false}, at(0, now)).result,
            ClaimResult::Waiting);
  EXPECT_EQ(claim_comparison(state, HeightClaim{peer(2), 600}, WantedRange{1, 5, false}, at(0, now)).result,
            ClaimResult::Granted);
  EXPECT_EQ(first_deadline(state), now + kTimeout);
  now += kTimeout;
  ASSERT_TRUE(take_request(state, peer(2)));  // its reply is being handled
  expired = expire_requests(state, at(0, now));
  EXPECT_EQ(asked(expired.next), (Asked{{peer(1), 1, 5}})) << "once its time-out is over";

  // Falling due while its reply is handled ends it too; the third miss bans.
  ASSERT_EQ(expired.late.size(), 0u) << "peer 2's reply came before its deadline";
  now += kTimeout + 1ms;
  expired = expire_requests(state, at(0, now));
  ASSERT_EQ(expired.late.size(), 2u);
  for (const Expiry& e : expired.late) EXPECT_TRUE(e.compares);
  EXPECT_FALSE(comparing(state, peer(2).ip)) << "ended though no request of it was outstanding";
  (void)claim_comparison(state, HeightClaim{peer(1), 600}, WantedRange{1, 5, false}, at(0, now + kTimeout));
  expired = expire_requests(state, at(0, now + 2 * kTimeout + 1ms));
  ASSERT_EQ(expired.late.size(), 1u);
  EXPECT_EQ(expired.late[0].standing, Standing::Disconnect);
}

// A reply is matched with what its peer was asked by its heights alone:
// the range it was sent and has not answered that the reply fills to its
// end, else the oldest it fits.
TEST(DownloadReplyTest, AReplysHeightsAreCheckedAgainstWhatWasAsked) {
  auto blocks = [](std::vector<uint64_t> indices) {
    std::vector<core::Block> out;
    for (uint64_t index : indices) {
      core::Block block;
      block.index = index;
      out.push_back(block);
    }
    return out;
  };
  auto range = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t h = from; h <= to; ++h) out.push_back(h);
    return out;
  };
  struct Case {
    const char* label;
    std::vector<Span> sent;  // the last one outstanding
    std::vector<uint64_t> indices;
    ReplyFit fit;
    uint64_t index = 0;
  };
  const std::vector<Case> cases = {
      {"the answer", {{1, 100}}, range(1, 100), ReplyFit::Answer},
      {"a first part of it", {{1, 100}}, range(1, 40), ReplyFit::Answer},
      {"an empty one", {{1, 100}}, {}, ReplyFit::Answer},
      {"one index above the request", {{1, 100}}, range(1, 101), ReplyFit::Forged, 101},
      {"blocks 1..199 and one at the top of the range of u64",
       {{1, 100}},
       [&] {
         std::vector<uint64_t> out = range(1, 199);
         out.push_back(UINT64_MAX);
         return out;
       }(),
       ReplyFit::Forged,
       UINT64_MAX},
      {"the top of u64 alone", {{1, 100}}, {UINT64_MAX}, ReplyFit::Forged, UINT64_MAX},
      {"a height that wraps to 0", {{1, 100}}, {UINT64_MAX, 0}, ReplyFit::Forged, 0},
      {"not from the first height asked", {{1, 100}}, range(2, 50), ReplyFit::Forged, 2},
      {"a gap", {{1, 100}}, {1, 2, 4}, ReplyFit::Forged, 4},
      {"the late answer to a range asked of another peer since",
       {{1, 100}, {101, 150}},
       range(1, 100),
       ReplyFit::Earlier},
      {"the late answer to a range asked again smaller", {{1, 100}, {1, 50}}, range(1, 100), ReplyFit::Answer},
      {"an empty late answer, which says nothing of the range asked since", {{1, 100}, {1, 50}}, {}, ReplyFit::Earlier},
      {"the answer to a range given back for a comparison", {{101, 200}, {5, 15}}, range(101, 200), ReplyFit::Earlier},
      {"the answer to the range asked after one passed over",
       {{1, 100}, {101, 150}},
       range(101, 150),
       ReplyFit::Answer},
      {"nothing asked", {}, range(1, 10), ReplyFit::Unasked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DownloadState state;
    DownloadPeer p = claimant(1, 500);
    p.sent.assign(c.sent.begin(), c.sent.end());
    state.peers.push_back(p);
    if (!c.sent.empty()) state.requests.push_back(request(1, c.sent.back().from, c.sent.back().to, t0));
    const ReplyCheck check = check_reply(state, peer(1), blocks(c.indices));
    EXPECT_EQ(check.fit, c.fit);
    if (c.fit == ReplyFit::Forged) {
      EXPECT_EQ(check.index, c.index);
    }
  }
  // Two requests planned at once reach the peer the other way round: the
  // later one is answered first, the earlier one still fits when its
  // answer comes, after a third was sent.
  {
    DownloadState state;
    DownloadPeer p = claimant(1, 500);
    p.sent = {{1, 100}, {5, 15}};
    state.peers.push_back(p);
    state.requests.push_back(request(1, 5, 15, t0));
    EXPECT_EQ(check_reply(state, peer(1), blocks(range(5, 15))).fit, ReplyFit::Answer);
    ASSERT_TRUE(take_request(state, peer(1)));
    state.peers[0].sent.push_back({16, 30});
    state.requests.push_back(request(1, 16, 30, t0));
    EXPECT_EQ(check_reply(state, peer(1), blocks(range(1, 100))).fit, ReplyFit::Earlier) << "not forged";
    EXPECT_EQ(check_reply(state, peer(1), blocks(range(16, 30))).fit, ReplyFit::Answer);
  }
  // The range given back is answered first, then the comparison's.
  DownloadState state;
  (void)claim_download(state, HeightClaim{peer(1), 500}, at(0, t0));
  (void)claim_download(state, HeightClaim{peer(2), 500}, at(0, t0));
  ASSERT_EQ(claim_comparison(state, HeightClaim{peer(1), 500}, WantedRange{1, 40, false}, at(0, t0)).result,
            ClaimResult::Granted);
  EXPECT_EQ(check_reply(state, peer(1), blocks(range(1, 100))).fit, ReplyFit::Answer)
      << "the late answer covers the comparison's range and stands for it";
  ASSERT_TRUE(take_request(state, peer(1)));
  EXPECT_EQ(check_reply(state, peer(1), blocks(range(1, 40))).fit, ReplyFit::Earlier);
  EXPECT_EQ(check_reply(state, peer(1), blocks(range(1, 40))).fit, ReplyFit::Unasked) << "once";
  (void)take_request(state, peer(2));
  EXPECT_EQ(asked(plan_requests(state, at(0, t0))), (Asked{{peer(2), 1, 100}})) << "the range went to the others";
}

// A held reply or a request that reaches the top of the range of u64 can
// make no loop over heights wrap: the plan ends.
TEST(DownloadPlanTest, NoLoopOverHeightsWraps) {
  DownloadState state;
  state.peers = {claimant(1, UINT64_MAX), claimant(2, UINT64_MAX)};
  HeldReply top = held(3, 1, 100);
  top.covers_to = UINT64_MAX;
  state.held.push_back(top);
  state.requests.push_back(request(4, 1, UINT64_MAX, t0 + kTimeout));
  EXPECT_EQ(asked(plan_requests(state, at(0, t0))), (Asked{}));
  state.held.clear();
  EXPECT_EQ(asked(plan_requests(state, at(0, t0))), (Asked{{peer(1), 1, 100}, {peer(2), 1, 100}}))
      << "the next height is with a peer not yet proven";
}

// Announcing one block again and again: at the eighth repeat within a
// minute a peer's comparison and evidence go, at the sixteenth it is
// banned. Each block's repeats count on their own (an honest node announces
// a few blocks again as tips race), and a new minute starts them afresh.
TEST(DownloadAnnouncementTest, RepeatsLoseThePlaceThenBan) {
  DownloadState state;
  core::Hash32 a{}, b{}, c{};
  a[0] = 1;
  b[0] = 2;
  c[0] = 3;
  for (const core::Hash32& h : {a, b, c}) EXPECT_EQ(note_announcement(state, peer(1), h, t0), Announced::New);
  ASSERT_EQ(claim_comparison(state, HeightClaim{peer(1), 90}, WantedRange{20, 31, false}, at(0, t0)).result,
            ClaimResult::Granted);
  for (int i = 0; i < 2 * 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(note_announcement(state, peer(1), i % 2 ? a : b, t0 + 1s), Announced::Repeated);
  }
  EXPECT_TRUE(comparing(state, peer(1).ip)) << "seven repeats of each of two blocks";
  std::vector<Announced> seen;
  for (int i = 0; i < 16; ++i) seen.push_back(note_announcement(state, peer(1), c, t0 + 1s));
  EXPECT_EQ(seen[6], Announced::Repeated);
  EXPECT_EQ(seen[7], Announced::Drop);
  EXPECT_FALSE(comparing(state, peer(1).ip)) << "its place went";
  EXPECT_EQ(seen[14], Announced::Repeated);
  EXPECT_EQ(seen[15], Announced::Ban);
  EXPECT_EQ(note_announcement(state, peer(2), c, t0 + 1s), Announced::New) << "counted for each address";
  const auto later = t0 + 1s + ANNOUNCEMENT_WINDOW + 1s;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(note_announcement(state, peer(1), c, later), Announced::Repeated) << "a new minute";
  }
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
// height below each, a comparison's at once; with none to take, the right to
// apply is let go in the same step.
TEST(DownloadPlanTest, HeldRepliesAreTakenInHeightOrder) {
  DownloadState state;
  state.applying = true;
  state.held = {held(2, 201, 300), held(3, 101, 200)};
  EXPECT_FALSE(next_held(state, 0));
  EXPECT_FALSE(state.applying);
  state.applying = true;
  HeldReply compared = held(4, 5, 9);
  compared.compares = true;
  state.held.push_back(compared);
  std::vector<uint64_t> order;
  for (uint64_t height : {0, 100, 200}) {
    std::optional<HeldReply> next = next_held(state, height);
    ASSERT_TRUE(next);
    order.push_back(next->request.from);
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 101, 201}));
  EXPECT_TRUE(state.applying);
  EXPECT_EQ(state.applying_to, 300u) << "the heights of the one taken count as brought";
  EXPECT_FALSE(next_held(state, 300));
  EXPECT_FALSE(state.applying);
  EXPECT_EQ(state.applying_to, 0u);
}

// Whatever order claims, comparisons, deadlines, answers and departures
// come in, the bounds hold: one request per address, at most
// MAX_REQUESTS_IN_FLIGHT of more than one height (past the bound, the
// height waited for alone), each within the window above the tip when it
// was made and with a deadline ahead; at most MAX_COMPARISONS, one per
// address, whose peers have no range of the download proper beside them.
TEST(DownloadPlanTest, NoStepBreaksTheBounds) {
  enum Op { Claim, Expire, Answer, Leave, Compare };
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
      {{Claim, 1, 0ms}, {Compare, 1, 1ms}, {Claim, 2, 2ms}, {Claim, 1, 3ms}, {Expire, 0, kTimeout + 3ms}},
      {{Compare, 1, 0ms},
       {Compare, 2, 0ms},
       {Compare, 3, 0ms},
       {Compare, 4, 0ms},
       {Compare, 5, 0ms},
       {Claim, 6, 1ms},
       {Leave, 2, 2ms},
       {Expire, 0, kTimeout + 1ms},
       {Compare, 1, kTimeout + 2ms},
       {Expire, 0, 3 * kTimeout}},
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
        case Compare:
          (void)claim_comparison(state, HeightClaim{peer(step.peer), kLie}, WantedRange{1, 5, false}, at(0, now));
          break;
      }
      EXPECT_LE(std::count_if(state.requests.begin(), state.requests.end(),
                              [](const BlockRequest& r) { return r.to > r.from; }),
                MAX_REQUESTS_IN_FLIGHT);
      for (size_t a = 0; a < state.requests.size(); ++a) {
        const BlockRequest& r = state.requests[a];
        if (step.op == Expire) {
          EXPECT_GE(r.deadline, now) << "nothing overdue after an expiry";
        }
        EXPECT_LE(r.to, height + DOWNLOAD_WINDOW);
        EXPECT_LE(r.to - r.from + 1, MAX_BLOCKS_PER_REQUEST);
        EXPECT_FALSE(comparing(state, r.peer.ip)) << "a compared peer has no range beside its comparison";
        for (size_t b = a + 1; b < state.requests.size(); ++b) EXPECT_NE(r.peer.ip, state.requests[b].peer.ip);
      }
      EXPECT_LE(state.comparisons.size(), MAX_COMPARISONS);
      for (size_t a = 0; a < state.comparisons.size(); ++a) {
        if (step.op == Expire) {
          EXPECT_GE(state.comparisons[a].deadline, now);
        }
        for (size_t b = a + 1; b < state.comparisons.size(); ++b) {
          EXPECT_NE(state.comparisons[a].peer.ip, state.comparisons[b].peer.ip);
        }
      }
    }
  }
}

}  // namespace
}  // namespace olvek::node
