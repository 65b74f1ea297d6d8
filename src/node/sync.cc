/*
 * Builds the lock core and the peer queue on one pattern: state changes under a std::mutex, a
 * waiter parks as a boxed completion handler or a condition variable, and is woken only after that
 * mutex is dropped. RwLockCore keeps an intrusive FIFO list of waiters and on release takes the
 * lock on their behalf, so a woken waiter already holds it. The peer queue's state is shared by
 * every sender copy and the receiver, with one parked-receive slot.
 */
#include "node/sync.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>

namespace olvek::node {

namespace asio = boost::asio;

// ---- RwLockCore ----

struct RwLockCore::Waiter {
  explicit Waiter(Mode m) : mode(m) {}
  virtual ~Waiter() = default;
  // Called without the core's mutex, after the lock was handed over; the
  // waiter may be gone when this returns.
  virtual void grant() = 0;

  Mode mode;
  Waiter* next = nullptr;
};

namespace {

using Mode = RwLockCore::Mode;

// A suspended coroutine's completion handler, resumed by a post to the
// handler's own executor.
struct Parked {
  virtual ~Parked() = default;
  virtual void resume() = 0;  // once
};

template <class Handler>
struct ParkedHandler final : Parked {
  explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
  // Posted to the handler's associated executor, so the coroutine resumes there and never on the
  // releasing or sending thread.
  void resume() override { asio::post(std::move(handler)); }
  Handler handler;
};

template <class Handler>
std::unique_ptr<Parked> park(Handler handler) {
  return std::make_unique<ParkedHandler<Handler>>(std::move(handler));
}

struct AsyncWaiter final : RwLockCore::Waiter {
  AsyncWaiter(Mode m, std::unique_ptr<Parked> p) : Waiter(m), parked(std::move(p)) {}
  void grant() override {
    // The handler is moved out before the heap waiter frees itself, so resuming touches nothing
    // the waiter owned.
    auto resuming = std::move(parked);
    delete this;
    resuming->resume();
  }
  std::unique_ptr<Parked> parked;
};

struct BlockingWaiter final : RwLockCore::Waiter {
  using Waiter::Waiter;
  void grant() override {
    // Notified with its mutex held, so wait cannot return and the stack waiter vanish while grant
    // still uses it.
    std::lock_guard<std::mutex> hold(mutex);
    granted = true;
    wake.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex);
    wake.wait(hold, [this] { return granted; });
  }
  std::mutex mutex;
  std::condition_variable wake;
  bool granted = false;
};

}  // namespace

bool RwLockCore::grantable(Mode mode) const {
  // Example: with two readers holding, Shared is grantable and Exclusive is not; while a writer
  // holds it, neither is.
  if (writer_) return false;
  return mode == Mode::Shared || readers_ == 0;
}

void RwLockCore::take(Mode mode) {
  if (mode == Mode::Exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void RwLockCore::enqueue(Waiter* waiter) {
  if (tail_ == nullptr) {
    head_ = waiter;
  } else {
    tail_->next = waiter;
  }
  tail_ = waiter;
}

bool RwLockCore::try_acquire(Mode mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A non-empty queue refuses even a compatible request, so readers arriving behind a queued
  // writer wait their turn.
  if (head_ != nullptr || !grantable(mode)) return false;
  take(mode);
  return true;
}

asio::awaitable<void> RwLockCore::acquire_queued(Mode mode) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, mode](auto handler) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (head_ == nullptr && grantable(mode)) {  // released since try_acquire
          take(mode);
          hold.unlock();
          asio::post(std::move(handler));
          return;
        }
        enqueue(new AsyncWaiter(mode, park(std::move(handler))));
      },
      asio::use_awaitable);
}

void RwLockCore::acquire_blocking(Mode mode) {
  // Enqueued by address from this stack frame, which stays alive because wait returns only after
  // the grant.
  BlockingWaiter waiter(mode);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (head_ == nullptr && grantable(mode)) {
      take(mode);
      return;
    }
    enqueue(&waiter);
  }
  waiter.wait();
}

void RwLockCore::release(Mode mode) {
  Waiter* granted = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (mode == Mode::Exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Hand over to the head of the queue: one writer, or the run of readers
    // up to the next writer.
    Waiter** link = &granted;
    // Example: a writer releases with R1, R2, W, R3 queued: R1 and R2 are taken, W is not
    // grantable beside readers, so the loop stops; a W at the head would be taken alone.
    while (head_ != nullptr && grantable(head_->mode)) {
      Waiter* next = head_;
      head_ = next->next;
      take(next->mode);
      *link = next;
      link = &next->next;
      *link = nullptr;
      if (next->mode == Mode::Exclusive) break;
    }
    if (head_ == nullptr) tail_ = nullptr;
  }
  // Grants run after the mutex is dropped, and next is read first because grant may free the
  // waiter.
  while (granted != nullptr) {
    Waiter* next = granted->next;
    granted->grant();
    granted = next;
  }
}

// ---- The per-peer outbound queue ----

struct PeerQueueState {
  struct Item {
    std::shared_ptr<const Message> message;
    size_t bytes;
  };

  explicit PeerQueueState(size_t cap) : byte_cap(cap) {}

  // The receiver has nothing more to wait for.
  bool ended() const { return overflowed || (senders == 0 && items.empty()); }
  // The parked receive to resume, if any; called with the mutex held.
  std::unique_ptr<Parked> take_waiting() { return std::move(waiting); }

  mutable std::mutex mutex;
  const size_t byte_cap;
  std::deque<Item> items;
  size_t queued_bytes = 0;
  // Starts at 1 for the sender create makes; copies add one, and a moved-from sender, its state
  // null, subtracts nothing.
  size_t senders = 1;
  bool receiver_gone = false;
  bool overflowed = false;
  std::unique_ptr<Parked> waiting;
};

namespace {

void resume(std::unique_ptr<Parked> waiting) {
  if (waiting) waiting->resume();
}

}  // namespace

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

// The parameter is copied or moved in; the swap hands the old state to it, and its destructor then
// releases that sender.
PeerSender& PeerSender::operator=(PeerSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

PeerSender::~PeerSender() {
  if (!state_) return;
  std::unique_ptr<Parked> waiting;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    // Only the last sender wakes the receiver, which then drains and sees the end.
    if (--state_->senders == 0) waiting = state_->take_waiting();
  }
  resume(std::move(waiting));
}

bool PeerSender::send(std::shared_ptr<const Message> message, size_t bytes) const {
  std::unique_ptr<Parked> waiting;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    PeerQueueState& s = *state_;
    if (s.receiver_gone || s.overflowed) return false;
    // Subtraction keeps the check from wrapping, as queued_bytes never exceeds byte_cap. Example:
    // cap 100 with 90 queued takes a 10-byte message; an 11-byte one overflows.
    if (bytes > s.byte_cap - s.queued_bytes) {
      s.overflowed = true;  // the peer is too far behind: end it
      s.items.clear();
      s.queued_bytes = 0;
    } else {
      s.items.push_back({std::move(message), bytes});
      s.queued_bytes += bytes;
      queued = true;
    }
    waiting = s.take_waiting();
  }
  resume(std::move(waiting));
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
  // Emptied now so queued messages are freed at once, not when the last sender drops the shared
  // state.
  state_->items.clear();
  state_->queued_bytes = 0;
}

asio::awaitable<std::shared_ptr<const Message>> PeerReceiver::receive() {
  PeerQueueState& s = *state_;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      if (s.overflowed) co_return nullptr;
      if (!s.items.empty()) {
        PeerQueueState::Item item = std::move(s.items.front());
        s.items.pop_front();
        s.queued_bytes -= item.bytes;
        co_return std::move(item.message);
      }
      // Reached only with the queue empty, so every queued message is delivered before the end.
      if (s.senders == 0) co_return nullptr;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&s](auto handler) {
          std::unique_lock<std::mutex> hold(s.mutex);
          // Rechecked under the mutex: a send or release between the check above and here found no
          // parked handler, so waiting now would never wake.
          if (s.ended() || !s.items.empty()) {  // changed since the check
            hold.unlock();
            asio::post(std::move(handler));
            return;
          }
          s.waiting = park(std::move(handler));
        },
        asio::use_awaitable);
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
