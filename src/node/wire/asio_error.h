// The node's IoError: core's record (core/io_error.h) under the node's names,
// and the conversion of the Boost.System errors that Asio reports.
//
// This header is included widely; it pulls in no Asio.
#pragma once

#include "core/io_error.h"

namespace boost::system {
class error_code;
}

namespace olvek::node {

using core::IoError;
using core::IoResult;

// A Boost.System error: the end of a stream is "early eof", system errors go
// through IoError::from_os, anything else keeps its category's message.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace olvek::node
