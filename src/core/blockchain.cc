/*
 * Keeps the chain in RocksDB: blocks, undo records and retarget entries under 10-byte keys, beside
 * the height and difficulty under meta keys. Opening loads the chain, or creates it by migrating a
 * legacy chain.json or writing the genesis block, then checks the retarget entries and the account
 * index against the stored blocks. apply and adopt judge or take blocks, then call write_change,
 * which puts one operation into one batch and updates height, difficulty and work in memory only
 * after the write succeeds. Snapshots pin reads to one moment; branch_from and run_headers start
 * branches from the stored chain.
 */
#include "core/blockchain.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/branch.h"
#include "core/file.h"
#include "core/genesis.h"
#include "core/json.h"
#include "core/store_log.h"
#include "core/utf8.h"

namespace olvek::core {

namespace {

constexpr std::string_view kHeightKey = "meta:h";
constexpr std::string_view kDifficultyKey = "meta:d";

// Ten bytes: a prefix letter, ':' and the height as 8 little-endian bytes, so block 258 is 'b',
// ':', 0x02, 0x01 and six zero bytes.
struct BlockKey {
  std::array<char, 10> bytes;
  rocksdb::Slice slice() const { return {bytes.data(), bytes.size()}; }
};

BlockKey height_key(char prefix, uint64_t height) {
  BlockKey key;
  key.bytes[0] = prefix;
  key.bytes[1] = ':';
  store_u64_le(reinterpret_cast<uint8_t*>(key.bytes.data() + 2), height);
  return key;
}

BlockKey block_key(uint64_t height) { return height_key('b', height); }
BlockKey retarget_key(uint64_t height) { return height_key('d', height); }
BlockKey undo_key(uint64_t height) { return height_key('u', height); }

// A retarget entry: the difficulty after the block, the block's hash, then
// the chain's work up to and with the block. Entries written before the
// work was kept end after the hash.
constexpr size_t kRetargetWithoutWorkSize = 4 + 32;
constexpr size_t kRetargetValueSize = kRetargetWithoutWorkSize + ChainWork::kEncodedSize;

// The stored hash ties the entry to the block it was computed for; load_retargets trusts the top
// entry only while that hash is still the block at its height.
std::array<char, kRetargetValueSize> retarget_value(const Retarget& retarget, const Hash32& block_hash) {
  std::array<char, kRetargetValueSize> out;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(retarget.difficulty >> (8 * i));
  std::copy(block_hash.begin(), block_hash.end(), out.begin() + 4);
  retarget.work.encode(reinterpret_cast<uint8_t*>(out.data() + kRetargetWithoutWorkSize));
  return out;
}

struct StoredRetarget {
  uint32_t difficulty = 0;
  Hash32 block_hash{};
  std::optional<ChainWork> work;  // none in an entry written without it
};

std::optional<StoredRetarget> read_retarget(rocksdb::DB& db, uint64_t height) {
  std::string value;
  if (!db.Get(rocksdb::ReadOptions(), retarget_key(height).slice(), &value).ok()) return std::nullopt;
  // Any other length is read as no entry, the same as a failed read.
  if (value.size() != kRetargetValueSize && value.size() != kRetargetWithoutWorkSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  StoredRetarget stored;
  stored.difficulty = load_u32_le(bytes);
  std::copy(bytes + 4, bytes + kRetargetWithoutWorkSize, stored.block_hash.begin());
  // Only a full-size entry carries work; work_at stops on an entry without it.
  if (value.size() == kRetargetValueSize) stored.work = ChainWork::decode(bytes + kRetargetWithoutWorkSize);
  return stored;
}

// The highest retarget height at or below `h`.
uint64_t retarget_height_below(uint64_t h) { return h - h % RETARGET_INTERVAL; }

rocksdb::Slice slice_of(std::string_view s) { return {s.data(), s.size()}; }
rocksdb::Slice slice_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::array<char, 8> u64_value(uint64_t v) {
  std::array<char, 8> out;
  store_u64_le(reinterpret_cast<uint8_t*>(out.data()), v);
  return out;
}

std::array<char, 4> u32_value(uint32_t v) {
  std::array<char, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The slice points into the array; a batch Put copies the bytes, so a temporary array passed
// straight into Put is enough.
template <size_t N>
rocksdb::Slice slice_of(const std::array<char, N>& a) {
  return {a.data(), N};
}

// Thrown as std::runtime_error, unlike write failures, which write_or_stop throws as
// StoreWriteError.
[[noreturn]] void stop(const std::string& message) { throw std::runtime_error(message); }

// One batch per operation: the store holds either all of it or none.
void write_or_stop(rocksdb::DB& db, rocksdb::WriteBatch& batch, const char* message) {
  rocksdb::Status status = db.Write(rocksdb::WriteOptions(), &batch);
  if (!status.ok()) throw StoreWriteError(std::string(message) + ": " + status.ToString());
}

}  // namespace

Blockchain::Blockchain(std::shared_ptr<rocksdb::DB> db, ChainParams chain_params, Notices notices)
    : params(std::move(chain_params)), db_(std::move(db)), notices_(std::move(notices)) {}

Blockchain::Blockchain(Blockchain&&) noexcept = default;
Blockchain& Blockchain::operator=(Blockchain&&) noexcept = default;
Blockchain::~Blockchain() = default;

Blockchain Blockchain::load_or_create(const std::filesystem::path& path, const ChainParams& params, Notices notices,
                                      std::shared_ptr<rocksdb::Env> env) {
  return open(path, params, true, std::move(notices), std::move(env));
}

// The read-only form neither creates a store nor takes an environment, and load stops on a store
// that holds no chain.
Blockchain Blockchain::open_read_only(const std::filesystem::path& path, const ChainParams& params, Notices notices) {
  return open(path, params, false, std::move(notices), nullptr);
}

Blockchain Blockchain::open(const std::filesystem::path& path, const ChainParams& params, bool writable,
                            Notices notices, std::shared_ptr<rocksdb::Env> env) {
  rocksdb::Options options;
  // Only a writable open may create the store; a read-only open of a missing store fails and
  // stops.
  options.create_if_missing = writable;
  options.max_open_files = CHAIN_STORE_OPEN_FILES;
  if (env) options.env = env.get();
  // Recent blocks are read again and again (the account and block pages,
  // peers downloading the tip): their stored bytes are kept whole, so such a
  // read skips the search through the table files.
  options.row_cache = rocksdb::NewLRUCache(CHAIN_ROW_CACHE_BYTES);
  // A reader keeps no log of its own (the library opens none for it).
  if (writable) options.info_log = open_store_log(path);
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = writable ? rocksdb::DB::Open(options, path.string(), &raw)
                                    : rocksdb::DB::OpenForReadOnly(options, path.string(), &raw);
  if (!status.ok()) stop("Failed to open RocksDB: " + status.ToString());
  // The environment lives as long as the database, snapshots included.
  Blockchain chain(std::shared_ptr<rocksdb::DB>(raw, [env](rocksdb::DB* db) { delete db; }), params,
                   std::move(notices));
  // load needs the path to find the legacy chain.json beside the store.
  chain.load(writable, path);
  return chain;
}

namespace {

// The single-file chain that came before the store.
struct LegacyChain {
  // In file order, which may repeat a height; migration keeps the later block.
  std::vector<Block> blocks;
  uint32_t difficulty = 0;
};

constexpr JsonField<LegacyChain> kLegacyChainFields[] = {
    json_field<&LegacyChain::blocks>("blocks"),
    json_field<&LegacyChain::difficulty>("difficulty"),
};
constexpr JsonRecord<LegacyChain> kLegacyChain{"struct LegacyChain", kLegacyChainFields};

bool json_read(JsonReader& r, LegacyChain& chain) { return read_record(r, kLegacyChain, chain); }

// "chain.json" is read as text: content that is not UTF-8 is no chain.
std::optional<LegacyChain> read_legacy_chain(const std::filesystem::path& path) {
  // An unreadable file, text that is not UTF-8 or JSON that is not a chain all count as no file,
  // and load then writes a fresh genesis chain instead.
  IoResult<std::string> text = read_file(path);
  if (!text || !is_utf8(*text)) return std::nullopt;
  LegacyChain chain;
  JsonError error;
  if (!json_decode(std::string_view(*text), chain, error)) return std::nullopt;
  return chain;
}

// The first height from 0 to `height` that no block of the list holds.
std::optional<uint64_t> first_missing_height(const std::vector<Block>& blocks, uint64_t height) {
  // Collects the distinct indexes up to `height` in order and returns the first gap: {0, 1, 3}
  // with height 3 gives [0, 1, 3] and returns 2; {0, 1, 2} with height 4 returns 3; {0, 0, 1} with
  // height 1 returns none, since duplicates are dropped. Blocks above `height` are ignored.
  std::vector<uint64_t> present;
  present.reserve(blocks.size());
  for (const Block& block : blocks) {
    if (block.index <= height) present.push_back(block.index);
  }
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  for (uint64_t h = 0; h < present.size(); ++h) {
    if (present[h] != h) return h;
  }
  if (present.size() <= height) return present.size();
  return std::nullopt;
}

// Migrates "chain.json" beside the store, once: the blocks under their own
// indexes, the height of the last listed block and the file's difficulty,
// in one batch. False when there is no file that reads as a chain.
bool migrate_legacy_chain(rocksdb::DB& db, const std::filesystem::path& store, const Notices& notices, uint64_t& height,
                          uint32_t& difficulty) {
  std::filesystem::path path = store;
  // The store path with its extension replaced or added: a store at "data/chain" reads
  // "data/chain.json".
  std::optional<LegacyChain> legacy = read_legacy_chain(path.replace_extension("json"));
  if (!legacy) return false;
  notice(notices, NoticeLevel::Info,
         "[CHAIN] Migrating chain.json (" + std::to_string(legacy->blocks.size()) + " blocks) → RocksDB…");
  // An empty list gives last 0, for which first_missing_height reports height 0, so an empty
  // chain.json stops here.
  const uint64_t last = legacy->blocks.empty() ? 0 : legacy->blocks.back().index;
  // A store whose height claims blocks it lacks fails at its first use.
  if (std::optional<uint64_t> missing = first_missing_height(legacy->blocks, last)) {
    stop("chain.json holds no block at height " + std::to_string(*missing));
  }
  rocksdb::WriteBatch batch;
  // A later Put of the same key in one batch replaces the earlier, as the map replaces its entry,
  // so the index is given the same block the store keeps.
  std::map<uint64_t, const Block*> stored;  // a later block at a height replaces an earlier one
  for (const Block& block : legacy->blocks) {
    batch.Put(block_key(block.index).slice(), slice_of(block.encode_binary()));
    stored[block.index] = &block;
  }
  std::vector<Block> chain;
  // Cannot miss: the gap check above proved every height from 0 to last is listed.
  for (uint64_t h = 0; h <= last; ++h) chain.push_back(*stored.at(h));
  index_change(db, batch, {}, chain, IndexedTip{last, chain.back().hash});
  batch.Put(slice_of(kHeightKey), slice_of(u64_value(last)));
  batch.Put(slice_of(kDifficultyKey), slice_of(u32_value(legacy->difficulty)));
  write_or_stop(db, batch, "rocksdb put");
  height = last;
  // Taken as the file states it; load_retargets runs next and replaces it when the blocks give
  // another.
  difficulty = legacy->difficulty;
  notice(notices, NoticeLevel::Info, "[CHAIN] Migration complete — height: " + std::to_string(height));
  return true;
}

}  // namespace

void Blockchain::load(bool writable, const std::filesystem::path& path) {
  std::string value;
  // A found meta:h means an existing chain; only NotFound leads on to migration or genesis.
  rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), slice_of(kHeightKey), &value);
  if (status.ok()) {
    // A malformed height would point the chain at the wrong blocks.
    if (value.size() != 8) {
      stop("Malformed meta:h in the chain store: " + std::to_string(value.size()) + " bytes, expected 8");
    }
    height = load_u64_le(reinterpret_cast<const uint8_t*>(value.data()));
    // A chain above genesis without meta:d falls back to the initial difficulty, which
    // load_retargets then checks against the blocks.
    if (height > 0) {
      status = db_->Get(rocksdb::ReadOptions(), slice_of(kDifficultyKey), &value);
      if (status.IsNotFound()) {
        difficulty = params.initial_difficulty;
      } else if (!status.ok()) {
        stop("Failed to read meta:d: " + status.ToString());
      } else if (value.size() != 4) {
        stop("Malformed meta:d in the chain store: " + std::to_string(value.size()) + " bytes, expected 4");
      } else {
        difficulty = load_u32_le(reinterpret_cast<const uint8_t*>(value.data()));
      }
    } else {
      difficulty = params.initial_difficulty;
      // A height-0 chain always takes the initial difficulty; only a writable store records it.
      if (writable) {
        db_->Put(rocksdb::WriteOptions(), slice_of(kDifficultyKey), slice_of(u32_value(difficulty)));
      }
    }
    // load_retargets sets the work and may correct the difficulty; both it and load_index run on
    // every path that finds or migrates a chain.
    load_retargets(writable);
    load_index(writable);
    notice(notices_, NoticeLevel::Info,
           "[CHAIN] Loaded from RocksDB — height: " + std::to_string(height) + ", diff: " + std::to_string(difficulty) +
               " bits");
    return;
  }
  // Only a store that certainly holds no chain may be given a new one.
  if (!status.IsNotFound()) stop("Failed to read meta:h: " + status.ToString());
  // A read-only open can neither migrate nor write genesis, so an empty store stops it.
  if (!writable) stop("The chain store holds no chain yet");

  if (migrate_legacy_chain(*db_, path, notices_, height, difficulty)) {
    load_retargets(writable);
    load_index(writable);
    return;
  }

  // Genesis, the meta keys and its index entries go in one batch, so a failed write leaves no
  // meta:h behind.
  Block genesis = genesis_block();
  rocksdb::WriteBatch batch;
  batch.Put(block_key(0).slice(), slice_of(genesis.encode_binary()));
  batch.Put(slice_of(kHeightKey), slice_of(u64_value(0)));
  batch.Put(slice_of(kDifficultyKey), slice_of(u32_value(params.initial_difficulty)));
  index_change(*db_, batch, {}, {genesis}, IndexedTip{0, genesis.hash});
  write_or_stop(*db_, batch, "rocksdb put genesis");
  height = 0;
  difficulty = params.initial_difficulty;
  notice(notices_, NoticeLevel::Info, "[CHAIN] Fresh chain — genesis written to RocksDB");
}

namespace {

// A failed read and bytes that do not decode both give no block, so callers cannot tell a missing
// block from an unreadable one.
std::optional<Block> read_block(rocksdb::DB& db, const rocksdb::ReadOptions& options, uint64_t h) {
  rocksdb::PinnableSlice value;
  rocksdb::Status status = db.Get(options, db.DefaultColumnFamily(), block_key(h).slice(), &value);
  if (!status.ok()) return std::nullopt;
  Result<Block> block = Block::decode_binary(ByteView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  if (!block) return std::nullopt;
  return std::move(block).value();
}

}  // namespace

// Reads the store as it is now, unlike ChainSnapshot::block_at.
std::optional<Block> Blockchain::block_at(uint64_t h) const { return read_block(*db_, rocksdb::ReadOptions(), h); }

// The height of this moment is kept beside a RocksDB snapshot, so the snapshot's reads stay
// matched to that height while the chain writes on.
ChainSnapshot Blockchain::snapshot() const { return ChainSnapshot(db_, height); }

ChainIndex Blockchain::index() const { return ChainIndex(*db_); }

ChainIndex ChainSnapshot::index() const { return ChainIndex(*db_, snapshot_); }

// Holding the shared database keeps it open for as long as the snapshot lives.
ChainSnapshot::ChainSnapshot(std::shared_ptr<rocksdb::DB> db, uint64_t height)
    : db_(std::move(db)), snapshot_(db_->GetSnapshot()), height_(height) {}

// The moved-from snapshot is left null so its destructor releases nothing.
ChainSnapshot::ChainSnapshot(ChainSnapshot&& other) noexcept
    : db_(std::move(other.db_)), snapshot_(std::exchange(other.snapshot_, nullptr)), height_(other.height_) {}

// The self-check keeps a self-move from releasing the snapshot it would then keep.
ChainSnapshot& ChainSnapshot::operator=(ChainSnapshot&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    snapshot_ = std::exchange(other.snapshot_, nullptr);
    height_ = other.height_;
  }
  return *this;
}

ChainSnapshot::~ChainSnapshot() { release(); }

// Clearing the pointer makes a second release do nothing.
void ChainSnapshot::release() {
  if (snapshot_ != nullptr) db_->ReleaseSnapshot(snapshot_);
  snapshot_ = nullptr;
}

std::optional<Block> ChainSnapshot::block_at(uint64_t h) const {
  rocksdb::ReadOptions options;
  options.snapshot = snapshot_;
  return read_block(*db_, options, h);
}

// The tip that meta:h names must be readable; its absence throws.
Block Blockchain::tip() const {
  std::optional<Block> block = block_at(height);
  if (!block) stop("tip block must exist in DB");
  return std::move(*block);
}

// Inclusive of both ends, with `end` cut to the tip: start 5 and end 100 at height 8 give blocks 5
// to 8. Unreadable heights are skipped, so fewer blocks may come back; the reservation is capped
// at 1024.
std::vector<Block> Blockchain::blocks_range(uint64_t start, uint64_t end) const {
  std::vector<Block> blocks;
  uint64_t last = std::min(end, height);
  if (start > last) return blocks;
  blocks.reserve(std::min<uint64_t>(last - start + 1, 1024));
  for (uint64_t h = start; h <= last; ++h) {
    if (std::optional<Block> block = block_at(h)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

// Newest first, counted back from the tip: at height 100, offset 10 and limit 5 give blocks 90
// down to 86. A limit of 0 is taken as 1, and an offset past the tip of a longer chain gives top 0
// and so block 0 alone.
std::vector<Block> Blockchain::blocks_paginated(uint64_t offset, uint64_t limit) const {
  std::vector<Block> blocks;
  // At height 0 only offset 0 returns anything, the genesis block.
  if (height == 0 && offset != 0) return blocks;
  uint64_t top = offset > height ? 0 : height - offset;
  uint64_t count = std::min(std::max<uint64_t>(limit, 1), top + 1);
  blocks.reserve(std::min<uint64_t>(count, 1024));
  for (uint64_t i = 0; i < count; ++i) {
    if (std::optional<Block> block = block_at(top - i)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

// The live rule, with the block's timestamp checked against now_ms.
Result<void> Blockchain::apply_block(const Block& block, Ledger& ledger, uint64_t now_ms) {
  return apply(block, ledger, TxRule::Live, now_ms);
}

// The sync rule: no clock check, fewer notices, and a precheck that may stand in for the header
// hash and signatures.
Result<void> Blockchain::apply_block_ibd(const Block& block, Ledger& ledger, const BlockPrecheck* precheck) {
  return apply(block, ledger, TxRule::Sync, std::nullopt, precheck);
}

Result<void> Blockchain::apply(const Block& block, Ledger& ledger, TxRule rule, std::optional<uint64_t> now_ms,
                               const BlockPrecheck* precheck) {
  // The block is judged against the stored tip at the current difficulty; the retarget reads
  // earlier blocks straight from the store.
  const Block previous = tip();
  const EarlierBlock earlier = [this](uint64_t h) { return block_at(h); };
  LedgerUndo undo;
  BlockVerdict<uint32_t> next = check_and_apply_block(params, block, BlockSlot{previous, difficulty, earlier}, rule,
                                                      now_ms, ledger, undo, precheck);
  // A refusal becomes a warning only when refusal_notice gives a line, but every refusal returns
  // invalid_block.
  if (!next) {
    if (std::optional<std::string> line = refusal_notice(block.index, rule, next.error())) {
      notice(notices_, NoticeLevel::Warn, *line);
    }
    return OlvekError::invalid_block();
  }
  // The block's work counts at the difficulty it had to meet, not at the one it leaves.
  const ChainWork new_work = work + ChainWork::of_block(difficulty);
  std::vector<Retarget> retargets;
  // Blocks at retarget heights get an entry with the difficulty after them and the chain's work
  // including them.
  if (block.index % RETARGET_INTERVAL == 0) retargets.push_back(Retarget{block.index, *next, new_work});
  // The ledger already holds the block's effects; if the store write throws they are rolled back,
  // so ledger and store keep the same tip, and the error goes on.
  try {
    write_change(height, {}, {block}, {undo}, retargets, *next, new_work, block.hash, "rocksdb put block");
  } catch (...) {
    ledger.roll_back(undo);
    throw;
  }
  // The ledger's tip moves only once the block is stored.
  ledger.tip = LedgerTip{block.index, block.hash};
  return {};
}

// Heights above fork_height up to the tip lose their block, undo and retarget entries; then each
// added block is put with its undo record, which starts with the block's hash so undo_of can tell
// a stale entry. `undos` must match `added` one to one.
void Blockchain::write_change(uint64_t fork_height, const std::vector<Block>& removed, const std::vector<Block>& added,
                              const std::vector<LedgerUndo>& undos, const std::vector<Retarget>& retargets,
                              uint32_t new_difficulty, const ChainWork& new_work, const Hash32& tip_hash,
                              const char* message) {
  rocksdb::WriteBatch batch;
  // From height 32 down to fork 18, blocks and undos 32 to 19 go, with the retarget entries at 30
  // and 20.
  for (uint64_t h = height; h > fork_height; --h) {
    batch.Delete(block_key(h).slice());
    batch.Delete(undo_key(h).slice());
    if (h % RETARGET_INTERVAL == 0) batch.Delete(retarget_key(h).slice());
  }
  for (size_t i = 0; i < added.size(); ++i) {
    const Block& block = added[i];
    batch.Put(block_key(block.index).slice(), slice_of(block.encode_binary()));
    Bytes undo(block.hash.begin(), block.hash.end());
    const Bytes states = encode_undo(undos.at(i));
    undo.insert(undo.end(), states.begin(), states.end());
    batch.Put(undo_key(block.index).slice(), slice_of(undo));
  }
  for (const Retarget& retarget : retargets) {
    // A retarget's block is found by its offset from the first added block, so `added` must hold
    // consecutive heights including every retarget height given.
    const Block& block = added.at(retarget.height - added.front().index);
    batch.Put(retarget_key(retarget.height).slice(), slice_of(retarget_value(retarget, block.hash)));
  }
  // With nothing added, the chain is cut back to the fork height.
  const uint64_t new_height = added.empty() ? fork_height : added.back().index;
  index_change(*db_, batch, removed, added, IndexedTip{new_height, tip_hash});
  batch.Put(slice_of(kHeightKey), slice_of(u64_value(new_height)));
  batch.Put(slice_of(kDifficultyKey), slice_of(u32_value(new_difficulty)));
  write_or_stop(*db_, batch, message);
  // Memory follows the store only after the batch is written; a thrown write leaves both as they
  // were.
  height = new_height;
  difficulty = new_difficulty;
  work = new_work;
}

// The difficulty the block after `h` must meet: at or above the tip the current one, below the
// first retarget height the initial one, otherwise the entry at the retarget height at or under
// `h`, so h = 37 reads the entry at 30.
uint32_t Blockchain::difficulty_at(uint64_t h) const {
  if (h >= height) return difficulty;
  if (h < RETARGET_INTERVAL) return params.initial_difficulty;
  const uint64_t retarget = retarget_height_below(h);
  std::optional<StoredRetarget> stored = read_retarget(*db_, retarget);
  if (!stored) stop("retarget: the difficulty after block " + std::to_string(retarget) + " must exist in DB");
  return stored->difficulty;
}

// The work of blocks 1 to h, block 0 adding none: h = 7 gives seven blocks at the initial
// difficulty; h = 37 gives the work stored at 30 plus seven blocks at the difficulty after 30.
ChainWork Blockchain::work_at(uint64_t h) const {
  if (h >= height) return work;
  if (h < RETARGET_INTERVAL) return ChainWork::of_block(params.initial_difficulty).times(h);
  const uint64_t retarget = retarget_height_below(h);
  std::optional<StoredRetarget> stored = read_retarget(*db_, retarget);
  if (!stored || !stored->work) {
    stop("retarget: the work up to block " + std::to_string(retarget) + " must exist in DB");
  }
  return *stored->work + ChainWork::of_block(stored->difficulty).times(h - retarget);
}

std::optional<LedgerUndo> Blockchain::undo_of(const Block& block) const {
  std::string value;
  // No entry, a hash prefix of another block, or bytes that do not decode all give no undo.
  if (!db_->Get(rocksdb::ReadOptions(), undo_key(block.index).slice(), &value).ok()) return std::nullopt;
  const ByteView bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  // An entry left by a writer that did not keep undos belongs to another block.
  if (bytes.size() < block.hash.size() || !std::equal(block.hash.begin(), block.hash.end(), bytes.begin())) {
    return std::nullopt;
  }
  Result<LedgerUndo> undo = decode_undo(bytes.subspan(block.hash.size()));
  if (!undo) return std::nullopt;
  return std::move(undo).value();
}

// Sets `work` and checks `difficulty` against the blocks: the entry at the top retarget height is
// taken when it has work and still names the block at its height; otherwise every entry is
// recomputed from block 0. At height 57 the top is 50.
void Blockchain::load_retargets(bool writable) {
  // Below the first retarget height the difficulty never changed, so the work is `height` blocks
  // at the initial difficulty and there are no entries.
  if (height < RETARGET_INTERVAL) {
    work = ChainWork::of_block(params.initial_difficulty).times(height);
    return;
  }
  const uint64_t top = retarget_height_below(height);
  // Blocks are linked by hash: an entry whose block is still the one at its
  // height vouches for every entry below it, which the same writer kept.
  std::optional<Block> top_block = block_at(top);
  std::optional<StoredRetarget> stored = read_retarget(*db_, top);
  uint32_t computed = params.initial_difficulty;
  ChainWork computed_work;  // up to and with block `top`
  rocksdb::WriteBatch batch;
  if (stored && stored->work && top_block && stored->block_hash == top_block->hash) {
    computed = stored->difficulty;
    computed_work = *stored->work;
  } else {
    // Forward from the genesis block, as every node that downloads the
    // chain computes it; a store that lost a block keeps what it recorded.
    std::optional<Block> oldest = block_at(0);
    // `oldest` holds the previous retarget block, which is exactly the block difficulty_after asks
    // for: at h = 20 it hands over block 10.
    for (uint64_t h = RETARGET_INTERVAL; h <= top; h += RETARGET_INTERVAL) {
      std::optional<Block> block = block_at(h);
      // A missing block stops the recompute before anything is written, and the difficulty stays
      // as read from meta:d.
      if (!oldest || !block) {
        notice(notices_, NoticeLevel::Warn,
               "[CHAIN] Retarget entries not computed: block " + std::to_string(oldest ? h : h - RETARGET_INTERVAL) +
                   " is missing");
        return;
      }
      const EarlierBlock earlier = [&](uint64_t) { return oldest; };
      // The blocks up to this one met the difficulty the last retarget left.
      computed_work += ChainWork::of_block(computed).times(RETARGET_INTERVAL);
      computed = difficulty_after(*block, computed, earlier);
      batch.Put(retarget_key(h).slice(), slice_of(retarget_value(Retarget{h, computed, computed_work}, block->hash)));
      oldest = std::move(block);
    }
    notice(notices_, NoticeLevel::Info,
           "[CHAIN] Retarget entries computed for " + std::to_string(top / RETARGET_INTERVAL) + " heights");
  }
  // Blocks above the top retarget height met the difficulty after it: height 57 adds seven such
  // blocks to the work at 50.
  work = computed_work + ChainWork::of_block(computed).times(height - top);
  // Nothing differs and nothing was recomputed, so nothing is written.
  if (computed == difficulty && batch.Count() == 0) return;
  if (computed != difficulty) {
    notice(notices_, NoticeLevel::Warn,
           "[CHAIN] Difficulty " + std::to_string(difficulty) + " as stored is not the chain's own: taking " +
               std::to_string(computed));
  }
  difficulty = computed;
  // A read-only store corrects its difficulty in memory alone.
  if (!writable) return;
  batch.Put(slice_of(kDifficultyKey), slice_of(u32_value(difficulty)));
  write_or_stop(*db_, batch, "rocksdb put retargets");
}

namespace {

// Blocks indexed in one batch while a store's index is brought up to date.
constexpr uint64_t kIndexBuildBatch = 1000;

}  // namespace

// Brings the account and transaction index up to the tip: from the block after its recorded tip
// when that block still has the recorded hash, else from block 0 after clearing it. Each batch of
// up to kIndexBuildBatch blocks records its last block as the indexed tip, so a build cut short
// resumes after the last written batch; height 2500 from 0 writes 0–999, 1000–1999 and 2000–2500.
void Blockchain::load_index(bool writable) {
  if (!writable) return;
  // Blocks are linked by hash: an index written for a block that is still
  // the one at its height vouches for every entry below it, which the same
  // writer kept with their blocks.
  const std::optional<IndexedTip> indexed = index().indexed_tip();
  std::optional<Block> at;
  // A recorded tip above the chain's height is never vouched for, and the index is rebuilt.
  if (indexed && indexed->height <= height) at = block_at(indexed->height);
  const bool vouched = at && at->hash == indexed->hash;
  if (vouched && indexed->height == height) return;
  const uint64_t from = vouched ? indexed->height + 1 : 0;
  if (!vouched) {
    rocksdb::WriteBatch cleared;
    clear_index(cleared);
    write_or_stop(*db_, cleared, "rocksdb put index");
  }
  uint64_t indexed_blocks = 0;
  for (uint64_t first = from; first <= height; first += kIndexBuildBatch) {
    std::vector<Block> blocks;
    for (uint64_t h = first; h <= std::min(height, first + kIndexBuildBatch - 1); ++h) {
      // Unreadable blocks are skipped, so a batch may hold fewer.
      if (std::optional<Block> block = block_at(h)) blocks.push_back(std::move(*block));
    }
    if (blocks.empty()) continue;
    rocksdb::WriteBatch batch;
    index_change(*db_, batch, {}, blocks, IndexedTip{blocks.back().index, blocks.back().hash});
    write_or_stop(*db_, batch, "rocksdb put index");
    indexed_blocks += blocks.size();
  }
  // A store without its blocks has nothing to index, and says so elsewhere.
  if (indexed_blocks == 0) return;
  notice(notices_, NoticeLevel::Info,
         from == 0 ? "[CHAIN] Account and transaction index built for " + std::to_string(indexed_blocks) + " blocks"
                   : "[CHAIN] Account and transaction index brought up to date: blocks " + std::to_string(from) +
                         " to " + std::to_string(height));
}

namespace {

// No revert goes below the highest checkpoint at or under the tip, except a
// full resync to the genesis block.
bool guarded(const ChainParams& params, const Notices& notices, uint64_t height, uint64_t target) {
  // A target of 0 is always allowed; otherwise it must not fall below the guarding checkpoint:
  // with a guard at 1000, target 900 is refused and 1000 passes.
  std::optional<uint64_t> guard = params.guarding_checkpoint(height);
  if (!guard || target == 0 || target >= *guard) return false;
  notice(notices, NoticeLevel::Warn,
         "[REORG] Refused: target " + std::to_string(target) + " is below checkpoint " + std::to_string(*guard));
  return true;
}

}  // namespace

// Replaces the blocks above the tail's fork with the tail's blocks and returns the replaced ones,
// newest first. The fork block must be at or under the tip and still have the hash the tail names.
Result<std::vector<Block>> Blockchain::adopt(const ChainTail& tail, Ledger& ledger) {
  std::optional<Block> fork = block_at(tail.fork_height);
  if (tail.fork_height > height || !fork || fork->hash != tail.fork_hash) {
    notice(notices_, NoticeLevel::Warn,
           "[REORG] Refused: the chain no longer holds the branch's fork block #" + std::to_string(tail.fork_height));
    return OlvekError::invalid_block();
  }
  if (guarded(params, notices_, height, tail.fork_height)) return OlvekError::invalid_block();
  std::vector<Block> removed;
  removed.reserve(height - tail.fork_height);
  for (uint64_t h = height; h > tail.fork_height; --h) {
    std::optional<Block> block = block_at(h);
    if (!block) stop("block " + std::to_string(h) + " must exist in DB");
    removed.push_back(std::move(*block));
  }
  // An empty tail cuts the chain back to the fork, whose hash becomes the tip's.
  const bool adds = !tail.blocks.empty();
  write_change(tail.fork_height, removed, tail.blocks, tail.undos, tail.retargets, tail.difficulty, tail.work,
               adds ? tail.blocks.back().hash : tail.fork_hash, adds ? "rocksdb put block" : "rocksdb delete block");
  // A tail from the genesis block starts from the premine, not from this
  // ledger walked back: accounts that no block explains (a ledger migrated
  // from "ledger.json") go too, so it is taken whole.
  if (tail.fork_height == 0) {
    ledger = tail.ledger;
  } else {
    ledger.take_branch(tail.ledger, removed, tail.blocks);
  }
  return removed;
}

// Skips the given blocks already stored with the same hash, then returns the height below the
// first remaining block whose prev_hash is the stored block there. With blocks 15 to 25 where 15
// to 17 match and 18's prev_hash is stored block 17's hash, the fork is 17. All matching gives the
// last given height; an empty list or no link gives none.
std::optional<uint64_t> Blockchain::find_fork_point(const std::vector<Block>& blocks) const {
  auto first_new = blocks.begin();
  for (; first_new != blocks.end(); ++first_new) {
    std::optional<Block> local = block_at(first_new->index);
    if (!local || local->hash != first_new->hash) break;
  }
  if (first_new == blocks.end()) {
    if (blocks.empty()) return std::nullopt;
    return blocks.back().index;
  }
  for (auto block = first_new; block != blocks.end(); ++block) {
    // A block at index 0 links to nothing, so a differing genesis makes 0 the fork.
    if (block->index == 0) return 0;
    std::optional<Block> local = block_at(block->index - 1);
    if (local && local->hash == block->prev_hash) return block->index - 1;
  }
  return std::nullopt;
}

// The fork height is cut to the tip; the fork point carries the difficulty the block after it must
// meet and the work up to it, and the branch reads past ledger states through undo_of.
Branch branch_from(const Blockchain& chain, const Ledger& ledger, uint64_t fork_height) {
  const uint64_t at = std::min(fork_height, chain.height);
  return Branch::fork_from(chain, chain.params, ForkPoint{at, chain.difficulty_at(at), chain.work_at(at)}, ledger,
                           [&chain](const Block& block) { return chain.undo_of(block); });
}

HeaderRun run_headers(const Blockchain& chain, uint64_t fork_height, const std::vector<Block>& blocks,
                      const std::vector<BlockPrecheck>& prechecks) {
  std::optional<Block> fork_block = chain.block_at(fork_height);
  // Without the fork block nothing can be checked: the run reaches the fork height and fails at
  // the first given block above it.
  if (!fork_block) {
    HeaderRun run;
    run.reached = fork_height;
    const auto first =
        std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.index > fork_height; });
    if (first != blocks.end()) run.failed = first->index;
    return run;
  }
  const EarlierBlock below = [&](uint64_t h) { return chain.block_at(h); };
  // The header checks start from the stored fork block at the difficulty after it, reading earlier
  // blocks from the store.
  return run_headers_from(chain.params, *fork_block, chain.difficulty_at(fork_height), below, blocks, prechecks);
}

}  // namespace olvek::core
