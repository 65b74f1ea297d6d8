/*
 * Tests AsyncRwLock, whose coroutine waiters (lock, lock_shared) and blocking callers
 * (lock_blocking, lock_shared_blocking) share one queue granted in request order. The cases cover
 * grant order, with a waiting writer holding back later readers, and resumption of each waiter on
 * its own executor rather than on the releasing thread. They also cover exclusion of writers
 * across threads and runtimes, and a runtime stopped or destroyed while waiting never keeping the
 * lock. Most cases park waiters with poll before releasing, so every request is queued before any
 * grant.
 */
#include "node/async/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/runtime_thread.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using testing::Fate;
using testing::rethrow;
using testing::Runtime;

// ---- Grant order ----

struct Request {
  char mode;  // 'R' shared, 'W' exclusive
  std::string name;
};

struct OrderCase {
  const char* label;
  char initial_holder;  // the mode held by the test thread while all requests queue up
  std::vector<Request> requests;
  std::vector<std::string> expected;  // "+name" on grant, "-name" on release
};

// Each holder yields once between grant and release, so holders granted
// together show interleaved marks.
asio::awaitable<void> hold_once(AsyncRwLock<int>& lock, Request request, std::vector<std::string>& log) {
  // post reschedules the coroutine on its executor, letting other holders granted at the same time
  // log before this one releases.
  auto yield = [] { return asio::post(asio::use_awaitable); };
  if (request.mode == 'W') {
    auto guard = co_await lock.lock();
    log.push_back("+" + request.name);
    ++*guard;
    co_await yield();
    log.push_back("-" + request.name);
  } else {
    auto guard = co_await lock.lock_shared();
    log.push_back("+" + request.name);
    co_await yield();
    log.push_back("-" + request.name);
  }
}

TEST(AsyncRwLockTest, GrantsInRequestOrderAndAWaitingWriterHoldsBackLaterReaders) {
  // In the first case r1 and r2 are granted together and w1 waits for both to release. r3 is
  // granted alone because w2 is queued right behind it, and r4 waits for w2.
  const std::vector<OrderCase> cases = {
      {"readers behind a writer are granted together, up to the next writer",
       'W',
       {{'R', "r1"}, {'R', "r2"}, {'W', "w1"}, {'R', "r3"}, {'W', "w2"}, {'R', "r4"}},
       {"+r1", "+r2", "-r1", "-r2", "+w1", "-w1", "+r3", "-r3", "+w2", "-w2", "+r4", "-r4"}},
      {"a reader arriving while readers hold waits behind a queued writer",
       'R',
       {{'W', "w1"}, {'R', "r1"}, {'R', "r2"}},
       {"+w1", "-w1", "+r1", "+r2", "-r1", "-r2"}},
      {"writers take turns in order",
       'W',
       {{'W', "w1"}, {'W', "w2"}, {'W', "w3"}},
       {"+w1", "-w1", "+w2", "-w2", "+w3", "-w3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AsyncRwLock<int> lock(0);
    asio::io_context ctx;
    std::vector<std::string> log;
    std::optional<AsyncRwLock<int>::WriteGuard> write_hold;
    std::optional<AsyncRwLock<int>::ReadGuard> read_hold;
    if (c.initial_holder == 'W') {
      write_hold.emplace(lock.lock_blocking());
    } else {
      read_hold.emplace(lock.lock_shared_blocking());
    }
    for (const auto& r : c.requests) asio::co_spawn(ctx, hold_once(lock, r, log), rethrow);
    // poll runs only ready work and never blocks, so each coroutine reaches its co_await and parks
    // without any grant.
    ctx.poll();  // every request is now queued
    EXPECT_TRUE(log.empty());
    // Only one of the two holds is engaged; dropping it starts the chain of grants that run then
    // drains.
    write_hold.reset();
    read_hold.reset();
    ctx.run();
    EXPECT_EQ(log, c.expected);
  }
}

TEST(AsyncRwLockTest, BlockingAndAwaitingCallersShareOneQueue) {
  AsyncRwLock<std::vector<int>> lock;
  asio::io_context ctx;
  // The blocking holder comes first, so the coroutine queues behind it.
  auto first = lock.lock_blocking();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        guard->push_back(2);
      },
      rethrow);
  ctx.poll();
  // After this write the guard is moved into a block-scoped local, which releases it at the
  // closing brace and hands the lock to the parked coroutine.
  first->push_back(1);
  { auto released = std::move(first); }
  ctx.run();
  // A reader on another thread sees 1 before 2, so the coroutine's write came after the blocking
  // holder's.
  std::thread reader([&] {
    auto guard = lock.lock_shared_blocking();
    EXPECT_EQ(*guard, (std::vector<int>{1, 2}));
  });
  reader.join();
}

// ---- Resumption on the waiter's own executor ----

struct Resumption {
  std::thread::id thread;
  bool on_own_executor = false;
};

TEST(AsyncRwLockTest, WaitersResumeOnTheirOwnExecutorsNotOnTheReleasingThread) {
  const std::vector<std::vector<char>> cases = {{'W'}, {'R', 'R'}, {'R', 'W'}};
  for (const auto& modes : cases) {
    SCOPED_TRACE(std::string(modes.begin(), modes.end()));
    AsyncRwLock<int> lock(0);
    std::vector<std::unique_ptr<Runtime>> runtimes;
    std::vector<std::promise<Resumption>> resumed(modes.size());
    auto held = lock.lock_blocking();
    for (size_t i = 0; i < modes.size(); ++i) {
      runtimes.push_back(std::make_unique<Runtime>());
      Runtime& rt = *runtimes.back();
      // note records the resuming thread and whether it runs inside this waiter's own io_context.
      auto waiter = [&lock, &rt, mode = modes[i], &done = resumed[i]]() -> asio::awaitable<void> {
        auto note = [&] {
          done.set_value({std::this_thread::get_id(), rt.ctx.get_executor().running_in_this_thread()});
        };
        if (mode == 'W') {
          auto guard = co_await lock.lock();
          note();
        } else {
          auto guard = co_await lock.lock_shared();
          note();
        }
      };
      asio::co_spawn(rt.ctx, std::move(waiter), rethrow);
      rt.ctx.poll();  // queued on the test thread, before its runtime thread exists
      rt.start();
    }
    std::thread::id releasing;
    // The release happens on a separate thread, so a waiter resumed inline by the release would
    // report that thread and fail the checks below.
    std::thread releaser([&] {
      releasing = std::this_thread::get_id();
      auto released = std::move(held);
    });
    releaser.join();
    for (size_t i = 0; i < modes.size(); ++i) {
      Resumption r = resumed[i].get_future().get();
      EXPECT_TRUE(r.on_own_executor) << "waiter " << i;
      EXPECT_EQ(r.thread, runtimes[i]->thread.get_id()) << "waiter " << i;
      EXPECT_NE(r.thread, releasing) << "waiter " << i;
    }
  }
}

TEST(AsyncRwLockTest, ManyThreadsAndRuntimesKeepWritesExclusive) {
  constexpr int kRounds = 2000;
  struct Counter {
    int value = 0;
    int writers_inside = 0;
  };
  AsyncRwLock<Counter> lock;
  Runtime a, b;
  std::promise<void> a_done, b_done;
  auto writer = [&lock](std::promise<void>& done) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await lock.lock();
      // writers_inside++ yields the old count, which is 0 only if no other writer is inside at the
      // same time.
      EXPECT_EQ(guard->writers_inside++, 0);
      ++guard->value;
      --guard->writers_inside;
    }
    done.set_value();
  };
  asio::co_spawn(a.ctx, writer(a_done), rethrow);
  asio::co_spawn(b.ctx, writer(b_done), rethrow);
  a.start();
  b.start();
  std::thread plain([&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        auto guard = lock.lock_blocking();
        ++guard->value;
      }
      // The shared read between writes must never see a writer inside.
      auto reading = lock.lock_shared_blocking();
      EXPECT_EQ(reading->writers_inside, 0);
    }
  });
  plain.join();
  a_done.get_future().get();
  b_done.get_future().get();
  // The two coroutine writers and the plain thread each add kRounds, 3 * 2000 = 6000 in all.
  EXPECT_EQ(lock.lock_shared_blocking()->value, 3 * kRounds);
}

// ---- Grants are never lost with a runtime ----

// Runtime A's coroutine waits for a lock held by a plain thread.
TEST(AsyncRwLockTest, AStoppedOrDestroyedRuntimeNeverKeepsTheLock) {
  const std::vector<std::pair<const char*, Fate>> cases = {
      {"stopped while parked", Fate::StoppedWhileParked},
      {"destroyed while parked", Fate::DestroyedWhileParked},
      {"stopped with the grant posted", Fate::StoppedAfterTheWakeUp},
      {"destroyed with the grant posted", Fate::DestroyedAfterTheWakeUp},
  };
  for (const auto& [label, fate] : cases) {
    SCOPED_TRACE(label);
    AsyncRwLock<int> lock(0);
    // The holder lives in an optional so that reset releases it at a chosen point.
    auto held = std::make_optional(lock.lock_blocking());
    auto a = std::make_unique<asio::io_context>();
    bool a_took_it = false;
    asio::co_spawn(
        *a,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.lock();
          a_took_it = true;
        },
        rethrow);
    a->poll();  // parked on the lock
    // A waiter of a running runtime B queues behind A's and must get the lock.
    Runtime b;
    std::promise<void> b_took_it;
    asio::co_spawn(
        b.ctx,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.lock_shared();
          b_took_it.set_value();
        },
        rethrow);
    b.ctx.poll();
    b.start();

    // The first two fates act before the release and the last two after it, when the grant may
    // already be posted to A.
    if (fate == Fate::StoppedWhileParked) a->stop();
    if (fate == Fate::DestroyedWhileParked) a.reset();
    held.reset();  // the grant goes to A, unless A is stopped or gone
    if (fate == Fate::StoppedAfterTheWakeUp) a->stop();
    if (fate == Fate::DestroyedAfterTheWakeUp) a.reset();

    auto mine = lock.lock_blocking();  // would wait for ever if A kept the lock
    // B, queued behind A, must still be granted even though A's coroutine never resumes.
    b_took_it.get_future().get();
    // In every fate A's coroutine never ran past its co_await.
    EXPECT_FALSE(a_took_it);
    if (fate == Fate::StoppedAfterTheWakeUp) {
      // A runs again: its coroutine asks again and gets the lock in turn.
      { auto released = std::move(mine); }
      a->restart();
      a->run();
      EXPECT_TRUE(a_took_it);
    }
  }
}

}  // namespace
}  // namespace olvek::node
