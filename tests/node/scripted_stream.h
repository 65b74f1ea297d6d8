// ScriptedStream: an in-memory Asio stream for tests. Reads are served from
// bytes the test feeds, at most read_piece bytes per read, and wait while
// nothing is fed; close() ends the stream after the fed bytes, fail() makes
// the next read fail. Writes are recorded, at most write_piece bytes per call.
//
// run_until_done() runs a coroutine on an io_context to its end.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olvek::node::testing {

class ScriptedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  explicit ScriptedStream(executor_type executor) : executor_(std::move(executor)) {}

  executor_type get_executor() { return executor_; }

  size_t read_piece = SIZE_MAX;
  size_t write_piece = SIZE_MAX;
  boost::system::error_code write_error;  // every write fails with it when set

  std::string written;     // every byte accepted by writes, in order
  size_t write_calls = 0;  // write_some calls that accepted bytes or failed

  void feed(std::string_view bytes) {
    input_.append(bytes);
    serve_waiting_read();
  }
  void close() {
    closed_ = true;
    serve_waiting_read();
  }
  void fail(boost::system::error_code ec) {
    read_error_ = ec;
    serve_waiting_read();
  }
  size_t unread() const { return input_.size() - consumed_; }
  bool read_waiting() const { return waiting_.has_value(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          waiting_.emplace(Waiting{ReadHandler(std::move(handler)), collect(bufs)});
          serve_waiting_read();
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          size_t accepted = 0;
          if (!write_error) {
            for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs);
                 ++it) {
              boost::asio::const_buffer b = *it;
              size_t take = std::min(b.size(), write_piece - accepted);
              written.append(static_cast<const char*>(b.data()), take);
              accepted += take;
            }
          }
          if (accepted > 0 || write_error) ++write_calls;
          boost::asio::post(executor_, [h = std::move(handler), ec = write_error, accepted]() mutable {
            std::move(h)(ec, accepted);
          });
        },
        token, buffers);
  }

 private:
  struct Waiting {
    ReadHandler handler;
    std::vector<boost::asio::mutable_buffer> buffers;
  };

  template <class MutableBuffers>
  static std::vector<boost::asio::mutable_buffer> collect(const MutableBuffers& bufs) {
    return {boost::asio::buffer_sequence_begin(bufs), boost::asio::buffer_sequence_end(bufs)};
  }

  void serve_waiting_read() {
    if (!waiting_) return;
    boost::system::error_code ec;
    size_t n = 0;
    if (unread() > 0) {
      size_t limit = std::min(unread(), read_piece);
      n = boost::asio::buffer_copy(waiting_->buffers, boost::asio::buffer(input_.data() + consumed_, limit));
      consumed_ += n;
    } else if (read_error_) {
      ec = read_error_;
    } else if (closed_) {
      ec = boost::asio::error::eof;
    } else {
      return;
    }
    ReadHandler handler = std::move(waiting_->handler);
    waiting_.reset();
    boost::asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type executor_;
  std::string input_;
  size_t consumed_ = 0;
  bool closed_ = false;
  boost::system::error_code read_error_;
  std::optional<Waiting> waiting_;
};

// What became of a coroutine started by spawn().
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done() const { return value.has_value() || failure != nullptr; }
};

// Starts the coroutine on ctx; it runs as ctx is run or polled.
template <class T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& ctx, boost::asio::awaitable<T> coroutine) {
  auto outcome = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(
      ctx,
      [outcome, c = std::move(coroutine)]() mutable -> boost::asio::awaitable<void> {
        outcome->value.emplace(co_await std::move(c));
      },
      [outcome](std::exception_ptr e) { outcome->failure = e; });
  return outcome;
}

// Runs every handler that is ready, without waiting.
inline void poll(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Runs the coroutine until ctx has nothing left to do and returns its value.
template <class T>
T run_until_done(boost::asio::io_context& ctx, boost::asio::awaitable<T> coroutine) {
  auto outcome = spawn(ctx, std::move(coroutine));
  ctx.restart();
  ctx.run();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (!outcome->value) throw std::runtime_error("coroutine did not finish");
  return std::move(*outcome->value);
}

}  // namespace olvek::node::testing
