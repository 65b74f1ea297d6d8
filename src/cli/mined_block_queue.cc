#include "cli/mined_block_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "node/async/parked.h"

namespace olvek::cli {

namespace asio = boost::asio;

struct MinedBlockQueueState {
  explicit MinedBlockQueueState(size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any room;  // senders waiting for space or the receiver's end
  const size_t capacity;
  std::deque<core::Block> blocks;
  size_t senders = 1;
  bool receiver_gone = false;
  node::ReceiverSlot receiver{mutex};
};

MinedBlockChannel MinedBlockChannel::create(size_t capacity) {
  auto state = std::make_shared<MinedBlockQueueState>(capacity);
  return MinedBlockChannel{MinedBlockSender(state), MinedBlockReceiver(state)};
}

MinedBlockSender::MinedBlockSender(std::shared_ptr<MinedBlockQueueState> state) : state_(std::move(state)) {}
MinedBlockSender::MinedBlockSender(const MinedBlockSender& other) = default;
MinedBlockSender::MinedBlockSender(MinedBlockSender&& other) noexcept = default;
MinedBlockSender& MinedBlockSender::operator=(const MinedBlockSender& other) = default;
MinedBlockSender& MinedBlockSender::operator=(MinedBlockSender&& other) noexcept = default;
MinedBlockSender::~MinedBlockSender() = default;

bool MinedBlockSender::send(core::Block block, const std::stop_token& stop) const {
  MinedBlockQueueState& s = *state_;
  std::shared_ptr<node::Parked> waiting;
  {
    std::unique_lock<std::mutex> hold(s.mutex);
    // False only when stopped while the queue was full.
    if (!s.room.wait(hold, stop, [&] { return s.receiver_gone || s.blocks.size() < s.capacity; })) return false;
    if (s.receiver_gone) return false;
    s.blocks.push_back(std::move(block));
    waiting = s.receiver.take();
  }
  node::wake_receiver(std::move(waiting));
  return true;
}

MinedBlockReceiver::MinedBlockReceiver(std::shared_ptr<MinedBlockQueueState> state) : state_(std::move(state)) {}

MinedBlockReceiver::MinedBlockReceiver(MinedBlockReceiver&& other) noexcept : state_(std::move(other.state_)) {}

MinedBlockReceiver::~MinedBlockReceiver() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->receiver_gone = true;
    state_->blocks.clear();
  }
  state_->room.notify_all();
}

asio::awaitable<std::optional<core::Block>> MinedBlockReceiver::receive() {
  MinedBlockQueueState& s = *state_;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      if (!s.blocks.empty()) {
        core::Block block = std::move(s.blocks.front());
        s.blocks.pop_front();
        s.room.notify_one();
        co_return block;
      }
      if (s.senders == 0) co_return std::nullopt;
    }
    co_await s.receiver.park([&s] { return !s.blocks.empty() || s.senders == 0; });
  }
}

}  // namespace olvek::cli
