// The completion token of an awaited operation whose failure is a value the
// caller looks at rather than an exception: `co_await op(..., as_result)`
// gives a tuple whose first element is the operation's error code.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace olvek::node {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace olvek::node
