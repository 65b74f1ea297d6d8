// Sending protocol messages to peers: to one peer's outbound queue, or to
// every attached queue of the peer table. Nothing here waits or touches a
// socket; a message is encoded once into one frame that all queues share.
#pragma once

#include <optional>

#include "core/block.h"
#include "core/transaction.h"
#include "node/async/guarded.h"
#include "node/peers/peer_queue.h"
#include "node/peers/peer_table.h"
#include "node/wire/asio_error.h"
#include "node/wire/protocol.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// Puts the message, as one frame, on the peer's queue without waiting:
// peer_channel_closed() once the queue is closed, invalid data "message too
// large" for a message no frame can carry.
IoResult<void> send_to_peer(const PeerSender& peer, const Message& message);
// Broken pipe "peer channel closed": what a message loop ends with when its
// peer's queue took no more.
IoError peer_channel_closed();
// Nothing when the message was queued, else peer_channel_closed().
IoResult<void> queued_or_closed(bool queued);

// Queues the message on every attached peer queue but except's. False, with
// a WARN line, when it is too large for a frame: it then reaches no peer.
bool broadcast_message(Guarded<PeerManager>& peers, const Message& message,
                       const std::optional<SocketAddr>& except = std::nullopt);
// NewBlock to every peer, with an INFO line naming the peer count.
void broadcast_block(Guarded<PeerManager>& peers, const core::Block& block);
// Tx to every peer; logs nothing.
void broadcast_tx(Guarded<PeerManager>& peers, const core::Transaction& tx);

}  // namespace olvek::node
