/*
 * Tests BlockPermit over a plain std::atomic<bool>. try_acquire gives a permit only while no other
 * permit holds the gate, and a move hands the hold over, so only the moved-to permit frees the
 * gate when destroyed. Four threads, each trying 20,000 times, must never count two holders at
 * once.
 */
#include "node/sync/block_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace olvek::node {
namespace {

TEST(BlockGateTest, HoldsOnePermitUntilItIsDropped) {
  std::atomic<bool> gate{false};
  std::optional<BlockPermit> first = BlockPermit::try_acquire(gate);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(BlockPermit::try_acquire(gate).has_value());
  std::optional<BlockPermit> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(BlockPermit::try_acquire(gate).has_value()) << "a moved-from permit gives nothing back";
  moved.reset();
  EXPECT_TRUE(BlockPermit::try_acquire(gate).has_value());
  // The permit from the line above was a temporary destroyed at the end of its expression, so the
  // gate was free again.
  EXPECT_TRUE(BlockPermit::try_acquire(gate).has_value()) << "the temporary permit was given back";
}

TEST(BlockGateTest, NeverAdmitsTwoHoldersAcrossThreads) {
  std::atomic<bool> gate{false};
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        std::optional<BlockPermit> permit = BlockPermit::try_acquire(gate);
        if (!permit) continue;
        int now = holders.fetch_add(1) + 1;
        int seen = most.load();
        // Raises most to now unless a higher count is already recorded; on failure
        // compare_exchange_weak reloads seen and the loop checks again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        entries.fetch_add(1);
        holders.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(entries.load(), 0);
}

}  // namespace
}  // namespace olvek::node
