/*
 * Holds the node's finality state behind shared pointers, so copies of the manager share one
 * tracker, one seen-sequence table and one relayed-acknowledgement set. Acknowledgements are
 * signed with the node's own key and stamped with the clock's wall time. first_sighting removes
 * duplicate relays by hashing each acknowledgement's signing message together with its signature.
 * record_ack filters under the shared tracker lock before it waits for the exclusive one.
 * record_seen and reject each take a single lock for a single call.
 */
#include "node/finality_manager.h"

#include "core/hash.h"

namespace olvek::node {

namespace {

// The parameters are taken by value, so the coroutine frame owns copies of them and the caller's
// transaction may be gone before the coroutine runs; the result of record is discarded.
boost::asio::awaitable<void> record_pair(AsyncRwLock<core::SeenSequences>& seen, core::Hash32 sender, uint64_t sequence,
                                         core::Hash32 id) {
  (void)(co_await seen.lock())->record(sender, sequence, id);
}

}  // namespace

NodeFinalityManager::NodeFinalityManager(uint32_t required_acks, core::SigningKey key,
                                         std::shared_ptr<const core::Clock> clock)
    : tracker(std::make_shared<AsyncRwLock<core::FinalityTracker>>(core::FinalityTracker(required_acks),
                                                                   LockRank::FinalityTracker)),
      seen_sequences(
          std::make_shared<AsyncRwLock<core::SeenSequences>>(core::SeenSequences(), LockRank::SeenSequences)),
      signing_key(std::make_shared<const core::SigningKey>(std::move(key))),
      relayed_acks(std::make_shared<Guarded<core::BoundedMap<core::Hash32, bool>>>(
          core::BoundedMap<core::Hash32, bool>(core::kFinalityTableCapacity), LockRank::RelayedAcks)),
      clock(std::move(clock)) {}

NodeFinalityManager NodeFinalityManager::for_node_start(std::shared_ptr<const core::Clock> clock) {
  // Every start gets a fresh key pair and needs one acknowledgement.
  return NodeFinalityManager(1, core::Wallet::generate().signing_key, std::move(clock));
}

core::TxAck NodeFinalityManager::create_ack(const core::Hash32& tx_hash) const {
  return core::TxAck::create(tx_hash, *signing_key, core::unix_ms_or_throw(*clock));
}

bool NodeFinalityManager::first_sighting(const core::TxAck& ack) const {
  core::Bytes bytes;
  std::array<uint8_t, 72> message = ack.signing_message();
  bytes.insert(bytes.end(), message.begin(), message.end());
  bytes.insert(bytes.end(), ack.signature.begin(), ack.signature.end());
  // The key covers the 72-byte signing message and the signature, so a copy that differs in any
  // field or in its signature counts as a different acknowledgement.
  const core::Hash32 key = core::sha3_256(bytes);
  // The lookup and the insert happen in one with() call, so a key is either found or put, never
  // checked and put apart.
  return relayed_acks->with([&](core::BoundedMap<core::Hash32, bool>& seen) {
    if (seen.find(key) != nullptr) return false;
    seen.put(key, true);
    return true;
  });
}

boost::asio::awaitable<std::optional<core::TransactionStatus>> NodeFinalityManager::get_status(
    core::Hash32 tx_hash) const {
  co_return (co_await tracker->lock_shared())->get_status(tx_hash);
}

boost::asio::awaitable<std::optional<core::TransactionStatus>> NodeFinalityManager::record_ack(core::TxAck ack) const {
  // Almost every acknowledgement is for a transaction the tracker knows
  // nothing of, and gets none whether it verifies or not: answer those under
  // the shared lock, without verifying and without queueing for the
  // exclusive one.
  if (!(co_await tracker->lock_shared())->get_status(ack.tx_hash)) co_return std::nullopt;
  // The time is read before waiting for the exclusive lock, so it records when the acknowledgement
  // arrived, not when the lock was granted. The tracker decides afresh under that lock, because
  // the status may have changed since the shared check.
  uint64_t now = core::monotonic_ms(*clock);
  co_return (co_await tracker->lock())->record_ack(ack, now);
}

boost::asio::awaitable<void> NodeFinalityManager::record_seen(const core::Transaction& tx) const {
  // This is a plain function, not a coroutine: tx.hash() and the fields are evaluated now and
  // copied into record_pair's frame.
  return record_pair(*seen_sequences, tx.sender, tx.sequence, tx.hash());
}

boost::asio::awaitable<void> NodeFinalityManager::reject(core::Hash32 tx_hash, std::string reason) const {
  (co_await tracker->lock())->reject(tx_hash, std::move(reason));
}

}  // namespace olvek::node
