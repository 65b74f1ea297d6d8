// The node's pending transactions, keyed by their id text (64 lower-case hex
// digits). Only transactions whose signature and DeDE proof verify get in;
// balance, sequence and double spends are for the callers to check first
// (against the ledger: Ledger::check_tx). Bounded in count and bytes; when
// full, new transactions are refused, nothing is evicted. A transaction
// leaves when a block carries it or takes its sender's sequence.
//
// The mempool has no lock of its own: the node keeps it behind an
// AsyncRwLock. Admission (insert below) verifies with no lock held, on the
// proof verifier's threads, so proof checks of different callers run in
// parallel and readers never wait for one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block.h"
#include "core/ledger.h"
#include "core/transaction.h"
#include "node/async/async_lock.h"
#include "node/proof_verifier.h"

namespace olvek::node {

struct MempoolLimits {
  // Ten full blocks: a block's frame carries about a thousand payments, so
  // ten thousand wait at most ten blocks (five minutes at the block target)
  // while the node holds a few megabytes for them.
  size_t max_txs = 10'000;
  // Binds only on transactions with large data (a peer's may carry up to a
  // frame's worth, which the builder's limit does not bound): at the count
  // limit, 32 MiB averages 3 KiB per entry, ten times a plain payment.
  size_t max_bytes = size_t{32} << 20;
};

// What one pending transaction counts against max_bytes: its record, its
// data and its id text.
size_t entry_bytes(const core::Transaction& tx);

struct Mempool {
  std::unordered_map<std::string, core::Transaction> txs;
  size_t bytes = 0;  // entry_bytes over txs
  MempoolLimits limits;

  // Stores tx under `key` (its id text) unless that is present; checks
  // nothing.
  void add(std::string key, core::Transaction tx);
  void remove(const std::string& hash);
  bool contains(const std::string& hash) const { return txs.contains(hash); }
  // Valid while the caller holds the mempool lock.
  std::vector<const core::Transaction*> all_txs() const;
  // Copies of the known ones, in the order asked; a repeated id gives two.
  std::vector<core::Transaction> get_txs(const std::vector<std::string>& hashes) const;
  std::vector<std::string> tx_hashes() const;

  // Whether tx fits within the limits beside what is stored.
  bool has_room_for(const core::Transaction& tx) const;
  // "mempool full ({n} of {max} transactions, {b} of {max} bytes)".
  std::string full_text() const;
};

// After the chain changed: takes out the transactions the added blocks
// carry, then every pending one whose sequence its sender's account already
// holds, which can never apply.
void remove_settled(Mempool& mempool, const core::Ledger& ledger, const std::vector<core::Block>& added);

struct Admission {
  // Refused: its signature or proof check failed. Full: no room for it.
  // Vetoed: the caller's own rule refused it at the moment of storing.
  enum class Outcome : uint8_t { Stored, AlreadyPresent, Refused, Full, Vetoed };
  Outcome outcome = Outcome::Refused;
  std::string refusal;  // when Refused or Full
  // When Stored: the write lock under which it was stored, for callers that
  // finish their admission steps before anyone else sees the mempool.
  std::optional<AsyncRwLock<Mempool>::WriteGuard> held;
};

// A caller's rule checked under the mempool write lock just before a
// transaction is stored; false vetoes it. It must not take the mempool lock.
using AdmissionRule = std::function<boost::asio::awaitable<bool>()>;

// Admits tx: an id already present answers AlreadyPresent and a full mempool
// Full, with nothing verified; otherwise the verifier checks it with no lock
// held, and the write lock stores the transaction unless another caller
// stored the same id meanwhile, it no longer fits, or `rule` vetoes it.
boost::asio::awaitable<Admission> insert(AsyncRwLock<Mempool>& mempool, ProofVerifier& verifier, core::Transaction tx,
                                         AdmissionRule rule = {});

}  // namespace olvek::node
