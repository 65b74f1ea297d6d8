// Runs one coroutine to its end on a private io_context and hands back its
// result; an exception escaping the coroutine is rethrown to the test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace olvek::node::testing {

template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  // Through a wrapper, so a result without a default constructor works.
  auto whole = [](boost::asio::awaitable<T> op, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  boost::asio::co_spawn(ctx, whole(std::move(operation), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return std::move(*result);
}

inline void run(boost::asio::awaitable<void> operation) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(operation), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

// The same on a private io_context run by `threads` threads, for what
// spreads its work over the runtime's threads. The coroutine runs on a
// strand of its own, as a connection's does, so that work it leaves on the
// strand shows as run one piece at a time.
template <class T>
T run_on_threads(size_t threads, boost::asio::awaitable<T> operation) {
  boost::asio::io_context ctx;
  std::future<T> result =
      boost::asio::co_spawn(boost::asio::make_strand(ctx), std::move(operation), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  for (std::thread& thread : pool) thread.join();
  return result.get();
}

}  // namespace olvek::node::testing
