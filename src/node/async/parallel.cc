#include "node/async/parallel.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "node/async/plain_executor.h"

namespace olvek::node {

namespace asio = boost::asio;

namespace {

// The pieces of one call, started as others end. They refer to `piece` and
// `failure` in the calling frame, which lasts until the last piece has
// ended: only then is the resumption posted, or, with a runtime destroyed
// first, the waiting handler dropped.
template <class Handler>
class Pieces : public std::enable_shared_from_this<Pieces<Handler>> {
 public:
  Pieces(asio::any_io_executor pool, size_t count, SharedSlots& slots, const std::function<bool(size_t)>& piece,
         std::exception_ptr& failure, Handler resume)
      : pool_(std::move(pool)),
        count_(count),
        slots_(slots),
        piece_(piece),
        failure_(failure),
        resume_(std::move(resume)) {}

  // Posts the next pieces: the call's own one when it runs none, the
  // others while slots are free.
  void start_more() {
    struct Start {
      size_t piece;
      bool slotted;  // in a slot
    };
    std::vector<Start> starting;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      while (!stopped_ && next_ < count_) {
        const bool slotted = own_running_;
        if (slotted && !slots_.try_take()) break;
        own_running_ = true;
        starting.push_back({next_++, slotted});
        ++running_;
      }
    }
    for (const Start& start : starting) {
      asio::post(pool_, [self = this->shared_from_this(), start] { self->run(start.piece, start.slotted); });
    }
  }

 private:
  void run(size_t k, bool slotted) {
    bool wanted = false;
    std::exception_ptr thrown;
    try {
      wanted = piece_(k);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool last;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (thrown && !failure_) failure_ = thrown;
      if (!wanted) stopped_ = true;
      --running_;
      if (slotted) {
        slots_.give_back();
      } else {
        own_running_ = false;
      }
      last = running_ == 0 && (stopped_ || next_ == count_);
    }
    if (last) return asio::post(std::move(resume_));
    start_more();
  }

  const asio::any_io_executor pool_;
  const size_t count_;
  SharedSlots& slots_;
  const std::function<bool(size_t)>& piece_;
  std::exception_ptr& failure_;  // under mutex_
  Handler resume_;
  std::mutex mutex_;  // over what follows
  size_t next_ = 0, running_ = 0;
  bool own_running_ = false;  // the piece that needs no slot
  bool stopped_ = false;
};

}  // namespace

bool SharedSlots::try_take() {
  size_t free = free_.load();
  while (free > 0 && !free_.compare_exchange_weak(free, free - 1)) {
  }
  return free > 0;
}

asio::awaitable<void> run_in_parallel(size_t count, size_t in_flight, std::function<bool(size_t)> piece) {
  SharedSlots own(std::max<size_t>(in_flight, 1) - 1);
  co_await run_in_parallel(count, own, std::move(piece));
}

asio::awaitable<void> run_in_parallel(size_t count, SharedSlots& slots, std::function<bool(size_t)> piece) {
  if (count == 0) co_return;
  const asio::any_io_executor pool = plain_executor(co_await asio::this_coro::executor);
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        std::make_shared<Pieces<Handler>>(pool, count, slots, piece, failure, std::move(handler))->start_more();
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace olvek::node
