// The pieces the solo miner, the pool client and the benchmark share.
#include "cli/mining.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cli/formatted.h"
#include "core/block.h"
#include "core/eventually.h"
#include "core/hash.h"

namespace olvek::cli {
namespace {

using namespace std::chrono_literals;

// Each case expects index times the floor of (2^64 - 1) / count; for count 4 that step is
// 4'611'686'018'427'387'903, and the largest count, 2^32 - 1, gives a step of 2^32 + 1 whose
// product still fits below 2^64.
TEST(MiningTest, ThreadsStartAtEqualPartsOfTheNonceSpace) {
  struct Case {
    uint32_t index, count;
    uint64_t nonce;
  };
  const Case cases[] = {
      {0, 1, 0},
      {0, 4, 0},
      {1, 4, 4'611'686'018'427'387'903},
      {2, 4, 9'223'372'036'854'775'806},
      {3, 4, 13'835'058'055'282'163'709u},
      {1, 2, 9'223'372'036'854'775'807},
      {4'294'967'294, 4'294'967'295, 18'446'744'069'414'584'318u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.count));
    EXPECT_EQ(starting_nonce(c.index, c.count), c.nonce);
  }
}

TEST(MiningTest, HashRateText) {
  // Units change at 1,000 and 1,000,000; 999'994 rounds to 999.99 kH/s rather than 1000.00, and
  // past the MH/s field the number widens instead of being cut.
  const std::pair<double, std::string> cases[] = {
      {0, "   0.00  H/s"},         {999, " 999.00  H/s"},
      {1'000, "   1.00 kH/s"},     {1'500, "   1.50 kH/s"},
      {999'994, " 999.99 kH/s"},   {1'000'000, "   1.00 MH/s"},
      {2'500'000, "   2.50 MH/s"}, {12'345'678'900, "12345.68 MH/s"},
  };
  for (const auto& [rate, text] : cases) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(hash_rate_text(rate), text);
  }
}

TEST(MiningTest, HashRateIsZeroBeforeAnyTimePassed) {
  // Zero elapsed seconds yields 0 rather than dividing by zero.
  EXPECT_EQ(hash_rate(500, 0), 0);
  EXPECT_EQ(hash_rate(500, 2), 250);
}

TEST(MiningTest, HoursMinutesSeconds) {
  // Hours do not wrap at 24: 360'307 seconds is 100 h, 5 min (300 s) and 7 s.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "00:00:00"},      {59, "00:00:59"},       {3'599, "00:59:59"},
      {86'400, "24:00:00"}, {360'000, "100:00:00"}, {360'307, "100:05:07"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(hours_minutes_seconds(seconds), text);
  }
}

// Consecutive batches hash consecutive nonces, across the wrap from 2^64 - 1
// to 0, exactly as the header hash of a block with that nonce; each batch is
// counted once.
TEST(MiningTest, SearchHashesConsecutiveNoncesOfTheHeader) {
  core::Block block;
  block.index = 7;
  block.prev_hash[3] = 0x5a;
  block.timestamp = 1'700'000'000'123;
  block.miner[0] = 0xee;
  block.reward = 15'850'000;
  block.nonce = 12345;  // overwritten by each attempt
  const auto header = block.header_bytes();

  // Starting three below 2^64, the expected nonces run 2^64 - 3, 2^64 - 2, 2^64 - 1, then 0, as
  // the unsigned increment below wraps.
  NonceSearch search(~uint64_t{0} - 2);
  // A nonzero start shows that each batch adds its size to the counter rather than setting it.
  std::atomic<uint64_t> counter{10};
  uint64_t expected_nonce = ~uint64_t{0} - 2;
  for (int round = 0; round < 2; ++round) {
    NonceSearch::Batch batch = search.hash_next(header, core::HEADER_NONCE_OFFSET, counter);
    ASSERT_EQ(batch.hashes.size(), search.batch_size());
    EXPECT_EQ(batch.first_nonce, expected_nonce);
    for (const core::Hash32& hash : batch.hashes) {
      block.nonce = expected_nonce++;
      EXPECT_EQ(hash, block.hash_header()) << "nonce " << block.nonce;
    }
    EXPECT_EQ(search.next_nonce(), expected_nonce);
  }
  EXPECT_EQ(counter.load(), 10 + 2 * search.batch_size());
}

TEST(MiningTest, StatisticsPrintOneLinePerPeriodUntilStopped) {
  char* buffer = nullptr;
  size_t size = 0;
  // The buffer and size are only reliable after fclose, and the buffer must then be freed.
  std::FILE* out = ::open_memstream(&buffer, &size);
  std::atomic<int> printed{0};
  {
    ThreadGroup group;
    group.spawn([&](std::stop_token stop) {
      run_statistics(
          stop, 1ms,
          [&](double elapsed) {
            EXPECT_GT(elapsed, 0);
            // Each call numbers its line, so the output shows the calls in order.
            return "line " + std::to_string(++printed);
          },
          out);
    });
    core::testing::eventually([&] { return printed.load() >= 3; }, 1ms);
  }  // stops and joins the thread
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  EXPECT_TRUE(text.starts_with("line 1\nline 2\nline 3\n")) << text;
  EXPECT_EQ(text.back(), '\n');
}

// A group's destruction ends threads that would otherwise wait for an hour;
// an exception ends only the thread it escapes from.
TEST(MiningTest, ThreadGroupStopsItsThreadsAndSurvivesAThrowingOne) {
  // Starts true so that only a sleep cut short by the stop request can set it false.
  std::atomic<bool> slept_through{true};
  {
    ThreadGroup group;
    group.spawn([&](std::stop_token stop) { slept_through = sleep_unless_stopped(stop, 1h); });
    // The exception must end only this thread; the group still counts it and must still stop and
    // join the sleeping one.
    group.spawn([](std::stop_token) { throw std::runtime_error("rocksdb get tip"); });
    EXPECT_EQ(group.size(), 2u);
  }
  EXPECT_FALSE(slept_through.load());
}

}  // namespace
}  // namespace olvek::cli
