// Transactions and acknowledgements from peers, as the message loop hands
// them over.
//
// A Tx goes through the node's one intake (node/sync/intake.h), which for a
// peer's transaction adds the double-spend test on the seen sequences, the
// signed TxAck to the sender and the relay of both to every other peer, and
// bans a peer whose transaction fails its signature or proof.
//
// A TxAck goes to the finality tracker; when the tracker has a status for
// its transaction it is relayed to every other peer, the first time this
// node sees it only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/finality.h"
#include "core/transaction.h"
#include "node/node.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// The Tx from the peer at `from`, whose queue is `reply`. An error ends the
// peer's loop (Intake::ends).
boost::asio::awaitable<IoResult<void>> handle_tx(const OlvekNode& node, const SocketAddr& from, const PeerSender& reply,
                                                 core::Transaction tx);

// The TxAck from the peer at `from`.
boost::asio::awaitable<void> handle_tx_ack(const OlvekNode& node, const SocketAddr& from, core::TxAck ack);

}  // namespace olvek::node
