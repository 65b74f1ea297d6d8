#include "node/async/parallel.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace olvek::node {

namespace asio = boost::asio;

asio::awaitable<void> run_in_parallel(size_t count, std::function<void(size_t)> piece) {
  if (count == 0) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  // The pieces refer to `piece` and `failure` in this frame, which lasts
  // until the last piece has ended: only then is the resumption posted, or,
  // with a runtime destroyed first, the waiting handler dropped.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        struct Pieces {
          Pieces(size_t n, decltype(handler) h) : left(n), resume(std::move(h)) {}
          std::atomic<size_t> left;
          std::mutex mutex;  // over `failure`
          decltype(handler) resume;
        };
        auto pieces = std::make_shared<Pieces>(count, std::move(handler));
        for (size_t k = 0; k < count; ++k) {
          asio::post(executor, [pieces, k, &piece, &failure] {
            try {
              piece(k);
            } catch (...) {
              std::lock_guard<std::mutex> hold(pieces->mutex);
              if (!failure) failure = std::current_exception();
            }
            if (pieces->left.fetch_sub(1) == 1) asio::post(std::move(pieces->resume));
          });
        }
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace olvek::node
