/*
 * Tests two concurrency primitives driven by Boost.Asio coroutines and plain threads. The first is
 * AsyncRwLock, whose awaiting and blocking lock calls share one request queue. The second is the
 * peer queue, a PeerChannel of copyable senders and one receiver with an optional byte cap. Each
 * test parks waiters with poll() while something holds the lock or the queue is empty, then
 * releases and checks the grant order, the thread the waiter resumes on, and what happens when a
 * runtime is stopped or destroyed. Runtime supplies an io_context on its own thread for the
 * cross-thread cases.
 */
#include "node/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/fake_message.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using testing::fake_message;

// Completion handler for co_spawn: an exception thrown inside a spawned coroutine escapes from
// poll() or run() on the driving thread, so it fails the test instead of vanishing.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// ---- Grant order ----

struct Request {
  char mode;  // 'R' shared, 'W' exclusive
  std::string name;
};

// One scenario: which lock mode the test thread holds while every request queues, the requests in
// spawn order, and the log they must produce.
struct OrderCase {
  const char* label;
  char initial_holder;  // the mode held by the test thread while all requests queue up
  std::vector<Request> requests;
  std::vector<std::string> expected;  // "+name" on grant, "-name" on release
};

// Each holder yields once between grant and release, so holders granted
// together show interleaved marks.
asio::awaitable<void> hold_once(AsyncRwLock<int>& lock, Request request, std::vector<std::string>& log) {
  // Posting to the current executor suspends the holder between grant and release so other ready
  // coroutines run. Without it, each holder would release before the next one could be granted,
  // and readers granted together would never show interleaved marks.
  auto yield = [] { return asio::post(asio::use_awaitable); };
  if (request.mode == 'W') {
    auto guard = co_await lock.lock();
    log.push_back("+" + request.name);
    // Touches the protected value so a writer guard is used for writing, not only held.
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
  // Trace of the first case: after the writer releases, r1 and r2 are granted together and
  // interleave. w1 then waits for both to release. r3 cannot join it, then w2 follows, and r4
  // comes last. Readers are batched only up to the next queued writer.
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
    // Only one of these two optionals is filled. Resetting both releases whichever one holds the
    // lock, and resetting the empty one does nothing.
    std::optional<AsyncRwLock<int>::WriteGuard> write_hold;
    std::optional<AsyncRwLock<int>::ReadGuard> read_hold;
    if (c.initial_holder == 'W') {
      write_hold.emplace(lock.lock_blocking());
    } else {
      read_hold.emplace(lock.lock_shared_blocking());
    }
    for (const auto& r : c.requests) asio::co_spawn(ctx, hold_once(lock, r, log), rethrow);
    // The lock is held by the test thread, so each coroutine runs until it suspends in its lock
    // request and nothing can be logged yet.
    ctx.poll();  // every request is now queued
    EXPECT_TRUE(log.empty());
    write_hold.reset();
    read_hold.reset();
    // Runs until every coroutine has been granted, logged and released, which is when the
    // io_context runs out of work.
    ctx.run();
    EXPECT_EQ(log, c.expected);
  }
}

TEST(AsyncRwLockTest, BlockingAndAwaitingCallersShareOneQueue) {
  AsyncRwLock<std::vector<int>> lock;
  asio::io_context ctx;
  // The test thread holds the write lock through the blocking call, so the coroutine's awaiting
  // request has to queue behind it.
  auto first = lock.lock_blocking();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        guard->push_back(2);
      },
      rethrow);
  ctx.poll();
  // Pushes 1 while still holding the lock, before the awaiting writer can push 2.
  first->push_back(1);
  {
    // Moving the guard into a scoped local destroys it at the closing brace, which releases the
    // lock and hands it to the queued coroutine.
    auto released = std::move(first);
  }
  ctx.run();
  // A blocking shared lock from another thread sees {1, 2}. This shows the blocking writer went
  // first and the awaiting writer second, from one queue.
  std::thread reader([&] {
    auto guard = lock.lock_shared_blocking();
    EXPECT_EQ(*guard, (std::vector<int>{1, 2}));
  });
  reader.join();
}

// ---- Resumption on the waiter's own executor ----

// An io_context run by a thread of its own until the test drops it.
struct Runtime {
  asio::io_context ctx;
  // The work guard keeps run() from returning while the context has nothing queued. The destructor
  // resets it so run() can return once the remaining work is done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
  std::thread thread;

  void start() {
    thread = std::thread([this] { ctx.run(); });
  }
  // The guard is dropped before the join, or the runtime thread would never leave run(). If
  // start() was never called, the thread is not joinable and nothing is joined.
  ~Runtime() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
};

// What a waiter saw when it resumed: the thread it ran on and whether that thread was running its
// own runtime's executor.
struct Resumption {
  std::thread::id thread;
  bool on_own_executor = false;
};

TEST(AsyncRwLockTest, WaitersResumeOnTheirOwnExecutorsNotOnTheReleasingThread) {
  // The single writer, two readers granted together, and a reader followed by a writer all check
  // that resumption happens on the runtime's thread.
  const std::vector<std::vector<char>> cases = {{'W'}, {'R', 'R'}, {'R', 'W'}};
  for (const auto& modes : cases) {
    SCOPED_TRACE(std::string(modes.begin(), modes.end()));
    AsyncRwLock<int> lock(0);
    // Runtimes are held through unique_ptr so each waiter's reference to its Runtime stays valid
    // while the vector grows.
    std::vector<std::unique_ptr<Runtime>> runtimes;
    std::vector<std::promise<Resumption>> resumed(modes.size());
    // With the write lock held, every waiter queues and none can be granted before the release.
    auto held = lock.lock_blocking();
    for (size_t i = 0; i < modes.size(); ++i) {
      runtimes.push_back(std::make_unique<Runtime>());
      Runtime& rt = *runtimes.back();
      auto waiter = [&lock, &rt, mode = modes[i], &done = resumed[i]]() -> asio::awaitable<void> {
        // Fulfils the waiter's promise with its current thread and whether its own io_context
        // executor runs here.
        auto note = [&] { done.set_value({std::this_thread::get_id(), rt.ctx.get_executor().running_in_this_thread()}); };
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
    // The guard is moved into this thread and destroyed when the lambda ends, so the release
    // happens on a thread that is neither the test thread nor any runtime thread.
    std::thread releaser([&] {
      releasing = std::this_thread::get_id();
      auto released = std::move(held);
    });
    releaser.join();
    for (size_t i = 0; i < modes.size(); ++i) {
      // Blocks until that waiter has resumed and reported.
      Resumption r = resumed[i].get_future().get();
      EXPECT_TRUE(r.on_own_executor) << "waiter " << i;
      EXPECT_EQ(r.thread, runtimes[i]->thread.get_id()) << "waiter " << i;
      EXPECT_NE(r.thread, releasing) << "waiter " << i;
    }
  }
}

TEST(AsyncRwLockTest, ManyThreadsAndRuntimesKeepWritesExclusive) {
  constexpr int kRounds = 2000;
  // writers_inside is raised on entry and lowered on exit, so an overlapping writer or a reader
  // inside a write would observe a nonzero value.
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
  // The plain thread alternates a blocking write and a blocking shared read, mixing both blocking
  // modes with the two coroutine writers on separate runtimes.
  std::thread plain([&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        auto guard = lock.lock_blocking();
        ++guard->value;
      }
      auto reading = lock.lock_shared_blocking();
      EXPECT_EQ(reading->writers_inside, 0);
    }
  });
  plain.join();
  a_done.get_future().get();
  b_done.get_future().get();
  // Each of the three writers adds kRounds, so the total is 3 × 2000 = 6000 only if no increment
  // was lost.
  EXPECT_EQ(lock.lock_shared_blocking()->value, 3 * kRounds);
}

// ---- Grants are never lost with a runtime ----

// What becomes of runtime A, whose coroutine waits for a lock held by a plain
// thread, before and after that thread releases it.
enum class Fate { StoppedWhileParked, DestroyedWhileParked, StoppedAfterTheGrant, DestroyedAfterTheGrant };

TEST(AsyncRwLockTest, AStoppedOrDestroyedRuntimeNeverKeepsTheLock) {
  const std::vector<std::pair<const char*, Fate>> cases = {
      {"stopped while parked", Fate::StoppedWhileParked},
      {"destroyed while parked", Fate::DestroyedWhileParked},
      {"stopped with the grant posted", Fate::StoppedAfterTheGrant},
      {"destroyed with the grant posted", Fate::DestroyedAfterTheGrant},
  };
  for (const auto& [label, fate] : cases) {
    SCOPED_TRACE(label);
    AsyncRwLock<int> lock(0);
    // Held in an optional so the release can be placed before or after A is stopped or destroyed,
    // depending on the fate.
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
    // B's shared request is queued on the test thread behind A's write request before B's thread
    // starts, so B can only be served after A's turn is settled.
    b.ctx.poll();
    b.start();

    if (fate == Fate::StoppedWhileParked) a->stop();
    if (fate == Fate::DestroyedWhileParked) a.reset();
    // In the two "after the grant" fates, this release happens while A is still alive and
    // unstopped, so A's turn is handed over before the stop or destroy that follows.
    held.reset();  // the grant goes to A, unless A is stopped or gone
    if (fate == Fate::StoppedAfterTheGrant) a->stop();
    if (fate == Fate::DestroyedAfterTheGrant) a.reset();

    // Returns only if the lock passed beyond A. B's shared grant comes first in the queue, so B
    // must also have released.
    auto mine = lock.lock_blocking();  // would wait for ever if A kept the lock
    b_took_it.get_future().get();
    // In every fate, A's coroutine never reached the line after its lock call before this point.
    EXPECT_FALSE(a_took_it);
    if (fate == Fate::StoppedAfterTheGrant) {
      // A runs again: its coroutine asks again and gets the lock in turn.
      { auto released = std::move(mine); }
      a->restart();
      a->run();
      EXPECT_TRUE(a_took_it);
    }
  }
}

TEST(PeerQueueTest, AReceiverWhoseRuntimeStopsOrGoesLosesNothingAndEndsTheQueue) {
  const std::vector<std::pair<const char*, Fate>> cases = {
      {"stopped while parked", Fate::StoppedWhileParked},
      {"destroyed while parked", Fate::DestroyedWhileParked},
      {"stopped with the wake-up posted", Fate::StoppedAfterTheGrant},
      {"destroyed with the wake-up posted", Fate::DestroyedAfterTheGrant},
  };
  for (const auto& [label, fate] : cases) {
    SCOPED_TRACE(label);
    auto a = std::make_unique<asio::io_context>();
    // A fresh channel gives one sender and one receiver for the queue.
    auto channel = PeerChannel::create();
    std::vector<const Message*> got;
    bool ended = false;
    {
      // The receiver is moved into the spawned coroutine's callable, so it lives and dies with
      // that coroutine and with runtime A.
      PeerReceiver receiver = std::move(channel.receiver);
      asio::co_spawn(
          *a,
          [&, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
            while (auto message = co_await receiver.receive()) got.push_back(message.get());
            ended = true;
          },
          rethrow);
    }
    a->poll();  // parked on the empty queue
    if (fate == Fate::StoppedWhileParked) a->stop();
    if (fate == Fate::DestroyedWhileParked) a.reset();
    // The test expects this send to fail only when A, and with it the receiver, was destroyed
    // before the send.
    bool sent = channel.sender.send(fake_message(1), 1);
    if (fate == Fate::StoppedAfterTheGrant) a->stop();
    if (fate == Fate::DestroyedAfterTheGrant) a.reset();
    EXPECT_EQ(sent, fate != Fate::DestroyedWhileParked) << "the receiver went with its runtime";
    if (a) {
      // A runs again: the message is still there for its receiver.
      a->restart();
      a->poll();
      EXPECT_EQ(got, std::vector<const Message*>{fake_message(1).get()});
      // Destroying A ends the coroutine while it is still waiting, so ended stays false, yet the
      // receiver is gone and the sender reports the queue closed.
      a.reset();
    }
    EXPECT_FALSE(ended);
    EXPECT_TRUE(channel.sender.is_closed());
    EXPECT_FALSE(channel.sender.send(fake_message(2), 1));
  }
}

// ---- The peer queue ----

// Receives until the end into `got`, on `ctx`.
void drain_into(asio::io_context& ctx, PeerReceiver& receiver, std::vector<const Message*>& got, bool& ended) {
  // Everything is captured by reference, so the receiver, got and ended must outlive the running
  // of ctx.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (auto message = co_await receiver.receive()) got.push_back(message.get());
        ended = true;
      },
      rethrow);
}

TEST(PeerQueueTest, DeliversInOrderThenEndsWhenTheLastSenderIsReleased) {
  asio::io_context ctx;
  auto channel = PeerChannel::create();
  std::vector<const Message*> got;
  bool ended = false;
  drain_into(ctx, channel.receiver, got, ended);
  ctx.poll();  // parked on an empty queue
  // A second sender copy, so the queue only ends once both copies are gone.
  std::optional<PeerSender> copy(channel.sender);
  EXPECT_TRUE(channel.sender.send(fake_message(1), 10));
  EXPECT_TRUE(copy->send(fake_message(2), 10));
  { auto released = std::move(channel.sender); }
  EXPECT_TRUE(copy->send(fake_message(3), 10));
  ctx.poll();
  EXPECT_EQ(got, (std::vector<const Message*>{fake_message(1).get(), fake_message(2).get(), fake_message(3).get()}));
  EXPECT_FALSE(ended) << "a sender is still alive";
  copy.reset();
  ctx.poll();
  EXPECT_TRUE(ended);
}

// The last sender is released before the receiver ever runs, yet both queued messages come out
// before the end.
TEST(PeerQueueTest, MessagesQueuedBeforeTheLastSenderGoesAreStillDelivered) {
  asio::io_context ctx;
  auto channel = PeerChannel::create();
  EXPECT_TRUE(channel.sender.send(fake_message(1), 1));
  EXPECT_TRUE(channel.sender.send(fake_message(2), 1));
  { auto released = std::move(channel.sender); }
  std::vector<const Message*> got;
  bool ended = false;
  drain_into(ctx, channel.receiver, got, ended);
  ctx.run();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(ended);
}

TEST(PeerQueueTest, SendFailsOnceTheReceiverIsGone) {
  auto channel = PeerChannel::create();
  PeerSender sender = channel.sender;
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(channel.receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(fake_message(1), 1));
}

// The cap is 100 bytes. 60 + 40 = 100 fits. 60 + 41 = 101 overflows, and after that even a 1-byte
// send fails because the queue has closed. Receiving the 60-byte message frees its bytes, so a
// 100-byte send then fits.
TEST(PeerQueueTest, ByteCapOverflowEndsThePeer) {
  struct Step {
    size_t bytes;
    bool receive_after;  // take one message off after this send
    bool expect_sent;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    bool expect_overflow;
  };
  const std::vector<Case> cases = {
      {"exactly the cap fits", {{60, false, true}, {40, false, true}}, false},
      {"one byte over the cap overflows", {{60, false, true}, {41, false, false}, {1, false, false}}, true},
      {"received messages free their bytes", {{60, true, true}, {100, false, true}}, false},
      {"a single message above the cap", {{101, false, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context ctx;
    auto channel = PeerChannel::create(100);
    int id = 0;
    for (const auto& step : c.steps) {
      // id is incremented inside the send call, so the printed step number is the index plus one.
      EXPECT_EQ(channel.sender.send(fake_message(id++), step.bytes), step.expect_sent) << "step " << id;
      if (step.receive_after) {
        // Spawns the receive awaitable by itself and checks that a message came out. run() then
        // restart() leaves ctx ready for the next spawn.
        asio::co_spawn(ctx, channel.receiver.receive(), [](std::exception_ptr, std::shared_ptr<const Message> m) {
          EXPECT_NE(m, nullptr);
        });
        ctx.run();
        ctx.restart();
      }
    }
    EXPECT_EQ(channel.receiver.overflowed(), c.expect_overflow);
    EXPECT_EQ(channel.sender.is_closed(), c.expect_overflow);
    if (c.expect_overflow) {
      EXPECT_EQ(channel.receiver.queued_bytes(), 0u) << "queued messages are discarded";
      // Starts non-null, so finding nullptr afterwards proves the handler ran and was given no
      // message.
      std::shared_ptr<const Message> after = fake_message(63);
      asio::co_spawn(ctx, channel.receiver.receive(),
                     [&](std::exception_ptr, std::shared_ptr<const Message> m) { after = m; });
      ctx.run();
      EXPECT_EQ(after, nullptr) << "an overflowed queue ends its receiver with senders still alive";
    }
  }
}

TEST(PeerQueueTest, SendsFromOtherThreadsWakeTheReceiverOnItsExecutor) {
  constexpr int kPerThread = 500;
  Runtime rt;
  auto channel = PeerChannel::create();
  std::promise<std::pair<int, bool>> result;
  asio::co_spawn(
      rt.ctx,
      [&]() -> asio::awaitable<void> {
        int count = 0;
        bool always_on_own = true;
        while (co_await channel.receiver.receive()) {
          ++count;
          always_on_own = always_on_own && rt.ctx.get_executor().running_in_this_thread();
        }
        result.set_value({count, always_on_own});
      },
      rethrow);
  rt.start();
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // Each thread gets its own sender copy. The original is released right after, so the receiver
    // ends only when all three threads finish and drop their copies.
    senders.emplace_back([sender = channel.sender] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(sender.send(fake_message(i % 64), 1));
    });
  }
  { auto released = std::move(channel.sender); }
  for (auto& t : senders) t.join();
  auto [count, on_own] = result.get_future().get();
  // 3 threads × 500 sends = 1500 messages, each of which must have woken the receiver on its
  // runtime's thread.
  EXPECT_EQ(count, 3 * kPerThread);
  EXPECT_TRUE(on_own);
}

}  // namespace
}  // namespace olvek::node
