/*
 * Keeps the chain's account and transaction lookups in memory and updates them block by block,
 * like a stack. Each transaction gets a number, which is its place in txs_ in chain order. The id
 * table, the hidden stacks and the per-account lists all hold these numbers, and a position within
 * a block is the number minus that block's first_tx. push appends a block's rows, and pop undoes
 * the top block in reverse transaction order, so each undo finds the structures exactly as the
 * matching push left them; pops must mirror pushes. Queries only read and never create an account
 * entry.
 */
#include "node/chain_index.h"

#include <algorithm>

namespace olvek::node {

// ---- The id table ----

size_t ChainIndex::IdTable::home(const core::Hash32& id) const {
  // slots_.size() is always a power of two (16, then doubled by grow), so the mask keeps the
  // hash's low bits as the probe start.
  return core::PublicKeyHash{}(id) & (slots_.size() - 1);
}

std::optional<uint64_t> ChainIndex::IdTable::find(const core::Hash32& id, const std::vector<IndexedTx>& txs) const {
  // Before the first insert there is no table, and size() - 1 would wrap to all ones.
  if (slots_.empty()) return std::nullopt;
  for (size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
    // An empty slot ends the probe; since the table is at most half full, one is always reached.
    if (slots_[i] == 0) return std::nullopt;
    if (txs[slots_[i] - 1].id == id) return slots_[i] - 1;
  }
}

size_t ChainIndex::IdTable::slot_of(uint64_t tx, const std::vector<IndexedTx>& txs) const {
  // Compares stored numbers rather than ids, so it finds this exact occurrence; tx must be in the
  // table or the scan never stops.
  size_t i = home(txs[tx].id);
  while (slots_[i] != tx + 1) i = (i + 1) & (slots_.size() - 1);
  return i;
}

void ChainIndex::IdTable::insert(uint64_t tx, const std::vector<IndexedTx>& txs) {
  // Grows before placing, keeping the table at most half full: the first insert makes 16 slots,
  // and with 8 used the ninth (2 * 9 = 18 > 16) first doubles to 32.
  if (2 * (used_ + 1) > slots_.size()) grow(txs);
  size_t i = home(txs[tx].id);
  while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = tx + 1;
  ++used_;
}

void ChainIndex::IdTable::repoint(uint64_t from, uint64_t to, const std::vector<IndexedTx>& txs) {
  // Both numbers share the id and so the home slot, so the entry keeps its slot and needs no
  // rehash.
  slots_[slot_of(from, txs)] = to + 1;
}

// Backward-shift deletion: every entry after the hole that may move into it
// does, so no probe sequence is ever cut short.
void ChainIndex::IdTable::erase(uint64_t tx, const std::vector<IndexedTx>& txs) {
  const size_t mask = slots_.size() - 1;
  size_t hole = slot_of(tx, txs);
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    // The home of the entry now at next decides whether it may fill the hole.
    size_t wanted = home(txs[slots_[next] - 1].id);
    // The entry stays when its home lies cyclically in (hole, next].
    bool stays = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = 0;
  --used_;
}

void ChainIndex::IdTable::grow(const std::vector<IndexedTx>& txs) {
  // Every entry is placed again because home depends on the table size.
  std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(std::max<size_t>(16, 2 * slots_.size())));
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = home(txs[slot - 1].id);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = slot;
  }
}

// ---- Changes ----

ChainIndex ChainIndex::build(const core::BlockSource& chain) {
  ChainIndex index;
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
    // An unreadable height still gets a row, so blocks_ stays indexed by height for each later
    // push.
    if (std::optional<core::Block> block = chain.block_at(h)) {
      index.push(*block);
    } else {
      index.push_missing();
    }
  }
  return index;
}

// first_tx is the current count, so later numbering lines up; this row owns no transactions and no
// miner entry.
void ChainIndex::push_missing() { blocks_.push_back({core::Hash32{}, 0, txs_.size(), false}); }

void ChainIndex::push(const core::Block& block) {
  const uint64_t height = blocks_.size();
  blocks_.push_back({block.hash, block.timestamp, txs_.size(), true});

  std::vector<MinedBlock>& mined = accounts_[block.miner].mined;
  // The entry carries the miner's running minimum time and the height of its newest block, so
  // mining_activity reads only the back entry and pop only drops it.
  MinedBlock entry{height, block.timestamp, height};
  if (!mined.empty()) {
    entry.first_seen = std::min(mined.back().first_seen, block.timestamp);
    // Only a strictly later earlier block keeps the old newest. For times 50 then 40 the second
    // entry keeps the first height, with first_seen 40; on equal times the newer block takes over.
    if (blocks_[mined.back().newest_height].timestamp > block.timestamp)
      entry.newest_height = mined.back().newest_height;
  }
  mined.push_back(entry);

  for (const core::Transaction& tx : block.transactions) {
    const uint64_t number = txs_.size();
    txs_.push_back({tx.hash(), tx.timestamp_ms, height});
    add_tx(accounts_[tx.sender], number);
    // A transfer to oneself is listed once in that account.
    if (tx.recipient != tx.sender) add_tx(accounts_[tx.recipient], number);

    // A repeat within one block leaves the first occurrence as the answer;
    // an occurrence in a lower block is hidden until this block goes.
    std::optional<uint64_t> highest = ids_.find(txs_[number].id, txs_);
    if (!highest) {
      ids_.insert(number, txs_);
    } else if (txs_[*highest].height != height) {
      // Pushes happen in ascending height, so each stack stays ascending and its back is the next
      // highest occurrence.
      hidden_[txs_[number].id].push_back(*highest);
      ids_.repoint(*highest, number, txs_);
    }
  }
}

void ChainIndex::pop(const core::Block& block) {
  // A height that was not read has nothing else to undo, so block goes unused.
  if (!blocks_.back().indexed) {
    blocks_.pop_back();
    return;
  }
  const uint64_t first = blocks_.back().first_tx;
  // Walking backwards makes number the last transaction each time, so txs_.pop_back removes it and
  // remove_tx sees it as the account's largest number.
  for (size_t i = block.transactions.size(); i-- > 0;) {
    const core::Transaction& tx = block.transactions[i];
    const uint64_t number = first + i;
    const core::Hash32 id = txs_[number].id;
    if (ids_.find(id, txs_) == number) {
      auto earlier = hidden_.find(id);
      if (earlier == hidden_.end()) {
        ids_.erase(number, txs_);
      } else {
        // The most recently hidden occurrence becomes the highest again, which reverses the
        // repoint made in push.
        ids_.repoint(number, earlier->second.back(), txs_);
        earlier->second.pop_back();
        if (earlier->second.empty()) hidden_.erase(earlier);
      }
    }
    if (tx.recipient != tx.sender) remove_tx(accounts_[tx.recipient], number);
    remove_tx(accounts_[tx.sender], number);
    // Empty accounts are dropped only after both removals, so a single call sees the account's
    // final state.
    drop_if_empty(tx.recipient);
    drop_if_empty(tx.sender);
    txs_.pop_back();
  }
  // This miner's back entry is the one this block's push added.
  accounts_[block.miner].mined.pop_back();
  drop_if_empty(block.miner);
  blocks_.pop_back();
}

// The account's list is ordered by (time ascending, number descending); the
// new transaction has the largest number, so it goes before every entry of
// its time. The one removed is always the account's largest number, found
// the same way.
void ChainIndex::add_tx(History& history, uint64_t tx) {
  const uint64_t time = txs_[tx].timestamp_ms;
  // Finds the first entry whose time is not below the new one: for times [5, 7, 7, 9] and a new 7,
  // it inserts at index 1, ahead of the older 7s.
  auto at = std::partition_point(history.txs.begin(), history.txs.end(),
                                 [&](uint64_t other) { return txs_[other].timestamp_ms < time; });
  history.txs.insert(at, tx);
}

void ChainIndex::remove_tx(History& history, uint64_t tx) {
  const uint64_t time = txs_[tx].timestamp_ms;
  auto at = std::partition_point(history.txs.begin(), history.txs.end(),
                                 [&](uint64_t other) { return txs_[other].timestamp_ms < time; });
  // tx must be in this history, so the position found is a real entry.
  history.txs.erase(at);
}

void ChainIndex::drop_if_empty(const core::Hash32& key) {
  auto found = accounts_.find(key);
  // Only an account with neither transactions nor mined blocks goes, so history() returns null for
  // it and the queries answer empty or zero.
  if (found != accounts_.end() && found->second.txs.empty() && found->second.mined.empty()) accounts_.erase(found);
}

// ---- Queries ----

const ChainIndex::History* ChainIndex::history(const core::Hash32& key) const {
  auto found = accounts_.find(key);
  return found == accounts_.end() ? nullptr : &found->second;
}

std::optional<TxPlace> ChainIndex::find_tx(const core::Hash32& id) const {
  std::optional<uint64_t> tx = ids_.find(id, txs_);
  if (!tx) return std::nullopt;
  const uint64_t height = txs_[*tx].height;
  // The number minus the block's first_tx gives the place within the block.
  return TxPlace{height, *tx - blocks_[height].first_tx};
}

std::vector<AccountTx> ChainIndex::txs_newest_first(const core::Hash32& key, size_t first, size_t count) const {
  std::vector<AccountTx> listed;
  const History* found = history(key);
  if (found == nullptr || first >= found->txs.size()) return listed;
  // Clamps so the end never passes the list or overflows. With 10 entries, first 8 and count
  // SIZE_MAX, end is 10 and two are listed.
  const size_t end = first + std::min(count, found->txs.size() - first);
  listed.reserve(end - first);
  // Reverse iterators give newest first, and random access skips `first` entries in constant time.
  for (auto tx = found->txs.rbegin() + static_cast<std::ptrdiff_t>(first);
       tx != found->txs.rbegin() + static_cast<std::ptrdiff_t>(end); ++tx) {
    const IndexedTx& indexed = txs_[*tx];
    listed.push_back({indexed.timestamp_ms, {indexed.height, *tx - blocks_[indexed.height].first_tx}, indexed.id});
  }
  return listed;
}

size_t ChainIndex::tx_count(const core::Hash32& key) const {
  const History* found = history(key);
  return found == nullptr ? 0 : found->txs.size();
}

size_t ChainIndex::txs_since(const core::Hash32& key, uint64_t time) const {
  const History* found = history(key);
  if (found == nullptr) return 0;
  // Counts from the first entry at or after time to the end. For times [3, 5, 8] and time 5, the
  // point is index 1, so 2 are counted.
  const auto older = std::partition_point(found->txs.begin(), found->txs.end(),
                                          [&](uint64_t tx) { return txs_[tx].timestamp_ms < time; });
  return static_cast<size_t>(found->txs.end() - older);
}

std::span<const MinedBlock> ChainIndex::mined(const core::Hash32& key) const {
  const History* found = history(key);
  if (found == nullptr) return {};
  // The span views the account's vector and stays valid only until a push or pop changes that
  // account.
  return found->mined;
}

AccountActivity ChainIndex::mining_activity(const core::Hash32& key) const {
  AccountActivity activity;
  const History* found = history(key);
  if (found == nullptr || found->mined.empty()) return activity;
  const MinedBlock& last = found->mined.back();
  // The back entry's newest_height leads to the block whose time and hash stand for the miner's
  // newest.
  const IndexedBlock& newest = blocks_[last.newest_height];
  activity.blocks_mined = found->mined.size();
  activity.first_seen = last.first_seen;
  activity.last_seen = newest.timestamp;
  activity.newest_block = AccountActivity::Newest{newest.timestamp, newest.hash};
  return activity;
}

AccountActivity ChainIndex::activity(const core::Hash32& key) const {
  AccountActivity activity = mining_activity(key);
  const History* found = history(key);
  if (found == nullptr || found->txs.empty()) return activity;
  const std::vector<uint64_t>& txs = found->txs;
  // The list runs oldest first by time, so its ends hold the smallest and largest times.
  const uint64_t oldest = txs_[txs.front()].timestamp_ms, newest = txs_[txs.back()].timestamp_ms;
  // The latest in chain order among the newest time: the first of its run.
  const uint64_t latest =
      *std::partition_point(txs.begin(), txs.end(), [&](uint64_t tx) { return txs_[tx].timestamp_ms < newest; });
  const bool mined = activity.blocks_mined > 0;
  activity.tx_count = txs.size();
  // Without mined blocks, first_seen is still 0, so the minimum would always pick 0.
  activity.first_seen = mined ? std::min(activity.first_seen, oldest) : oldest;
  // The maximum needs no such case, because a missing mining time of 0 never wins.
  activity.last_seen = std::max(activity.last_seen, newest);
  activity.newest_tx = AccountActivity::Newest{newest, txs_[latest].id};
  return activity;
}

}  // namespace olvek::node
