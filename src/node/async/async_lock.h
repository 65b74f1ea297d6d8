// AsyncRwLock<T>: a FIFO-fair reader-writer lock around a value, shared by
// the node's tasks, the REST handlers and the miner threads. Coroutines on any
// io_context await it; plain threads block on it. What the node keeps behind
// these locks, and their order: node/async/concurrency.h.
//
// Only <boost/asio/awaitable.hpp> is included here; the executor machinery
// lives in async_lock.cc.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "node/async/concurrency.h"

namespace olvek::node {

// The bookkeeping behind every AsyncRwLock, independent of the value type.
// Grants are FIFO: a request is granted at once only when nobody waits and the
// holders are compatible, so a waiting writer holds back every later reader.
// A released lock is handed straight to the next waiters; an awaiting waiter
// is resumed by a post to its own executor, never on the releasing thread.
//
// A grant is never lost with a runtime: a waiter whose io_context is stopped
// or destroyed before it runs passes the lock on (node/async/parked.h), and a grant
// posted to a runtime that stops before running it is taken back, once it is
// STALL_CHECK old, by the next caller that finds the lock busy (a blocked
// thread looks again every STALL_CHECK).
class RwLockCore {
 public:
  enum class Mode : uint8_t { Shared, Exclusive };
  static constexpr std::chrono::milliseconds STALL_CHECK{100};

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
  struct AsyncWaiter;    // a parked coroutine, in the .cc
  struct BlockedThread;  // a plain thread, in the .cc
  struct Waiting {
    Mode mode;
    std::shared_ptr<AsyncWaiter> coroutine;  // one of the two
    BlockedThread* thread = nullptr;
  };
  using Grants = std::vector<Waiting>;

  // Parks the caller in the queue: true when it resumes holding the lock,
  // false when it must ask again (its runtime was stopped, then ran again).
  boost::asio::awaitable<bool> park(Mode mode);

  // All with mutex_ held.
  bool grantable(Mode mode) const;
  void take(Mode mode);
  void give_back(Mode mode);
  void grant_waiting(Grants& out);
  void reclaim_stalled(Grants& out);

  // Without mutex_: wakes the granted waiters, passing on what a stopped or
  // vanished runtime cannot take.
  void deliver(Grants grants);
  // A parked coroutine whose runtime is being destroyed leaves the queue.
  void forget(const AsyncWaiter* waiter);

  std::mutex mutex_;
  uint64_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiting> queue_;
  // Grants posted to coroutines that have not run yet.
  std::vector<std::shared_ptr<AsyncWaiter>> in_flight_;
};

// A value of T reachable only through a guard of the lock. The guards release
// on destruction; keep them for one operation and never across socket I/O.
// A lock with a rank takes part in the lock order (node/async/concurrency.h).
template <class T>
class AsyncRwLock {
 public:
  template <class Ref, RwLockCore::Mode kMode>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), holder_(other.holder_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        holder_ = other.holder_;
      }
      return *this;
    }
    ~Guard() { release(); }
    Ref& operator*() const { return lock_->value_; }
    Ref* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, const void* holder) : lock_(lock), holder_(holder) {}
    void release() {
      if (lock_ == nullptr) return;
      if constexpr (LOCK_ORDER_CHECKED) lock_order::released(holder_, lock_->rank_, lock_);
      lock_->core_.release(kMode);
    }
    AsyncRwLock* lock_;
    const void* holder_;  // who took it, for the lock-order check
  };
  using WriteGuard = Guard<T, RwLockCore::Mode::Exclusive>;
  using ReadGuard = Guard<const T, RwLockCore::Mode::Shared>;

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value, LockRank rank = LockRank::Unranked) : value_(std::move(value)), rank_(rank) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<WriteGuard> lock() { return acquire<WriteGuard>(RwLockCore::Mode::Exclusive); }
  boost::asio::awaitable<ReadGuard> lock_shared() { return acquire<ReadGuard>(RwLockCore::Mode::Shared); }
  // For plain threads (miners); never call these on an io_context thread.
  WriteGuard lock_blocking() { return acquire_blocking<WriteGuard>(RwLockCore::Mode::Exclusive); }
  ReadGuard lock_shared_blocking() { return acquire_blocking<ReadGuard>(RwLockCore::Mode::Shared); }

 private:
  template <class G>
  boost::asio::awaitable<G> acquire(RwLockCore::Mode mode) {
    const void* holder = nullptr;
    if constexpr (LOCK_ORDER_CHECKED) {
      holder = co_await lock_order::this_coroutine();
      lock_order::check(holder, rank_, this);
    }
    if (!core_.try_acquire(mode)) co_await core_.acquire_queued(mode);
    if constexpr (LOCK_ORDER_CHECKED) lock_order::held(holder, rank_, this);
    co_return G(this, holder);
  }
  template <class G>
  G acquire_blocking(RwLockCore::Mode mode) {
    const void* holder = nullptr;
    if constexpr (LOCK_ORDER_CHECKED) {
      holder = lock_order::this_thread();
      lock_order::check(holder, rank_, this);
    }
    core_.acquire_blocking(mode);
    if constexpr (LOCK_ORDER_CHECKED) lock_order::held(holder, rank_, this);
    return G(this, holder);
  }

  RwLockCore core_;
  T value_{};
  LockRank rank_ = LockRank::Unranked;
};

}  // namespace olvek::node
