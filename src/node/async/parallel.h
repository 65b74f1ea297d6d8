// Independent pieces of work spread over the threads of the runtime that
// runs the calling coroutine, which waits for them without holding a thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "node/async/cores.h"

namespace olvek::node {

// Runs piece(0) .. piece(count - 1), started in that order and at most
// `in_flight` at a time, each posted on its own to the executor under the
// calling coroutine's strands (node/async/plain_executor.h): a coroutine on
// a connection's strand has them run side by side on every thread of its
// runtime, not one after another on the strand. A piece that gives false
// (or throws) ends the starting: the pieces after it are not needed. Resumes
// on the coroutine's own executor once every started piece has ended; the
// first exception a piece threw is rethrown then.
boost::asio::awaitable<void> run_in_parallel(size_t count, size_t in_flight, std::function<bool(size_t)> piece);

// Slots for the pieces of calls that share the cores: each call may always
// run one piece, and more only with a free slot, so that calls side by side
// run no more pieces than the slots and calls together, and none waits on
// another to start. The call that holds slots takes them again as its
// pieces end, so the earlier of two calls ends first; the later one gets
// them as the earlier's last pieces end. The runtime's threads beyond the
// pieces stay free for the coroutines that wait on them.
class SharedSlots {
 public:
  explicit SharedSlots(size_t slots) : free_(slots) {}

  bool try_take();
  void give_back() { free_.fetch_add(1); }

 private:
  std::atomic<size_t> free_;
};

// run_in_parallel with its pieces beyond the first in `slots`.
boost::asio::awaitable<void> run_in_parallel(size_t count, SharedSlots& slots, std::function<bool(size_t)> piece);

}  // namespace olvek::node
