/*
 * Encodes messages into wire frames and queues them, either for one peer through its sender or for
 * every peer in the table at once. A closed queue is reported as a broken-pipe error. Each call
 * encodes its message once, however many peers receive it, and an encoding failure stops the send
 * before any queue is touched.
 */
#include "node/peers/broadcast.h"

#include <string>
#include <utility>

#include "core/bytes.h"
#include "node/async/log.h"
#include "node/wire/frame.h"

namespace olvek::node {

IoResult<void> send_to_peer(const PeerSender& peer, const Message& message) {
  IoResult<Frame> frame = encode_frame(message);
  if (!frame) return frame.error();
  if (!peer.send(std::move(frame).value())) return peer_channel_closed();
  return {};
}

IoError peer_channel_closed() { return IoError::broken_pipe("peer channel closed"); }

IoResult<void> queued_or_closed(bool queued) {
  if (!queued) return peer_channel_closed();
  return {};
}

// Returns false only when encoding fails, which is logged with the message kind. Otherwise the
// peer table's broadcast gets the frame, skipping `except`.
bool broadcast_message(Guarded<PeerManager>& peers, const Message& message, const std::optional<SocketAddr>& except) {
  IoResult<Frame> frame = encode_frame(message);
  if (!frame) {
    log_warn("[BROADCAST] " + std::string(kind_name(message.kind())) + " not sent: " + frame.error().text);
    return false;
  }
  peers.with([&](PeerManager& table) { table.broadcast(frame.value(), except); });
  return true;
}

void broadcast_block(Guarded<PeerManager>& peers, const core::Block& block) {
  if (!broadcast_message(peers, Message{Message::NewBlock{block}})) return;
  // This takes the guard a second time, so the logged count can differ from the peers the frame
  // went to.
  size_t peer_count = peers.with([](PeerManager& table) { return table.peers.size(); });
  log_info("[BROADCAST] Block #" + std::to_string(block.index) + " hash: " + core::short_hex(block.hash, 16) +
           "\xE2\x80\xA6 \xE2\x86\x92 " + std::to_string(peer_count) + " peers");
}

void broadcast_tx(Guarded<PeerManager>& peers, const core::Transaction& tx) {
  broadcast_message(peers, Message{Message::Tx{tx}});
}

}  // namespace olvek::node
