/*
 * Holds the account ledger: balances, sequences and last transaction hashes keyed by 32-byte
 * public keys, saved as "ledger.bin" and kept in step with a BlockSource. At start, load tries
 * ledger.bin, then a legacy ledger.json, then a replay of the stored chain, and finally the
 * premine alone; a file whose tip lags the chain is brought forward by replaying blocks. Blocks
 * change the map through apply_block_effects and revert_block_effects. Both record each touched
 * account's prior state in a LedgerUndo first, so roll_back, or a stored undo read back by
 * decode_undo, can restore it exactly.
 */
#include "core/ledger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/codec.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/utf8.h"

namespace olvek::core {

// The only account Ledger::premine creates, credited with PREMINE_BALANCE.
const Hash32 PREMINE_KEY = *hash32_from_hex("539637a80e588ddf45f016ec0ee2c21ba431e058eaf74fb7f9c9812ca1a2384b");

namespace {

constexpr size_t kAccountStateSize = 48;
// Each entry in ledger.bin is a 32-byte key and the 48-byte account state, 80 bytes in all; the
// 13107 entries below come to 1,048,560 bytes.
constexpr size_t kLedgerEntrySize = 32 + kAccountStateSize;
// Entries reserved on the strength of the count before they arrive (1 MiB).
constexpr uint64_t kMaxReservedEntries = 13107;

// What follows the map in "ledger.bin": a marker, then the block the state
// belongs to. Readers of the map alone ignore it as trailing bytes.
constexpr std::string_view kTipMarker = "olvk.tip";
// Marker, 64-bit height and block hash: 48 bytes.
constexpr size_t kTipTrailerSize = 8 + 8 + 32;

// An unsigned sum wraps exactly when it comes out below an operand: max + 1 gives 0, which is
// below max, so max is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// Floors at zero: 3 - 5 gives 0.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Because the sum saturates, an amount and fee whose true total overflows require the maximum
// balance rather than a small wrapped total.
uint64_t amount_plus_fee(const Transaction& tx) { return saturating_add(tx.amount, tx.fee); }

[[noreturn]] void stop(const std::string& message, const IoError& error) {
  throw std::runtime_error(message + ": " + error.text);
}

// The loader's saves: one that fails stops the start.
void save_or_stop(const Ledger& ledger, const std::filesystem::path& path) {
  // Every failed save during load becomes an exception, so the process does not go on with a
  // ledger it could not store.
  if (IoResult<void> saved = ledger.save(path); !saved) throw std::runtime_error(saved.error().text);
}

// The decoded ledger.bin; tip stays empty when no trailer is recognised after the map.
struct LedgerFile {
  AccountMap accounts;
  std::optional<LedgerTip> tip;
};

// The map written over `out`, with room for `extra` bytes after it. A
// buffer used before keeps its memory: the map can hold a million entries,
// and a fresh allocation of that size costs more in page faults than the
// encoding itself.
void encode_map(const AccountMap& accounts, size_t extra, Bytes& out) {
  // An 8-byte count and 80 bytes per entry: two accounts take 8 + 160 = 168 bytes. Only `size` is
  // resized, so a reused buffer that held more is cut back, and the `extra` bytes are reserved but
  // not written.
  const size_t size = 8 + kLedgerEntrySize * accounts.size();
  out.reserve(size + extra);
  out.resize(size);
  // Written through a pointer into the one allocation, in the map's order:
  // one pass through its dense array.
  uint8_t* p = out.data();
  store_u64_le(p, accounts.size());
  p += 8;
  for (const auto& [key, state] : accounts) {
    std::memcpy(p, key.data(), 32);
    store_u64_le(p + 32, state.balance);
    store_u64_le(p + 40, state.sequence);
    std::memcpy(p + 48, state.last_tx_hash.data(), 32);
    p += kLedgerEntrySize;
  }
}

// The map, then the trailer naming the block the state belongs to.
void encode_ledger_file(const AccountMap& accounts, const std::optional<LedgerTip>& tip, Bytes& out) {
  // Reserving the trailer's 48 bytes up front lets the appends below fill the same allocation.
  encode_map(accounts, tip ? kTipTrailerSize : 0, out);
  if (tip) {
    put_bytes(out, as_bytes(kTipMarker));
    put_u64_le(out, tip->height);
    put_bytes(out, tip->block_hash);
  }
}

Result<LedgerFile> decode_ledger_file(ByteView bytes) {
  ByteCursor in(bytes);
  uint64_t count = 0;
  // The count comes from the file, so the reservation is capped; a short file claiming a huge
  // count fails on a missing entry before it can allocate more than about 1 MiB.
  if (!in.read_u64(count)) return OlvekError::serialization("unexpected end of input reading ledger map");
  LedgerFile file;
  file.accounts.reserve(std::min(count, kMaxReservedEntries));
  for (uint64_t i = 0; i < count; ++i) {
    Hash32 key;
    if (!in.read_array(key)) return OlvekError::serialization("unexpected end of input reading ledger map");
    Result<AccountState> state = AccountState::decode_binary(in);
    if (!state) return state.error();
    file.accounts.set(key, *state);
  }
  std::array<uint8_t, 8> marker;
  LedgerTip tip;
  // The tip is read only when exactly 48 bytes remain and the marker matches. Any other trailing
  // bytes are ignored: the map still loads, just without a tip.
  if (in.remaining() == kTipTrailerSize && in.read_array(marker) &&
      std::equal(marker.begin(), marker.end(), kTipMarker.begin()) && in.read_u64(tip.height) &&
      in.read_array(tip.block_hash)) {
    file.tip = tip;
  }
  return file;
}

// Tells a file that does not exist (start without it) from one that exists but cannot be read
// (treat as unusable).
bool is_missing(const IoError& error) { return error.os_code == ENOENT; }

// Replaces the last extension: "ledger.bin" with "json" gives "ledger.json", and with
// "bin.corrupt" gives "ledger.bin.corrupt".
std::filesystem::path sibling(const std::filesystem::path& path, const char* extension) {
  std::filesystem::path result = path;
  return result.replace_extension(extension);
}

// Empty when the chain cannot produce the block at its own tip height.
std::optional<LedgerTip> tip_of(const BlockSource& chain) {
  std::optional<Block> tip = chain.block_at(chain.tip_height());
  if (!tip) return std::nullopt;
  return LedgerTip{tip->index, tip->hash};
}

// Applies the stored blocks from..to with the sync rule, skipping blocks
// that cannot be read or do not apply, and stamps the chain's tip.
void replay_blocks(Ledger& ledger, const BlockSource& chain, uint64_t from, uint64_t to) {
  LedgerUndo undo;
  for (uint64_t h = from; h <= to; ++h) {
    std::optional<Block> block = chain.block_at(h);
    if (block) (void)ledger.apply_block_effects(*block, TxRule::Sync, undo);  // one that fails is taken back whole
    // The records only serve to take back a failing block, which apply_block_effects does itself,
    // so they are dropped after every block instead of growing over the whole replay.
    undo.prior.clear();
  }
  // The ledger is stamped with the chain's tip even when blocks in the range were skipped.
  ledger.tip = tip_of(chain);
}

constexpr JsonField<AccountState> kAccountStateFields[] = {
    json_field<&AccountState::balance>("balance"),
    json_field<&AccountState::sequence>("sequence"),
    json_field<&AccountState::last_tx_hash>("last_tx_hash"),
};
// The field names read from each value of the legacy JSON object.
constexpr JsonRecord<AccountState> kAccountState{"struct AccountState", kAccountStateFields};

// "ledger.json": UTF-8 text holding an object from public keys in hex to
// account states. Keys that are not 32 bytes of hex are passed over; their
// values must still read.
std::optional<Ledger> read_legacy_ledger(const std::filesystem::path& path, const Notices& notices) {
  IoResult<std::string> text = read_file(sibling(path, "json"));
  // Only a missing ledger.json is silent; one that exists but cannot be read or is not UTF-8 still
  // prints the migration notice before giving up.
  if (!text && is_missing(text.error())) return std::nullopt;
  notice(notices, NoticeLevel::Info, "[LEDGER] Migrating ledger.json → ledger.bin…");
  if (!text || !is_utf8(*text)) return std::nullopt;
  Ledger ledger;
  JsonReader reader(*text);
  bool ok = read_map(reader, [&](std::string_view key) {
    AccountState state;
    if (!read_record(reader, kAccountState, state)) return false;
    // A key that is not 32 bytes of hex drops its account, but the callback returns true so the
    // map keeps reading.
    if (std::optional<Hash32> public_key = hash32_from_hex(key)) ledger.accounts.set(*public_key, state);
    return true;
  });
  // Any parse failure gives nullopt, and load then falls through to a rebuild or the premine.
  if (!ok || !reader.finish()) return std::nullopt;
  return ledger;
}

// A loaded file whose tip is not the chain's: the chain moved on without a
// save (replay the missing blocks) or moved elsewhere (rebuild).
Ledger bring_up_to_chain(Ledger ledger, const BlockSource& chain, const Notices& notices) {
  std::optional<LedgerTip> chain_tip = tip_of(chain);
  // Used as is when the file has no tip (as after a legacy migration), the chain has no readable
  // tip, or the two agree.
  if (!ledger.tip || !chain_tip || *ledger.tip == *chain_tip) return ledger;
  const uint64_t height = chain.tip_height();
  std::optional<Block> at = chain.block_at(ledger.tip->height);
  // Replays only when the chain has simply grown past the saved tip: saved at 100 with hash H and
  // the chain at 120 with H still at 100 replays 101..120. A shorter chain or a different hash at
  // 100 means a rebuild from the premine.
  if (ledger.tip->height < height && at && at->hash == ledger.tip->block_hash) {
    notice(notices, NoticeLevel::Info,
           "[LEDGER] ledger.bin is at height " + std::to_string(ledger.tip->height) + ", the chain at " +
               std::to_string(height) + ": replaying the blocks between");
    replay_blocks(ledger, chain, ledger.tip->height + 1, height);
    return ledger;
  }
  notice(notices, NoticeLevel::Warn,
         "[LEDGER] ledger.bin does not match the chain; rebuilding from " + std::to_string(height) + " blocks…");
  return Ledger::rebuild_from_chain(chain);
}

Ledger load(const std::filesystem::path& path, const BlockSource& chain, bool writable, const Notices& notices) {
  IoResult<std::string> file = read_file(path);
  // Entered when ledger.bin was read, or exists but could not be read; only a missing file skips
  // straight to the fallbacks.
  if (file || !is_missing(file.error())) {
    std::string problem;
    if (!file) {
      problem = file.error().text;
    } else if (Result<LedgerFile> decoded = decode_ledger_file(as_bytes(*file)); decoded) {
      notice(notices, NoticeLevel::Info,
             "[LEDGER] Loaded from ledger.bin — " + std::to_string(decoded->accounts.size()) + " accounts");
      std::optional<LedgerTip> saved_tip = decoded->tip;
      Ledger ledger = bring_up_to_chain(Ledger{std::move(decoded->accounts), saved_tip}, chain, notices);
      // Saved only when bringing it up to the chain moved the tip, so an up-to-date file is not
      // rewritten on every start.
      if (writable && ledger.tip != saved_tip) save_or_stop(ledger, path);
      return ledger;
    } else {
      problem = to_string(decoded.error());
    }
    // Never replace a file we could not use without keeping it, nor one
    // kept aside before: either may be the only copy of something.
    if (writable) {
      // The notice names the path keep_aside returns, not the requested sibling.
      IoResult<std::filesystem::path> aside = keep_aside(path, sibling(path, "bin.corrupt"));
      if (!aside) stop("Failed to keep ledger.bin aside", aside.error());
      notice(notices, NoticeLevel::Warn,
             "[LEDGER] ledger.bin is unusable (" + problem + "); kept aside as " + aside->filename().string());
    } else {
      notice(notices, NoticeLevel::Warn, "[LEDGER] ledger.bin is unusable (" + problem + "); passing over it");
    }
  }

  // Reached only when ledger.bin is missing or unusable.
  if (std::optional<Ledger> legacy = read_legacy_ledger(path, notices)) {
    if (writable) save_or_stop(*legacy, path);
    notice(notices, NoticeLevel::Info,
           "[LEDGER] Migration complete — " + std::to_string(legacy->accounts.size()) + " accounts");
    return std::move(*legacy);
  }

  // A chain with blocks above height 0 is replayed; at height 0 the premine alone stands, stamped
  // with the chain's tip.
  if (const uint64_t height = chain.tip_height(); height > 0) {
    notice(notices, NoticeLevel::Info, "[LEDGER] Rebuilding from " + std::to_string(height) + " blocks…");
    Ledger ledger = Ledger::rebuild_from_chain(chain);
    if (writable) save_or_stop(ledger, path);
    notice(notices, NoticeLevel::Info,
           "[LEDGER] Rebuild complete — " + std::to_string(ledger.accounts.size()) + " accounts");
    return ledger;
  }

  Ledger ledger = Ledger::premine();
  ledger.tip = tip_of(chain);
  if (writable) save_or_stop(ledger, path);
  return ledger;
}

// Write and any unlisted step share the temporary-file message.
const char* save_failure_message(FileStep step) {
  switch (step) {
    case FileStep::Write:
      break;
    case FileStep::Rename:
      return "Failed to rename ledger";
    case FileStep::SyncDirectory:
      return "Failed to sync ledger directory";
  }
  return "Failed to write ledger tmp";
}

}  // namespace

// 8 + 8 + 32 bytes, matching kAccountStateSize.
void AccountState::encode_binary(Bytes& out) const {
  put_u64_le(out, balance);
  put_u64_le(out, sequence);
  put_bytes(out, last_tx_hash);
}

Result<AccountState> AccountState::decode_binary(ByteCursor& in) {
  AccountState state;
  if (!in.read_u64(state.balance) || !in.read_u64(state.sequence) || !in.read_array(state.last_tx_hash)) {
    return OlvekError::serialization("unexpected end of input reading account state");
  }
  return state;
}

Bytes encode_ledger_map(const AccountMap& accounts) {
  Bytes out;
  encode_map(accounts, 0, out);
  return out;
}

Result<AccountMap> decode_ledger_map(ByteView bytes) {
  Result<LedgerFile> file = decode_ledger_file(bytes);
  if (!file) return file.error();
  // The tip trailer, if any, is dropped; only the map is returned.
  return std::move(file->accounts);
}

// Miner key (32 bytes), amount (8 little-endian bytes) and the 8 letters of "coinbase" without a
// terminator: 48 bytes hashed. The same miner and amount always give the same id.
Hash32 coinbase_id(const Hash32& miner, uint64_t amount) {
  std::array<uint8_t, 48> input;
  std::memcpy(input.data(), miner.data(), 32);
  store_u64_le(input.data() + 32, amount);
  std::memcpy(input.data() + 40, "coinbase", 8);
  return sha3_256(input);
}

Ledger Ledger::premine() {
  Ledger ledger;
  ledger.accounts.set(PREMINE_KEY, AccountState{PREMINE_BALANCE, 0, {}});
  return ledger;
}

Ledger Ledger::load_or_create_testnet(const std::filesystem::path& path, const BlockSource& chain,
                                      const Notices& notices) {
  return load(path, chain, true, notices);
}

Ledger Ledger::load_read_only(const std::filesystem::path& path, const BlockSource& chain, const Notices& notices) {
  return load(path, chain, false, notices);
}

Bytes Ledger::file_content() const {
  Bytes out;
  file_content(out);
  return out;
}

void Ledger::file_content(Bytes& out) const { encode_ledger_file(accounts, tip, out); }

IoResult<void> Ledger::save(const std::filesystem::path& path) const { return save_ledger_file(path, file_content()); }

IoResult<void> save_ledger_file(const std::filesystem::path& path, ByteView content) {
  // Two saves at once would interleave in the one temporary file.
  static std::mutex save_mutex;
  // The lock is function-local static, so it orders saves within this process only.
  std::lock_guard<std::mutex> lock(save_mutex);

  std::error_code ignored;
  // Missing parent directories are created where possible; the error code is not checked.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  FileWriteResult saved = replace_file(path, sibling(path, "bin.tmp"), content);
  if (saved) return {};
  IoError failure = saved.error().error;
  // Prefixed by the step that failed, e.g. "Failed to rename ledger: " followed by the system's
  // text.
  failure.text = std::string(save_failure_message(saved.error().step)) + ": " + failure.text;
  return failure;
}

// A missing sender counts as balance 0. The balance is checked before the sequence, so a
// transaction failing both reports insufficient balance. The sequence must be exactly one above
// the stored one: stored 4 accepts only 5.
Result<void> Ledger::check_tx(const Transaction& tx) const {
  uint64_t need = amount_plus_fee(tx);
  const AccountState* found = accounts.find(tx.sender);
  if (found == nullptr) return OlvekError::insufficient_balance(0, need);
  const AccountState& sender = *found;
  if (sender.balance < need) return OlvekError::insufficient_balance(sender.balance, need);
  if (tx.sequence != sender.sequence + 1) return OlvekError::invalid_sequence(sender.sequence + 1, tx.sequence);
  return {};
}

// Works on a trial ledger holding copies of just the credited, sender and recipient accounts,
// leaving this ledger untouched. The credit is applied first, so a miner's reward can pay for a
// transaction in the same list. Transactions are tried in list order and each accepted one changes
// the trial state the later ones are checked against.
std::vector<const Transaction*> Ledger::applicable_in_order(const std::vector<const Transaction*>& txs,
                                                            const std::optional<Credit>& credit,
                                                            const std::function<bool(const Transaction&)>& take) const {
  // A transaction's rule reads and changes only its sender and recipient.
  Ledger trial;
  auto copy_account = [&](const Hash32& key) {
    if (const AccountState* state = accounts.find(key)) trial.accounts.set(key, *state);
  };
  if (credit) copy_account(credit->key);
  for (const Transaction* tx : txs) {
    copy_account(tx->sender);
    copy_account(tx->recipient);
  }
  if (credit) trial.apply_coinbase(credit->key, credit->amount);
  std::vector<const Transaction*> applicable;
  for (const Transaction* tx : txs) {
    // `take` is consulted only for transactions that already pass check_tx, and a rejected one
    // leaves no effect.
    if (!trial.check_tx(*tx) || (take && !take(*tx))) continue;
    (void)trial.apply_tx(*tx);
    applicable.push_back(tx);
  }
  return applicable;
}

namespace {

// The recipient's side, the same under either rule.
void credit_recipient(AccountMap& accounts, const Transaction& tx, const Hash32& id) {
  accounts.update(tx.recipient, [&](AccountState& recipient) {
    recipient.balance += tx.amount;
    recipient.last_tx_hash = id;
  });
}

}  // namespace

// The Live rule: full check, then the sender loses amount plus fee and the recipient gains the
// amount; the fee goes to no account here.
Result<void> Ledger::apply_tx(const Transaction& tx) {
  if (Result<void> checked = check_tx(tx); !checked) return checked;
  const uint64_t need = amount_plus_fee(tx);
  const Hash32 id = tx.hash();
  accounts.update(tx.sender, [&](AccountState& sender) {
    sender.balance -= need;
    sender.sequence += 1;
    sender.last_tx_hash = id;
  });
  credit_recipient(accounts, tx, id);
  return {};
}

// The Sync rule: only the balance is checked, and the sender's sequence is set to the
// transaction's own, whatever it was before.
Result<void> Ledger::apply_tx_ibd(const Transaction& tx) {
  const uint64_t need = amount_plus_fee(tx);
  const uint64_t have = balance(tx.sender);
  if (have < need) return OlvekError::insufficient_balance(have, need);
  const Hash32 id = tx.hash();
  accounts.update(tx.sender, [&](AccountState& sender) {
    sender.balance -= need;
    sender.sequence = tx.sequence;
    sender.last_tx_hash = id;
  });
  credit_recipient(accounts, tx, id);
  return {};
}

// Undoes the balances and sequence of apply_tx, flooring at zero; last_tx_hash is left as it is,
// which is why exact prior states come from a LedgerUndo.
void Ledger::revert_tx(const Transaction& tx) {
  accounts.update(tx.recipient,
                  [&](AccountState& recipient) { recipient.balance = saturating_sub(recipient.balance, tx.amount); });
  accounts.update(tx.sender, [&](AccountState& sender) {
    sender.balance += amount_plus_fee(tx);
    sender.sequence = saturating_sub(sender.sequence, 1);
  });
}

void Ledger::apply_coinbase(const Hash32& miner, uint64_t amount) {
  accounts.update(miner, [&](AccountState& account) {
    account.balance += amount;
    account.last_tx_hash = coinbase_id(miner, amount);
  });
}

void Ledger::revert_coinbase(const Hash32& miner, uint64_t amount) {
  accounts.update(miner, [&](AccountState& account) { account.balance = saturating_sub(account.balance, amount); });
}

namespace {

// An account that did not exist is recorded as nullopt, so rolling back erases it rather than
// leaving an empty state.
void remember(const AccountMap& accounts, const Hash32& key, LedgerUndo& undo) {
  const AccountState* state = accounts.find(key);
  undo.prior.emplace_back(key, state == nullptr ? std::nullopt : std::optional<AccountState>(*state));
}

}  // namespace

Expected<void, TxApplyFailure> Ledger::apply_block_effects(const Block& block, TxRule rule, LedgerUndo& undo) {
  // At most one record for the miner and two per transaction.
  undo.prior.reserve(undo.prior.size() + 1 + 2 * block.transactions.size());
  remember(accounts, block.miner, undo);
  apply_coinbase(block.miner, block.reward);
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    remember(accounts, tx.sender, undo);
    remember(accounts, tx.recipient, undo);
    Result<void> applied = rule == TxRule::Live ? apply_tx(tx) : apply_tx_ibd(tx);
    if (!applied) {
      // roll_back restores every record in undo, not only this block's, so a caller that keeps
      // earlier records in the same undo has those taken back too.
      roll_back(undo);
      return TxApplyFailure{i, applied.error()};
    }
  }
  return {};
}

void Ledger::revert_block_effects(const Block& block, LedgerUndo& undo) {
  undo.prior.reserve(undo.prior.size() + 1 + 2 * block.transactions.size());
  // Transactions are reverted newest first, each account's state recorded just before it changes.
  for (auto tx = block.transactions.rbegin(); tx != block.transactions.rend(); ++tx) {
    remember(accounts, tx->recipient, undo);
    remember(accounts, tx->sender, undo);
    revert_tx(*tx);
  }
  remember(accounts, block.miner, undo);
  revert_coinbase(block.miner, block.reward);
}

// Records are replayed newest first, so for a key recorded several times the earliest record is
// written last and wins: records of 10 then 7 restore 7, then 10.
void Ledger::roll_back(LedgerUndo& undo) {
  for (auto it = undo.prior.rbegin(); it != undo.prior.rend(); ++it) {
    if (it->second) {
      accounts.set(it->first, *it->second);
    } else {
      accounts.erase(it->first);
    }
  }
  undo.prior.clear();
}

// Keeps only the first record per key, which is the one roll_back would leave in place; the
// reservation assumes every account was present (81 bytes each).
Bytes encode_undo(const LedgerUndo& undo) {
  // Rolling back restores the earliest state recorded for a key last, so
  // that one alone stands for the key.
  std::unordered_set<Hash32, PublicKeyHash> seen;
  std::vector<const LedgerUndo::Entry*> first;
  for (const auto& entry : undo.prior) {
    if (seen.insert(entry.first).second) first.push_back(&entry);
  }
  Bytes out;
  out.reserve(8 + first.size() * (32 + 1 + 48));
  put_u64_le(out, first.size());
  for (const auto* entry : first) {
    put_bytes(out, entry->first);
    put_u8(out, entry->second ? 1 : 0);
    if (entry->second) entry->second->encode_binary(out);
  }
  return out;
}

Result<LedgerUndo> decode_undo(ByteView bytes) {
  ByteCursor in(bytes);
  const OlvekError cut = OlvekError::serialization("unexpected end of input reading a block's undo");
  uint64_t count = 0;
  if (!in.read_u64(count)) return cut;
  LedgerUndo undo;
  // Each entry takes at least 33 bytes, which bounds the reservation by what the input can
  // actually hold.
  undo.prior.reserve(std::min<uint64_t>(count, in.remaining() / (32 + 1)));
  for (uint64_t i = 0; i < count; ++i) {
    Hash32 key;
    uint8_t present = 0;
    if (!in.read_array(key) || !in.read_u8(present)) return cut;
    if (present > 1)
      return OlvekError::serialization("invalid account flag " + std::to_string(present) + " in an undo");
    std::optional<AccountState> state;
    if (present == 1) {
      Result<AccountState> read = AccountState::decode_binary(in);
      if (!read) return read.error();
      state = *read;
    }
    undo.prior.emplace_back(key, state);
  }
  // Unlike ledger.bin, an undo with bytes left over is rejected.
  if (in.remaining() != 0) return OlvekError::serialization("trailing bytes after a block's undo");
  return undo;
}

// Copies from `branch` only the accounts the removed and added blocks touch, erasing those the
// branch lacks, then takes the branch's tip.
void Ledger::take_branch(const Ledger& branch, const std::vector<Block>& removed, const std::vector<Block>& added) {
  auto take = [&](const Hash32& key) {
    if (const AccountState* state = branch.accounts.find(key)) {
      accounts.set(key, *state);
    } else {
      accounts.erase(key);
    }
  };
  for (const std::vector<Block>* blocks : {&removed, &added}) {
    for (const Block& block : *blocks) {
      take(block.miner);
      for (const Transaction& tx : block.transactions) {
        take(tx.sender);
        take(tx.recipient);
      }
    }
  }
  tip = branch.tip;
}

Ledger Ledger::rebuild_from_chain(const BlockSource& chain) {
  Ledger ledger = premine();
  // Block 0 is not replayed: the premine stands for it.
  replay_blocks(ledger, chain, 1, chain.tip_height());
  return ledger;
}

uint64_t Ledger::balance(const Hash32& key) const {
  const AccountState* state = accounts.find(key);
  // An account never seen has balance 0.
  return state == nullptr ? 0 : state->balance;
}

std::optional<AccountState> Ledger::get_account(const Hash32& key) const {
  const AccountState* state = accounts.find(key);
  if (state == nullptr) return std::nullopt;
  return *state;
}

}  // namespace olvek::core
