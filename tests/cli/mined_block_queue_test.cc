#include "cli/mined_block_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "cli/test_node.h"
#include "node/run_awaitable.h"

namespace olvek::cli {
namespace {

using testing::eventually;

core::Block block_at(uint64_t index) {
  core::Block block;
  block.index = index;
  return block;
}

std::optional<uint64_t> next_index(MinedBlockReceiver& receiver) {
  std::optional<core::Block> block = node::testing::run(receiver.receive());
  if (!block) return std::nullopt;
  return block->index;
}

TEST(MinedBlockQueueTest, BlocksComeInOrderAndTheEndAfterTheLastSender) {
  MinedBlockChannel channel = MinedBlockChannel::create();
  MinedBlockSender copy = channel.sender;
  EXPECT_TRUE(channel.sender.send(block_at(1), {}));
  EXPECT_TRUE(copy.send(block_at(2), {}));
  { MinedBlockSender gone = std::move(channel.sender); }
  EXPECT_TRUE(copy.send(block_at(3), {}));
  { MinedBlockSender gone = std::move(copy); }
  for (uint64_t index : {1, 2, 3}) EXPECT_EQ(next_index(channel.receiver), index);
  EXPECT_EQ(next_index(channel.receiver), std::nullopt);
}

// A sender waits while the queue is full and goes on once the receiver has
// taken a block.
TEST(MinedBlockQueueTest, AFullQueueHoldsTheSenderBack) {
  MinedBlockChannel channel = MinedBlockChannel::create(2);
  std::atomic<int> sent{0};
  std::thread sender([&, blocks = std::move(channel.sender)] {
    for (uint64_t index = 1; index <= 3; ++index) {
      EXPECT_TRUE(blocks.send(block_at(index), {}));
      ++sent;
    }
  });
  eventually([&] { return sent.load() == 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent.load(), 2) << "sent into a full queue";
  EXPECT_EQ(next_index(channel.receiver), 1u);
  sender.join();
  EXPECT_EQ(next_index(channel.receiver), 2u);
  EXPECT_EQ(next_index(channel.receiver), 3u);
  EXPECT_EQ(next_index(channel.receiver), std::nullopt);
}

// A sender held back by a full queue gives up when it is asked to stop, or
// when the receiver goes; once the receiver is gone nothing is queued.
TEST(MinedBlockQueueTest, AHeldBackSenderGivesUpOnStopOrWhenTheReceiverGoes) {
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop requested" : "receiver gone");
    MinedBlockChannel channel = MinedBlockChannel::create(1);
    ASSERT_TRUE(channel.sender.send(block_at(1), {}));
    std::stop_source stop;
    std::atomic<bool> waiting{true};
    std::optional<bool> outcome;
    std::thread sender([&] {
      outcome = channel.sender.send(block_at(2), stop.get_token());
      waiting = false;
    });
    std::optional<MinedBlockReceiver> receiver(std::move(channel.receiver));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(waiting.load());
    if (by_stop) {
      stop.request_stop();
    } else {
      receiver.reset();
    }
    sender.join();
    EXPECT_EQ(outcome, false);
    if (!by_stop) {
      EXPECT_FALSE(channel.sender.send(block_at(3), {}));
    }
  }
}

// A receive waiting on the runtime is woken by a sender on another thread.
TEST(MinedBlockQueueTest, AWaitingReceiveIsWokenFromAnotherThread) {
  MinedBlockChannel channel = MinedBlockChannel::create();
  boost::asio::io_context runtime;
  std::vector<uint64_t> received;
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        while (auto block = co_await channel.receiver.receive()) received.push_back(block->index);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread worker([&] { runtime.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // lets the receive park first
  EXPECT_TRUE(channel.sender.send(block_at(5), {}));
  EXPECT_TRUE(channel.sender.send(block_at(6), {}));
  { MinedBlockSender gone = std::move(channel.sender); }
  worker.join();  // the task ends at the queue's end, and with it the run
  EXPECT_EQ(received, (std::vector<uint64_t>{5, 6}));
}

// A receive still parked when its runtime is destroyed goes with it, and
// the queue is then closed for the senders.
TEST(MinedBlockQueueTest, ARuntimeDestroyedUnderAParkedReceiveClosesTheQueue) {
  MinedBlockChannel channel = MinedBlockChannel::create();
  MinedBlockSender sender = channel.sender;
  {
    boost::asio::io_context runtime;
    boost::asio::co_spawn(
        runtime,
        [receiver = std::move(channel.receiver)]() mutable -> boost::asio::awaitable<void> {
          while (co_await receiver.receive()) {
          }
        },
        [](std::exception_ptr) {});
    runtime.run_one();  // parks the receive
  }
  EXPECT_FALSE(sender.send(block_at(1), {}));
}

}  // namespace
}  // namespace olvek::cli
