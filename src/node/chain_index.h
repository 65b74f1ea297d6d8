// ChainIndex: what the account and transaction queries need to know of the
// chain, kept in memory so that they answer without reading it: from each
// account to the transactions it sent or received and the blocks it mined,
// and from each transaction id to the block that holds it.
//
// It is built from the stored chain when the node opens it and kept by the
// chain change (node/sync/chain_change.h), which pops the removed blocks and
// pushes the added ones under the chain write lock; readers hold the chain
// read lock, so an answer sees the index and the chain as one state. A
// height the store could not read when the index was built holds nothing,
// as a scan of the chain skips it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/block.h"
#include "core/block_source.h"
#include "core/bytes.h"
#include "core/ledger.h"

namespace olvek::node {

// A transaction's block height and its position among the block's
// transactions.
struct TxPlace {
  uint64_t height = 0;
  uint64_t position = 0;

  bool operator==(const TxPlace&) const = default;
};

// One of an account's transactions in the chain.
struct AccountTx {
  uint64_t timestamp_ms = 0;
  TxPlace place;
  core::Hash32 id{};  // its id, as the index holds it

  bool operator==(const AccountTx&) const = default;
};

// A block an account mined, with the summary of its mining up to and
// including that block.
struct MinedBlock {
  uint64_t height = 0;
  uint64_t first_seen = 0;     // the smallest block time so far
  uint64_t newest_height = 0;  // the largest block time so far; the later block among equal times
};

// What an account's history shows in its AccountResponse, as a scan in
// chain order (ascending height, block order within a block) gathers it.
struct AccountActivity {
  uint64_t blocks_mined = 0;
  uint64_t tx_count = 0;
  uint64_t first_seen = 0;  // smallest time of either kind; 0 without activity
  uint64_t last_seen = 0;   // largest
  struct Newest {
    uint64_t time = 0;
    core::Hash32 hash{};  // a block's stored hash or a transaction's id

    bool operator==(const Newest&) const = default;
  };
  // Largest time; among equal times the later one in chain order.
  std::optional<Newest> newest_block;
  std::optional<Newest> newest_tx;

  bool operator==(const AccountActivity&) const = default;
};

class ChainIndex {
 public:
  // Indexes the blocks at heights 0 to the tip, reading each once.
  static ChainIndex build(const core::BlockSource& chain);

  // Adds the block at the next height (its index is the height).
  void push(const core::Block& block);
  // Removes the block at the top height; `block` is the one pushed there
  // (or any block, where the height was not read).
  void pop(const core::Block& block);

  // The place of the transaction with this id in the highest block that
  // holds one, the first in that block's order.
  std::optional<TxPlace> find_tx(const core::Hash32& id) const;
  // The account's transactions (those it sent or received, a transfer to
  // itself once), newest first by timestamp_ms, equal times in chain order:
  // `count` of them from the `first` on, in time that does not grow with the
  // account's history.
  std::vector<AccountTx> txs_newest_first(const core::Hash32& key, size_t first = 0, size_t count = SIZE_MAX) const;
  // How many of them there are.
  size_t tx_count(const core::Hash32& key) const;
  // How many of them have a timestamp_ms of at least `time`: in that order,
  // they come first.
  size_t txs_since(const core::Hash32& key, uint64_t time) const;
  // The blocks the account mined, ascending.
  std::span<const MinedBlock> mined(const core::Hash32& key) const;
  // The account's whole history.
  AccountActivity activity(const core::Hash32& key) const;
  // Its mined blocks alone (tx_count 0).
  AccountActivity mining_activity(const core::Hash32& key) const;

 private:
  struct IndexedTx {
    core::Hash32 id;
    uint64_t timestamp_ms;
    uint64_t height;
  };
  struct IndexedBlock {
    core::Hash32 hash;
    uint64_t timestamp;
    uint64_t first_tx;  // the number of the block's first transaction
    bool indexed;       // false for a height the store could not read
  };
  struct History {
    // Numbers of the account's transactions, oldest first by timestamp_ms,
    // equal times latest in the chain first: reversed, the newest-first
    // order of the queries. New transactions mostly append.
    std::vector<uint64_t> txs;
    std::vector<MinedBlock> mined;
  };

  // Every id's highest occurrence, as the number of the transaction (its
  // place in txs_): open addressing with linear probing over a power-of-two
  // table at most half full, the ids themselves read from txs_.
  class IdTable {
   public:
    std::optional<uint64_t> find(const core::Hash32& id, const std::vector<IndexedTx>& txs) const;
    void insert(uint64_t tx, const std::vector<IndexedTx>& txs);
    // Points the slot of txs[from].id at `to`, a transaction of the same id.
    void repoint(uint64_t from, uint64_t to, const std::vector<IndexedTx>& txs);
    void erase(uint64_t tx, const std::vector<IndexedTx>& txs);

   private:
    size_t home(const core::Hash32& id) const;
    size_t slot_of(uint64_t tx, const std::vector<IndexedTx>& txs) const;
    void grow(const std::vector<IndexedTx>& txs);

    std::vector<uint64_t> slots_;  // a transaction's number plus one; 0 for an empty slot
    size_t used_ = 0;
  };

  void push_missing();  // a height the store could not read
  void add_tx(History& history, uint64_t tx);
  void remove_tx(History& history, uint64_t tx);
  const History* history(const core::Hash32& key) const;
  void drop_if_empty(const core::Hash32& key);

  std::vector<IndexedBlock> blocks_;  // by height
  std::vector<IndexedTx> txs_;        // every transaction of the chain in chain order
  IdTable ids_;
  // Earlier occurrences of an id whose highest occurrence is in ids_,
  // ascending; empty unless a chain carries one transaction in two blocks.
  std::unordered_map<core::Hash32, std::vector<uint64_t>, core::PublicKeyHash> hidden_;
  std::unordered_map<core::Hash32, History, core::PublicKeyHash> accounts_;
};

}  // namespace olvek::node
