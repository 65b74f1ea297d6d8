// The chain download's messages, as the message loop hands them over:
// ChainHeight, GetBlocks and Blocks.
//
// The download asks several peers at once for ranges above the tip and a
// turn's peer for what the fork handling needs (node/download.h says who is
// asked what, and what a late or short answer costs), and takes a Blocks
// list only as the answer to its sender's outstanding request. A list is
// prechecked as it arrives (node/sync/list_precheck.h), then held until the
// chain reaches the height below it, and the lists are applied in height
// order (node/sync/held_replies.h); a list that follows on from the chain
// lets its peer be asked its next range at once. A list that does not
// extend the tip is settled by the fork handling
// (node/sync/fork_handling.h). A peer that lies or goes silent costs only
// the download.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/block.h"
#include "core/blockchain.h"
#include "node/peers/peer_link.h"
#include "node/sync/list_precheck.h"
#include "node/wire/asio_error.h"

namespace olvek::node {

// Each gives the loop's error "peer channel closed" when a message to the
// peer could not be queued.
boost::asio::awaitable<IoResult<void>> handle_chain_height(PeerLink& peer, uint64_t height);
boost::asio::awaitable<IoResult<void>> handle_get_blocks(PeerLink& peer, uint64_t from, uint64_t to);
// A list of the download proper answers its sender's request as it comes:
// the sender is asked its next range at once, while this list is checked
// (node/download.h). A list whose prechecks find a forged block is taken
// as if it ended there (though it still shows the height its last block
// claims), that block is refused as the checks refuse it when its turn to
// be applied comes, the range its sender was asked meanwhile goes to other
// peers, and the sender's address is banned and its loop ends with invalid
// data "forged block #N", as for a transaction's failed proof. The lists
// are applied off the connection's strand, which meanwhile reads on; the
// handling ends once they are. Otherwise the loop's error is "peer channel
// closed" when a message to the peer could not be queued.
boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::vector<core::Block> blocks);
// handle_blocks of the list that precheck_as_read took.
boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::shared_ptr<ListPrecheck> list);

// The stored blocks from..min(to, height) that fit in one frame's Blocks
// message, at least one when any is stored.
std::vector<core::Block> blocks_for_reply(const core::Blockchain& chain, uint64_t from, uint64_t to);

}  // namespace olvek::node
