// Peer connections, inbound and outbound, from their start to their end.
//
// Every connection runs the same way on a strand of its own: TCP keep-alive
// on, an outbound queue whose sender the peer table gets (for broadcasts),
// with what ends the connection (for an eviction), before anything is
// queued, a writer task that is the socket's only writer, the opening
// messages (Hello, GetChainHeight, and for an outbound connection GetPeers
// and GetTxHashes), then the message loop (node/run/message_loop.h) until it
// ends. Then, in this order: the peer's part in the download ends (its
// requests, turn and claim); the table entry is removed (outbound) or loses
// its queue (inbound, whose task removes it last); the queue closes; the
// writer gets writer_drain to send what is left before it is aborted.
//
// A connection releases only what is its own (its connection id), and it
// does so also when its task ends any other way (an exception, the runtime
// going away).
//
// Include only where connections are run: this header pulls in Asio's TCP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "node/node.h"
#include "node/peers/peer_table.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// "olvek/{version}", the user agent of every Hello this node sends.
std::string user_agent();

// TCP keep-alive on the socket: probes after 30 s of quiet, then every 10 s.
// The first option that fails is logged at DEBUG and ends the setting; the
// connection goes on.
void set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

// The task for an inbound connection that the accept loop admitted into the
// peer table as `id`: runs it to its end, logs DEBUG "Peer {} disconnected:
// {}" with the loop's error, and removes the entry.
boost::asio::awaitable<void> serve_inbound(OlvekNode node, boost::asio::ip::tcp::socket socket, SocketAddr addr,
                                           ConnectionId id);

// Dials `addr` from the node's listen_ip and runs the connection to its end.
// Success, with nothing opened or logged, when the peer table refuses the
// dial; success after DEBUG "[P2P] Self-connection detected to {} —
// disconnecting" when the connection leads back to this node (same IP at
// both ends, and addr's port is the node's). The connect's error when it
// fails, an error without dialling for an address that names no single host
// or that this build may not reach; otherwise the message loop's error.
boost::asio::awaitable<IoResult<void>> connect_to_peer(OlvekNode node, SocketAddr addr);

}  // namespace olvek::node
