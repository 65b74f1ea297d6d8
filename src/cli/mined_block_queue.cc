#include "cli/mined_block_queue.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace olvek::cli {

namespace asio = boost::asio;

namespace {

// A receive parked until a block or the end arrives. Held by pointer only:
// Boost 1.81's any_completion_handler cannot be move-assigned.
struct ParkedReceive {
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
};

// Resumes the receive, if any, by a post to its own executor, never on the
// thread that wakes it.
void resume(std::unique_ptr<ParkedReceive> waiting) {
  if (waiting) asio::post(waiting->executor, std::move(waiting->handler));
}

}  // namespace

struct MinedBlockQueueState {
  explicit MinedBlockQueueState(size_t cap) : capacity(cap) {}

  // The parked receive to resume, if any; called with the mutex held.
  std::unique_ptr<ParkedReceive> take_waiting() { return std::move(waiting); }

  std::mutex mutex;
  std::condition_variable_any room;  // senders waiting for space or the receiver's end
  const size_t capacity;
  std::deque<core::Block> blocks;
  size_t senders = 1;
  bool receiver_gone = false;
  std::unique_ptr<ParkedReceive> waiting;
};

MinedBlockChannel MinedBlockChannel::create(size_t capacity) {
  auto state = std::make_shared<MinedBlockQueueState>(capacity);
  return MinedBlockChannel{MinedBlockSender(state), MinedBlockReceiver(state)};
}

MinedBlockSender::MinedBlockSender(std::shared_ptr<MinedBlockQueueState> state) : state_(std::move(state)) {}

MinedBlockSender::MinedBlockSender(const MinedBlockSender& other) : state_(other.state_) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  ++state_->senders;
}

MinedBlockSender::MinedBlockSender(MinedBlockSender&& other) noexcept : state_(std::move(other.state_)) {}

MinedBlockSender& MinedBlockSender::operator=(MinedBlockSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

MinedBlockSender::~MinedBlockSender() {
  if (!state_) return;
  std::unique_ptr<ParkedReceive> waiting;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (--state_->senders == 0) waiting = state_->take_waiting();
  }
  resume(std::move(waiting));
}

bool MinedBlockSender::send(core::Block block, const std::stop_token& stop) const {
  MinedBlockQueueState& s = *state_;
  std::unique_ptr<ParkedReceive> waiting;
  {
    std::unique_lock<std::mutex> hold(s.mutex);
    // False only when stopped while the queue was full.
    if (!s.room.wait(hold, stop, [&] { return s.receiver_gone || s.blocks.size() < s.capacity; })) return false;
    if (s.receiver_gone) return false;
    s.blocks.push_back(std::move(block));
    waiting = s.take_waiting();
  }
  resume(std::move(waiting));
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
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&s](auto handler) {
          std::unique_lock<std::mutex> hold(s.mutex);
          if (!s.blocks.empty() || s.senders == 0) {  // changed since the check
            hold.unlock();
            asio::post(std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler);
          s.waiting.reset(new ParkedReceive{std::move(executor), std::move(handler)});
        },
        asio::use_awaitable);
  }
}

}  // namespace olvek::cli
