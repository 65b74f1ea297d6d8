// Helpers for tests that run coroutines on runtimes of their own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>

namespace olvek::node::testing {

// A completion handler for co_spawn that rethrows what escaped the coroutine.
inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// An io_context run by a thread of its own until the test drops it.
struct Runtime {
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ctx.get_executor()};
  std::thread thread;

  void start() {
    thread = std::thread([this] { ctx.run(); });
  }
  ~Runtime() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
};

// What becomes of runtime A, whose coroutine waits on a lock or a queue,
// before and after it is woken.
enum class Fate { StoppedWhileParked, DestroyedWhileParked, StoppedAfterTheWakeUp, DestroyedAfterTheWakeUp };

}  // namespace olvek::node::testing
