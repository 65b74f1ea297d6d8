/*
 * Admits one transaction, whatever its origin, and turns the mempool's Admission into an Intake. A
 * peer's transaction goes through admit_from_peer, which tests the seen-sequence table under its
 * read lock, then calls insert with a callback that tests again and records the pair inside the
 * mempool write lock. An accepted peer transaction is acknowledged, then relayed. A refused one is
 * logged, reported to the finality tracker when it is a double spend, and gets its sender banned
 * when it is Refused. REST and pending-file transactions go through insert alone, and told maps
 * every outcome to the REST status and message.
 */
#include "node/sync/intake.h"

#include <utility>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/finality.h"
#include "node/async/log.h"
#include "node/peers/broadcast.h"
#include "node/wire/protocol.h"

namespace olvek::node {

namespace {

using Outcome = Admission::Outcome;

// The unit the balances carry in the REST refusal texts.
constexpr std::string_view kMicroOvk = " \xC2\xB5OVK";

// The transaction's id in its forms.
struct TxId {
  core::Hash32 bytes{};
  std::string hex;
  std::string short_hex;  // the first 16 hex digits
};

TxId id_of(const core::Transaction& tx) {
  TxId id;
  id.bytes = tx.hash();
  id.hex = core::to_hex(id.bytes);
  // A Hash32 gives 64 hex digits, of which the log lines and REST messages show the first 16.
  id.short_hex = id.hex.substr(0, 16);
  return id;
}

// A peer's transaction refused by the seen sequences: `holder` was seen
// first for its sender and sequence.
Admission double_spend(const core::Hash32& holder) {
  // told reports this as "Sequence {n} already taken by pending transaction" with the first 16 hex
  // digits of holder, the same text as Taken.
  Admission spent;
  spent.outcome = Outcome::Vetoed;
  spent.holder = core::to_hex(holder);
  return spent;
}

// The ledger's refusal in the REST texts: "Invalid sequence: ..." where the
// ledger's own says "Invalid sequence number: ...", the balances with units.
std::string ledger_refusal_text(const core::OlvekError& refusal) {
  // For these two kinds, first and second hold the figures. For example, first 5 and second 12
  // give "Insufficient balance: have 5 µOVK, need 12 µOVK".
  if (refusal.kind == core::OlvekError::Kind::InsufficientBalance) {
    return "Insufficient balance: have " + std::to_string(refusal.first) + std::string(kMicroOvk) + ", need " +
           std::to_string(refusal.second) + std::string(kMicroOvk);
  }
  if (refusal.kind == core::OlvekError::Kind::InvalidSequence) {
    return "Invalid sequence: expected " + std::to_string(refusal.first) + ", got " + std::to_string(refusal.second);
  }
  return core::to_string(refusal);
}

// The outcome as the REST reply gives it (intake.h lists them).
Intake told(const Admission& admission, uint64_t sequence) {
  Intake intake;
  intake.outcome = admission.outcome;
  // status keeps Intake's default of 400 unless a case sets it. Only Stored and AlreadyPresent set
  // 200, and only Full sets 503.
  switch (admission.outcome) {
    case Outcome::Stored:
      intake.status = 200;
      intake.message = "Transaction accepted";
      break;
    case Outcome::AlreadyPresent:
      intake.status = 200;
      intake.message = "Duplicate transaction";
      break;
    // Full sets its own status, then falls through so that it shares TooLarge's message built from
    // the refusal.
    case Outcome::Full:
      intake.status = 503;
      [[fallthrough]];
    case Outcome::TooLarge:
      intake.message = "Transaction not admitted: " + admission.refusal;
      break;
    case Outcome::Taken:
    case Outcome::Vetoed:
      intake.message = "Sequence " + std::to_string(sequence) + " already taken by pending transaction " +
                       admission.holder.substr(0, 16);
      break;
    case Outcome::Misplaced:
      intake.message = ledger_refusal_text(admission.misplaced);
      break;
    case Outcome::Refused:
      intake.message = "Invalid transaction: " + admission.refusal;
      break;
  }
  return intake;
}

// The line for a peer's transaction that was not admitted.
void log_peer_refusal(const Admission& admission, const TxId& id, const std::string& peer) {
  // accepted() is true for Stored alone, so AlreadyPresent also reaches this function, where it
  // gets only a debug line.
  switch (admission.outcome) {
    case Outcome::Stored:
      break;
    case Outcome::AlreadyPresent:
      log_debug("Duplicate tx " + id.hex + " from " + peer);
      break;
    case Outcome::Misplaced:
      log_warn("Ledger validation failed for tx " + id.hex + " from " + peer + ": " +
               core::to_string(admission.misplaced));
      break;
    case Outcome::Taken:
    case Outcome::Vetoed:
      log_warn("[DOUBLE-SPEND] tx " + id.short_hex + " rejected \xE2\x80\x94 conflicts with " +
               admission.holder.substr(0, 16));
      break;
    case Outcome::TooLarge:
    case Outcome::Full:
    case Outcome::Refused:
      log_warn("Mempool validation failed for tx " + id.hex + " from " + peer + ": " + admission.refusal);
      break;
  }
}

// Records (sender, sequence) for `id` unless another transaction holds the
// pair, which is then given in `conflict`.
boost::asio::awaitable<bool> record_unless_conflicting(AsyncRwLock<core::SeenSequences>& seen_sequences,
                                                       core::Hash32 sender, uint64_t sequence, core::Hash32 id,
                                                       std::optional<core::Hash32>& conflict) {
  // The exclusive lock makes the test and the record one step. A conflict that names this same id
  // does not block the record.
  auto seen = co_await seen_sequences.lock();
  conflict = seen->check_double_spend(sender, sequence);
  // admit_from_peer reads the outcome Vetoed after this false, with conflict naming the
  // transaction that holds the pair.
  if (conflict && *conflict != id) co_return false;
  seen->record(sender, sequence, id);
  co_return true;
}

// A peer's admitted transaction: the acknowledgement to the peer, then the
// relay to the others. The mempool write lock is released before the relay.
boost::asio::awaitable<Intake> acknowledge_and_relay(const OlvekNode& node, Admission& admission, const TxId& id,
                                                     const TxOrigin& origin, Intake intake) {
  const NodeFinalityManager& finality = *node.finality_manager;
  const std::string peer = to_string(origin.peer);
  log_info("[TX] " + id.short_hex + " from peer " + peer + " \xE2\x80\x94 validated \xE2\x9C\x93");
  const core::TxAck ack = finality.create_ack(id.bytes);
  (void)finality.first_sighting(ack);  // our own: never relayed a second time
  // When the acknowledgement cannot be queued, ends carries the queue's error and nothing is
  // relayed, although the transaction stays admitted.
  if (IoResult<void> queued = send_to_peer(*origin.reply, Message{Message::TxAck{ack}}); !queued) {
    intake.ends = queued.error();
    co_return intake;
  }
  log_debug("[ACK] Sent ACK for " + id.short_hex + " to " + peer);
  // The relayed copy is read from the mempool while held still keeps its lock. Resetting held then
  // releases that lock before either broadcast.
  core::Transaction relayed = admission.held.value()->txs.at(id.hex);
  admission.held.reset();
  broadcast_message(*node.peer_manager, Message{Message::Tx{std::move(relayed)}}, origin.peer);
  broadcast_message(*node.peer_manager, Message{Message::TxAck{ack}}, origin.peer);
  co_return intake;
}

// A peer's transaction whose signature or proof failed: its address banned.
IoError punish(const OlvekNode& node, const SocketAddr& from, const std::string& refusal) {
  // The ban is by IP alone, so any port of that address is covered.
  node.peer_manager->with(
      [&](PeerManager& peers) { peers.ban(from.ip, "Invalid transaction from " + to_string(from.ip)); });
  return IoError::invalid_data("invalid transaction: " + refusal);
}

boost::asio::awaitable<Intake> admit_from_peer(const OlvekNode& node, core::Transaction tx, const TxId& id,
                                               const TxOrigin& origin) {
  const NodeFinalityManager& finality = *node.finality_manager;
  const std::string peer = to_string(origin.peer);
  const core::Hash32 sender = tx.sender;
  const uint64_t sequence = tx.sequence;
  // This read lock lasts only for this expression. It is an early test that spares insert's work,
  // and record_unless_conflicting repeats the test under the write lock.
  std::optional<core::Hash32> conflict =
      (co_await finality.seen_sequences->lock_shared())->check_double_spend(sender, sequence);
  Admission admission;
  if (conflict && *conflict != id.bytes) {
    admission = double_spend(*conflict);
  } else {
    admission = co_await insert(
        *node.ledger, *node.mempool, *node.proof_verifier, std::move(tx), core::monotonic_ms(*node.options->clock),
        [&] { return record_unless_conflicting(*finality.seen_sequences, sender, sequence, id.bytes, conflict); });
    // Vetoed only comes from the callback, which has by then set conflict to the holder, so the
    // dereference has a value.
    if (admission.outcome == Outcome::Vetoed) admission = double_spend(*conflict);
  }
  Intake intake = told(admission, sequence);
  if (intake.accepted()) co_return co_await acknowledge_and_relay(node, admission, id, origin, std::move(intake));
  log_peer_refusal(admission, id, peer);
  // Taken and Vetoed are both reported to the finality tracker as a double spend.
  if (admission.outcome == Outcome::Taken || admission.outcome == Outcome::Vetoed) {
    co_await finality.reject(id.bytes, "double-spend");
  }
  // Only a Refused outcome bans the peer. Misplaced is not punished, since its peer may be on
  // another chain.
  if (admission.outcome == Outcome::Refused) intake.ends = punish(node, origin.peer, admission.refusal);
  co_return intake;
}

}  // namespace

boost::asio::awaitable<Intake> admit(const OlvekNode& node, core::Transaction tx, TxOrigin origin) {
  const TxId id = id_of(tx);
  // A peer's transaction takes the path that reads and records the seen sequences. The other
  // origins skip that table.
  if (origin.kind == TxOrigin::Kind::Peer) co_return co_await admit_from_peer(node, std::move(tx), id, origin);

  // tx is passed by copy here because it is still needed afterwards for the broadcast and for its
  // sequence.
  Admission admission =
      co_await insert(*node.ledger, *node.mempool, *node.proof_verifier, tx, core::monotonic_ms(*node.options->clock));
  // Whatever lock held keeps is released at once, before the broadcast and the log line.
  admission.held.reset();
  Intake intake = told(admission, tx.sequence);
  if (origin.kind == TxOrigin::Kind::Rest) {
    if (intake.accepted()) {
      broadcast_tx(*node.peer_manager, tx);
      log_info("Accepted tx " + id.short_hex + " into mempool");
    }
  } else if (!intake.accepted() && admission.outcome != Outcome::AlreadyPresent) {
    log_warn("Pending tx " + id.short_hex + " not admitted again: " + intake.message);
  }
  co_return intake;
}

}  // namespace olvek::node
