/*
 * Implements the FIFO reader-writer bookkeeping behind AsyncRwLock for coroutines and plain
 * threads alike. Counts, the queue and in-flight grants change only under mutex_. Each entry point
 * collects the waiters it granted into a Grants list under the mutex, then calls deliver without
 * it, so wake-ups and posts never run under the lock. A coroutine parks as an AsyncWaiter; a
 * thread waits on a BlockedThread.
 */
#include "node/async/async_lock.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>

#include "node/async/parked.h"

namespace olvek::node {

namespace asio = boost::asio;

using Mode = RwLockCore::Mode;

struct RwLockCore::AsyncWaiter final : Parked {
  AsyncWaiter(RwLockCore& c, Mode m) : core(c), mode(m) {}
  // Runs when the parked coroutine's runtime goes away; forget does nothing if it was already
  // granted.
  void abandoned() override { core.forget(this); }
  // The grant reached a waiter that cannot take it, so the mode taken on its behalf passes to the
  // next waiters.
  void lost() override { core.release(mode); }

  RwLockCore& core;
  const Mode mode;
};

struct RwLockCore::BlockedThread {
  void grant() {
    std::lock_guard<std::mutex> hold(mutex);
    granted = true;
    wake.notify_one();
  }
  // False after the period passes without a grant, so the caller can reclaim stalled grants and
  // wait again.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> hold(mutex);
    return wake.wait_for(hold, period, [this] { return granted; });
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool granted = false;
};

bool RwLockCore::grantable(Mode mode) const {
  if (writer_) return false;
  // Only holders count here; order against queued waiters is kept by try_acquire and by granting
  // only from the front.
  return mode == Mode::Shared || readers_ == 0;
}

void RwLockCore::take(Mode mode) {
  if (mode == Mode::Exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void RwLockCore::give_back(Mode mode) {
  if (mode == Mode::Exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
}

// Hands the lock to the head of the queue: one writer, or the run of readers
// up to the next writer.
void RwLockCore::grant_waiting(Grants& out) {
  // With the lock free and queue R, R, W, R, two readers are granted and W stops the loop because
  // readers_ is 2.
  while (!queue_.empty() && grantable(queue_.front().mode)) {
    Waiting next = std::move(queue_.front());
    queue_.pop_front();
    take(next.mode);
    if (next.coroutine) in_flight_.push_back(next.coroutine);
    bool exclusive = next.mode == Mode::Exclusive;
    out.push_back(std::move(next));
    if (exclusive) break;
  }
}

void RwLockCore::reclaim_stalled(Grants& out) {
  if (in_flight_.empty()) return;
  auto now = std::chrono::steady_clock::now();
  std::erase_if(in_flight_, [&](const std::shared_ptr<AsyncWaiter>& waiter) {
    if (waiter->settled()) return true;
    if (!waiter->revoke_if_stopped(now, STALL_CHECK)) return false;
    give_back(waiter->mode);
    return true;
  });
  grant_waiting(out);
}

void RwLockCore::deliver(Grants grants) {
  // Loops because a coroutine that cannot wake gives its mode back, which can grant more waiters
  // to deliver in turn.
  while (!grants.empty()) {
    Grants passed_on;
    for (Waiting& granted : grants) {
      if (granted.thread != nullptr) {
        granted.thread->grant();
      } else if (!granted.coroutine->wake()) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::erase(in_flight_, granted.coroutine);
        give_back(granted.mode);
        grant_waiting(passed_on);
      }
    }
    grants = std::move(passed_on);
  }
}

void RwLockCore::forget(const AsyncWaiter* waiter) {
  Grants grants;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto queued =
        std::find_if(queue_.begin(), queue_.end(), [waiter](const Waiting& w) { return w.coroutine.get() == waiter; });
    if (queued == queue_.end()) return;  // already granted: its wake-up passes the lock on
    queue_.erase(queued);
    grant_waiting(grants);
  }
  deliver(std::move(grants));
}

bool RwLockCore::try_acquire(Mode mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A non-empty queue refuses even a compatible request, so a new reader never overtakes a waiting
  // writer.
  if (!queue_.empty() || !grantable(mode)) return false;
  take(mode);
  return true;
}

asio::awaitable<void> RwLockCore::acquire_queued(Mode mode) {
  for (;;) {
    bool held = co_await park(mode);
    // A false park means the grant was not kept; try once more before parking again.
    if (held || try_acquire(mode)) co_return;
  }
}

asio::awaitable<bool> RwLockCore::park(Mode mode) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, mode](auto handler) {
        auto waiter = std::make_shared<AsyncWaiter>(*this, mode);
        bool parked = waiter->attach(std::move(handler));
        Grants grants;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          reclaim_stalled(grants);
          // Granted at once, through the same post, when it was released
          // since try_acquire.
          if (parked) queue_.push_back({mode, std::move(waiter)});
          grant_waiting(grants);
        }
        deliver(std::move(grants));
      },
      asio::use_awaitable);
}

void RwLockCore::acquire_blocking(Mode mode) {
  if (try_acquire(mode)) return;
  BlockedThread me;
  Grants grants;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    reclaim_stalled(grants);
    queue_.push_back({mode, nullptr, &me});
    grant_waiting(grants);
  }
  deliver(std::move(grants));
  // Each timeout reclaims grants posted to stopped runtimes, which could otherwise hold the lock
  // this thread waits for.
  while (!me.wait_for(STALL_CHECK)) {
    Grants stalled;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      reclaim_stalled(stalled);
    }
    deliver(std::move(stalled));
  }
}

void RwLockCore::release(Mode mode) {
  Grants grants;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    give_back(mode);
    std::erase_if(in_flight_, [](const std::shared_ptr<AsyncWaiter>& waiter) { return waiter->settled(); });
    grant_waiting(grants);
  }
  deliver(std::move(grants));
}

}  // namespace olvek::node
