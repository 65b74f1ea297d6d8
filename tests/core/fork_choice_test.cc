#include "core/fork_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace olvek::core {
namespace {

// An announcement at `index` on a chain at `height` whose next block needs
// `difficulty` shows its work when it meets the difficulty its height can
// have at least: every retarget between may lower it by 2, not below 1.
TEST(ForkChoiceTest, TheLeastDifficultyOfAHeightAhead) {
  struct Case {
    uint64_t index, height;
    uint32_t difficulty, least;
  } cases[] = {
      {51, 50, 14, 14}, {60, 50, 14, 14}, {61, 50, 14, 12},       {71, 50, 14, 10}, {61, 59, 14, 12},
      {61, 60, 14, 14}, {300, 50, 14, 1}, {UINT64_MAX, 0, 30, 1}, {12, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " above " + std::to_string(c.height));
    EXPECT_EQ(least_difficulty_at(c.index, c.height, c.difficulty), c.least);
  }
}

ChainWork bits(uint32_t difficulty, uint64_t blocks) { return ChainWork::of_block(difficulty).times(blocks); }

// A view at difficulty 1 everywhere, where a block's work is 2 and more
// work is more height: the peer's blocks from `lowest` to `incoming`.
ForkView at_one_bit(uint64_t height, uint64_t incoming, uint64_t lowest, std::optional<uint64_t> fork,
                    std::optional<uint64_t> peer) {
  ForkView view;
  view.height = height;
  view.incoming = incoming;
  view.lowest = lowest;
  view.fork_point = fork;
  view.peer_height = peer;
  if (fork) {
    view.ours = bits(1, height - *fork);
    view.theirs = bits(1, incoming - *fork);
    view.reached = incoming;
    view.next_difficulty = 1;
  }
  return view;
}

// A view of a branch from `fork` to `reached` with explicit works.
ForkView weighed(uint64_t height, uint64_t fork, const ChainWork& ours, uint64_t reached, const ChainWork& theirs,
                 uint32_t next_difficulty, std::optional<uint64_t> peer) {
  ForkView view;
  view.height = height;
  view.incoming = reached;
  view.lowest = fork + 1;
  view.fork_point = fork;
  view.peer_height = peer;
  view.ours = ours;
  view.theirs = theirs;
  view.reached = reached;
  view.next_difficulty = next_difficulty;
  return view;
}

// `view` with the local tip's hash and the peer's at `reached` starting with
// the bytes given.
ForkView with_tips(ForkView view, uint8_t ours, uint8_t theirs) {
  view.our_tip[0] = ours;
  view.their_tip[0] = theirs;
  return view;
}

// The most work wins at any depth, and of two with as much work the lower
// tip hash; without a fork point, the resync rule chooses what to download.
TEST(ForkPlanTest, WorkAndResyncRulesAtTheirBoundaries) {
  using enum ForkPlan;
  const std::optional<uint64_t> none;
  // The forged chain of the attack on a 44-block chain mined at 14 bits:
  // 52 blocks from the genesis block, their timestamps spaced so that each
  // retarget took 2 bits off.
  ChainWork forged = bits(14, 10) + bits(12, 10) + bits(10, 10) + bits(8, 10) + bits(6, 10) + bits(4, 2);
  struct Case {
    const char* name;
    ForkView view;
    ForkPlan plan;
  } cases[] = {
      {"as much work, and the peer claims more", at_one_bit(30, 30, 26, 25, 40), Beside},
      {"as much work, and nothing more claimed", at_one_bit(30, 30, 26, 25, 30), Lighter},
      {"less work, from a shorter chain", at_one_bit(30, 28, 26, 25, none), Lighter},
      {"a list below ours, sharing nothing", at_one_bit(30, 12, 1, none, 900), NoAncestor},
      {"a list below ours, sharing nothing, from 2", at_one_bit(30, 12, 2, none, 900), LookBack},
      {"depth 5, 10 blocks' work more", at_one_bit(30, 40, 26, 25, none), Reorganise},
      {"depth 15, 3 blocks' work more", at_one_bit(30, 33, 16, 15, none), Reorganise},
      {"depth 10, one block's work more", at_one_bit(30, 31, 21, 20, none), Reorganise},
      {"depth 11, one block's work more", at_one_bit(30, 31, 20, 19, none), Reorganise},
      {"depth 30 to genesis, one block's work more", at_one_bit(30, 31, 1, 0, none), Reorganise},
      {"depth 30 to genesis, as much work", at_one_bit(30, 30, 1, 0, none), Lighter},
      {"depth 5000, one unit more", weighed(6000, 1000, bits(2, 5000), 6000, bits(2, 5000) + bits(0, 1), 2, none),
       Reorganise},
      {"depth 5000, one unit less, nothing more claimed",
       weighed(6000, 1000, bits(2, 5000), 5999, bits(2, 5000) - bits(0, 1), 2, none), Lighter},
      {"the forged longer chain from genesis", weighed(44, 0, bits(14, 44), 52, forged, 4, 52), Lighter},
      {"the forged chain, a few more claimed", weighed(44, 0, bits(14, 44), 52, forged, 4, 60), Lighter},
      {"the forged chain, ten thousand more claimed", weighed(44, 0, bits(14, 44), 52, forged, 4, 10'052), Beside},
      {"a shorter chain at a higher difficulty", weighed(40, 20, bits(1, 20), 30, bits(3, 10), 3, 30), Reorganise},
      {"equal work keeps ours", weighed(40, 37, bits(3, 3), 39, bits(3, 1) + bits(4, 1), 3, none), Lighter},
      {"equal work with a lower tip hash", with_tips(at_one_bit(30, 30, 26, 25, 30), 0x80, 0x7f), Reorganise},
      {"equal work with a higher tip hash", with_tips(at_one_bit(30, 30, 26, 25, 30), 0x7f, 0x80), Lighter},
      {"equal work 30 deep, a lower tip hash", with_tips(at_one_bit(30, 30, 1, 0, none), 0x80, 0x00), Reorganise},
      {"less work with a lower tip hash", with_tips(at_one_bit(30, 29, 26, 25, none), 0x80, 0x00), Lighter},
      {"equal work with a lower tip hash but more claimed", with_tips(at_one_bit(30, 30, 26, 25, 40), 0x80, 0x7f),
       Reorganise},
      {"one more unit of work than ours", weighed(40, 37, bits(3, 3), 38, bits(3, 3) + bits(0, 1), 3, none),
       Reorganise},
      {"no ancestor at 150, tip 161", at_one_bit(150, 161, 151, none, none), Resync},
      {"no ancestor at 150, tip 160, a list from 140", at_one_bit(150, 160, 140, none, none), LookBack},
      {"no ancestor at 150, tip 160, a list from 1", at_one_bit(150, 160, 1, none, none), NoAncestor},
      {"no ancestor at 150, tip 160, a list from 151", at_one_bit(150, 160, 151, none, none), LookBack},
      {"no ancestor at 199, tip 210", at_one_bit(199, 210, 190, none, 210), Resync},
      {"no ancestor at 200, tip 211, peer 500", at_one_bit(200, 211, 190, none, 500), LookBack},
      {"no ancestor at 200, tip 211, peer 500, a list from 1", at_one_bit(200, 211, 1, none, 500), NoAncestor},
      {"no ancestor at 200, tip 211, peer 501", at_one_bit(200, 211, 190, none, 501), Resync},
      {"no ancestor at 200, tip 501 standing in for the peer", at_one_bit(200, 501, 201, none, none), Resync},
      {"no ancestor at 500, tip 600, peer 800", at_one_bit(500, 600, 490, none, 800), LookBack},
      {"no ancestor at 500, tip 600, peer 800, a list from 2", at_one_bit(500, 600, 2, none, 800), LookBack},
      {"no ancestor at 500, tip 600, peer 800, a list from 1", at_one_bit(500, 600, 1, none, 800), NoAncestor},
      {"no ancestor at 500, tip 600, peer 800, a list from 501", at_one_bit(500, 600, 501, none, 800), LookBack},
      {"no ancestor at 500, tip 600, peer 801", at_one_bit(500, 600, 501, none, 801), Resync},
      {"no ancestor at 500, tip 510, peer 900, a list from 1", at_one_bit(500, 510, 1, none, 900), NoAncestor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_fork(c.view), c.plan);
  }
}

// The most work the rest of a branch could carry: each retarget height on
// the way raises the difficulty by 2 bits at most, up to 30.
TEST(ForkPlanTest, TheMostWorkTheRestOfABranchCouldCarry) {
  struct Case {
    uint64_t from, to;
    uint32_t difficulty;
    ChainWork most;
  } cases[] = {
      {5, 4, 1, {}},
      {1, 10, 1, bits(1, 10)},
      {1, 11, 1, bits(1, 10) + bits(3, 1)},
      {10, 11, 1, bits(1, 1) + bits(3, 1)},
      {11, 35, 26, bits(26, 10) + bits(28, 10) + bits(30, 5)},
      {7, 7, 30, bits(30, 1)},
      {1, UINT64_MAX, 30, bits(30, UINT64_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(most_work(c.from, c.to, c.difficulty), c.most);
  }
}

}  // namespace
}  // namespace olvek::core
