// The compiled parts of Asio and Beast, built once here instead of inline in
// every unit that includes them (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set for everything that links the node).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
