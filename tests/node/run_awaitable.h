// Runs one coroutine to its end on a private io_context and hands back its
// result; an exception escaping the coroutine is rethrown to the test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace olvek::node::testing {

template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  boost::asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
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

}  // namespace olvek::node::testing
