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
//
// A transaction is relayed once, when it is admitted; a peer that refused it
// then (one still behind the block that funds it, say) would never see it
// again. So after every change of the chain the pending transactions are
// offered again (offer_pending), by id: a peer asks for those it lacks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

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

// At most this many pending transactions are offered after one change of
// the chain: a block's worth of payments, what the next block could carry.
inline constexpr size_t MAX_REOFFERED_TXS = 1'000;

// One TxHashes to every peer with the ids of the transactions pending
// longest, at most MAX_REOFFERED_TXS (those pending a short time were just
// relayed), by sender and sequence; nothing when none is pending. A peer
// asks with GetTxs for those it neither holds nor has in its chain. The
// chain change calls it once it has settled the mempool.
boost::asio::awaitable<void> offer_pending(const OlvekNode& node);

// The TxAck from the peer at `from`.
boost::asio::awaitable<void> handle_tx_ack(const OlvekNode& node, const SocketAddr& from, core::TxAck ack);

}  // namespace olvek::node
