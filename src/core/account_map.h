// AccountMap: the ledger's accounts, from a 32-byte public key to its
// AccountState. The entries sit in one dense array, with an open-addressing
// index of the keys beside it: "ledger.bin" is that array in its order, so
// encoding it is one pass through memory in order and copying the map is
// two array copies, whatever the number of accounts.
//
// Every change goes through set, update or erase, so the map keeps two
// things beside the entries:
//  - the sum of every balance (wrapping modulo 2^64), moved by each change:
//    the total supply costs nothing to read;
//  - which accounts changed since the last take_changes(), so that a copy
//    kept elsewhere ("ledger.bin"'s, node/ledger_saver.h) follows the map by
//    what changed alone. A map made, copied or assigned whole counts as
//    changed whole, and keeps no list until its changes are first taken; a
//    map moved into a new one hands it its list.
//
// The order of the entries is unspecified (an erase moves the last entry
// into the hole); nothing may depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/bytes.h"
#include "core/genesis.h"

namespace olvek::core {

// Hashes public keys with a key drawn at random once per process, so outside
// keys cannot be chosen to collide.
struct PublicKeyHash {
  size_t operator()(const Hash32& key) const noexcept;
};

struct AccountEntry {
  Hash32 key;
  AccountState state;
};

// What changed in a map since its changes were last taken: the accounts
// set, updated or erased (a key may be listed more than once), or the whole
// map.
struct AccountChanges {
  bool whole = true;
  std::vector<Hash32> keys;
};

class AccountMap {
 public:
  using const_iterator = std::vector<AccountEntry>::const_iterator;

  AccountMap() = default;
  // The entries set in their order: a key listed twice keeps its later state.
  AccountMap(std::initializer_list<AccountEntry> entries);
  AccountMap(const AccountMap& other);
  AccountMap(AccountMap&& other) noexcept;
  AccountMap& operator=(const AccountMap& other);
  AccountMap& operator=(AccountMap&& other) noexcept;

  // The same accounts with the same states, in any order.
  bool operator==(const AccountMap& other) const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The account's state, or null when it has none; valid until the next change.
  const AccountState* find(const Hash32& key) const;
  bool contains(const Hash32& key) const { return find(key) != nullptr; }
  // Throws std::out_of_range for an unknown key.
  const AccountState& at(const Hash32& key) const;
  // The sum of every balance, wrapping modulo 2^64.
  uint64_t total_balance() const { return total_balance_; }

  // Gives `key` the state, adding the account when it has none.
  void set(const Hash32& key, const AccountState& state);
  // Calls change(AccountState&) on the account's state, added with the
  // default state first when it has none.
  template <class Change>
  void update(const Hash32& key, Change&& change) {
    AccountState& state = entries_[slot_entry(key)].state;
    const uint64_t before = state.balance;
    change(state);
    total_balance_ += state.balance - before;
    note_changed(key);
  }
  // Removes the account; nothing when it has none.
  void erase(const Hash32& key);
  void reserve(size_t accounts);

  // What changed since the last call (or since the map was made whole), and
  // from now on a list of the accounts that change.
  AccountChanges take_changes();

 private:
  // A slot of the index: the entry's position plus one (0: empty) and the
  // key's hash bits above the table's, which spare reading the entry of a
  // slot that cannot match.
  struct Slot {
    uint32_t entry = 0;
    uint32_t tag = 0;
  };

  size_t mask() const { return slots_.size() - 1; }
  // The slot that holds `key`, or the empty slot where it would go.
  size_t probe(const Hash32& key, uint64_t hash) const;
  // The entry of `key`, added with the default state when absent.
  size_t slot_entry(const Hash32& key);
  // Rebuilds the index with `slots` slots (a power of two).
  void rehash(size_t slots);
  void note_changed(const Hash32& key) {
    if (!changes_.whole) changes_.keys.push_back(key);
  }

  std::vector<AccountEntry> entries_;
  std::vector<Slot> slots_;  // a power of two, at most half full
  uint64_t total_balance_ = 0;
  AccountChanges changes_;
};

}  // namespace olvek::core
