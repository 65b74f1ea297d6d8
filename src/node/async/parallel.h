// Independent pieces of work spread over the threads of the runtime that
// runs the calling coroutine, which waits for them without holding a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

namespace olvek::node {

// Runs piece(0) .. piece(count - 1), each posted on its own to the calling
// coroutine's executor, so that a runtime of several threads runs them side
// by side, and resumes once all have ended. The first exception a piece
// throws is rethrown here after the others have ended.
boost::asio::awaitable<void> run_in_parallel(size_t count, std::function<void(size_t)> piece);

}  // namespace olvek::node
