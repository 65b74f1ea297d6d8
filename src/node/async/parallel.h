// Independent pieces of work spread over the threads of the runtime that
// runs the calling coroutine, which waits for them without holding a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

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

}  // namespace olvek::node
