#include "node/sync/relay.h"

#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "node/async/log.h"
#include "node/mempool.h"
#include "node/peers/broadcast.h"
#include "node/wire/protocol.h"

namespace olvek::node {

namespace {

void log_double_spend(const std::string& short_id, const core::Hash32& recorded) {
  log_warn("[DOUBLE-SPEND] tx " + short_id + " rejected \xE2\x80\x94 conflicts with " + core::short_hex(recorded, 16));
}

// The transaction's id in its three forms, and the peer it came from.
struct TxTexts {
  core::Hash32 id{};
  std::string id_hex;
  std::string short_id;  // the first 16 hex digits
  std::string peer;
};

// Records (sender, sequence) for `id` unless another transaction holds the
// pair, which is then given in `conflict`.
boost::asio::awaitable<bool> record_unless_conflicting(AsyncRwLock<core::SeenSequences>& seen_sequences,
                                                       core::Hash32 sender, uint64_t sequence, core::Hash32 id,
                                                       std::optional<core::Hash32>& conflict) {
  auto seen = co_await seen_sequences.lock();
  conflict = seen->check_double_spend(sender, sequence);
  if (conflict && *conflict != id) co_return false;
  seen->record(sender, sequence, id);
  co_return true;
}

// A transaction that fails its signature or proof check costs its sender
// nothing and this node a proof: the address is banned and the connection
// ended. (One that fails the ledger's rule can come from an honest peer
// whose chain is elsewhere, and is not punished.)
IoError punish(const OlvekNode& node, const SocketAddr& from, const std::string& refusal) {
  node.peer_manager->with(
      [&](PeerManager& peers) { peers.ban(from.ip, "Invalid transaction from " + to_string(from.ip)); });
  return IoError::invalid_data("invalid transaction: " + refusal);
}

// The admission of a transaction that passed the first two tests, then
// its acknowledgement and relay.
boost::asio::awaitable<IoResult<void>> admit(const OlvekNode& node, const SocketAddr& from, const PeerSender& reply,
                                             core::Transaction tx, TxTexts texts) {
  const NodeFinalityManager& finality = *node.finality_manager;
  // Under the mempool write lock: the double-spend test again, and the pair
  // recorded with it, so no conflicting transaction slips in between.
  std::optional<core::Hash32> conflict;
  const core::Hash32 id = texts.id, sender = tx.sender;
  const uint64_t sequence = tx.sequence;
  Admission admission = co_await insert(
      *node.ledger, *node.mempool, *node.proof_verifier, std::move(tx), core::monotonic_ms(*node.options->clock),
      [&] { return record_unless_conflicting(*finality.seen_sequences, sender, sequence, id, conflict); });
  switch (admission.outcome) {
    case Admission::Outcome::Stored:
      break;
    case Admission::Outcome::AlreadyPresent:
      log_debug("Duplicate tx " + texts.id_hex + " from " + texts.peer);
      co_return IoResult<void>{};
    case Admission::Outcome::Misplaced:
      log_warn("Ledger validation failed for tx " + texts.id_hex + " from " + texts.peer + ": " +
               core::to_string(admission.misplaced));
      co_return IoResult<void>{};
    case Admission::Outcome::Taken:
    case Admission::Outcome::Vetoed:
      log_double_spend(texts.short_id, conflict ? *conflict : core::hash32_from_hex(admission.holder).value());
      co_await finality.reject(id, "double-spend");
      co_return IoResult<void>{};
    case Admission::Outcome::TooLarge:
    case Admission::Outcome::Full:
    case Admission::Outcome::Refused:
      log_warn("Mempool validation failed for tx " + texts.id_hex + " from " + texts.peer + ": " + admission.refusal);
      if (admission.outcome == Admission::Outcome::Refused) co_return punish(node, from, admission.refusal);
      co_return IoResult<void>{};
  }
  log_info("[TX] " + texts.short_id + " from peer " + texts.peer + " \xE2\x80\x94 validated \xE2\x9C\x93");

  const core::TxAck ack = finality.create_ack(id);
  (void)finality.first_sighting(ack);  // our own: never relayed a second time
  if (IoResult<void> queued = send_to_peer(reply, Message{Message::TxAck{ack}}); !queued) co_return queued;
  log_debug("[ACK] Sent ACK for " + texts.short_id + " to " + texts.peer);
  core::Transaction relayed = admission.held.value()->txs.at(texts.id_hex);
  admission.held.reset();

  broadcast_message(*node.peer_manager, Message{Message::Tx{std::move(relayed)}}, from);
  broadcast_message(*node.peer_manager, Message{Message::TxAck{ack}}, from);
  co_return IoResult<void>{};
}

}  // namespace

boost::asio::awaitable<IoResult<void>> handle_tx(const OlvekNode& node, const SocketAddr& from, const PeerSender& reply,
                                                 core::Transaction tx) {
  TxTexts texts;
  texts.id = tx.hash();
  texts.id_hex = core::to_hex(texts.id);
  texts.short_id = texts.id_hex.substr(0, 16);
  texts.peer = to_string(from);
  const NodeFinalityManager& finality = *node.finality_manager;

  std::optional<core::Hash32> recorded =
      (co_await finality.seen_sequences->lock_shared())->check_double_spend(tx.sender, tx.sequence);
  if (recorded && *recorded != texts.id) {
    log_double_spend(texts.short_id, *recorded);
    co_await finality.reject(texts.id, "double-spend");
    co_return IoResult<void>{};
  }
  co_return co_await admit(node, from, reply, std::move(tx), std::move(texts));
}

boost::asio::awaitable<void> handle_tx_ack(const OlvekNode& node, const SocketAddr& from, core::TxAck ack) {
  const std::string short_id = ack.tx_hash_hex().substr(0, 16);
  std::optional<core::TransactionStatus> status = co_await node.finality_manager->record_ack(ack);
  if (!status) co_return;
  using Kind = core::TransactionStatus::Kind;
  if (status->kind == Kind::Pending) {
    log_debug("[FINALITY] tx " + short_id + " \xE2\x80\x94 " + std::to_string(status->acks) + "/" +
              std::to_string(status->required) + " ACKs");
  } else if (status->kind == Kind::Finalized) {
    log_info("[FINALITY] tx " + short_id + " CONFIRMED \xE2\x80\x94 " + std::to_string(status->acks) + " ACKs, " +
             std::to_string(status->latency_ms) + "ms finality");
  }
  if (node.finality_manager->first_sighting(ack))
    broadcast_message(*node.peer_manager, Message{Message::TxAck{ack}}, from);
}

}  // namespace olvek::node
