// Block announcements (NewBlock) as the message loop hands them over. Every
// change of the chain goes through the node's one chain update
// (node/sync/chain_change.h).
//
// While another peer holds a turn (node/download.h), only a block above the
// cached height counts, as a claim of the heights up to it; ahead of the
// cached height, the missing blocks are asked for. An announcement above
// the cached height claims heights only when its header hash is its own
// and meets the least difficulty its height can have
// (core::least_difficulty_at). Below it, a block that the chain does not
// hold, with a header hash of its own meeting the least difficulty its
// height can have on any chain, leads to a fork request up to it while no
// turn is held: peers report only heights, so this is how a shorter chain
// with more work shows itself. Otherwise, through the one-permit gate:
// applied when it extends the tip (then relayed to every peer but its
// sender), a fork request when it does not chain at the next height, and at
// the tip's own height the lower hash wins: the competing block is checked
// whole against the chain without the tip, under the read locks, before
// the tip is swapped for it in one store batch while it still has the lower
// hash. A block applied lets the replies held above the old tip follow.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/block.h"
#include "node/peers/peer_link.h"
#include "node/wire/asio_error.h"

namespace olvek::node {

// Gives the loop's error "peer channel closed" when a message to the peer
// could not be queued.
boost::asio::awaitable<IoResult<void>> handle_new_block(PeerLink& peer, core::Block block);

}  // namespace olvek::node
