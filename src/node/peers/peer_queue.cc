/*
 * Implements the capped per-peer queue around one shared PeerQueueState. Senders push frames under
 * its mutex, and the single receiver pops them, parking when the queue is empty. An overflow
 * clears the queue, wakes the receiver and runs the overflow action once. A state with a budget
 * stays in the budget's list while it lives, and each frame entering or leaving adjusts the shared
 * total. Locks are taken budget before queue, and wakes and actions run only after locks are
 * released.
 */
#include "node/peers/peer_queue.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "node/async/parked.h"

namespace olvek::node {

namespace asio = boost::asio;

struct PeerQueueState {
  PeerQueueState(size_t cap, std::shared_ptr<QueueBudget> shared_budget, std::function<void()> overflow_action)
      : byte_cap(cap), budget(std::move(shared_budget)), on_overflow(std::move(overflow_action)) {
    // Registration happens under the budget's mutex, because shed walks the same list under it.
    if (!budget) return;
    std::lock_guard<std::mutex> hold(budget->mutex_);
    budget->queues_.push_back(this);
  }
  ~PeerQueueState() {
    if (!budget) return;
    std::lock_guard<std::mutex> hold(budget->mutex_);
    std::erase(budget->queues_, this);
  }

  // The receiver has nothing more to wait for.
  bool ended() const { return overflowed || (senders == 0 && items.empty()); }

  // What a frame entering or leaving the queue changes in the budget.
  void charge(const Frame& frame) const {
    if (!budget) return;
    // Only the queue that sees enter_queue() give 1 adds the buffer's bytes; every queue pays the
    // overhead. A 1000-byte frame broadcast to three queues adds 1096 + 96 + 96 = 1288.
    size_t buffer = frame.enter_queue() == 1 ? frame.bytes().size() : 0;
    budget->held_ += static_cast<int64_t>(QUEUED_FRAME_OVERHEAD + buffer);
  }
  void discharge(const Frame& frame) const {
    if (!budget) return;
    // This mirrors charge: the bytes come off only when leave_queue() gives 0, that is, when no
    // queue holds the buffer any more.
    size_t buffer = frame.leave_queue() == 0 ? frame.bytes().size() : 0;
    budget->held_ -= static_cast<int64_t>(QUEUED_FRAME_OVERHEAD + buffer);
  }
  // The frame the writer had: it has let go of it.
  void let_go_of_writing() {
    if (!writing) return;
    discharge(writing);
    writing = Frame();
  }
  // What counts against the cap: the queued frames and the one being written.
  size_t holds() const { return queued_bytes + (writing ? queued_cost(writing) : 0); }
  // Everything queued goes, with the one being written. Under the lock.
  void clear() {
    for (const Frame& frame : items) discharge(frame);
    items.clear();
    let_go_of_writing();
    queued_bytes = 0;
  }
  // Under the lock; what to run once it is released: the receiver to wake
  // and the action that ends the peer. Nothing when it has overflowed before.
  std::pair<std::shared_ptr<Parked>, std::function<void()>> overflow() {
    // A second overflow returns nothing, so the wake and on_overflow happen at most once.
    if (overflowed) return {};
    overflowed = true;
    clear();
    return {receiver.take(), std::exchange(on_overflow, nullptr)};
  }

  mutable std::mutex mutex;
  const size_t byte_cap;
  const std::shared_ptr<QueueBudget> budget;
  std::function<void()> on_overflow;
  std::deque<Frame> items;
  Frame writing;  // the receiver's last frame, counted until it asks again
  size_t queued_bytes = 0;
  size_t senders = 1;
  bool receiver_gone = false;
  bool overflowed = false;
  ReceiverSlot receiver{mutex};
};

namespace {

void run_after_overflow(std::pair<std::shared_ptr<Parked>, std::function<void()>> after) {
  wake_receiver(std::move(after.first));
  if (after.second) after.second();
}

}  // namespace

// The atomic total can be briefly negative, and it is then reported as 0.
size_t QueueBudget::held() const { return static_cast<size_t>(std::max<int64_t>(held_.load(), 0)); }

void QueueBudget::shed() {
  std::vector<std::pair<std::shared_ptr<Parked>, std::function<void()>>> ended;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Each round overflows the not-yet-overflowed queue that holds the most, which discharges its
    // frames. The loop stops when the total fits or when no such queue holds anything.
    while (held_.load() > static_cast<int64_t>(bound_)) {
      PeerQueueState* largest = nullptr;
      size_t most = 0;
      for (PeerQueueState* queue : queues_) {
        std::lock_guard<std::mutex> hold_queue(queue->mutex);
        if (!queue->overflowed && queue->holds() > most) {
          most = queue->holds();
          largest = queue;
        }
      }
      if (largest == nullptr) break;
      std::lock_guard<std::mutex> hold_queue(largest->mutex);
      ended.push_back(largest->overflow());
    }
  }
  // These run after the budget lock is released, so no queue or budget lock is held while they
  // run.
  for (auto& after : ended) run_after_overflow(std::move(after));
}

PeerChannel PeerChannel::create(size_t byte_cap, std::shared_ptr<QueueBudget> budget,
                                std::function<void()> on_overflow) {
  auto state = std::make_shared<PeerQueueState>(byte_cap, std::move(budget), std::move(on_overflow));
  return PeerChannel{PeerSender(state), PeerReceiver(state)};
}

PeerSender::PeerSender(std::shared_ptr<PeerQueueState> state) : state_(std::move(state)) {}
PeerSender::PeerSender(const PeerSender& other) = default;
PeerSender::PeerSender(PeerSender&& other) noexcept = default;
PeerSender& PeerSender::operator=(const PeerSender& other) = default;
PeerSender& PeerSender::operator=(PeerSender&& other) noexcept = default;
PeerSender::~PeerSender() = default;

bool PeerSender::send(Frame frame) const {
  std::pair<std::shared_ptr<Parked>, std::function<void()>> after;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    PeerQueueState& s = *state_;
    if (s.receiver_gone || s.overflowed) return false;
    size_t cost = queued_cost(frame);
    // The frame must fit beside everything held, including the frame being written. With cap 1000
    // and holds 900, a 50-byte frame costs 146, which exceeds the 100 left, so the queue
    // overflows.
    if (cost > s.byte_cap - s.holds()) {
      after = s.overflow();  // the peer is too far behind: end it
    } else {
      s.charge(frame);
      s.items.push_back(std::move(frame));
      s.queued_bytes += cost;
      queued = true;
      after.first = s.receiver.take();
    }
  }
  // The queue lock is released before shed, which takes the budget lock first; keeping it would
  // reverse the lock order.
  run_after_overflow(std::move(after));
  if (queued && state_->budget && state_->budget->held_.load() > static_cast<int64_t>(state_->budget->bound_)) {
    state_->budget->shed();
    // shed may have chosen this queue, in which case the frame just queued was discarded with the
    // rest.
    return !is_closed();  // this queue may have been the largest
  }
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
  // Later sends see receiver_gone and fail, and clearing returns this queue's frames to the
  // budget.
  state_->receiver_gone = true;
  state_->clear();
}

asio::awaitable<Frame> PeerReceiver::receive() {
  PeerQueueState& s = *state_;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      // Asking for the next frame is what frees the previous one from the cap and the budget.
      s.let_go_of_writing();
      if (s.overflowed) co_return Frame();
      if (!s.items.empty()) {
        s.writing = std::move(s.items.front());
        s.items.pop_front();
        s.queued_bytes -= queued_cost(s.writing);
        co_return s.writing;
      }
      if (s.senders == 0) co_return Frame();
    }
    // Parks until the queue has ended or holds a frame, then loops to check again under the lock.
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
