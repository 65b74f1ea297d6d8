// Guarded<T>: a value behind a std::mutex, reachable only inside with(), for
// short critical sections that never wait (the short locks of
// node/async/concurrency.h). The callback must be a plain function, so the mutex can never
// be held across a co_await. A Guarded with a rank takes part in the lock
// order (node/async/concurrency.h), its holder being the calling thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <type_traits>
#include <utility>

#include "node/async/concurrency.h"

namespace olvek::node {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class E>
struct IsAwaitable<boost::asio::awaitable<T, E>> : std::true_type {};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value, LockRank rank = LockRank::Unranked) : value_(std::move(value)), rank_(rank) {}

  template <class F>
  decltype(auto) with(F&& f) {
    static_assert(!IsAwaitable<std::invoke_result_t<F, T&>>::value, "the callback must not be a coroutine");
    [[maybe_unused]] Held held(rank_, this);
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  // The calling thread holds the lock for the lifetime of this record.
  struct Held {
    Held(LockRank rank, const void* lock) : rank(rank), lock(lock) {
      if constexpr (LOCK_ORDER_CHECKED) {
        lock_order::check(lock_order::this_thread(), rank, lock);
        lock_order::held(lock_order::this_thread(), rank, lock);
      }
    }
    ~Held() {
      if constexpr (LOCK_ORDER_CHECKED) lock_order::released(lock_order::this_thread(), rank, lock);
    }
    LockRank rank;
    const void* lock;
  };

  std::mutex mutex_;
  T value_{};
  LockRank rank_ = LockRank::Unranked;
};

}  // namespace olvek::node
