// Guarded<T>: a value behind a std::mutex, reachable only inside with(), for
// short critical sections that never wait (the peer table, the download slot,
// the tip hash). The callback must be a plain function, so the mutex can never
// be held across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <type_traits>
#include <utility>

namespace olvek::node {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class E>
struct IsAwaitable<boost::asio::awaitable<T, E>> : std::true_type {};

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

}  // namespace olvek::node
