// Block announcements (NewBlock) as the message loop hands them over. Every
// change of the chain goes through the node's one chain update
// (node/sync/chain_change.h).
//
// An announcement first counts against its sender (node/download.h): the
// same block announced again within ANNOUNCEMENT_WINDOW is ignored, at the
// ANNOUNCEMENT_REPEATS_TO_DROP-th repeat the peer loses its comparison and
// the evidence waiting for a place, at the ANNOUNCEMENT_REPEATS_TO_BAN-th
// it is banned. Ahead of the cached height the missing blocks are asked
// for, and the heights up to the block claimed, when its header hash is its
// own and meets the least difficulty its height can have
// (core::least_difficulty_at). Below it, a block that the chain does not
// hold, with a header hash of its own meeting the least difficulty its
// height can have on any chain, leads to a fork request up to it, a
// comparison beside any other peer's, unless that peer's chain is compared
// already or that chain was found lighter: peers report only heights, so
// this is how a shorter chain with more work shows itself. Otherwise,
// through the one-permit gate:
// applied when it extends the tip (then relayed to every peer but its
// sender), a fork request when it does not chain at the next height, and at
// the tip's own height: on another parent than the tip's, a fork request as
// for a block below (its chain may carry more work, or as much with the
// lower tip hash); on the tip's parent, the lower hash wins: the competing
// block is checked whole against the chain without the tip, under the read
// locks, before the tip is swapped for it in one store batch while it still
// has the lower hash. A block applied lets the replies held above the old
// tip follow. An announcement that finds the gate taken is skipped, but
// not its evidence: the next block is asked of its sender by the download,
// and a block at the tip's height that the chain does not hold is compared
// as a block below is.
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
