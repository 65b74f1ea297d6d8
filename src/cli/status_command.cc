#include "cli/status_command.h"

#include <exception>
#include <functional>
#include <variant>

#include "cli/banner.h"
#include "cli/data_dir.h"
#include "cli/formatted.h"
#include "core/amount.h"
#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/chain_params.h"
#include "core/clock.h"
#include "core/file.h"
#include "core/ledger.h"
#include "core/notices.h"
#include "core/wallet.h"
#include "node/state_file.h"

namespace olvek::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDash = "—";
constexpr size_t kShortHashChars = 10;
constexpr const char* kNotRunning = " (node not running)";
constexpr const char* kNoStatusFile = " (the running node has written no status file; in pool mode it writes none)";

std::string rule() { return " " + repeated("─", 49) + "\n"; }

// The first ten characters and "…"; a shorter text whole. The snapshot's
// text is UTF-8, so characters are counted, not bytes.
std::string short_hash(const std::string& hash) {
  size_t chars = 0;
  size_t end = 0;
  for (; end < hash.size(); ++end) {
    bool starts_char = (static_cast<unsigned char>(hash[end]) & 0xC0) != 0x80;
    if (!starts_char) continue;
    if (chars == kShortHashChars) break;
    ++chars;
  }
  if (chars < kShortHashChars) return hash;
  return hash.substr(0, end) + "…";
}

// Seconds since the snapshot was written; 0 for one dated in the future or
// an unreadable clock.
uint64_t snapshot_age(uint64_t updated_at, std::optional<uint64_t> now_secs) {
  return now_secs && *now_secs > updated_at ? *now_secs - updated_at : 0;
}

// The chain store's tip and difficulty.
struct StoredTip {
  uint64_t height = 0;
  std::string hash;  // 64 lower-case hex digits
  uint32_t difficulty = 0;
};

// What the chain files hold, read with neither written: the store opened
// read-only (a running node may hold it) and the ledger loaded without
// saving. Where the store is absent or cannot be read, the ledger comes from
// "ledger.bin" alone.
struct ChainFiles {
  bool store_present = false;          // "chain.db" is there
  bool present = false;                // "chain.db" or "ledger.bin" is there
  std::optional<StoredTip> tip;        // absent when the store is absent or cannot be read
  std::optional<core::Ledger> ledger;  // absent when neither source can be read
};

// "ledger.bin" decoded on its own, without a chain to check it against.
std::optional<core::Ledger> ledger_file_alone(const fs::path& ledger_path) {
  core::IoResult<std::string> bytes = core::read_file(ledger_path);
  if (!bytes) return std::nullopt;
  core::Result<core::AccountMap> accounts = core::decode_ledger_map(core::as_bytes(*bytes));
  if (!accounts) return std::nullopt;
  return core::Ledger{std::move(accounts).value(), std::nullopt};
}

// The store is closed on return.
ChainFiles read_chain_files(const fs::path& data_dir) {
  const fs::path chain_path = data_dir / "chain.db", ledger_path = data_dir / "ledger.bin";
  ChainFiles files;
  files.store_present = path_exists(chain_path);
  files.present = files.store_present || path_exists(ledger_path);
  if (files.store_present) {
    try {
      const core::Notices notices = core::notices_on_stderr();
      core::Blockchain chain = core::Blockchain::open_read_only(chain_path, core::ChainParams::production(), notices);
      files.tip = StoredTip{chain.height, core::to_hex(chain.tip().hash), chain.difficulty};
      files.ledger = core::Ledger::load_read_only(ledger_path, chain, notices);
      return files;
    } catch (const std::exception&) {
      // An unreadable store leaves the file as the only source.
    }
  }
  files.ledger = ledger_file_alone(ledger_path);
  return files;
}

// Where the node's figures come from.
struct NodeSource {
  std::optional<node::NodeStateFile> snapshot;  // this run's: written by the process holding the store
  std::optional<core::StoreHolder> holder;
  std::optional<node::NodeStateFile> earlier;  // a snapshot of no running node, for when it was last seen
};

NodeSource node_source(const fs::path& data_dir, std::optional<core::StoreHolder> holder) {
  std::optional<node::NodeStateFile> file = node::NodeStateFile::load(data_dir / "node-state.json");
  const bool this_run = file && holder && file->pid != 0 && file->pid == static_cast<uint64_t>(holder->pid);
  if (this_run) return {.snapshot = std::move(file), .holder = holder, .earlier = std::nullopt};
  return {.snapshot = std::nullopt, .holder = holder, .earlier = std::move(file)};
}

std::string difficulty_line(const NodeSource& source, const ChainFiles* files) {
  std::string line = " Difficulty : ";
  if (source.snapshot) {
    if (source.snapshot->difficulty == 0) return line + kDash + " (not in the node's status file)\n";
    return line + std::to_string(source.snapshot->difficulty) + " bits\n";
  }
  if (files->tip) return line + std::to_string(files->tip->difficulty) + " bits\n";
  return line + kDash + (source.holder ? kNoStatusFile : kNotRunning) + "\n";
}

// The figures of this run's snapshot.
std::string snapshot_lines(const node::NodeStateFile& s, std::optional<uint64_t> now_secs) {
  const uint64_t age = snapshot_age(s.updated_at, now_secs);
  std::string lines =
      " Chain height : " + std::to_string(s.chain_height) + " blocks\n" + " Best hash    : " + short_hash(s.best_hash) +
      "\n" + " Peers        : " + std::to_string(s.peer_count) + " (in:" + std::to_string(s.inbound_count) +
      " out:" + std::to_string(s.outbound_count) + ")\n" + " Mempool      : " + std::to_string(s.mempool_size) +
      " tx\n" + " Supply       : " + core::ovk_rounded(s.total_supply) + "\n";
  if (age < RUNNING_THRESHOLD_SECS) {
    return lines + " Node uptime  : " + std::to_string(s.uptime_secs) + "s (last seen " + std::to_string(age) +
           "s ago)\n";
  }
  return lines + " Node         : last seen " + std::to_string(age) + "s ago (may be offline)\n";
}

// Without a snapshot of this run: the chain as stored, and what only a
// running node's status file could tell left out with the reason.
std::string stored_lines(const NodeSource& source, const ChainFiles& files, std::optional<uint64_t> now_secs) {
  const std::string reason = source.holder ? kNoStatusFile : kNotRunning;
  if (!files.tip) {
    const std::string why = files.store_present ? " (the chain store cannot be read)" : reason;
    return std::string(" Chain height : ") + kDash + why + "\n" + " Best hash    : " + kDash + "\n" +
           " Peers        : " + kDash + "\n" + " Mempool      : " + kDash + "\n";
  }
  std::string lines = " Chain height : " + std::to_string(files.tip->height) + " blocks\n" +
                      " Best hash    : " + short_hash(files.tip->hash) + "\n" + " Peers        : " + kDash + reason +
                      "\n" + " Mempool      : " + kDash + reason + "\n";
  if (files.ledger) lines += " Supply       : " + core::ovk_rounded(files.ledger->total_supply()) + "\n";
  if (source.holder) return lines + " Node         : running\n";
  if (!source.earlier) return lines + " Node         : not running\n";
  return lines + " Node         : not running (last seen " +
         std::to_string(snapshot_age(source.earlier->updated_at, now_secs)) + "s ago)\n";
}

// The wallet's lines; the ledger's supply only when the node part has shown
// none, so the screen has one supply figure.
std::string wallet_lines(const fs::path& data_dir, const std::function<const ChainFiles&()>& chain_files,
                         bool supply_shown) {
  fs::path key_path = data_dir / "wallet.key";
  if (!path_exists(key_path)) {
    return std::string(" Wallet       : not created  (run `olvek wallet generate`)\n") + " Balance      : " + kDash +
           "\n";
  }
  auto loaded = read_wallet_file(key_path);
  const auto* wallet = std::get_if<core::Wallet>(&loaded);
  if (!wallet) return "";  // an unusable wallet file leaves the wallet lines out

  std::string lines = " Wallet       : " + wallet->address() + "\n";
  const ChainFiles& files = chain_files();
  if (!files.present) return lines + " Balance      : " + kDash + " (no chain in this data directory)\n";
  if (!files.ledger) return lines + " Balance      : " + kDash + "\n";
  lines += " Balance      : " + core::ovk_rounded(files.ledger->balance(wallet->public_key()), 6) + "\n";
  if (!supply_shown) lines += " Supply       : " + core::ovk_rounded(files.ledger->total_supply()) + "\n";
  return lines + " Accounts     : " + std::to_string(files.ledger->accounts.size()) + "\n";
}

}  // namespace

std::string status_screen(bool testnet, const fs::path& data_dir, std::optional<uint64_t> now_secs,
                          std::optional<core::StoreHolder> holder) {
  const std::string line = rule();
  const NodeSource source = node_source(data_dir, holder);
  // Read once, when a figure needs it.
  std::optional<ChainFiles> files;
  const auto chain_files = [&]() -> const ChainFiles& {
    if (!files) files = read_chain_files(data_dir);
    return *files;
  };
  const ChainFiles* stored = source.snapshot ? nullptr : &chain_files();
  const std::string node =
      source.snapshot ? snapshot_lines(*source.snapshot, now_secs) : stored_lines(source, *stored, now_secs);
  const bool supply_shown = source.snapshot || (stored->tip && stored->ledger);
  std::string screen = banner(testnet);
  screen += " Node Status\n" + line;
  screen += " Network    : testnet\n";
  screen += difficulty_line(source, stored);
  screen += line + node;
  screen += line + wallet_lines(data_dir, chain_files, supply_shown);
  screen += line + " Data dir     : " + data_dir.string() + "\n";
  if (testnet) screen += "\n Start node : olvek --testnet node start\n";
  return screen;
}

CommandResult status_command(bool testnet, std::FILE* out) {
  std::optional<uint64_t> now_secs;
  if (std::optional<uint64_t> now_ms = core::system_time_ms()) now_secs = *now_ms / 1000;
  const fs::path data_dir = get_data_dir(testnet);
  std::string screen = status_screen(testnet, data_dir, now_secs, core::store_holder(data_dir / "chain.db"));
  std::fwrite(screen.data(), 1, screen.size(), out);
  return {};
}

}  // namespace olvek::cli
