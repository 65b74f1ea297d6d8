// Acknowledgement-based finality: a node's signed acknowledgement of a
// transaction (TxAck), the tracker of per-transaction outcomes
// (FinalityTracker, TransactionStatus) and the table of (sender, sequence)
// pairs with which double spends are found (SeenSequences).
//
// None of these types locks anything: the holder serialises access.
//
// Peers fill these tables, so each is bounded: it keeps at most `capacity`
// entries and drops the one stored longest ago to make room for a new one.
// SeenSequences can also forget the pairs that the ledger has passed (a
// sequence at or below the account's applied sequence can never be applied
// again, so its pair no longer guards anything).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "core/wallet.h"

namespace olvek::core {

class JsonReader;

// Entries each finality table keeps at most, unless its creator says otherwise.
inline constexpr size_t kFinalityTableCapacity = 100'000;

struct TxAck {
  Hash32 tx_hash{};      // id of the acknowledged transaction
  Hash32 peer_pubkey{};  // key of the acknowledging node
  Signature signature{};
  uint64_t timestamp_ms = 0;  // time of signing, ms since the Unix epoch

  bool operator==(const TxAck&) const = default;

  // Signs the acknowledgement of `tx_hash` with `key`, stamped with
  // `timestamp_ms` (the signer's clock, core/clock.h's unix_ms_or_throw).
  static TxAck create(const Hash32& tx_hash, const SigningKey& key, uint64_t timestamp_ms);

  // tx_hash || peer_pubkey || timestamp_ms (little-endian): what is signed.
  std::array<uint8_t, 72> signing_message() const;

  // The signature check of verify_signature, unchanged: KeyError for a key
  // that does not decode, InvalidSignature otherwise. Nothing else is judged.
  Result<void> verify() const;

  std::string tx_hash_hex() const;
};

// The JSON form inside peer messages: {"tx_hash":[32 numbers],"peer_pubkey":
// [32 numbers],"signature":[64 numbers],"timestamp_ms":n}; the reader also
// takes the array of the four values, with the rules of core/json.h.
bool json_read(JsonReader& r, TxAck& ack);
void json_write(std::string& out, const TxAck& ack);

struct TransactionStatus {
  enum class Kind : uint8_t { Unknown, Pending, Finalized, Rejected };

  Kind kind = Kind::Unknown;
  uint32_t acks = 0;        // Pending, Finalized: distinct acknowledgements counted
  uint32_t required = 0;    // Pending: acknowledgements needed
  uint64_t latency_ms = 0;  // Finalized: from tracking to the completing acknowledgement
  std::string reason;       // Rejected

  static TransactionStatus pending(uint32_t acks, uint32_t required);
  static TransactionStatus finalized(uint64_t latency_ms, uint32_t acks);
  static TransactionStatus rejected(std::string reason);

  bool operator==(const TransactionStatus&) const = default;
};

// A map that keeps at most `capacity` entries: storing a new key into a full
// map first drops the entry stored longest ago. Replacing a value counts as
// storing it anew.
template <class Key, class Value>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  const Value* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  Value* find(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  void put(const Key& key, Value value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      ages_.erase(it->second.age);
      it->second = {std::move(value), next_age_};
    } else {
      if (entries_.size() >= capacity_) erase(ages_.begin()->second);
      entries_.emplace(key, Slot{std::move(value), next_age_});
    }
    ages_.emplace(next_age_++, key);
  }

  void erase(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    ages_.erase(it->second.age);
    entries_.erase(it);
  }

  // Erases every key from `first` to `last`, both included.
  void erase_range(const Key& first, const Key& last) {
    auto it = entries_.lower_bound(first);
    while (it != entries_.end() && !(last < it->first)) {
      ages_.erase(it->second.age);
      it = entries_.erase(it);
    }
  }

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    Value value;
    uint64_t age;  // key into ages_
  };
  size_t capacity_;
  std::map<Key, Slot> entries_;
  std::map<uint64_t, Key> ages_;  // storing order, oldest first
  uint64_t next_age_ = 0;
};

// One transaction awaiting acknowledgements.
struct PendingTx {
  std::optional<std::string> note;  // carried along; the tracker never reads it
  uint64_t created_at_ms = 0;       // the monotonic milliseconds when tracking began
  std::map<Hash32, TxAck> acks;     // at most one per node key
  uint32_t required = 1;
};

struct FinalityTracker {
  uint32_t required_acks = 1;  // at least 1
  BoundedMap<Hash32, PendingTx> pending;
  BoundedMap<Hash32, TransactionStatus> statuses;  // final outcomes
  // Called with a copy of the outcome when a transaction becomes final.
  std::function<void(const Hash32&, const TransactionStatus&)> on_status;

  // A required count of 0 counts as 1.
  explicit FinalityTracker(uint32_t required, size_t capacity = kFinalityTableCapacity);

  // Starts waiting for `required_acks` acknowledgements of `tx_hash`, timed
  // from `now_ms` (monotonic, core/clock.h). A transaction already pending
  // or with a stored outcome is left as it is.
  void track(const Hash32& tx_hash, uint64_t now_ms, std::optional<std::string> note = std::nullopt);

  // Counts a verified acknowledgement. None for one that does not verify or
  // whose transaction is neither pending nor has an outcome; otherwise the
  // stored outcome, or the pending count, or Finalized when this one
  // completes the count (latency up to `now_ms`, monotonic).
  std::optional<TransactionStatus> record_ack(const TxAck& ack, uint64_t now_ms);

  // The stored outcome, else Pending with the count so far, else none.
  std::optional<TransactionStatus> get_status(const Hash32& tx_hash) const;

  // Drops any pending entry and stores Rejected(reason), replacing any outcome.
  void reject(const Hash32& tx_hash, std::string reason);
};

// The first transaction id seen for each (sender, sequence) pair.
struct SeenSequences {
  using Pair = std::pair<Hash32, uint64_t>;  // sender key, sequence
  BoundedMap<Pair, Hash32> seen;

  explicit SeenSequences(size_t capacity = kFinalityTableCapacity) : seen(capacity) {}

  // Stores the id for a new pair and answers true; a pair already present
  // keeps its first id and the answer is false.
  bool record(const Hash32& sender, uint64_t sequence, const Hash32& tx_id);

  // The id recorded for the pair, if any (the caller judges whether it is
  // another transaction's).
  std::optional<Hash32> check_double_spend(const Hash32& sender, uint64_t sequence) const;

  // Forgets the sender's pairs with a sequence at or below the one the
  // ledger has applied for that account.
  void forget_passed(const Hash32& sender, uint64_t applied_sequence);
};

}  // namespace olvek::core
