// The executor under the strands an executor may be wrapped in: the one
// whose runtime threads all take its work, where a strand lets only one of
// them at a time.
//
// This header pulls in Asio: include it only in sources.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace olvek::node {

// `executor` itself when it is no strand, else what its strands wrap
// (strands of the io_context's executor, or of any_io_executor).
boost::asio::any_io_executor plain_executor(const boost::asio::any_io_executor& executor);

}  // namespace olvek::node
