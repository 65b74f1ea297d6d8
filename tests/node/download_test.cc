#include "node/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvek::node {
namespace {

using namespace std::chrono_literals;
using Time = DownloadClock::time_point;

constexpr std::chrono::milliseconds kTimeout = 60'000ms;
constexpr uint64_t kLie = 1'000'000'000'000;
const Time t0 = Time{} + 1h;

SocketAddr peer(int n) { return *parse_socket_addr("127.0.0." + std::to_string(n) + ":8333"); }

// The slot and its state, driven as the block handling drives them.
struct Slot {
  DownloadState state;

  // A peer at `claimed` asks for the heights above `height`.
  ClaimOutcome claim(int n, uint64_t claimed, uint64_t height, Time now) {
    return claim_slot(state, SlotClaim{peer(n), claimed}, WantedRange{height + 1, claimed, true}, height, now,
                      kTimeout);
  }
  std::optional<Expiry> expire(uint64_t height, Time now) { return expire_request(state, height, now, kTimeout); }
  // The holder's answer arrives; it asks on from `height` or lets go.
  void answered(uint64_t height, Time now) {
    state.request.reset();
    if (state.claimed > height) {
      (void)claim_slot(state, SlotClaim{*state.holder, state.claimed}, WantedRange{height + 1, state.claimed, true},
                       height, now, kTimeout);
    } else {
      (void)leave_slot(state, *state.holder, height, now, kTimeout);
    }
  }
  std::vector<SlotClaim> line() const { return {state.waiting.begin(), state.waiting.end()}; }
};

BlockRequest request(int n, uint64_t from, uint64_t to, Time deadline, bool divisible = true) {
  return BlockRequest{peer(n), from, to, deadline, 0, divisible};
}

// A liar (1) claims a height it never serves and claims it again and again;
// an honest peer (2) at 91 waits in line and gets the next turn at the
// liar's first deadline; the liar, at the back of the line, gets its turn
// again only after the honest peer's.
TEST(DownloadSlotTest, TheHoldersClaimsNeverExtendItsTurnAndALateHolderGoesToTheBack) {
  Slot slot;
  ClaimOutcome first = slot.claim(1, kLie, 0, t0);
  EXPECT_EQ(first.result, ClaimResult::Granted);
  EXPECT_EQ(first.request, request(1, 1, 100, t0 + kTimeout));
  EXPECT_EQ(slot.claim(2, 91, 0, t0 + 1s).result, ClaimResult::Queued);
  for (Time at : {t0 + 30s, t0 + 59s, t0 + kTimeout}) {
    ClaimOutcome again = slot.claim(1, kLie, 0, at);
    EXPECT_EQ(again.result, ClaimResult::Outstanding);
    EXPECT_FALSE(again.expiry);
  }
  EXPECT_EQ(slot.state.request, request(1, 1, 100, t0 + kTimeout)) << "the first deadline stands";
  EXPECT_EQ(slot.claim(2, 91, 0, t0 + 2s).result, ClaimResult::Queued);
  EXPECT_EQ(slot.line(), (std::vector<SlotClaim>{{peer(2), 91}})) << "one place in line";

  const Time late = t0 + kTimeout + 1ms;
  std::optional<Expiry> expiry = slot.expire(0, late);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->late, peer(1));
  EXPECT_EQ(expiry->next, request(2, 1, 91, late + kTimeout));
  EXPECT_EQ(slot.state.holder, peer(2));
  EXPECT_EQ(slot.line(), (std::vector<SlotClaim>{{peer(1), kLie}}));

  EXPECT_EQ(slot.claim(1, kLie, 0, late + 1s).result, ClaimResult::Queued) << "no turn before the others had theirs";
  EXPECT_EQ(slot.state.holder, peer(2));
  slot.answered(91, late + 2s);
  EXPECT_EQ(slot.state.holder, peer(1)) << "its turn comes after the honest one's";
  EXPECT_EQ(slot.state.request, request(1, 92, 191, late + 2s + kTimeout));
}

// With nobody waiting, a request that goes unanswered is asked again for
// half its range, down to one block, and the turn's later requests keep
// the size; a fork comparison is asked again whole. A new turn starts at
// the full size.
TEST(DownloadSlotTest, ALateRequestWithNobodyWaitingIsAskedAgainForHalf) {
  Slot slot;
  ASSERT_EQ(slot.claim(1, 250, 0, t0).result, ClaimResult::Granted);
  Time now = t0;
  std::vector<uint64_t> ends;
  for (int i = 0; i < 8; ++i) {
    now += kTimeout + 1ms;
    std::optional<Expiry> expiry = slot.expire(0, now);
    ASSERT_TRUE(expiry);
    EXPECT_EQ(expiry->late, peer(1));
    EXPECT_EQ(expiry->next, slot.state.request);
    ends.push_back(expiry->next.to);
  }
  EXPECT_EQ(ends, (std::vector<uint64_t>{50, 25, 12, 6, 3, 1, 1, 1}));
  EXPECT_FALSE(slot.expire(0, now)) << "not overdue again at once";
  slot.answered(1, now);
  EXPECT_EQ(slot.state.request, request(1, 2, 2, now + kTimeout)) << "one block at a time";

  slot.state.request.reset();
  ASSERT_EQ(claim_slot(slot.state, SlotClaim{peer(1), 250}, WantedRange{20, 31, false}, 30, now, kTimeout).result,
            ClaimResult::Granted);
  EXPECT_EQ(slot.state.request, request(1, 20, 31, now + kTimeout, false)) << "a fork comparison is not cut";
  now += kTimeout + 1ms;
  ASSERT_TRUE(slot.expire(30, now));
  EXPECT_EQ(slot.state.request, request(1, 20, 31, now + kTimeout, false));

  EXPECT_FALSE(leave_slot(slot.state, peer(1), 30, now, kTimeout));
  EXPECT_EQ(slot.claim(2, 250, 30, now).request, request(2, 31, 130, now + kTimeout));
}

// Whatever order claims, deadlines, answers and departures come in, a
// peer never holds the slot without a request of its own, whose deadline
// ends its turn: each step is one decision over the whole slot, so no
// claim can wipe the request another peer's claim just registered.
TEST(DownloadSlotTest, NoStepLeavesAHolderWithoutItsOwnRequest) {
  enum Op { Claim, Expire, Answer, Leave };
  struct Step {
    Op op;
    int peer;  // for claims and departures
    std::chrono::milliseconds at;
  };
  const std::vector<std::vector<Step>> scripts = {
      // The holder claims again just as its request falls due, and another
      // peer claims right after.
      {{Claim, 1, 0ms}, {Claim, 1, kTimeout + 1ms}, {Claim, 2, kTimeout + 1ms}, {Claim, 1, kTimeout + 2ms}},
      {{Claim, 1, 0ms}, {Claim, 2, 1ms}, {Claim, 1, kTimeout + 1ms}, {Claim, 2, kTimeout + 1ms}},
      {{Claim, 1, 0ms}, {Claim, 2, 1ms}, {Claim, 3, 2ms}, {Expire, 0, kTimeout + 1ms}, {Leave, 2, kTimeout + 2ms}},
      {{Claim, 1, 0ms}, {Claim, 2, 1ms}, {Answer, 0, 2ms}, {Claim, 3, 3ms}, {Leave, 1, 4ms}, {Expire, 0, 3 * kTimeout}},
      {{Claim, 1, 0ms}, {Leave, 1, 1ms}, {Claim, 2, 2ms}, {Claim, 1, 3ms}, {Expire, 0, kTimeout + 3ms}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    Slot slot;
    for (const Step& step : scripts[i]) {
      const Time now = t0 + step.at;
      switch (step.op) {
        case Claim:
          (void)slot.claim(step.peer, 500, 10, now);
          break;
        case Expire:
          (void)slot.expire(10, now);
          break;
        case Answer:
          slot.answered(10, now);
          break;
        case Leave:
          (void)leave_slot(slot.state, peer(step.peer), 10, now, kTimeout);
          break;
      }
      if (slot.state.holder) {
        ASSERT_TRUE(slot.state.request);
        EXPECT_EQ(slot.state.request->peer, *slot.state.holder);
        EXPECT_GT(slot.state.request->deadline, now);
      }
    }
  }
}

}  // namespace
}  // namespace olvek::node
