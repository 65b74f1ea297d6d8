// The compiled part of Asio's TLS streams, built once here (see
// node/async/asio_library.cc).
#include <boost/asio/ssl/impl/src.hpp>
