// The per-peer message loop: one connected peer's messages handled one after
// another, in arrival order, for the whole life of the connection.
//
// The loop waits on one inbox that two feeders fill: the reader, which
// receives whole frames from the socket (node/wire/frame_io.h) and is never
// cancelled mid-frame, and the ticker, which ticks every ping_interval on a
// fixed schedule (a tick that fell due while a message was handled is taken
// at the next wait). At a tick a peer silent for more than idle_timeout is
// dropped ("peer idle timeout"), any other is pinged; the pong to the last
// ping gives the peer's round trip, and the blocks and new transactions the
// node takes from it are noted too (node/run/peer_credit.h), for the
// inbound eviction rule. Every message counts as activity, whatever its
// kind, and so do the bytes of one still arriving: a reply that takes
// longer than the idle limit to cross a slow link (the peer's pings wait
// behind it) does not end the connection.
//
// Hello, GetPeers, Peers, GetTxHashes, TxHashes, GetTxs, Ping, Pong,
// GetChainHeight, GetTxStatus and TxStatus are answered here; Tx and TxAck go
// to node/sync/relay.h, NewBlock to node/sync/announcements.h, ChainHeight,
// GetBlocks and Blocks to node/sync/block_sync.h. Replies only enqueue
// (send_to_peer); the peer's writer task writes them. A Blocks list that
// answers a request of ours has its prechecks begun by the reader as it is
// read (node/sync/list_precheck.h), so they run while the loop still
// handles the message before it; the list is still handled in its turn.
//
// Include only where connections are run: this header pulls in Asio's TCP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "node/peers/peer_link.h"
#include "node/peers/peer_queue.h"
#include "node/peers/peer_table.h"
#include "node/wire/asio_error.h"
#include "node/wire/protocol.h"

namespace olvek::node {

// At most this many addresses learnt from Peers wait for the outbound
// maintainer; later ones are dropped until it has taken them.
inline constexpr size_t MAX_KNOWN_PEERS = MAX_PEER_ADDRS;

// What one reply to GetTxs may queue, each Tx frame at its queued cost
// (node/peers/peer_queue.h): an eighth of a queue's cap, so that a reply to
// a peer that reads it leaves the queue room for everything else, however
// full the mempool. At least one Tx is sent; the ids left over are named in
// a TxHashes after the reply, to be asked for again.
inline constexpr size_t TX_REPLY_BYTE_CAP = PEER_QUEUE_BYTE_CAP / 8;

// Serves the connection of `link` until the first of: a read
// fails (its error: "early eof", "message too large: {} bytes", a body that
// is not a message, a socket error), the idle test fires, a ping or a reply
// cannot be queued. Reads from `socket` only; run it on the connection's
// strand, which the writer shares.
boost::asio::awaitable<IoError> handle_messages(boost::asio::ip::tcp::socket& socket, PeerLink& link);

}  // namespace olvek::node
