#include "node/peers/peer_queue.h"

#include <deque>
#include <mutex>

#include "node/async/parked.h"

namespace olvek::node {

namespace asio = boost::asio;

struct PeerQueueState {
  explicit PeerQueueState(size_t cap) : byte_cap(cap) {}

  // The receiver has nothing more to wait for.
  bool ended() const { return overflowed || (senders == 0 && items.empty()); }

  mutable std::mutex mutex;
  const size_t byte_cap;
  std::deque<Frame> items;
  size_t queued_bytes = 0;
  size_t senders = 1;
  bool receiver_gone = false;
  bool overflowed = false;
  ReceiverSlot receiver{mutex};
};

PeerChannel PeerChannel::create(size_t byte_cap) {
  auto state = std::make_shared<PeerQueueState>(byte_cap);
  return PeerChannel{PeerSender(state), PeerReceiver(state)};
}

PeerSender::PeerSender(std::shared_ptr<PeerQueueState> state) : state_(std::move(state)) {}

PeerSender::PeerSender(const PeerSender& other) : state_(other.state_) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  ++state_->senders;
}

PeerSender::PeerSender(PeerSender&& other) noexcept : state_(std::move(other.state_)) {}

PeerSender& PeerSender::operator=(PeerSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

PeerSender::~PeerSender() {
  if (!state_) return;
  std::shared_ptr<Parked> waiting;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (--state_->senders == 0) waiting = state_->receiver.take();
  }
  wake_receiver(std::move(waiting));
}

bool PeerSender::send(Frame frame) const {
  std::shared_ptr<Parked> waiting;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    PeerQueueState& s = *state_;
    if (s.receiver_gone || s.overflowed) return false;
    size_t cost = queued_cost(frame);
    if (cost > s.byte_cap - s.queued_bytes) {
      s.overflowed = true;  // the peer is too far behind: end it
      s.items.clear();
      s.queued_bytes = 0;
    } else {
      s.items.push_back(std::move(frame));
      s.queued_bytes += cost;
      queued = true;
    }
    waiting = s.receiver.take();
  }
  wake_receiver(std::move(waiting));
  return queued;
}

bool PeerSender::is_closed() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->receiver_gone || state_->overflowed;
}

PeerReceiver::PeerReceiver(std::shared_ptr<PeerQueueState> state) : state_(std::move(state)) {}

PeerReceiver::PeerReceiver(PeerReceiver&& other) noexcept : state_(std::move(other.state_)) {}

PeerReceiver::~PeerReceiver() {
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->receiver_gone = true;
  state_->items.clear();
  state_->queued_bytes = 0;
}

asio::awaitable<Frame> PeerReceiver::receive() {
  PeerQueueState& s = *state_;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      if (s.overflowed) co_return Frame();
      if (!s.items.empty()) {
        Frame frame = std::move(s.items.front());
        s.items.pop_front();
        s.queued_bytes -= queued_cost(frame);
        co_return frame;
      }
      if (s.senders == 0) co_return Frame();
    }
    co_await s.receiver.park([&s] { return s.ended() || !s.items.empty(); });
  }
}

bool PeerReceiver::overflowed() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->overflowed;
}

size_t PeerReceiver::queued_bytes() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->queued_bytes;
}

}  // namespace olvek::node
