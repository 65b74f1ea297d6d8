/*
 * Implements AccountMap's open-addressing index. Keys hash with a per-process random seed mixed
 * through fmix64, probing starts at the hash's low bits, and each slot holds an entry position
 * plus one and the hash's high 32 bits as a tag. Inserts grow the table so it stays at most half
 * full. Erase closes the gap by backward shift and moves the last entry into the freed array
 * position. Each change reaches note_changed so that take_changes can report it.
 */
#include "core/account_map.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

namespace olvek::core {

namespace {

// Alternating xor-shifts and multiplications spread every input bit across the whole output.
uint64_t fmix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t process_hash_key() {
  // Function-local static, so it is drawn once and shared by every hash in the process; the first
  // draw fills the high half, the second the low.
  static const uint64_t key = [] {
    std::random_device random;
    return static_cast<uint64_t>(random()) << 32 | random();
  }();
  return key;
}

uint64_t hash_of(const Hash32& key) {
  uint64_t h = process_hash_key();
  // Each of the four little-endian 8-byte words is xored into the state and mixed in turn, so all
  // 32 bytes and their order affect the result.
  for (size_t i = 0; i < 32; i += 8) h = fmix64(h ^ load_u64_le(key.data() + i));
  return h;
}

// The slots use the hash's low bits (tables stay below 2^32 slots), the tag
// its high ones.
uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

size_t PublicKeyHash::operator()(const Hash32& key) const noexcept { return static_cast<size_t>(hash_of(key)); }

AccountMap::AccountMap(std::initializer_list<AccountEntry> entries) {
  for (const AccountEntry& entry : entries) set(entry.key, entry.state);
}

AccountMap::AccountMap(const AccountMap& other)
    : entries_(other.entries_), slots_(other.slots_), total_balance_(other.total_balance_) {}

AccountMap::AccountMap(AccountMap&& other) noexcept
    : entries_(std::move(other.entries_)),
      slots_(std::move(other.slots_)),
      total_balance_(std::exchange(other.total_balance_, 0)),
      changes_(std::exchange(other.changes_, AccountChanges{})) {
  // The moved-from map is left empty with a zero total, so its sum still matches its entries.
  other.entries_.clear();
  other.slots_.clear();
}

AccountMap& AccountMap::operator=(const AccountMap& other) {
  // Goes through a temporary and move assignment, which resets changes_ to whole.
  if (this != &other) *this = AccountMap(other);
  return *this;
}

AccountMap& AccountMap::operator=(AccountMap&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    slots_ = std::move(other.slots_);
    total_balance_ = std::exchange(other.total_balance_, 0);
    // Unlike the move constructor, assignment does not take over the other's change list.
    changes_ = AccountChanges{};
    other.entries_.clear();
    other.slots_.clear();
    other.changes_ = AccountChanges{};
  }
  return *this;
}

bool AccountMap::operator==(const AccountMap& other) const {
  // Matching sizes plus every entry found with an equal state suffice, because keys are unique
  // within a map.
  if (size() != other.size()) return false;
  return std::all_of(begin(), end(), [&](const AccountEntry& entry) {
    const AccountState* theirs = other.find(entry.key);
    return theirs != nullptr && *theirs == entry.state;
  });
}

size_t AccountMap::probe(const Hash32& key, uint64_t hash) const {
  const uint32_t tag = tag_of(hash);
  // Ends because at most half the slots are full, so an empty one is always reached; the tag is
  // compared before reading the entry's key.
  for (size_t i = hash & mask();; i = (i + 1) & mask()) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0 || (slot.tag == tag && entries_[slot.entry - 1].key == key)) return i;
  }
}

const AccountState* AccountMap::find(const Hash32& key) const {
  // probe needs at least one slot to mask into.
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[probe(key, hash_of(key))];
  return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].state;
}

const AccountState& AccountMap::at(const Hash32& key) const {
  const AccountState* state = find(key);
  if (state == nullptr) throw std::out_of_range("AccountMap::at: no such account");
  return *state;
}

size_t AccountMap::slot_entry(const Hash32& key) {
  // Grows before the probe so entries, counting a possible new one, fill at most half the slots.
  // With 16 slots the 8th entry fits (2*8 = 16), while a 9th doubles the table to 32. An empty map
  // starts at 16.
  if (2 * (entries_.size() + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
  const uint64_t hash = hash_of(key);
  Slot& slot = slots_[probe(key, hash)];
  if (slot.entry == 0) {
    entries_.push_back(AccountEntry{key, AccountState{}});
    // The stored position is the size after push_back, i.e. the index plus one, which leaves 0
    // free to mean empty.
    slot = Slot{static_cast<uint32_t>(entries_.size()), tag_of(hash)};
  }
  return slot.entry - 1;
}

void AccountMap::set(const Hash32& key, const AccountState& state) {
  // Routed through update so the total and the change list move as for any other change.
  update(key, [&](AccountState& held) { held = state; });
}

// Backward-shift deletion: every slot after the hole that may move into it
// does, so no probe sequence is ever cut short. Then the last entry takes
// the erased one's place in the array.
void AccountMap::erase(const Hash32& key) {
  if (slots_.empty()) return;
  size_t hole = probe(key, hash_of(key));
  if (slots_[hole].entry == 0) return;
  const size_t erased = slots_[hole].entry - 1;
  for (size_t next = (hole + 1) & mask(); slots_[next].entry != 0; next = (next + 1) & mask()) {
    const size_t wanted = hash_of(entries_[slots_[next].entry - 1].key) & mask();
    // The slot stays when its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  // Subtracted before the entry is overwritten by the last one.
  total_balance_ -= entries_[erased].state.balance;
  if (erased + 1 != entries_.size()) {
    entries_[erased] = entries_.back();
    // Runs before pop_back, so the old slot's entry still holds this key and probe finds that slot
    // to repoint.
    slots_[probe(entries_[erased].key, hash_of(entries_[erased].key))].entry = static_cast<uint32_t>(erased + 1);
  }
  entries_.pop_back();
  note_changed(key);
}

void AccountMap::reserve(size_t accounts) {
  entries_.reserve(accounts);
  size_t slots = std::max<size_t>(16, slots_.size());
  while (slots < 2 * accounts) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

void AccountMap::rehash(size_t slots) {
  // Positions in entries_ are unchanged; only the slots are rebuilt.
  slots_.assign(slots, Slot{});
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t hash = hash_of(entries_[i].key);
    slots_[probe(entries_[i].key, hash)] = Slot{static_cast<uint32_t>(i + 1), tag_of(hash)};
  }
}

// Returns whole false with an empty list, so note_changed records each key from now on.
AccountChanges AccountMap::take_changes() { return std::exchange(changes_, AccountChanges{false, {}}); }

}  // namespace olvek::core
