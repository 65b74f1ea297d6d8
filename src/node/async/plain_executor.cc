/*
 * Strips strands off an Asio executor to reach the executor they wrap; strands of any_io_executor
 * are unwrapped recursively, so nested strands all come off.
 */
#include "node/async/plain_executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace olvek::node {

namespace asio = boost::asio;

asio::any_io_executor plain_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return plain_executor(strand->get_inner_executor());
  }
  return executor;
}

}  // namespace olvek::node
