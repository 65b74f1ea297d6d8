/*
 * Accepts a block from outside the node only when it sits one above the cached height. The block
 * then goes through change_chain as a live extension relayed to every peer, with an INFO line
 * either way.
 */
#include "node/sync/mined_block.h"

#include <string>
#include <utility>

#include "core/error.h"
#include "node/async/log.h"
#include "node/sync/chain_change.h"

namespace olvek::node {

boost::asio::awaitable<bool> submit_mined_block(const OlvekNode& node, core::Block block) {
  // With a cached height of 100, only index 101 goes further.
  if (block.index != node.status_figures->height.load() + 1) co_return false;
  // The index is taken before the block is moved away.
  const std::string index = std::to_string(block.index);
  core::Result<ChainChange> applied =
      co_await change_chain(node, extend_live(node, std::move(block)), Relay::everyone());
  if (!applied) {
    log_info("Pool block #" + index + " rejected: " + core::debug_string(applied.error()));
    co_return false;
  }
  log_info("Pool block #" + index + " accepted and broadcast");
  co_return true;
}

}  // namespace olvek::node
