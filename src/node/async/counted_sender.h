// CountedSender<State>: a sending end of a queue with one receiver, whose
// copies count as senders. When the last copy is released the receiver is
// woken, so that it drains what is queued and then sees the end. The peer
// queues (node/peers/peer_queue.h) hand their senders out as these.
//
// State is the queue's own shared state, with at least
//   std::mutex mutex;      guarding the count and the receiver's slot
//   size_t senders;        1 for the first sender
//   ReceiverSlot receiver; the parked receive (node/async/parked.h)
// The members are defined here but used only where State is complete, so
// this header stays free of Asio and of the queue's own state.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace olvek::node {

template <class State>
class CountedSender {
 public:
  // The first sender of a queue just made.
  explicit CountedSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  CountedSender(const CountedSender& other) : state_(other.state_) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    ++state_->senders;
  }
  CountedSender(CountedSender&& other) noexcept : state_(std::move(other.state_)) {}
  CountedSender& operator=(CountedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CountedSender() {
    if (!state_) return;
    decltype(state_->receiver.take()) waiting;
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      if (--state_->senders == 0) waiting = state_->receiver.take();
    }
    wake_receiver(std::move(waiting));  // parked.h, found where State is complete
  }

  State& operator*() const { return *state_; }
  State* operator->() const { return state_.get(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace olvek::node
