// Parked: a coroutine suspended on one of the node's locks or queues until
// another thread wakes it. The wake-up is a post to the coroutine's own
// executor, never a resumption on the waking thread, and what the coroutine
// was woken for is never lost with its execution context:
//
//  - A context that is destroyed first shuts down its ParkingLot service
//    before its own handlers, and the lot abandons every coroutine still
//    parked there: its primitive forgets it and its handler is destroyed
//    while the context can still take the unwinding.
//  - A context that is stopped is not woken: wake() answers false and the
//    primitive gives the grant to its next waiter. The coroutine is posted a
//    refusal, so it tries again if the context ever runs again.
//  - A granted wake-up that was posted but is destroyed without running (its
//    context destroyed) calls lost(), and the primitive passes the grant on.
//  - A granted wake-up whose context stops after the post can be revoked by
//    the primitive (revoke_if_stopped), which takes the grant back.
//
// This header pulls in Asio: include it only in the primitives' sources.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace boost::asio {
class io_context;
}

namespace olvek::node {

class Parked;

// The coroutines parked from one execution context, as a service of it.
class ParkingLot final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  static boost::asio::execution_context::id id;

  struct Shared {
    std::mutex mutex;
    std::atomic<bool> gone{false};              // the context is being destroyed
    boost::asio::io_context* io = nullptr;      // to ask whether it is stopped; set on first use
    std::list<std::shared_ptr<Parked>> parked;  // not yet woken
  };

  explicit ParkingLot(boost::asio::execution_context& context);
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override;
  std::shared_ptr<Shared> shared_;
};

class Parked : public std::enable_shared_from_this<Parked> {
 public:
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  virtual ~Parked() = default;

  // Takes the coroutine's completion handler, which will be called with true
  // (it holds what it was woken for) or false (it must ask again). False
  // when the handler's context is already being destroyed; the handler is
  // then dropped. Call with the primitive's own lock held, before the
  // primitive links the waiter.
  template <class Handler>
  bool attach(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    return attach_erased(executor, boost::asio::any_completion_handler<void(bool)>(std::move(handler)));
  }

  // Once, after the primitive unlinked the waiter. True: the coroutine is
  // posted true and will run holding the grant (or lost() is called). False:
  // its context is stopped or going, the grant must go to someone else.
  bool wake();

  // For a coroutine woken at least min_age before now that has not run yet:
  // when its context has stopped meanwhile, the wake-up is revoked (the
  // coroutine gets false if it ever runs) and true is returned; the caller
  // then holds the grant again. Younger wake-ups are not looked at, so the
  // busy path never asks a context whether it stopped.
  bool revoke_if_stopped(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration min_age);
  // The wake-up ran, was dropped or was revoked.
  bool settled() const;

 protected:
  Parked() = default;
  // The context is going while this coroutine is parked and not yet woken:
  // the primitive unlinks it. Called with no lock held; the handler is
  // destroyed afterwards.
  virtual void abandoned() = 0;
  // A granted wake-up was destroyed without running.
  virtual void lost() {}

 private:
  friend class ParkingLot;
  friend struct PostedWake;
  enum class State : uint8_t { Parked, Granted, Refused, Revoked, Done };

  bool attach_erased(const boost::asio::any_io_executor& executor,
                     boost::asio::any_completion_handler<void(bool)> handler);
  void run_posted();   // the posted wake-up runs
  void drop_posted();  // the posted wake-up is destroyed unrun
  void release_handler();

  std::shared_ptr<ParkingLot::Shared> lot_;
  std::list<std::shared_ptr<Parked>>::iterator in_lot_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void(bool)> handler_;
  std::chrono::steady_clock::time_point woken_at_{};  // written before state_ turns Granted
  std::atomic<State> state_{State::Parked};
};

// The one receiver of a queue guarded by `mutex`, parked while the queue
// has nothing for it. A sender that gives it something takes the parked
// receive with the mutex held (take) and wakes it once the mutex is released
// (wake_receiver). What is queued stays queued until the receiver takes it,
// so a wake-up that never runs loses nothing; a receive whose context goes
// is unlinked with it.
class ReceiverSlot {
 public:
  explicit ReceiverSlot(std::mutex& mutex) : mutex_(mutex) {}

  // With the mutex held: the parked receive to wake, if any.
  std::shared_ptr<Parked> take() { return std::move(waiting_); }

  // Parks the calling coroutine until a wake-up, unless `ready()`, checked
  // with the mutex held, says there is something for it already. The
  // receiver looks at the queue again afterwards either way.
  template <class Ready>
  boost::asio::awaitable<void> park(Ready ready) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [this, &ready](auto handler) {
          auto waiter = std::make_shared<Waiter>(*this);
          std::unique_lock<std::mutex> hold(mutex_);
          if (ready()) {
            hold.unlock();
            boost::asio::post(boost::asio::append(std::move(handler), true));
            return;
          }
          if (waiter->attach(std::move(handler))) waiting_ = std::move(waiter);
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Waiter final : Parked {
    explicit Waiter(ReceiverSlot& slot) : slot(slot) {}
    void abandoned() override {
      std::lock_guard<std::mutex> hold(slot.mutex_);
      if (slot.waiting_.get() == this) slot.waiting_.reset();
    }
    ReceiverSlot& slot;  // kept alive by the receiver in the parked coroutine
  };

  std::mutex& mutex_;
  std::shared_ptr<Parked> waiting_;
};

// Wakes what ReceiverSlot::take gave, if anything; call without the mutex.
inline void wake_receiver(std::shared_ptr<Parked> waiting) {
  if (waiting) waiting->wake();
}

}  // namespace olvek::node
