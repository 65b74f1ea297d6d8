/*
 * Tests PeerChannel, a queue of Frames with any number of PeerSender handles and one PeerReceiver.
 * Awaiting receive() yields an empty Frame once the queue has ended. That happens when the last
 * sender goes, when the byte cap overflows, or when a shared QueueBudget picks this queue to end.
 * A send fails once the receiver is gone or the queue is closed. Most tests drive a plain
 * io_context with poll or run, and one test sends from other threads into a receiver running on a
 * Runtime.
 */
#include "node/peers/peer_queue.h"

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

#include "node/fake_frame.h"
#include "node/runtime_thread.h"
#include "node/scripted_stream.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using testing::body_of;
using testing::fake_frame;
using testing::Fate;
using testing::frame_costing;
using testing::rethrow;
using testing::Runtime;

// Receives until the end into `got`, on `ctx`.
void drain_into(asio::io_context& ctx, PeerReceiver& receiver, std::vector<std::string>& got, bool& ended) {
  // The coroutine captures got and ended by reference, so they must outlive every poll or run of
  // ctx. It keeps receiving until receive yields an empty Frame, and any exception is rethrown
  // through rethrow.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (Frame frame = co_await receiver.receive()) got.push_back(body_of(frame));
        ended = true;
      },
      rethrow);
}

TEST(PeerQueueTest, DeliversInOrderThenEndsWhenTheLastSenderIsReleased) {
  asio::io_context ctx;
  auto channel = PeerChannel::create();
  std::vector<std::string> got;
  bool ended = false;
  drain_into(ctx, channel.receiver, got, ended);
  // poll runs only ready work, so the coroutine suspends on the empty queue, and the sends below
  // must wake it.
  ctx.poll();  // parked on an empty queue
  // Held in an optional so this second sender can be released at a chosen point with reset.
  std::optional<PeerSender> copy(channel.sender);
  EXPECT_TRUE(channel.sender.send(fake_frame(1)));
  EXPECT_TRUE(copy->send(fake_frame(2)));
  { auto released = std::move(channel.sender); }
  EXPECT_TRUE(copy->send(fake_frame(3)));
  ctx.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(ended) << "a sender is still alive";
  // Dropping the last sender lets the parked receive yield the empty Frame on the next poll.
  copy.reset();
  ctx.poll();
  EXPECT_TRUE(ended);
}

TEST(PeerQueueTest, ASenderAssignedAnotherQueueLeavesItsOwn) {
  struct Case {
    const char* label;
    bool move;
  } cases[] = {{"copied", false}, {"moved", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context ctx;
    auto left = PeerChannel::create();
    auto other = PeerChannel::create();
    std::vector<std::string> got_left, got_other;
    bool left_ended = false, other_ended = false;
    drain_into(ctx, left.receiver, got_left, left_ended);
    drain_into(ctx, other.receiver, got_other, other_ended);
    ctx.poll();
    // Assigning over left.sender drops its hold on left's queue. Because that was left's only
    // sender, left ends. A copy leaves other with two senders, while a move leaves it with one.
    if (c.move) {
      left.sender = std::move(other.sender);
    } else {
      left.sender = other.sender;
    }
    EXPECT_TRUE(left.sender.send(fake_frame(1)));
    ctx.poll();
    EXPECT_TRUE(left_ended) << "its one sender went elsewhere";
    EXPECT_EQ(got_other, std::vector<std::string>{"1"});
    EXPECT_FALSE(other_ended);
    { auto released = std::move(left.sender); }
    ctx.poll();
    EXPECT_EQ(other_ended, c.move) << "a copy is a second sender, a move takes over the only one";
  }
}

TEST(PeerQueueTest, MessagesQueuedBeforeTheLastSenderGoesAreStillDelivered) {
  asio::io_context ctx;
  auto channel = PeerChannel::create();
  // Frames sent before any receive is pending stay queued.
  EXPECT_TRUE(channel.sender.send(fake_frame(1)));
  EXPECT_TRUE(channel.sender.send(fake_frame(2)));
  { auto released = std::move(channel.sender); }
  std::vector<std::string> got;
  bool ended = false;
  drain_into(ctx, channel.receiver, got, ended);
  // run returns once the coroutine has drained both frames and seen the end, since it is the only
  // work.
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
  EXPECT_FALSE(sender.send(fake_frame(1)));
}

TEST(PeerQueueTest, ByteCapOverflowEndsThePeer) {
  struct Step {
    size_t cost;
    bool receive_after;  // take one frame off after this send
    bool expect_sent;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    bool expect_overflow;
  };
  const std::vector<Case> cases = {
      {"exactly the cap fits", {{600, false, true}, {400, false, true}}, false},
      {"one byte over the cap overflows", {{600, false, true}, {401, false, false}, {100, false, false}}, true},
      {"the frame being written still counts", {{600, true, true}, {401, false, false}}, true},
      {"a received frame's bytes are freed at the next receive",
       {{600, true, true}, {300, true, true}, {700, false, true}},
       false},
      {"a single frame above the cap", {{1001, false, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context ctx;
    // The cap is 1000 bytes, and each step's cost is what its frame counts against it. For
    // example, 600 + 401 = 1001 overflows, and every later send fails.
    auto channel = PeerChannel::create(1000);
    int step_number = 0;
    for (const auto& step : c.steps) {
      EXPECT_EQ(channel.sender.send(frame_costing(step.cost)), step.expect_sent) << "step " << ++step_number;
      // A received frame stays counted until the next receive. So in the third case 600 + 401
      // still overflows. In the fourth, the 600 is freed when the 300 is received, and 300 + 700 =
      // 1000 fits.
      if (step.receive_after) {
        asio::co_spawn(ctx, channel.receiver.receive(), [](std::exception_ptr, Frame f) { EXPECT_TRUE(f); });
        ctx.run();
        // restart is needed because run left ctx stopped, and the next step runs it again.
        ctx.restart();
      }
    }
    EXPECT_EQ(channel.receiver.overflowed(), c.expect_overflow);
    EXPECT_EQ(channel.sender.is_closed(), c.expect_overflow);
    if (c.expect_overflow) {
      EXPECT_EQ(channel.receiver.queued_bytes(), 0u) << "queued frames are discarded";
      // Starts non-empty, so the check below fails if the completion handler never ran.
      Frame after = fake_frame(63);
      asio::co_spawn(ctx, channel.receiver.receive(), [&](std::exception_ptr, Frame f) { after = f; });
      ctx.run();
      EXPECT_FALSE(after) << "an overflowed queue ends its receiver with senders still alive";
    }
  }
}

// A broadcast puts one buffer on every queue, and each queue counts what
// keeping it costs.
TEST(PeerQueueTest, QueuesShareTheFrameTheyCarry) {
  asio::io_context ctx;
  auto first = PeerChannel::create();
  auto second = PeerChannel::create();
  Frame frame = fake_frame(7);
  EXPECT_TRUE(first.sender.send(frame));
  EXPECT_TRUE(second.sender.send(frame));
  EXPECT_EQ(first.receiver.queued_bytes(), queued_cost(frame));
  // The cost is the frame's prefix, its one-byte body "7", and the fixed per-slot overhead.
  EXPECT_EQ(queued_cost(frame), Frame::PREFIX_SIZE + 1 + QUEUED_FRAME_OVERHEAD);
  Frame got = testing::run_until_done(ctx, first.receiver.receive());
  // Equal data pointers show the receiver got the same buffer that was sent, not a copy.
  EXPECT_EQ(got.bytes().data(), frame.bytes().data());
  EXPECT_EQ(testing::run_until_done(ctx, second.receiver.receive()).bytes().data(), frame.bytes().data());
  EXPECT_EQ(first.receiver.queued_bytes(), 0u);
}

// Queues that share a budget count a shared buffer once. A send that takes
// the total above the bound ends the queue that holds the most, the sender's
// own among them.
TEST(PeerQueueTest, ABudgetBeyondItsBoundEndsTheLargestQueue) {
  // One 3000-byte budget spans all three queues. Each queue's end callback counts into its own
  // slot of ended.
  auto budget = std::make_shared<QueueBudget>(3000);
  std::vector<int> ended(3, 0);
  std::vector<PeerChannel> queues;
  for (int i = 0; i < 3; ++i)
    queues.push_back(PeerChannel::create(PEER_QUEUE_BYTE_CAP, budget, [&ended, i] { ++ended[i]; }));
  PeerChannel &a = queues[0], &b = queues[1], &c = queues[2];

  Frame shared = frame_costing(500);
  EXPECT_TRUE(a.sender.send(shared));
  EXPECT_TRUE(b.sender.send(shared));
  // Two queue slots but one buffer: the shared bytes are counted once and the overhead twice.
  EXPECT_EQ(budget->held(), 2 * QUEUED_FRAME_OVERHEAD + shared.bytes().size()) << "one buffer, two slots";
  EXPECT_TRUE(a.sender.send(frame_costing(1000)));  // a holds 1500
  EXPECT_TRUE(b.sender.send(frame_costing(800)));   // b holds 1300
  // 2396 is a's 1500 plus b's 1300, less the shared buffer's bytes, which are counted only once.
  EXPECT_EQ(budget->held(), 2396u);

  // 2396 + 700 = 3096 exceeds 3000, so a, holding 1500, is ended. c's own send still succeeds. The
  // total falls to 2000 rather than 1596 because b still holds the shared buffer.
  EXPECT_TRUE(c.sender.send(frame_costing(700))) << "3096 held: a, the largest, goes";
  EXPECT_TRUE(a.sender.is_closed());
  EXPECT_EQ(a.receiver.queued_bytes(), 0u);
  EXPECT_EQ(ended, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(budget->held(), 2000u) << "the shared buffer is still b's";

  // 2000 + 1200 = 3200 exceeds the bound. c now holds 1900 against b's 1300, so c is ended and its
  // own send reports failure.
  EXPECT_FALSE(c.sender.send(frame_costing(1200))) << "3200 held: c, now the largest, goes";
  EXPECT_EQ(ended, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(budget->held(), 1300u);
  EXPECT_FALSE(b.sender.is_closed());
}

TEST(PeerQueueTest, SendsFromOtherThreadsWakeTheReceiverOnItsExecutor) {
  constexpr int kPerThread = 500;
  Runtime rt;
  auto channel = PeerChannel::create();
  std::promise<std::pair<int, bool>> result;
  // The receiver counts frames and records whether every resumption ran on the runtime's thread.
  // It sets the promise only once the queue ends.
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
    // Each thread captures its own copy of the sender, so the queue ends only after all three
    // threads finish and the original is released below.
    senders.emplace_back([sender = channel.sender] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(sender.send(fake_frame(i)));
    });
  }
  { auto released = std::move(channel.sender); }
  for (auto& t : senders) t.join();
  // Blocks until the receiver has seen the end, which requires every thread's sender copy to have
  // been destroyed.
  auto [count, on_own] = result.get_future().get();
  EXPECT_EQ(count, 3 * kPerThread);
  EXPECT_TRUE(on_own);
}

// A parked receiver's runtime is either stopped or destroyed, before or after a send posts the
// wake-up. If the runtime survives, the frame is still delivered when it runs again. In every fate
// the coroutine never sees the end, and the queue is closed afterwards.
TEST(PeerQueueTest, AReceiverWhoseRuntimeStopsOrGoesLosesNothingAndEndsTheQueue) {
  const std::vector<std::pair<const char*, Fate>> cases = {
      {"stopped while parked", Fate::StoppedWhileParked},
      {"destroyed while parked", Fate::DestroyedWhileParked},
      {"stopped with the wake-up posted", Fate::StoppedAfterTheWakeUp},
      {"destroyed with the wake-up posted", Fate::DestroyedAfterTheWakeUp},
  };
  for (const auto& [label, fate] : cases) {
    SCOPED_TRACE(label);
    auto a = std::make_unique<asio::io_context>();
    auto channel = PeerChannel::create();
    std::vector<std::string> got;
    bool ended = false;
    {
      // Moved into the coroutine's capture, so the receiver lives exactly as long as the coroutine
      // frame, and destroying the io_context destroys it.
      PeerReceiver receiver = std::move(channel.receiver);
      asio::co_spawn(
          *a,
          [&, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
            while (Frame frame = co_await receiver.receive()) got.push_back(body_of(frame));
            ended = true;
          },
          rethrow);
    }
    a->poll();  // parked on the empty queue
    if (fate == Fate::StoppedWhileParked) a->stop();
    if (fate == Fate::DestroyedWhileParked) a.reset();
    bool sent = channel.sender.send(fake_frame(1));
    if (fate == Fate::StoppedAfterTheWakeUp) a->stop();
    if (fate == Fate::DestroyedAfterTheWakeUp) a.reset();
    // Only destroying the runtime before the send removes the receiver in time to refuse the send.
    EXPECT_EQ(sent, fate != Fate::DestroyedWhileParked) << "the receiver went with its runtime";
    if (a) {
      // A runs again: the message is still there for its receiver.
      a->restart();
      a->poll();
      EXPECT_EQ(got, std::vector<std::string>{"1"});
      // Destroying the context destroys the suspended coroutine and its receiver, which closes the
      // queue for the checks below.
      a.reset();
    }
    EXPECT_FALSE(ended);
    EXPECT_TRUE(channel.sender.is_closed());
    EXPECT_FALSE(channel.sender.send(fake_frame(2)));
  }
}

}  // namespace
}  // namespace olvek::node
