// The mined-block queue: found blocks travel from the solo miner threads to
// the mined-block task in the order they were queued, at most
// MINED_BLOCK_QUEUE_CAPACITY waiting. A sender (a plain thread) waits while
// the queue is full; the receiver, a task on the main runtime, awaits the
// next block (node/async/concurrency.h).
//
// Copies of the sender count: when the last one is released the receiver
// drains what is queued and then sees the end. Releasing the receiver closes
// the queue for every sender.
//
// Only <boost/asio/awaitable.hpp> is pulled in here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/block.h"
#include "node/async/counted_sender.h"

namespace olvek::cli {

inline constexpr size_t MINED_BLOCK_QUEUE_CAPACITY = 64;

struct MinedBlockQueueState;  // defined in mined_block_queue.cc

// A sending end; copies count as senders (node/async/counted_sender.h).
class MinedBlockSender {
 public:
  MinedBlockSender(const MinedBlockSender& other);
  MinedBlockSender(MinedBlockSender&& other) noexcept;
  MinedBlockSender& operator=(const MinedBlockSender& other);
  MinedBlockSender& operator=(MinedBlockSender&& other) noexcept;
  ~MinedBlockSender();

  // Queues the block, waiting while the queue is full. False, with the block
  // dropped, when the receiver is gone or `stop` is requested first. Called
  // from plain threads, never from a runtime's.
  bool send(core::Block block, const std::stop_token& stop) const;

 private:
  friend struct MinedBlockChannel;
  explicit MinedBlockSender(std::shared_ptr<MinedBlockQueueState> state);
  node::CountedSender<MinedBlockQueueState> state_;
};

class MinedBlockReceiver {
 public:
  MinedBlockReceiver(MinedBlockReceiver&& other) noexcept;
  MinedBlockReceiver& operator=(MinedBlockReceiver&&) = delete;
  ~MinedBlockReceiver();

  // The next block, resumed on the caller's executor; nothing once every
  // sender is gone and the queue is drained. One receive at a time.
  boost::asio::awaitable<std::optional<core::Block>> receive();

 private:
  friend struct MinedBlockChannel;
  explicit MinedBlockReceiver(std::shared_ptr<MinedBlockQueueState> state);
  std::shared_ptr<MinedBlockQueueState> state_;
};

struct MinedBlockChannel {
  MinedBlockSender sender;
  MinedBlockReceiver receiver;

  static MinedBlockChannel create(size_t capacity = MINED_BLOCK_QUEUE_CAPACITY);
};

}  // namespace olvek::cli
