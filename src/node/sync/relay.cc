/*
 * Passes a peer's transactions to the shared intake and re-offers the ids of long-pending
 * transactions. Acks go to the finality manager, and each ack is relayed only when first sighted.
 */
#include "node/sync/relay.h"

#include <optional>
#include <string>
#include <vector>

#include "node/async/log.h"
#include "node/mempool.h"
#include "node/peers/broadcast.h"
#include "node/sync/intake.h"
#include "node/wire/protocol.h"

namespace olvek::node {

boost::asio::awaitable<IoResult<void>> handle_tx(const OlvekNode& node, const SocketAddr& from, const PeerSender& reply,
                                                 core::Transaction tx) {
  Intake intake = co_await admit(node, std::move(tx), TxOrigin::from_peer(from, reply));
  // A set `ends` becomes the error that ends the peer's loop.
  if (intake.ends) co_return *intake.ends;
  co_return IoResult<void>{};
}

boost::asio::awaitable<void> offer_pending(const OlvekNode& node) {
  std::vector<std::string> ids = (co_await node.mempool->lock_shared())->longest_pending(MAX_REOFFERED_TXS);
  // An empty mempool sends no TxHashes at all.
  if (ids.empty()) co_return;
  broadcast_message(*node.peer_manager, Message{Message::TxHashes{std::move(ids)}});
}

boost::asio::awaitable<void> handle_tx_ack(const OlvekNode& node, const SocketAddr& from, core::TxAck ack) {
  // The first 16 hex characters are enough for the log lines.
  const std::string short_id = ack.tx_hash_hex().substr(0, 16);
  std::optional<core::TransactionStatus> status = co_await node.finality_manager->record_ack(ack);
  // Without a status there is no log line and no relay.
  if (!status) co_return;
  using Kind = core::TransactionStatus::Kind;
  if (status->kind == Kind::Pending) {
    log_debug("[FINALITY] tx " + short_id + " \xE2\x80\x94 " + std::to_string(status->acks) + "/" +
              std::to_string(status->required) + " ACKs");
  } else if (status->kind == Kind::Finalized) {
    log_info("[FINALITY] tx " + short_id + " CONFIRMED \xE2\x80\x94 " + std::to_string(status->acks) + " ACKs, " +
             std::to_string(status->latency_ms) + "ms finality");
  }
  // The relay skips `from`, the peer it came from.
  if (node.finality_manager->first_sighting(ack))
    broadcast_message(*node.peer_manager, Message{Message::TxAck{ack}}, from);
}

}  // namespace olvek::node
