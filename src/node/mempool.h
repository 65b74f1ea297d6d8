// The node's pending transactions, keyed by their id text (64 lower-case hex
// digits). Only transactions whose signature and DeDE proof verify get in;
// balance, sequence and double spends are for the callers to check first.
// No capacity bound, eviction, expiry or ordering.
//
// The mempool has no lock of its own: the node keeps it behind an
// AsyncRwLock. Admission (insert below) verifies with no lock held, so proof
// checks of different callers run in parallel and readers never wait for one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/transaction.h"
#include "node/async/async_lock.h"

namespace olvek::node {

struct Mempool {
  std::unordered_map<std::string, core::Transaction> txs;

  void remove(const std::string& hash) { txs.erase(hash); }
  bool contains(const std::string& hash) const { return txs.contains(hash); }
  // Valid while the caller holds the mempool lock.
  std::vector<const core::Transaction*> all_txs() const;
  // Copies of the known ones, in the order asked; a repeated id gives two.
  std::vector<core::Transaction> get_txs(const std::vector<std::string>& hashes) const;
  std::vector<std::string> tx_hashes() const;
};

// The checks of admission, in this order: the step count against
// MAX_ADMITTED_DEDE_STEPS (before any work), the signature, the proof.
// Passes, or refuses with "signature: {error}" or "dede: {error}". Takes no
// lock.
core::CheckResult verify_for_admission(const core::Transaction& tx);

struct Admission {
  // Vetoed: the caller's own rule refused it at the moment of storing.
  enum class Outcome : uint8_t { Stored, AlreadyPresent, Refused, Vetoed };
  Outcome outcome = Outcome::Refused;
  std::string refusal;  // when Refused
  // When Stored: the write lock under which it was stored, for callers that
  // finish their admission steps before anyone else sees the mempool.
  std::optional<AsyncRwLock<Mempool>::WriteGuard> held;
};

// A caller's rule checked under the mempool write lock just before a
// transaction is stored; false vetoes it. It must not take the mempool lock.
using AdmissionRule = std::function<boost::asio::awaitable<bool>()>;

// Admits tx: an id already present answers AlreadyPresent with nothing
// verified; otherwise verify_for_admission runs with no lock held, and the
// write lock stores the transaction unless another caller stored the same id
// meanwhile or `rule` vetoes it.
boost::asio::awaitable<Admission> insert(AsyncRwLock<Mempool>& mempool, core::Transaction tx, AdmissionRule rule = {});

}  // namespace olvek::node
