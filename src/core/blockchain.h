// Blockchain: the chain of blocks from the genesis block to the tip, kept in
// a RocksDB store ("chain.db"), with the rules that move the tip: applying a
// block with its ledger effects, reverting blocks, the fork point with a
// peer's blocks and the difficulty retarget every RETARGET_INTERVAL blocks.
//
// Store layout (integers little-endian):
//   "b:" + height as u64   the block at that height, in its binary form
//   "meta:h"               the tip height, u64
//   "meta:d"               the current difficulty, u32
//   "d:" + height as u64   at each retarget height up to the tip: the
//                          difficulty after that block, u32, then the
//                          block's hash (32 bytes), which ties the entry to
//                          the block it follows, then the chain's work up to
//                          and with that block (core/chain_work.h, 40 bytes)
//   "u:" + height as u64   the block's undo: its hash (32 bytes), which ties
//                          the entry to the block, then the states its
//                          effects replaced (core/ledger.h: encode_undo),
//                          so a revert gives back exactly the ledger before
//                          it, the accounts it created gone
//   "i..." and "meta:i"    the account and transaction index
//                          (core/chain_index.h)
// The difficulty and the work are functions of the chain (core/block_rules.h,
// core/chain_work.h): after any revert they are what applying the remaining
// blocks forward gives, read from the entry of the last retarget height
// below. A store written without these entries, or with entries that carry
// no work (or by a writer that did not keep them), gets them computed once
// when it is opened, and so does the index; readers that know only the
// first three keys read the store as before. Opening a store whose entries
// are up to date reads a few of them, whatever its height. A block stored
// without an undo (by an earlier writer) is reverted by the rules' inverses
// (Ledger::revert_block_effects).
// Every operation that changes the chain writes one batch, so a stop at any
// point leaves either the old or the new chain. No locking inside: the holder
// takes the chain lock, then the ledger lock. What the chain says of its
// work and refusals goes to the notices its opener gives (core/notices.h).
//
// Failures to write the store throw StoreWriteError with a fixed message
// followed by the database's error ("rocksdb put block: ..."). Queries never
// fail: an unreadable entry counts as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/block.h"
#include "core/block_rules.h"
#include "core/block_source.h"
#include "core/branch.h"
#include "core/bytes.h"
#include "core/chain_index.h"
#include "core/chain_params.h"
#include "core/chain_work.h"
#include "core/error.h"
#include "core/ledger.h"
#include "core/notices.h"

namespace rocksdb {
class DB;
class Env;
class Snapshot;
}  // namespace rocksdb

namespace olvek::core {

struct BlockPrecheck;

// A write to the store that failed (a full disk, a failing device). The
// operation's one batch is not in the store, which holds what it held
// before; one who cannot go on without the store ends there.
struct StoreWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The store's table files kept open at once (its cache closes the others):
// a bound on the descriptors the store takes, which a chain's growth would
// otherwise raise without end.
inline constexpr int CHAIN_STORE_OPEN_FILES = 64;
// The store's cache of whole values read from its table files.
inline constexpr size_t CHAIN_ROW_CACHE_BYTES = size_t{16} << 20;

// The stored chain as it stood at one moment. Taken under the chain lock, so
// that its height and its blocks agree, and read after that lock is released:
// a long scan then keeps no block application waiting, and blocks written or
// removed meanwhile are not seen. It keeps the store open while it lives.
class ChainSnapshot : public BlockSource {
 public:
  ChainSnapshot(ChainSnapshot&&) noexcept;
  ChainSnapshot& operator=(ChainSnapshot&&) noexcept;
  ~ChainSnapshot() override;

  uint64_t tip_height() const override { return height_; }
  // As Blockchain::block_at, as the store stood.
  std::optional<Block> block_at(uint64_t h) const override;
  // The account and transaction index as the store stood.
  ChainIndex index() const;

 private:
  friend class Blockchain;
  ChainSnapshot(std::shared_ptr<rocksdb::DB> db, uint64_t height);
  void release();

  std::shared_ptr<rocksdb::DB> db_;
  const rocksdb::Snapshot* snapshot_ = nullptr;
  uint64_t height_ = 0;
};

class Blockchain : public BlockSource {
 public:
  uint64_t height = 0;      // index of the tip block; mirrors "meta:h"
  uint32_t difficulty = 0;  // leading zero bits required; mirrors "meta:d"
  ChainWork work;           // of blocks 1..height
  ChainParams params;

  // Opens the store at `path` (created if missing): loads an existing chain,
  // migrates the legacy "chain.json" beside it once, or writes the genesis
  // block. Throws std::runtime_error if the store cannot be opened ("Failed
  // to open RocksDB: ...") or its height or difficulty cannot be read, and
  // StoreWriteError if a write fails. "chain.json" is taken only when it is
  // UTF-8 text that reads as a chain. The chain's notices go to `notices`
  // from the opening on. The store writes through `env` when one is given
  // (a test's file system), else the platform's.
  static Blockchain load_or_create(const std::filesystem::path& path,
                                   const ChainParams& params = ChainParams::production(), Notices notices = {},
                                   std::shared_ptr<rocksdb::Env> env = nullptr);
  // Opens an existing store for reading beside a node that holds it open;
  // sees the chain as it was when opened and never writes.
  static Blockchain open_read_only(const std::filesystem::path& path,
                                   const ChainParams& params = ChainParams::production(), Notices notices = {});

  Blockchain(Blockchain&&) noexcept;
  Blockchain& operator=(Blockchain&&) noexcept;
  ~Blockchain() override;

  // Queries.
  uint64_t tip_height() const override { return height; }
  std::optional<Block> block_at(uint64_t h) const override;
  // The block at `height`; throws "tip block must exist in DB" when absent.
  Block tip() const;
  // Heights start..min(end, height), ascending.
  std::vector<Block> blocks_range(uint64_t start, uint64_t end) const;
  // Up to `limit` blocks (a limit of 0 counts as 1), newest first, from
  // height - offset down; an offset above the height gives the genesis block
  // alone, except on a chain of height 0, where any offset but 0 gives none.
  std::vector<Block> blocks_paginated(uint64_t offset, uint64_t limit) const;
  // The chain as it stands now, readable without the chain lock.
  ChainSnapshot snapshot() const;
  // The account and transaction index of the chain as it stands.
  ChainIndex index() const;

  // Extends the chain by a block that arrives as news: checkpoint, header
  // (with the timestamp judged at `now_ms`, Unix milliseconds), reward,
  // signatures, then the ledger under the live rule. On any failure neither
  // the chain nor the ledger changes and the error is InvalidBlock; the
  // notice gives the reason (refusal_notice, core/block_rules.h).
  Result<void> apply_block(const Block& block, Ledger& ledger, uint64_t now_ms);
  // The same for a downloaded block: no clock check, the sync rule, and
  // notices only for checkpoint and header failures. A given precheck (the
  // block's, core/block_precheck.h) stands in for its header hash and
  // signature checks.
  Result<void> apply_block_ibd(const Block& block, Ledger& ledger, const BlockPrecheck* precheck = nullptr);
  // Replaces the blocks above the tail's fork point by the tail's blocks,
  // and `ledger` (this chain's) by the tail's, in one batch. Refused with a
  // notice, changing nothing, when this chain no longer holds the fork block,
  // or the fork point is below the guarding checkpoint and not 0. Returns the
  // removed blocks, newest first.
  Result<std::vector<Block>> adopt(const ChainTail& tail, Ledger& ledger);
  // Where `blocks` leave this chain: the leading blocks this chain holds
  // (the same hash at their height) are passed over; then the height where
  // the first of the rest (in list order) joins this chain. A list held
  // whole ends on this chain at its last block.
  std::optional<uint64_t> find_fork_point(const std::vector<Block>& blocks) const;
  // The difficulty a block on top of the one at `h` (at most the height)
  // must meet: the initial one below the first retarget height, else the
  // one kept after the last retarget height at or below `h`. Throws when
  // that entry is missing.
  uint32_t difficulty_at(uint64_t h) const;
  // The work of blocks 1..h (h at most the height), from the entry of the
  // last retarget height at or below `h`: one read. Throws when that entry
  // is missing.
  ChainWork work_at(uint64_t h) const;
  // What applying `block` (the one this chain holds at its index) replaced
  // in the ledger; none when the store keeps no undo for it.
  std::optional<LedgerUndo> undo_of(const Block& block) const;

 private:
  Blockchain(std::shared_ptr<rocksdb::DB> db, ChainParams params, Notices notices);
  static Blockchain open(const std::filesystem::path& path, const ChainParams& params, bool writable, Notices notices,
                         std::shared_ptr<rocksdb::Env> env);
  void load(bool writable, const std::filesystem::path& path);
  // At open: the difficulty and the work from the retarget entries,
  // computing them forward first when the store lacks them.
  void load_retargets(bool writable);
  Result<void> apply(const Block& block, Ledger& ledger, TxRule rule, std::optional<uint64_t> now_ms,
                     const BlockPrecheck* precheck = nullptr);
  // The one store write of every change: the blocks above `fork_height` up
  // to the tip (`removed`, newest first) deleted with their retarget and
  // index entries and undos, `added` put on with their `undos` (in the same
  // order), `retargets` (those of the added blocks) and their index entries,
  // the tip height and difficulty set, and the work of the new chain taken.
  // `tip_hash` is the new tip's.
  void write_change(uint64_t fork_height, const std::vector<Block>& removed, const std::vector<Block>& added,
                    const std::vector<LedgerUndo>& undos, const std::vector<Retarget>& retargets,
                    uint32_t new_difficulty, const ChainWork& new_work, const Hash32& tip_hash, const char* message);
  // At open: the index brought up to the tip when the store's is not.
  void load_index(bool writable);

  std::shared_ptr<rocksdb::DB> db_;  // shared with the snapshots
  Notices notices_;
};

// A branch forked from `chain` at `fork_height` (at most its height):
// Branch::fork_from with the chain's difficulty, work and undos there.
Branch branch_from(const Blockchain& chain, const Ledger& ledger, uint64_t fork_height);

// The header run of `blocks` (run_headers_from, core/branch.h) on `chain`
// from `fork_height`. Reads the fork block and, for the retargets of the
// first blocks, at most one block below it: the cost does not grow with the
// chain.
HeaderRun run_headers(const Blockchain& chain, uint64_t fork_height, const std::vector<Block>& blocks,
                      const std::vector<BlockPrecheck>& prechecks);

}  // namespace olvek::core
