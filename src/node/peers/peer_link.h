// One connection as its message handlers see it: the node it serves, the
// peer's address and entry in the peer table, the queue that replies go to,
// and what the peer last said of its chain. Every handler of the message
// loop takes it, with the body of the message it handles, and gives the
// loop an IoResult<void>: nothing to go on, or the error the connection
// ends with (peer_channel_closed() when a reply could not be queued).
//
// The node's handle (node/node.h) sits a layer above this folder and is
// only named here; whoever runs the connection holds it for the link's
// whole life.
#pragma once

#include <cstdint>
#include <optional>

#include "node/peers/peer_queue.h"
#include "node/peers/peer_table.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

struct OlvekNode;

struct PeerLink {
  const OlvekNode& node;
  SocketAddr addr;
  PeerSender reply;  // this peer's outbound queue
  // The height this peer last reported, or announced ahead of ours.
  std::optional<uint64_t> peer_height;
  ConnectionId id = 0;  // the connection's entry under addr in the peer table
};

}  // namespace olvek::node
