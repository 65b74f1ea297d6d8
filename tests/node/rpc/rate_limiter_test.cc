#include "node/rpc/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/manual_clock.h"

namespace olvek::node::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

IpAddr ip(const char* text) {
  auto parsed = parse_ip_addr(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddr{});
}

// A table over a clock that moves only when the test says so.
struct LimiterFixture {
  std::shared_ptr<core::testing::ManualClock> clock = core::testing::ManualClock::make();
  RateLimitTable table{clock};

  // How many of n requests from the client pass.
  int passed(const std::optional<IpAddr>& client, int n) {
    int passed = 0;
    for (int i = 0; i < n; ++i) passed += table.check_rate_limit(client) ? 1 : 0;
    return passed;
  }
};

TEST(RateLimiterTest, FixedWindowEdges) {
  // Each step: advance the clock by `after` from the window's first request,
  // send `requests`, expect `pass` of them through.
  struct Step {
    nanoseconds at;  // since the first request of the test
    int requests;
    int pass;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"120 pass, the 121st and later are refused", {{seconds(0), 120, 120}, {seconds(0), 5, 0}}},
      {"refusals continue until the window ends and do not move it",
       {{seconds(0), 121, 120}, {seconds(30), 10, 0}, {seconds(59), 10, 0}, {seconds(61), 120, 120}}},
      {"exactly 60 s after the start is still the same window",
       {{seconds(0), 120, 120},
        {seconds(60), 1, 0},
        {seconds(60) + nanoseconds(1), 120, 120},
        {seconds(60) + nanoseconds(1), 1, 0}}},
      {"a request at exactly 60 s is counted in the old window",
       {{seconds(0), 119, 119}, {seconds(60), 1, 1}, {seconds(60), 1, 0}}},
      {"the new window starts at its own first request, not at the old end",
       {{seconds(0), 1, 1}, {seconds(100), 120, 120}, {seconds(159), 1, 0}, {seconds(161), 1, 1}}},
      {"120 at the end of one window and 120 at the start of the next",
       {{seconds(0), 1, 1}, {milliseconds(59'500), 119, 119}, {milliseconds(60'500), 120, 120}}},
  };
  for (const auto& c : cases) {
    LimiterFixture f;
    const SteadyInstant start = f.clock->monotonic();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      f.clock->advance_to(start + c.steps[i].at);
      EXPECT_EQ(f.passed(ip("11.0.0.1"), c.steps[i].requests), c.steps[i].pass) << c.label << ", step " << i;
    }
  }
}

TEST(RateLimiterTest, ExemptAddressesAreNeverCounted) {
  const struct {
    const char* address;
    bool exempt;
  } cases[] = {
      {"127.0.0.1", true},    {"127.5.6.7", true},   {"10.1.2.3", true},     {"172.200.1.1", true},
      {"172.16.0.1", true},   {"192.168.5.5", true}, {"::1", true},          {"11.0.0.1", false},
      {"192.169.0.1", false}, {"173.0.0.1", false},  {"0.0.0.0", false},     {"::ffff:127.0.0.1", false},
      {"fe80::1", false},     {"::", false},         {"::127.0.0.1", false}, {"9.255.255.255", false},
  };
  for (const auto& c : cases) {
    LimiterFixture f;
    EXPECT_EQ(is_rate_limit_exempt(ip(c.address)), c.exempt) << c.address;
    EXPECT_EQ(f.passed(ip(c.address), 200), c.exempt ? 200 : 120) << c.address;
    EXPECT_EQ(f.table.tracked_addresses(), c.exempt ? 0u : 1u) << c.address;
  }
}

TEST(RateLimiterTest, OneCountPerAddress) {
  LimiterFixture f;
  EXPECT_EQ(f.passed(ip("11.0.0.1"), 120), 120);
  EXPECT_EQ(f.passed(ip("11.0.0.2"), 121), 120);  // independent of the first
  EXPECT_EQ(f.passed(ip("11.0.0.1"), 1), 0);
  // Requests without an address share the entry of 0.0.0.0.
  EXPECT_EQ(f.passed(std::nullopt, 100), 100);
  EXPECT_EQ(f.passed(ip("0.0.0.0"), 21), 20);
  EXPECT_EQ(f.passed(std::nullopt, 1), 0);
  EXPECT_EQ(f.table.tracked_addresses(), 3u);
}

TEST(RateLimiterTest, ConcurrentRequestsShareOneCount) {
  LimiterFixture f;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { passed += f.passed(ip("11.0.0.1"), 100); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 120);
}

// Many client addresses must not grow the table without bound: ended windows
// are swept, live ones keep their counts.
TEST(RateLimiterTest, EndedWindowsAreSwept) {
  LimiterFixture f;
  const SteadyInstant start = f.clock->monotonic();
  for (int i = 0; i < 1000; ++i) f.table.check_rate_limit(IpAddr::v4({11, 0, uint8_t(i >> 8), uint8_t(i)}));
  f.clock->advance_to(start + seconds(30));
  EXPECT_EQ(f.passed(ip("12.0.0.1"), 120), 120);
  EXPECT_EQ(f.table.tracked_addresses(), 1001u);

  f.clock->advance_to(start + seconds(61));
  EXPECT_EQ(f.passed(ip("12.0.0.2"), 1), 1);
  EXPECT_EQ(f.table.tracked_addresses(), 2u);                // 12.0.0.1 (live) and 12.0.0.2
  EXPECT_EQ(f.passed(ip("12.0.0.1"), 1), 0);                 // its window and count survived
  EXPECT_EQ(f.passed(IpAddr::v4({11, 0, 0, 5}), 120), 120);  // swept: a fresh window
}

}  // namespace
}  // namespace olvek::node::rpc
