/*
 * Signs and verifies peers' acknowledgements of transactions, and tracks each transaction's
 * finality. A tracked hash stays pending until acks from the required number of distinct peer keys
 * arrive. It then moves to a finalized status, or to a rejected one through reject. track,
 * record_ack and reject keep each hash in at most one of pending and statuses. SeenSequences keeps
 * the first transaction id seen for each (sender, sequence) pair, for double-spend checks.
 */
#include "core/finality.h"

#include <cstring>

#include "core/json.h"

namespace olvek::core {

namespace {

// Field names and order of TxAck's JSON form, shared by read_record and write_record below.
constexpr JsonField<TxAck> kTxAckFields[] = {
    json_field<&TxAck::tx_hash>("tx_hash"),
    json_field<&TxAck::peer_pubkey>("peer_pubkey"),
    json_field<&TxAck::signature>("signature"),
    json_field<&TxAck::timestamp_ms>("timestamp_ms"),
};

constexpr JsonRecord<TxAck> kTxAck{"struct TxAck", kTxAckFields};

}  // namespace

TxAck TxAck::create(const Hash32& tx_hash, const SigningKey& key, uint64_t timestamp_ms) {
  TxAck ack;
  ack.tx_hash = tx_hash;
  ack.peer_pubkey = key.public_key;
  ack.timestamp_ms = timestamp_ms;
  ack.signature = key.sign(ack.signing_message());
  return ack;
}

std::array<uint8_t, 72> TxAck::signing_message() const {
  std::array<uint8_t, 72> message;
  // The 72 signed bytes are the tx hash (0..31), the signer's public key (32..63) and the
  // timestamp as a little-endian u64 (64..71), so a signature binds one transaction, one key and
  // one time.
  std::memcpy(message.data(), tx_hash.data(), 32);
  std::memcpy(message.data() + 32, peer_pubkey.data(), 32);
  store_u64_le(message.data() + 64, timestamp_ms);
  return message;
}

Result<void> TxAck::verify() const { return verify_signature(peer_pubkey, signing_message(), signature); }

std::string TxAck::tx_hash_hex() const { return to_hex(tx_hash); }

bool json_read(JsonReader& r, TxAck& ack) { return read_record(r, kTxAck, ack); }

void json_write(std::string& out, const TxAck& ack) { write_record(out, kTxAck, ack); }

TransactionStatus TransactionStatus::pending(uint32_t acks, uint32_t required) {
  TransactionStatus s;
  s.kind = Kind::Pending;
  s.acks = acks;
  s.required = required;
  return s;
}

TransactionStatus TransactionStatus::finalized(uint64_t latency_ms, uint32_t acks) {
  TransactionStatus s;
  s.kind = Kind::Finalized;
  s.latency_ms = latency_ms;
  s.acks = acks;
  return s;
}

TransactionStatus TransactionStatus::rejected(std::string reason) {
  TransactionStatus s;
  s.kind = Kind::Rejected;
  s.reason = std::move(reason);
  return s;
}

FinalityTracker::FinalityTracker(uint32_t required, size_t capacity)
    : required_acks(required == 0 ? 1 : required), pending(capacity), statuses(capacity) {}

void FinalityTracker::track(const Hash32& tx_hash, uint64_t now_ms, std::optional<std::string> note) {
  // Tracking a hash that is already pending or settled does nothing, so its acks, start time and
  // note are kept.
  if (statuses.find(tx_hash) || pending.find(tx_hash)) return;
  PendingTx entry;
  entry.note = std::move(note);
  entry.created_at_ms = now_ms;
  // Each entry copies the requirement at tracking time and is judged against that copy in
  // record_ack.
  entry.required = required_acks;
  pending.put(tx_hash, std::move(entry));
}

std::optional<TransactionStatus> FinalityTracker::record_ack(const TxAck& ack, uint64_t now_ms) {
  // The signature is checked before any lookup: an ack that fails to verify changes nothing and
  // yields no status.
  if (!ack.verify().ok()) return std::nullopt;
  // A settled hash returns its stored status, and late acks are not counted.
  if (const TransactionStatus* stored = statuses.find(ack.tx_hash)) return *stored;
  PendingTx* entry = pending.find(ack.tx_hash);
  if (!entry) return std::nullopt;
  auto count = [entry] { return static_cast<uint32_t>(entry->acks.size()); };
  // Acks are keyed by peer key, so a repeat from the same peer reports the pending count
  // unchanged.
  if (entry->acks.contains(ack.peer_pubkey)) return TransactionStatus::pending(count(), entry->required);
  entry->acks.emplace(ack.peer_pubkey, ack);
  if (count() < entry->required) return TransactionStatus::pending(count(), entry->required);

  // Clamped to 0 when now_ms is earlier than the tracking time.
  uint64_t latency_ms = now_ms > entry->created_at_ms ? now_ms - entry->created_at_ms : 0;
  TransactionStatus final_status = TransactionStatus::finalized(latency_ms, count());
  // The status is built before the erase, because count() reads through entry.
  pending.erase(ack.tx_hash);
  statuses.put(ack.tx_hash, final_status);
  // on_status fires only on finalization; reject does not call it.
  if (on_status) on_status(ack.tx_hash, final_status);
  return final_status;
}

std::optional<TransactionStatus> FinalityTracker::get_status(const Hash32& tx_hash) const {
  if (const TransactionStatus* stored = statuses.find(tx_hash)) return *stored;
  if (const PendingTx* entry = pending.find(tx_hash))
    return TransactionStatus::pending(static_cast<uint32_t>(entry->acks.size()), entry->required);
  return std::nullopt;
}

void FinalityTracker::reject(const Hash32& tx_hash, std::string reason) {
  // No prior track is needed: an untracked hash gets a rejected status too.
  pending.erase(tx_hash);
  statuses.put(tx_hash, TransactionStatus::rejected(std::move(reason)));
}

bool SeenSequences::record(const Hash32& sender, uint64_t sequence, const Hash32& tx_id) {
  Pair pair{sender, sequence};
  // Only the first transaction for a pair is kept; a later one returns false and leaves the stored
  // id in place.
  if (seen.find(pair)) return false;
  seen.put(pair, tx_id);
  return true;
}

std::optional<Hash32> SeenSequences::check_double_spend(const Hash32& sender, uint64_t sequence) const {
  const Hash32* id = seen.find(Pair{sender, sequence});
  if (!id) return std::nullopt;
  return *id;
}

void SeenSequences::forget_passed(const Hash32& sender, uint64_t applied_sequence) {
  // The range bounds share this sender, so only that sender's entries from sequence 0 up to
  // applied_sequence are removed.
  seen.erase_range(Pair{sender, 0}, Pair{sender, applied_sequence});
}

}  // namespace olvek::core
