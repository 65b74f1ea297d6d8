#include "node/async/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olvek::node {
namespace {

namespace asio = boost::asio;

// What the pieces of one call did.
struct PieceLog {
  std::mutex mutex;
  std::vector<size_t> started;  // in the order they started
  size_t running = 0, most_running = 0;
};

// A runtime of `threads` threads runs a coroutine on a strand of its own,
// as a connection's, which runs `count` pieces at most `in_flight` at a
// time; piece k waits until `together` pieces run at once (or a hang guard
// passes) and gives false when k is `last_wanted`.
struct PiecesRun {
  std::vector<size_t> started;
  size_t most_running;
};
PiecesRun run_pieces(size_t threads, size_t count, size_t in_flight, size_t together, size_t last_wanted) {
  asio::io_context ctx;
  PieceLog seen;
  auto piece = [&](size_t k) {
    {
      std::lock_guard<std::mutex> hold(seen.mutex);
      seen.started.push_back(k);
      seen.most_running = std::max(seen.most_running, ++seen.running);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(seen.mutex);
        if (seen.most_running >= together) break;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> hold(seen.mutex);
    --seen.running;
    return k != last_wanted;
  };
  std::future<void> done =
      asio::co_spawn(asio::make_strand(ctx), run_in_parallel(count, in_flight, piece), asio::use_future);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  for (std::thread& thread : pool) thread.join();
  done.get();
  return {seen.started, seen.most_running};
}

// Called on a strand, the pieces still run side by side on the runtime's
// threads, as many at a time as allowed and the threads take; they start
// in order, and none starts after one that gives false.
TEST(ParallelTest, PiecesFromAStrandRunSideBySideInOrderAndStopWhenNotWanted) {
  struct Case {
    const char* name;
    size_t threads, count, in_flight, last_wanted;
    size_t most_running;
    size_t started_at_most;
  } cases[] = {
      {"two threads, two at a time", 2, 6, 2, 100, 2, 6},
      {"four threads, three at a time", 4, 9, 3, 100, 3, 9},
      {"one at a time", 4, 5, 1, 100, 1, 5},
      // How many start while the refusal is on its way depends on the
      // threads' timing; the stop itself is pinned where the pieces run in
      // order (core/block_precheck's tests, the forged-list scenario).
      {"piece 2 of 20 not wanted, two at a time", 2, 20, 2, 2, 2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PiecesRun outcome = run_pieces(c.threads, c.count, c.in_flight, c.most_running, c.last_wanted);
    EXPECT_EQ(outcome.most_running, c.most_running);
    EXPECT_LE(outcome.started.size(), c.started_at_most);
    if (c.last_wanted >= c.count) {
      EXPECT_EQ(outcome.started.size(), c.count);
    }
    for (size_t i = 0; i < outcome.started.size(); ++i) {
      // Posted in order; the threads may take two posted together either way round.
      EXPECT_LT(outcome.started[i], i + c.in_flight) << "start " << i;
    }
    std::vector<size_t> sorted = outcome.started;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i) << "each piece once, the first ones";
  }
}

// Two calls that share two slots: side by side they run no more than the
// slots and a piece of each; the later call runs its own piece while the
// earlier one holds the slots (whose pieces here wait for it), and the
// slots all come back.
TEST(ParallelTest, CallsThatShareSlotsEachRunAPieceOfTheirOwn) {
  asio::io_context ctx;
  SharedSlots slots(2);
  std::mutex mutex;
  size_t running = 0, most_running = 0;
  bool later_started = false, earlier_waited_in_vain = false;
  auto piece_of = [&](bool earlier) {
    return [&, earlier](size_t) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        most_running = std::max(most_running, ++running);
        later_started = later_started || !earlier;
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (earlier) {
        {
          std::lock_guard<std::mutex> hold(mutex);
          if (later_started) break;
        }
        if (std::chrono::steady_clock::now() > give_up) {
          std::lock_guard<std::mutex> hold(mutex);
          earlier_waited_in_vain = true;
          break;
        }
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> hold(mutex);
      --running;
      return true;
    };
  };
  std::future<void> earlier =
      asio::co_spawn(asio::make_strand(ctx), run_in_parallel(6, slots, piece_of(true)), asio::use_future);
  std::future<void> later =
      asio::co_spawn(asio::make_strand(ctx), run_in_parallel(6, slots, piece_of(false)), asio::use_future);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < 8; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  for (std::thread& thread : pool) thread.join();
  earlier.get();
  later.get();
  EXPECT_FALSE(earlier_waited_in_vain) << "the later call started without a slot";
  EXPECT_LE(most_running, 4u);
  EXPECT_TRUE(slots.try_take());
  EXPECT_TRUE(slots.try_take());
  EXPECT_FALSE(slots.try_take());
}

// The first exception a piece throws comes back to the caller once the
// others have ended, and no piece starts after it.
TEST(ParallelTest, AThrownPieceEndsTheStartingAndIsRethrown) {
  asio::io_context ctx;
  std::atomic<size_t> ran{0};
  auto piece = [&](size_t k) -> bool {
    ran.fetch_add(1);
    if (k == 1) throw std::runtime_error("piece 1");
    return true;
  };
  std::future<void> done = asio::co_spawn(asio::make_strand(ctx), run_in_parallel(50, 1, piece), asio::use_future);
  ctx.run();
  EXPECT_THROW(done.get(), std::runtime_error);
  EXPECT_EQ(ran.load(), 2u);
}

}  // namespace
}  // namespace olvek::node
