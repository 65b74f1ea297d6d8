// The node's pending transactions, keyed by their id text (64 lower-case hex
// digits), and each sender's of them as a chain on its account: sequences
// that follow the account's one after another, each paid for by what the
// account holds after the ones before it. A new transaction gets in only as
// the next link of its sender's chain, once its signature and DeDE proof
// verify, and only when it fits in a block. A transaction leaves when a
// block carries it or takes its sender's sequence, when it expires, or when
// a full mempool evicts it; whatever breaks a chain takes the sender's later
// links with it, so what stays can always be mined in sequence order.
//
// The mempool has no lock of its own: the node keeps it behind an
// AsyncRwLock. Admission (insert below) verifies with no lock held, on the
// proof verifier's threads, so proof checks of different callers run in
// parallel and readers never wait for one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // block's worth, which the builder's limit does not bound): at the count
  // limit, 32 MiB averages 3 KiB per entry, ten times a plain payment.
  size_t max_bytes = size_t{32} << 20;
  // A transaction pending this long leaves (with its sender's later ones):
  // 120 blocks at the target, twelve times what a full mempool takes to be
  // mined, so only what no miner takes expires.
  std::chrono::milliseconds max_age{3'600'000};
};

// What one pending transaction counts against max_bytes: its record, its
// data and its id text.
size_t entry_bytes(const core::Transaction& tx);

// One sender's pending transactions by sequence.
struct SenderChain {
  struct Link {
    std::string id;
    uint64_t admitted_ms = 0;  // the node's monotonic milliseconds (core/clock.h)
  };
  std::map<uint64_t, Link> links;
  size_t bytes = 0;  // entry_bytes over the links
};

struct Mempool {
  explicit Mempool(MempoolLimits limits_ = {}) : limits(limits_) {}

  std::unordered_map<std::string, core::Transaction> txs;
  std::map<core::Hash32, SenderChain> senders;  // the same transactions by sender and sequence
  size_t bytes = 0;                             // entry_bytes over txs
  uint64_t changes = 0;                         // counts the transactions stored and taken out
  MempoolLimits limits;

  // Stores tx under `key` (its id text), dated `admitted_ms`, unless the key
  // or its sender's sequence is taken; checks nothing else.
  bool add(std::string key, core::Transaction tx, uint64_t admitted_ms);
  void remove(const std::string& hash);
  void clear();
  bool contains(const std::string& hash) const { return txs.contains(hash); }
  // The id of the pending transaction that holds the sender's sequence.
  const std::string* holder(const core::Hash32& sender, uint64_t sequence) const;
  // Valid while the caller holds the mempool lock.
  std::vector<const core::Transaction*> all_txs() const;
  // By sender and sequence, so that a peer fetching them in this order
  // admits each sender's chain link by link.
  std::vector<std::string> tx_hashes() const;
  // The ids of the `count` transactions pending longest (all when fewer
  // are), by sender and sequence as tx_hashes gives them.
  std::vector<std::string> longest_pending(size_t count) const;

  // "mempool full ({n} of {max} transactions, {b} of {max} bytes)".
  std::string full_text() const;
};

// The sender's account after its pending chain, on a ledger of that account
// alone: the chain applied link by link under the live rule while the next
// sequence is pending and applies. No account: an empty ledger. The ids
// applied are appended to `applied`.
core::Ledger chain_end(const Mempool& mempool, const core::Ledger& ledger, const core::Hash32& sender,
                       std::vector<std::string>* applied = nullptr);

// The pending transactions to evict, newest link of the sender that holds
// the most bytes first, so that `incoming` (from `sender`, absent when
// nothing comes in) fits the limits. Equal holdings give up the chain
// admitted first. Absent when that would come to the incoming sender's own
// links: a sender holding more than every other is refused, not obliged.
std::optional<std::vector<std::string>> eviction_plan(const Mempool& mempool, const core::Transaction* incoming);

// Takes out every transaction pending longer than the age limit, with its
// sender's later links.
void expire(Mempool& mempool, uint64_t now_ms);

// After the chain changed: takes out the transactions the added blocks
// carry and the expired ones, keeps of each sender's chain only the links
// that apply one after another on its account (those whose sequence the
// account holds, or that follow a gap or a balance they exceed, leave), and
// evicts by eviction_plan down to the limits.
void remove_settled(Mempool& mempool, const core::Ledger& ledger, const std::vector<core::Block>& added,
                    uint64_t now_ms);

struct Admission {
  // TooLarge: no block can carry it. Misplaced: not the next link of its
  // sender's chain (the ledger's refusal, judged on chain_end). Taken: a
  // pending transaction holds its sequence. Full: no room, even by eviction.
  // Refused: its signature or proof check failed. Vetoed: the caller's own
  // rule refused it at the moment of storing.
  enum class Outcome : uint8_t { Stored, AlreadyPresent, TooLarge, Misplaced, Taken, Full, Refused, Vetoed };
  Outcome outcome = Outcome::Refused;
  std::string refusal;         // when TooLarge, Full or Refused
  core::OlvekError misplaced;  // when Misplaced
  std::string holder;          // when Taken: the id of the one that holds the sequence
  // When Stored: the write lock under which it was stored, for callers that
  // finish their admission steps before anyone else sees the mempool.
  std::optional<AsyncRwLock<Mempool>::WriteGuard> held;
};

// A caller's rule checked under the mempool write lock just before a
// transaction is stored; false vetoes it. It must not take the mempool lock.
using AdmissionRule = std::function<boost::asio::awaitable<bool>()>;

// Admits tx at `now_ms` (monotonic), in this order: TooLarge with nothing
// locked; then under the ledger and mempool read locks an id already present
// (AlreadyPresent), Taken, Misplaced and Full, nothing verified; then the
// verifier's checks with no lock held; then under the ledger read and the
// mempool write lock, the expired taken out, the same tests again, `rule`,
// the evictions that make room, and the transaction stored.
boost::asio::awaitable<Admission> insert(AsyncRwLock<core::Ledger>& ledger, AsyncRwLock<Mempool>& mempool,
                                         ProofVerifier& verifier, core::Transaction tx, uint64_t now_ms,
                                         AdmissionRule rule = {});

// The transactions of reverted blocks put back after the chain changed:
// those that verify are stored beside the pending ones (a held id or
// sequence wins), then remove_settled runs with `added`, so the chains come
// out consistent with the ledger as it now stands.
boost::asio::awaitable<void> put_back(AsyncRwLock<core::Ledger>& ledger, AsyncRwLock<Mempool>& mempool,
                                      ProofVerifier& verifier, std::vector<core::Transaction> returning,
                                      const std::vector<core::Block>& added, uint64_t now_ms);

}  // namespace olvek::node
