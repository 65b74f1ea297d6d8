#include "node/async/concurrency.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "node/async/async_lock.h"
#include "node/async/guarded.h"
#include "node/runtime_thread.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using testing::rethrow;
using testing::Runtime;

// Two async locks and two short ones, ranked as the node ranks them.
struct Locks {
  AsyncRwLock<int> chain{0, LockRank::Chain};
  AsyncRwLock<int> ledger{0, LockRank::Ledger};
  Guarded<int> peer_table{0, LockRank::PeerTable};
  Guarded<int> download{0, LockRank::Download};
};

// Runs the coroutine to its end on a runtime of its own.
void run_on_own_runtime(std::function<asio::awaitable<void>()> body) {
  asio::io_context ctx;
  asio::co_spawn(ctx, body(), rethrow);
  ctx.run();
}

class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test build checks the lock order whatever its build type, Release
    // (which defines NDEBUG) included.
    ASSERT_TRUE(LOCK_ORDER_CHECKED || !core::TEST_BUILD) << "a test build without the lock-order check";
    if (!LOCK_ORDER_CHECKED) GTEST_SKIP() << "the lock-order check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  Locks locks;
};

TEST_F(LockOrderTest, AnAcquisitionOutOfOrderStopsTheProcess) {
  struct Case {
    const char* label;
    std::function<void(Locks&)> acquire;
    const char* line;
  } cases[] = {
      {"an async lock ranked before the one held",
       [](Locks& l) {
         run_on_own_runtime([&]() -> asio::awaitable<void> {
           auto ledger = co_await l.ledger.lock_shared();
           auto chain = co_await l.chain.lock();
         });
       },
       "lock order: chain taken while holding ledger"},
      {"the same async lock twice: a second read waits behind a waiting writer",
       [](Locks& l) {
         run_on_own_runtime([&]() -> asio::awaitable<void> {
           auto first = co_await l.chain.lock_shared();
           auto second = co_await l.chain.lock_shared();
         });
       },
       "lock order: chain taken again by its holder"},
      {"blocking acquisitions on a plain thread",
       [](Locks& l) {
         auto ledger = l.ledger.lock_blocking();
         auto chain = l.chain.lock_shared_blocking();
       },
       "lock order: chain taken while holding ledger"},
      {"a short lock inside one ranked after it",
       [](Locks& l) { l.download.with([&](int&) { l.peer_table.with([](int&) {}); }); },
       "lock order: peer table taken while holding download"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(c.acquire(locks), c.line);
  }
}

TEST_F(LockOrderTest, InOrderAcquisitionsAndReleasedLocksPass) {
  run_on_own_runtime([&]() -> asio::awaitable<void> {
    {
      auto chain = co_await locks.chain.lock();
      auto ledger = co_await locks.ledger.lock();
      locks.peer_table.with([&](int&) { locks.download.with([](int&) {}); });
    }
    // Both released: the ledger may be taken afresh, then the chain again.
    { auto ledger = co_await locks.ledger.lock_shared(); }
    auto chain = co_await locks.chain.lock_shared();
  });
  auto ledger = locks.ledger.lock_blocking();
}

// A coroutine that took the ledger and then resumes on another thread still
// holds it there: its chain acquisition is caught.
TEST_F(LockOrderTest, TheHeldLocksFollowTheCoroutineAcrossThreads) {
  EXPECT_DEATH(
      {
        Runtime other;
        other.start();
        run_on_own_runtime([&]() -> asio::awaitable<void> {
          const std::thread::id before = std::this_thread::get_id();
          auto ledger = co_await locks.ledger.lock();
          co_await asio::post(asio::bind_executor(other.ctx, asio::use_awaitable));
          if (std::this_thread::get_id() == before) std::abort();  // the test needs the move
          auto chain = co_await locks.chain.lock();
        });
      },
      "lock order: chain taken while holding ledger");
}

// What one coroutine holds while it waits is its own: another coroutine on
// the same thread takes the chain without being held to the first one's
// ledger.
TEST_F(LockOrderTest, AnotherCoroutineOnTheSameThreadIsNotHeldToItsOrder) {
  asio::io_context ctx;
  asio::steady_timer wait(ctx, std::chrono::hours(1));
  bool second_ran = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ledger = co_await locks.ledger.lock();
        boost::system::error_code cancelled;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      },
      rethrow);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto chain = co_await locks.chain.lock_shared();
        second_ran = true;
        wait.cancel();
      },
      rethrow);
  ctx.run();
  EXPECT_TRUE(second_ran);
}

}  // namespace
}  // namespace olvek::node
