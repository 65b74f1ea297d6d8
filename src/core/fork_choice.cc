/*
 * Applies the fork-choice rule: judge_branch compares work with a tip-hash tie-break, most_work
 * and least_difficulty_at bound a branch retarget by retarget through next_difficulty, and
 * plan_fork turns a ForkView into a ForkPlan.
 */
#include "core/fork_choice.h"

#include <algorithm>

#include "core/block_rules.h"

namespace olvek::core {

BranchVerdict judge_branch(const ChainWork& ours, const ChainWork& theirs, const Hash32& our_tip,
                           const Hash32& their_tip) {
  // Equal work and identical tips give Lighter, and swapping the two sides never makes both
  // Heavier.
  const bool heavier = theirs > ours || (theirs == ours && their_tip < our_tip);
  return heavier ? BranchVerdict::Heavier : BranchVerdict::Lighter;
}

ChainWork most_work(uint64_t from, uint64_t to, uint32_t difficulty) {
  ChainWork most;
  for (uint64_t h = std::max<uint64_t>(from, 1); h <= to;) {
    const uint32_t raised = next_difficulty(difficulty, 0, 1);  // the fastest span there is
    // When even the fastest span cannot raise the difficulty, all remaining blocks carry equal
    // work, and one multiplication finishes the sum.
    if (raised <= difficulty) return most + ChainWork::of_block(difficulty).times(to - h + 1);
    // The blocks up to the next retarget height meet `difficulty`.
    const uint64_t retarget = h + (RETARGET_INTERVAL - h % RETARGET_INTERVAL) % RETARGET_INTERVAL;
    // With an interval of 10, h = 13 reaches retarget 20 and h = 20 stays at 20, so blocks 13..20
    // count at this difficulty.
    const uint64_t last = std::min(to, retarget);
    most += ChainWork::of_block(difficulty).times(last - h + 1);
    if (last == to) break;
    h = last + 1;
    difficulty = raised;
  }
  return most;
}

uint32_t least_difficulty_at(uint64_t index, uint64_t height, uint32_t difficulty) {
  if (index <= height + 1) return difficulty;
  // The retargets after the blocks height + 1 .. index - 1.
  uint64_t retargets = (index - 1) / RETARGET_INTERVAL - height / RETARGET_INTERVAL;
  // With an interval of 10, height 15 and index 33 give 32/10 − 15/10 = 2 retargets; a retarget
  // that lowers nothing ends the loop early.
  for (; retargets > 0; --retargets) {
    const uint32_t lower = next_difficulty(difficulty, 0, UINT64_MAX);  // the slowest span there is
    if (lower >= difficulty) break;
    difficulty = lower;
  }
  return difficulty;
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
  if (judge_branch(view.ours, view.theirs, view.our_tip, view.their_tip) == BranchVerdict::Heavier) {
    return ForkPlan::Reorganise;
  }
  const uint64_t claimed = std::max(view.incoming, view.peer_height.value_or(0));
  // This needs strictly more work: if every claimed height could at best tie our work, the branch
  // is judged Lighter rather than fetched.
  if (claimed > view.reached && view.theirs + most_work(view.reached + 1, claimed, view.next_difficulty) > view.ours) {
    return ForkPlan::Beside;
  }
  return ForkPlan::Lighter;
}

}  // namespace olvek::core
