/*
 * Maps Boost.System codes onto IoError: end of stream by its own kind, OS codes by number, and
 * anything else by message.
 */
#include "node/wire/asio_error.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace olvek::node {

IoError io_error_from(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return IoError::unexpected_eof();
  // Only the system category's values count as OS codes; every other category falls to Other.
  if (ec.category() == boost::system::system_category()) return IoError::from_os(ec.value());
  return {IoError::Kind::Other, ec.message()};
}

}  // namespace olvek::node
