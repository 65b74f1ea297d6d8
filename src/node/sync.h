// The synchronisation primitives the node's tasks, the REST handlers and the
// miner threads share:
//
//  - AsyncRwLock<T>: a FIFO-fair reader-writer lock around a value, awaited
//    from coroutines on any io_context or taken by plain threads;
//  - Guarded<T>: a value behind a std::mutex for short, non-awaiting critical
//    sections;
//  - the per-peer outbound queue: unbounded for the sender (send never waits),
//    capped in bytes (an overflow ends that peer), drained by one receiver.
//
// Only <boost/asio/awaitable.hpp> is included here; the executor machinery
// lives in sync.cc.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace olvek::node {

struct Message;

// The bookkeeping behind every AsyncRwLock, independent of the value type.
// Grants are FIFO: a request is granted at once only when nobody waits and the
// holders are compatible, so a waiting writer holds back every later reader.
// A released lock is handed straight to the next waiters; an awaiting waiter
// is resumed by a post to its own executor, never on the releasing thread.
class RwLockCore {
 public:
  enum class Mode : uint8_t { Shared, Exclusive };
  struct Waiter;  // defined in sync.cc

  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  bool try_acquire(Mode mode);
  // Queues the caller and resumes it, holding the lock, on its executor.
  boost::asio::awaitable<void> acquire_queued(Mode mode);
  // Blocks the calling thread until the lock is held.
  void acquire_blocking(Mode mode);
  void release(Mode mode);

 private:
  bool grantable(Mode mode) const;  // mutex_ held
  void take(Mode mode);             // mutex_ held
  void enqueue(Waiter* waiter);     // mutex_ held

  std::mutex mutex_;
  uint64_t readers_ = 0;
  bool writer_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// A value of T reachable only through a guard of the lock. The guards release
// on destruction; keep them for one operation and never across socket I/O.
template <class T>
class AsyncRwLock {
 public:
  template <class Ref, RwLockCore::Mode kMode>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    Ref& operator*() const { return lock_->value_; }
    Ref* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    void release() {
      if (lock_ != nullptr) lock_->core_.release(kMode);
    }
    AsyncRwLock* lock_;
  };
  using WriteGuard = Guard<T, RwLockCore::Mode::Exclusive>;
  using ReadGuard = Guard<const T, RwLockCore::Mode::Shared>;

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<WriteGuard> lock() {
    if (!core_.try_acquire(RwLockCore::Mode::Exclusive)) co_await core_.acquire_queued(RwLockCore::Mode::Exclusive);
    co_return WriteGuard(this);
  }
  boost::asio::awaitable<ReadGuard> lock_shared() {
    if (!core_.try_acquire(RwLockCore::Mode::Shared)) co_await core_.acquire_queued(RwLockCore::Mode::Shared);
    co_return ReadGuard(this);
  }
  // For plain threads (miners); never call these on an io_context thread.
  WriteGuard lock_blocking() {
    core_.acquire_blocking(RwLockCore::Mode::Exclusive);
    return WriteGuard(this);
  }
  ReadGuard lock_shared_blocking() {
    core_.acquire_blocking(RwLockCore::Mode::Shared);
    return ReadGuard(this);
  }

 private:
  RwLockCore core_;
  T value_{};
};

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class E>
struct IsAwaitable<boost::asio::awaitable<T, E>> : std::true_type {};

// A value behind a std::mutex, reachable only inside with(). The callback is a
// plain function, so the mutex can never be held across a co_await.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    static_assert(!IsAwaitable<std::invoke_result_t<F, T&>>::value, "the callback must not be a coroutine");
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// ---- The per-peer outbound queue ----

// What one peer's queue may hold before that peer is ended: 32 full frames.
inline constexpr size_t PEER_QUEUE_BYTE_CAP = 32u << 20;

struct PeerQueueState;  // defined in sync.cc

// A sending end. Copies count as senders; when the last one is released the
// receiver drains what is queued and then sees the end.
class PeerSender {
 public:
  PeerSender(const PeerSender& other);
  PeerSender(PeerSender&& other) noexcept;
  PeerSender& operator=(PeerSender other) noexcept;
  ~PeerSender();

  // Queues the message without waiting; `bytes` is what it counts against the
  // cap (its encoded size). False when the queue is closed: the receiver is
  // gone, or this or an earlier message overflowed the cap, which discards
  // everything queued and ends the receiver.
  bool send(std::shared_ptr<const Message> message, size_t bytes) const;
  bool is_closed() const;

 private:
  friend struct PeerChannel;
  explicit PeerSender(std::shared_ptr<PeerQueueState> state);
  std::shared_ptr<PeerQueueState> state_;
};

// The one receiving end, owned by the peer's writer task. Releasing it closes
// the queue for every sender.
class PeerReceiver {
 public:
  PeerReceiver(PeerReceiver&& other) noexcept;
  PeerReceiver& operator=(PeerReceiver&&) = delete;
  ~PeerReceiver();

  // The next message in queue order, resumed on the caller's executor; null
  // when every sender is gone and the queue is drained, or after an overflow.
  // One receive at a time.
  boost::asio::awaitable<std::shared_ptr<const Message>> receive();
  bool overflowed() const;
  size_t queued_bytes() const;

 private:
  friend struct PeerChannel;
  explicit PeerReceiver(std::shared_ptr<PeerQueueState> state);
  std::shared_ptr<PeerQueueState> state_;
};

struct PeerChannel {
  PeerSender sender;
  PeerReceiver receiver;

  static PeerChannel create(size_t byte_cap = PEER_QUEUE_BYTE_CAP);
};

}  // namespace olvek::node
