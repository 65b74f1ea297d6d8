// NodeFinalityManager: the node's handle on its finality records, shared by
// every peer's message loop. The tracker and the seen-sequence table each sit
// behind their own AsyncRwLock; every operation takes one of them for one
// call and never both. The signing key is only read, so it needs no lock; it
// is made afresh at every start and is never the user's wallet key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/finality.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node/async/async_lock.h"
#include "node/async/guarded.h"

namespace olvek::node {

struct NodeFinalityManager {
  std::shared_ptr<AsyncRwLock<core::FinalityTracker>> tracker;
  std::shared_ptr<AsyncRwLock<core::SeenSequences>> seen_sequences;
  std::shared_ptr<const core::SigningKey> signing_key;
  // The acknowledgements relayed so far, by their hash; bounded like the
  // tracker, so the oldest are forgotten first.
  std::shared_ptr<Guarded<core::BoundedMap<core::Hash32, bool>>> relayed_acks;
  // The node's clock: its wall time stamps acknowledgements, its monotonic
  // time times finality latency.
  std::shared_ptr<const core::Clock> clock;

  // A required count of 0 counts as 1.
  NodeFinalityManager(uint32_t required_acks, core::SigningKey key,
                      std::shared_ptr<const core::Clock> clock = core::system_clock());

  // What a node makes at start: 1 required acknowledgement, a key pair from
  // the operating system's random source.
  static NodeFinalityManager for_node_start(std::shared_ptr<const core::Clock> clock = core::system_clock());

  // This node's signed acknowledgement of tx_hash, stamped now; no lock.
  // Throws when the clock is set before the epoch.
  core::TxAck create_ack(const core::Hash32& tx_hash) const;
  // True the first time this acknowledgement (all four fields) is seen, and
  // remembered from then on: an acknowledgement is relayed once, so copies
  // cannot circle between nodes for ever.
  bool first_sighting(const core::TxAck& ack) const;

  // The operations take their arguments when called, so an operation may be
  // started later than it was made (co_spawn) without dangling.
  boost::asio::awaitable<std::optional<core::TransactionStatus>> get_status(core::Hash32 tx_hash) const;
  // None for an acknowledgement that does not verify or whose transaction the
  // tracker neither holds pending nor has an outcome for.
  boost::asio::awaitable<std::optional<core::TransactionStatus>> record_ack(core::TxAck ack) const;
  // Records the transaction's (sender, sequence) with its id; a pair keeps the
  // first id recorded for it. The id is computed here, before the operation
  // queues for the lock.
  boost::asio::awaitable<void> record_seen(const core::Transaction& tx) const;
  boost::asio::awaitable<void> reject(core::Hash32 tx_hash, std::string reason) const;
};

}  // namespace olvek::node
