// Ledger: the account state of the chain, changed by block application with
// the live and the sync transaction rule and by block rewards, and undone when
// blocks are reverted. "ledger.bin" is its saved form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/account_map.h"
#include "core/block_source.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/genesis.h"
#include "core/io_error.h"
#include "core/notices.h"
#include "core/transaction.h"

namespace olvek::core {

inline constexpr uint64_t PREMINE_BALANCE = 20'000'000'000'000ULL;

// The only account of a new ledger. Network data: the network's own key.
extern const Hash32 PREMINE_KEY;

// The storage form: the entry count as a u64, then each key and its state
// (8 + 80 bytes per account), in the map's order. Sized exactly in advance.
Bytes encode_ledger_map(const AccountMap& accounts);
// Trailing bytes are ignored; a key listed twice keeps its later state.
Result<AccountMap> decode_ledger_map(ByteView bytes);

// The id of a block reward: sha3_256(miner || amount as u64 LE || "coinbase").
Hash32 coinbase_id(const Hash32& miner, uint64_t amount);

// The block a ledger state is the result of. Block application keeps it up
// to date and "ledger.bin" records it after the map, so a file that fell
// behind the chain (a stop between a block write and the next save) is
// recognised and brought up to the chain when it is loaded.
struct LedgerTip {
  uint64_t height = 0;
  Hash32 block_hash{};
  bool operator==(const LedgerTip&) const = default;
};

// The rule a block is applied under. Live, for a block that arrives as news:
// the live transaction rule (and in the chain the clock check and a notice
// for every refusal). Sync, for a downloaded block: the sync transaction rule.
enum class TxRule { Live, Sync };

// The states accounts had before a block's effects touched them (absent:
// no account), so the effects can be taken back whole: when a later step of
// the block fails, and when the block is reverted (the chain store keeps
// each block's undo beside it, core/blockchain.h).
struct LedgerUndo {
  using Entry = std::pair<Hash32, std::optional<AccountState>>;
  std::vector<Entry> prior;
};

// The storage form of an undo: the account count as a u64, then each key
// once, with the state it had before its first change: the key, a byte 1
// and the state's 48 bytes, or the key and a byte 0 for an account the
// block created. Rolled back, it gives what the whole undo gives.
Bytes encode_undo(const LedgerUndo& undo);
// Refuses a form cut short, a flag other than 0 or 1, and trailing bytes.
Result<LedgerUndo> decode_undo(ByteView bytes);

// The first transaction of a block that did not apply, by list position.
struct TxApplyFailure {
  size_t position = 0;
  OlvekError error;
};

struct Ledger {
  AccountMap accounts;
  std::optional<LedgerTip> tip;  // unknown for a ledger from "ledger.json"

  // Only the premine key, holding PREMINE_BALANCE.
  static Ledger premine();

  // The ledger for this chain from the first source that works: the file at
  // `path` ("ledger.bin"), the legacy "ledger.json" beside it (only when it
  // is UTF-8 text), a rebuild from the chain, or the premine alone. Saves in
  // every case but the first. A file that cannot be read or decoded is kept
  // aside as "ledger.bin.corrupt" (or "ledger.bin.corrupt.1", ".2", ... when
  // earlier ones are there). Never fails; a failed save throws its
  // std::runtime_error, which stops the start. What it found and did goes to
  // `notices`.
  static Ledger load_or_create_testnet(const std::filesystem::path& path, const BlockSource& chain,
                                       const Notices& notices = {});
  // The same sources for a reader beside a running node: never writes.
  static Ledger load_read_only(const std::filesystem::path& path, const BlockSource& chain,
                               const Notices& notices = {});

  // What "ledger.bin" holds for this state: the map, then the block the
  // state belongs to.
  Bytes file_content() const;
  // The same written over `out`, whose memory a saver keeps from one save to
  // the next.
  void file_content(Bytes& out) const;
  // save_ledger_file(path, file_content()).
  IoResult<void> save(const std::filesystem::path& path) const;

  // The live rule: the sender must exist, hold amount + fee and use the next
  // sequence (the balance is checked first). Nothing changes on failure.
  Result<void> apply_tx(const Transaction& tx);
  // The live rule's checks alone: the error apply_tx would give, changing
  // nothing. The trial a transaction passes before it is admitted.
  Result<void> check_tx(const Transaction& tx) const;
  // The sync rule: only the balance is checked; the sender's sequence is set
  // to the transaction's.
  Result<void> apply_tx_ibd(const Transaction& tx);
  // Undoes either rule; checks nothing and leaves last_tx_hash alone.
  void revert_tx(const Transaction& tx);
  void apply_coinbase(const Hash32& miner, uint64_t amount);
  void revert_coinbase(const Hash32& miner, uint64_t amount);

  // The block's reward, then its transactions in list order under `rule`,
  // recording prior states in `undo`. At the first failing transaction every
  // effect of the block is taken back and the failure returned.
  Expected<void, TxApplyFailure> apply_block_effects(const Block& block, TxRule rule, LedgerUndo& undo);
  // The block's transactions in reverse order, then its reward, by the
  // rules' own inverses: balances and sequences come back, but an account
  // the block created stays (empty) and last_tx_hash keeps the reverted
  // ids. Only for a block stored without its undo (roll_back is exact).
  void revert_block_effects(const Block& block, LedgerUndo& undo);
  // Puts back every account recorded in `undo`, then clears it.
  void roll_back(LedgerUndo& undo);
  // Becomes `branch`, a ledger forked from this one by walking back the
  // blocks above a fork point and applying others (core/branch.h): the two
  // differ only in the accounts that `removed` (the blocks walked back) and
  // `added` (the others) touch, so those take the branch's states, or go
  // where the branch has none, and the tip becomes the branch's. Costs what
  // those blocks touch, not the ledger's size.
  void take_branch(const Ledger& branch, const std::vector<Block>& removed, const std::vector<Block>& added);

  // The premine plus every stored block's reward and transactions (sync
  // rule), heights 1 to the chain's height; unreadable blocks are skipped.
  static Ledger rebuild_from_chain(const BlockSource& chain);

  // A payment made before a trial of transactions, as block application
  // pays a block's reward before its transactions.
  struct Credit {
    Hash32 key;
    uint64_t amount = 0;
  };
  // Of `txs`, in their order, those that apply one after another under the
  // live rule once `credit` is paid and that `take` (when given) accepts; one
  // it refuses is passed over as if it were not there. The trial runs on a
  // copy of just the accounts involved, which decides as the whole map
  // would; this ledger is not changed.
  std::vector<const Transaction*> applicable_in_order(const std::vector<const Transaction*>& txs,
                                                      const std::optional<Credit>& credit = std::nullopt,
                                                      const std::function<bool(const Transaction&)>& take = {}) const;

  uint64_t balance(const Hash32& key) const;  // 0 for an unknown key
  std::optional<AccountState> get_account(const Hash32& key) const;
  // The wrapping sum of all balances, kept by the map as they change.
  uint64_t total_supply() const { return accounts.total_balance(); }
};

// Replaces the file whole with `content` (Ledger::file_content, encoded
// beforehand so that a saver can read the ledger under its lock and write
// outside it) through "ledger.bin.tmp" (core/file.h: replace_file); one save
// at a time in the process. A failure names its step before the system's
// error: "Failed to write ledger tmp: ...", "Failed to rename ledger: ..."
// (the file holds what it held before) or, when only the directory sync
// after the rename failed, "Failed to sync ledger directory: ...".
IoResult<void> save_ledger_file(const std::filesystem::path& path, ByteView content);

}  // namespace olvek::core
