/*
 * Reads and writes the account and transaction index that lives in the chain store. The key
 * builders write integers big-endian and complement height and position, so that RocksDB's byte
 * order is the order the queries list. Scan bounds an iterator to one key prefix, and ChainIndex's
 * queries walk it forwards or backwards, optionally under a snapshot. index_change holds the
 * counts of each touched account in memory, reading each from the store once. It adds deletes for
 * the removed blocks, then puts for the added ones, then the counts and the indexed tip, all into
 * the caller's batch.
 */
#include "core/chain_index.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/account_map.h"

namespace olvek::core {

namespace {

constexpr std::string_view kTipKey = "meta:i";
// Each index key begins with 'i', a kind letter and 32 bytes, so the fields after that start at
// offset 34.
constexpr size_t kPrefixSize = 2 + 32;  // kind and account (or id)

// Big-endian, so byte order of keys matches numeric order: 256 is 00..01 00 and sorts after 255,
// which is 00..00 ff.
void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint64_t be64_at(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// Little-endian in values, which are never compared as keys; load_u64_le reads them back.
void put_le64(std::string& out, uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

uint64_t le64_at(std::string_view bytes, size_t at) {
  return load_u64_le(reinterpret_cast<const uint8_t*>(bytes.data() + at));
}

Hash32 hash_at(std::string_view bytes, size_t at) {
  Hash32 hash;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 32, hash.begin());
  return hash;
}

std::string_view view_of(const Hash32& hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

std::string prefix(char kind, const Hash32& who) {
  std::string key{'i', kind};
  key.append(view_of(who));
  return key;
}

// With the position complemented, within one height a lower position sorts later. find_tx takes
// the last key, so it gets the highest height and, there, the first position.
std::string tx_key(const Hash32& id, uint64_t height, uint64_t position) {
  std::string key = prefix('t', id);
  put_be64(key, height);
  put_be64(key, ~position);
  return key;
}

// Ascending: time, then the latest in the chain first; read backwards, the
// newest time first and equal times in chain order.
std::string account_tx_key(const Hash32& account, uint64_t time, uint64_t height, uint64_t position) {
  // Two entries at time 5, at heights 10 and 12: ~12 is below ~10, so height 12 sorts first and a
  // backward scan meets height 10 first.
  std::string key = prefix('a', account);
  put_be64(key, time);
  put_be64(key, ~height);
  put_be64(key, ~position);
  return key;
}

// Height is not complemented, so key order runs through the account's blocks by ascending height.
std::string mined_key(const Hash32& account, uint64_t height) {
  std::string key = prefix('m', account);
  put_be64(key, height);
  return key;
}

// An account's mining up to one of its blocks: the smallest block time, and
// the newest block (the largest time, the later block among equal times).
struct Mining {
  uint64_t first_seen = 0;
  uint64_t newest_time = 0;
  Hash32 newest_hash{};
};

std::string encode_mining(const Mining& mining) {
  std::string out;
  put_le64(out, mining.first_seen);
  put_le64(out, mining.newest_time);
  out.append(view_of(mining.newest_hash));
  return out;
}

// 48 bytes, being first_seen, newest_time and then the hash; decode_mining reads the same offsets.
constexpr size_t kMiningSize = 8 + 8 + 32;

Mining decode_mining(std::string_view bytes) { return {le64_at(bytes, 0), le64_at(bytes, 8), hash_at(bytes, 16)}; }

// Folds in one more block, taken in ascending height, and the >= lets a later block with an equal
// time become the newest. From first 100 and newest 200, a block at 150 changes nothing, while a
// block at 200 takes over newest.
Mining after_block(const std::optional<Mining>& before, const Block& block) {
  if (!before) return {block.timestamp, block.timestamp, block.hash};
  Mining next = *before;
  next.first_seen = std::min(next.first_seen, block.timestamp);
  if (block.timestamp >= next.newest_time) {
    next.newest_time = block.timestamp;
    next.newest_hash = block.hash;
  }
  return next;
}

// What "ic" holds for an account; `mining` is that of its newest block.
struct Counts {
  uint64_t txs = 0;
  uint64_t mined = 0;
  Mining mining;
};

// 64 bytes, being txs, mined and then the 48-byte mining summary at offset 16.
constexpr size_t kCountsSize = 8 + 8 + kMiningSize;

rocksdb::ReadOptions read_options(const rocksdb::Snapshot* snapshot) {
  rocksdb::ReadOptions options;
  options.snapshot = snapshot;
  return options;
}

Counts read_counts(rocksdb::DB& db, const rocksdb::Snapshot* snapshot, const Hash32& account) {
  std::string value;
  // A missing entry, a failed read and a value of the wrong size all read as zero counts.
  if (!db.Get(read_options(snapshot), prefix('c', account), &value).ok() || value.size() != kCountsSize) return {};
  return {le64_at(value, 0), le64_at(value, 8), decode_mining(std::string_view(value).substr(16))};
}

std::string encode_counts(const Counts& counts) {
  std::string out;
  put_le64(out, counts.txs);
  put_le64(out, counts.mined);
  out += encode_mining(counts.mining);
  return out;
}

// The entries under one prefix, in key order, as the store (or a snapshot)
// holds them.
class Scan {
 public:
  Scan(rocksdb::DB& db, const rocksdb::Snapshot* snapshot, std::string start)
      : lower_(std::move(start)), upper_(lower_) {
    // The first key past every key that starts with the prefix (which
    // starts with 'i', so the carry ends within it).
    while (static_cast<uint8_t>(upper_.back()) == 0xff) upper_.pop_back();
    // A prefix ending in 3a ff ff drops both ff bytes and ends in 3b, an exclusive upper bound
    // above every key under the prefix.
    upper_.back() = static_cast<char>(static_cast<uint8_t>(upper_.back()) + 1);
    // The iterator keeps pointers to these Slices, which point into lower_ and upper_. it_ is
    // declared last, so it is destroyed before them.
    lower_slice_ = lower_;
    upper_slice_ = upper_;
    rocksdb::ReadOptions options = read_options(snapshot);
    options.iterate_lower_bound = &lower_slice_;
    options.iterate_upper_bound = &upper_slice_;
    it_.reset(db.NewIterator(options));
  }

  rocksdb::Iterator& operator*() const { return *it_; }
  rocksdb::Iterator* operator->() const { return it_.get(); }

 private:
  std::string lower_, upper_;
  rocksdb::Slice lower_slice_, upper_slice_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

std::string_view key_of(const rocksdb::Iterator& it) { return {it.key().data(), it.key().size()}; }

uint64_t account_tx_time(std::string_view key) { return be64_at(key, kPrefixSize); }

// The mining summary of the account's newest block below `height`.
std::optional<Mining> mining_below(rocksdb::DB& db, const Hash32& account, uint64_t height) {
  Scan scan(db, nullptr, prefix('m', account));
  // Lands on the account's highest mined entry below `height`. It reads the live store with no
  // snapshot, so the entries a pending batch removes are still there.
  scan->SeekForPrev(mined_key(account, height - 1));
  if (!scan->Valid() || scan->value().size() != kMiningSize) return std::nullopt;
  return decode_mining(std::string_view(scan->value().data(), scan->value().size()));
}

}  // namespace

std::optional<TxPlace> ChainIndex::find_tx(const Hash32& id) const {
  Scan scan(*db_, snapshot_, prefix('t', id));
  scan->SeekToLast();
  if (!scan->Valid()) return std::nullopt;
  const std::string_view key = key_of(*scan);
  // The position is stored complemented, and the ~ restores it.
  return TxPlace{be64_at(key, kPrefixSize), ~be64_at(key, kPrefixSize + 8)};
}

std::vector<AccountTx> ChainIndex::txs_newest_first(const Hash32& key, size_t first, size_t count) const {
  std::vector<AccountTx> listed;
  Scan scan(*db_, snapshot_, prefix('a', key));
  scan->SeekToLast();
  // Skips by stepping back one entry at a time. An entry whose value is not 32 bytes still counts
  // among those skipped, but is passed over in the listing.
  for (size_t skipped = 0; skipped < first && scan->Valid(); ++skipped) scan->Prev();
  for (; scan->Valid() && listed.size() < count; scan->Prev()) {
    const std::string_view entry = key_of(*scan);
    const std::string_view id(scan->value().data(), scan->value().size());
    if (id.size() != 32) continue;
    listed.push_back({account_tx_time(entry),
                      {~be64_at(entry, kPrefixSize + 8), ~be64_at(entry, kPrefixSize + 16)},
                      hash_at(id, 0)});
  }
  return listed;
}

size_t ChainIndex::tx_count(const Hash32& key) const { return read_counts(*db_, snapshot_, key).txs; }

size_t ChainIndex::txs_since(const Hash32& key, uint64_t time) const {
  Scan scan(*db_, snapshot_, prefix('a', key));
  std::string from = prefix('a', key);
  put_be64(from, time);
  size_t since = 0;
  // Keys ascend by time, so every entry from the seek point on has at least that time; the cost
  // grows with the count returned.
  for (scan->Seek(from); scan->Valid(); scan->Next()) ++since;
  return since;
}

std::vector<uint64_t> ChainIndex::mined_newest_first(const Hash32& key, size_t first, size_t count) const {
  std::vector<uint64_t> heights;
  Scan scan(*db_, snapshot_, prefix('m', key));
  scan->SeekToLast();
  for (size_t skipped = 0; skipped < first && scan->Valid(); ++skipped) scan->Prev();
  // Heights ascend in key order, so stepping back from the last key lists the highest first.
  for (; scan->Valid() && heights.size() < count; scan->Prev()) heights.push_back(be64_at(key_of(*scan), kPrefixSize));
  return heights;
}

size_t ChainIndex::mined_count(const Hash32& key) const { return read_counts(*db_, snapshot_, key).mined; }

AccountActivity ChainIndex::mining_activity(const Hash32& key) const {
  AccountActivity activity;
  const Counts counts = read_counts(*db_, snapshot_, key);
  // With no mined blocks the stored mining summary is not used, and every field keeps its default.
  if (counts.mined == 0) return activity;
  activity.blocks_mined = counts.mined;
  activity.first_seen = counts.mining.first_seen;
  activity.last_seen = counts.mining.newest_time;
  activity.newest_block = AccountActivity::Newest{counts.mining.newest_time, counts.mining.newest_hash};
  return activity;
}

AccountActivity ChainIndex::activity(const Hash32& key) const {
  AccountActivity activity = mining_activity(key);
  const size_t txs = tx_count(key);
  if (txs == 0) return activity;
  Scan scan(*db_, snapshot_, prefix('a', key));
  scan->SeekToFirst();
  if (!scan->Valid()) return activity;
  // The oldest and newest transaction times come from the two ends of the account's key range, and
  // the count comes from its counts entry.
  const uint64_t oldest = account_tx_time(key_of(*scan));
  scan->SeekToLast();
  const uint64_t newest = account_tx_time(key_of(*scan));
  // The latest in chain order among the newest time: the first of its run.
  std::string run = prefix('a', key);
  put_be64(run, newest);
  scan->Seek(run);
  if (!scan->Valid() || scan->value().size() != 32) return activity;
  const bool mined = activity.blocks_mined > 0;
  activity.tx_count = txs;
  // Without mined blocks first_seen is 0 and would win the min, so the oldest transaction time is
  // taken alone. last_seen needs no such case.
  activity.first_seen = mined ? std::min(activity.first_seen, oldest) : oldest;
  activity.last_seen = std::max(activity.last_seen, newest);
  activity.newest_tx = AccountActivity::Newest{newest, hash_at(std::string_view(scan->value().data(), 32), 0)};
  return activity;
}

std::optional<IndexedTip> ChainIndex::indexed_tip() const {
  std::string value;
  if (!db_->Get(read_options(snapshot_), rocksdb::Slice(kTipKey.data(), kTipKey.size()), &value).ok() ||
      value.size() != 8 + 32) {
    return std::nullopt;
  }
  return IndexedTip{le64_at(value, 0), hash_at(value, 8)};
}

void index_change(rocksdb::DB& db, rocksdb::WriteBatch& batch, const std::vector<Block>& removed,
                  const std::vector<Block>& added, const IndexedTip& tip) {
  // The counts of every account the blocks touch, as the change leaves them.
  std::unordered_map<Hash32, Counts, PublicKeyHash> counts;
  // Reads an account's stored counts only on its first touch. Later changes in the same call then
  // build on the value in memory, since the batch has not yet changed the store.
  auto counts_of = [&](const Hash32& account) -> Counts& {
    auto [entry, fresh] = counts.try_emplace(account);
    if (fresh) entry->second = read_counts(db, nullptr, account);
    return entry->second;
  };
  for (const Block& block : removed) {
    for (size_t i = 0; i < block.transactions.size(); ++i) {
      const Transaction& tx = block.transactions[i];
      batch.Delete(tx_key(tx.hash(), block.index, i));
      batch.Delete(account_tx_key(tx.sender, tx.timestamp_ms, block.index, i));
      --counts_of(tx.sender).txs;
      // A transfer to oneself has one account entry and one count. The added loop below skips the
      // recipient in the same way.
      if (tx.recipient == tx.sender) continue;
      batch.Delete(account_tx_key(tx.recipient, tx.timestamp_ms, block.index, i));
      --counts_of(tx.recipient).txs;
    }
    batch.Delete(mined_key(block.miner, block.index));
    // A miner with blocks 5, 10 and 12, losing 12 and then 10, gets the summary stored at 10, and
    // then the one stored at 5. When the count reaches zero the stale summary is kept, but
    // mining_activity returns early on zero and the next added block starts afresh.
    Counts& miner = counts_of(block.miner);
    // Newest first: the blocks below this one that go too come after it.
    if (--miner.mined > 0) miner.mining = mining_below(db, block.miner, block.index).value_or(Mining{});
  }
  for (const Block& block : added) {
    for (size_t i = 0; i < block.transactions.size(); ++i) {
      const Transaction& tx = block.transactions[i];
      const Hash32 id = tx.hash();
      // The place entry has an empty value: the key alone carries id, height and position.
      batch.Put(tx_key(id, block.index, i), rocksdb::Slice());
      batch.Put(account_tx_key(tx.sender, tx.timestamp_ms, block.index, i), view_of(id));
      ++counts_of(tx.sender).txs;
      if (tx.recipient == tx.sender) continue;
      batch.Put(account_tx_key(tx.recipient, tx.timestamp_ms, block.index, i), view_of(id));
      ++counts_of(tx.recipient).txs;
    }
    Counts& miner = counts_of(block.miner);
    // A miner whose count is zero, even after removals in this call, starts a fresh summary from
    // this block. Otherwise the block is folded in, and the result is stored with the block's
    // mined entry.
    miner.mining = after_block(miner.mined > 0 ? std::optional(miner.mining) : std::nullopt, block);
    ++miner.mined;
    batch.Put(mined_key(block.miner, block.index), encode_mining(miner.mining));
  }
  // An account left with no transactions and no mined blocks loses its counts entry, so
  // read_counts gives zeros as for an account never seen.
  for (const auto& [account, held] : counts) {
    if (held.txs == 0 && held.mined == 0) {
      batch.Delete(prefix('c', account));
    } else {
      batch.Put(prefix('c', account), encode_counts(held));
    }
  }
  std::string indexed;
  put_le64(indexed, tip.height);
  indexed.append(view_of(tip.hash));
  // The tip goes into the same batch, so the index and the tip it names are written together.
  batch.Put(rocksdb::Slice(kTipKey.data(), kTipKey.size()), indexed);
}

void clear_index(rocksdb::WriteBatch& batch) {
  // Every index key starts with 'i' and sorts below "j", so one range delete drops them all.
  // "meta:i" lies outside that range and goes on its own.
  batch.DeleteRange("i", "j");
  batch.Delete(rocksdb::Slice(kTipKey.data(), kTipKey.size()));
}

}  // namespace olvek::core
