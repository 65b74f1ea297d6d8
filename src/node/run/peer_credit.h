// What a peer delivered that this node took, noted in the peer's table record
// for the inbound eviction rule (node/peers/eviction.h): a block message
// counts when the chain's tip moved while it was handled, a transaction when
// the mempool did not hold it before and holds it after. Only the peer's own
// connection calls these, between its other messages, so a peer's figures
// are its own doing; a tip moved at the same moment by another path (the
// REST submission, the solo miner) may be credited to it too, which costs
// the rule no more than one protected slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/transaction.h"
#include "node/peers/peer_link.h"
#include "node/wire/asio_error.h"

namespace olvek::node {

// Runs the handling of the peer's NewBlock or Blocks and gives its result;
// notes a block taken from the peer when the tip moved meanwhile.
boost::asio::awaitable<IoResult<void>> crediting_blocks(const PeerLink& link,
                                                        boost::asio::awaitable<IoResult<void>> handling);

// The peer's Tx, handled as node/sync/relay.h says; notes a transaction taken
// from the peer when it is new to the mempool and the mempool kept it.
boost::asio::awaitable<IoResult<void>> handle_tx_crediting(const PeerLink& link, core::Transaction tx);

}  // namespace olvek::node
