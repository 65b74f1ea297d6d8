// A block found outside the node (a mining pool's), handed in through the
// REST API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/block.h"
#include "node/node.h"

namespace olvek::node {

// False, silently, unless the block's index is the cached height plus one;
// false with an INFO line when the chain refuses it. Otherwise the block
// goes on through the node's one chain update (node/sync/chain_change.h)
// under the live rules and is broadcast to every peer: true. Takes no block
// gate.
boost::asio::awaitable<bool> submit_mined_block(const OlvekNode& node, core::Block block);

}  // namespace olvek::node
