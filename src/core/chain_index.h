// ChainIndex: what the account and transaction queries need to know of the
// chain, kept in the chain store beside the blocks, so that they answer
// without reading the chain and opening the store reads no more than a few
// entries whatever its height. Every change of the stored chain writes its
// index entries in its own batch (core/blockchain.h), as it writes the
// retarget entries.
//
// Keys of its own, all starting with 'i' (the store's other keys start with
// "b:", "d:", "u:" and "meta:"); integers in keys are big-endian, so that
// each account's entries sort in the order the queries list them:
//   "it" id height ~position        a transaction's place (empty value)
//   "ia" account time ~height ~position
//                                   one of the account's transactions (sent
//                                   or received; a transfer to itself once):
//                                   its id
//   "im" account height             a block the account mined: the summary
//                                   of its mining up to that block
//   "ic" account                    the account's counts of transactions and
//                                   mined blocks, and its mining summary
//   "meta:i"                        the height and hash of the tip the index
//                                   was last written for
// A store whose "meta:i" is not its tip (written before the index was kept,
// or by a writer that did not keep it) has its index brought up to date once
// when it is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/bytes.h"

namespace rocksdb {
class DB;
class Snapshot;
class WriteBatch;
}  // namespace rocksdb

namespace olvek::core {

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
  Hash32 id{};

  bool operator==(const AccountTx&) const = default;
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
    Hash32 hash{};  // a block's stored hash or a transaction's id

    bool operator==(const Newest&) const = default;
  };
  // Largest time; among equal times the later one in chain order.
  std::optional<Newest> newest_block;
  std::optional<Newest> newest_tx;

  bool operator==(const AccountActivity&) const = default;
};

// The tip the index was written for.
struct IndexedTip {
  uint64_t height = 0;
  Hash32 hash{};
};

// The index as a store holds it, read-only: under the chain lock for a
// Blockchain's (Blockchain::index), or as a snapshot stood (ChainSnapshot).
class ChainIndex {
 public:
  explicit ChainIndex(rocksdb::DB& db, const rocksdb::Snapshot* snapshot = nullptr) : db_(&db), snapshot_(snapshot) {}

  // The place of the transaction with this id in the highest block that
  // holds one, the first in that block's order.
  std::optional<TxPlace> find_tx(const Hash32& id) const;
  // The account's transactions, newest first by timestamp_ms, equal times in
  // chain order: `count` of them from the `first` on (the store steps over
  // the first ones).
  std::vector<AccountTx> txs_newest_first(const Hash32& key, size_t first = 0, size_t count = SIZE_MAX) const;
  size_t tx_count(const Hash32& key) const;
  // How many of them have a timestamp_ms of at least `time`: in that order,
  // they come first.
  size_t txs_since(const Hash32& key, uint64_t time) const;
  // The heights of the blocks the account mined, highest first: `count` of
  // them from the `first` on.
  std::vector<uint64_t> mined_newest_first(const Hash32& key, size_t first = 0, size_t count = SIZE_MAX) const;
  size_t mined_count(const Hash32& key) const;
  // The account's whole history.
  AccountActivity activity(const Hash32& key) const;
  // Its mined blocks alone (tx_count 0): one read.
  AccountActivity mining_activity(const Hash32& key) const;

  // What "meta:i" holds; none in a store written without the index.
  std::optional<IndexedTip> indexed_tip() const;

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snapshot_;
};

// Adds to `batch` what a change of the stored chain does to the index: the
// entries of `removed` (the blocks that go, newest first) go, those of
// `added` (ascending, on top of what is left; a height missing among them is
// a block the store could not read, which has none) come, the counts and
// mining summaries of their accounts follow, and "meta:i" names `tip`. Reads
// the store as it stands before the batch: an entry for each account the
// blocks touch, and a step back through the mined blocks of each miner of a
// removed block.
void index_change(rocksdb::DB& db, rocksdb::WriteBatch& batch, const std::vector<Block>& removed,
                  const std::vector<Block>& added, const IndexedTip& tip);
// Adds to `batch` the removal of every index entry and of "meta:i".
void clear_index(rocksdb::WriteBatch& batch);

}  // namespace olvek::core
