// Transactions and acknowledgements from peers, as the message loop hands
// them over.
//
// A Tx passes, in order: the double-spend test (another transaction already
// seen for its sender and sequence), then the mempool's admission
// (node/mempool.h: insert): its size, its place as the next link of its
// sender's pending chain on the ledger (read only: admission never changes
// the ledger; a sequence another pending transaction holds is a double
// spend too), room, then signature and proof on the proof verifier's
// threads, with no lock held (a failed signature or proof bans the peer's
// address and ends its connection), and the double-spend test again under
// the mempool write lock, where its (sender, sequence) is recorded, so of
// two conflicting transactions handled at the same moment exactly one gets
// in. The sender then gets this node's signed TxAck, queued before anything
// of the relay; every other peer gets the Tx followed by the TxAck.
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
// peer's loop: the queue's when the acknowledgement cannot be queued (the
// transaction stays admitted, nothing is relayed), or invalid data "invalid
// transaction: {refusal}" when its signature or proof failed (the address is
// banned).
boost::asio::awaitable<IoResult<void>> handle_tx(const OlvekNode& node, const SocketAddr& from, const PeerSender& reply,
                                                 core::Transaction tx);

// The TxAck from the peer at `from`.
boost::asio::awaitable<void> handle_tx_ack(const OlvekNode& node, const SocketAddr& from, core::TxAck ack);

}  // namespace olvek::node
