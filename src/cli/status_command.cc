#include "cli/status_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <variant>

#include "cli/banner.h"
#include "cli/data_dir.h"
#include "cli/formatted.h"
#include "core/amount.h"
#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/clock.h"
#include "core/file.h"
#include "core/ledger.h"
#include "core/wallet.h"
#include "node/state_file.h"

namespace olvek::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDash = "—";
constexpr size_t kShortHashChars = 10;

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

// Why there are no node figures without a snapshot: no node, or a node that
// writes none (pool mode).
std::string no_snapshot_reason(bool node_running) {
  return node_running ? " (the running node writes no status file in pool mode)" : " (node not running)";
}

std::string difficulty_line(const std::optional<node::NodeStateFile>& snapshot, bool node_running) {
  std::string line = " Difficulty : ";
  if (!snapshot) return line + kDash + no_snapshot_reason(node_running) + "\n";
  if (snapshot->difficulty == 0) return line + kDash + " (not in the node's status file)\n";
  return line + std::to_string(snapshot->difficulty) + " bits\n";
}

std::string node_lines(const std::optional<node::NodeStateFile>& snapshot, std::optional<uint64_t> now_secs,
                       bool node_running) {
  if (!snapshot) {
    return std::string(" Chain height : ") + kDash + no_snapshot_reason(node_running) + "\n" +
           " Best hash    : " + kDash + "\n" + " Peers        : " + kDash + "\n" + " Mempool      : " + kDash + "\n";
  }
  const node::NodeStateFile& s = *snapshot;
  const uint64_t age = snapshot_age(s.updated_at, now_secs);
  std::string lines = " Chain height : " + std::to_string(s.chain_height) + " blocks\n" +
                      " Best hash    : " + short_hash(s.best_hash) + "\n";
  // A stopped node's chain keeps its figures; its peers and mempool are gone.
  if (!node_running) {
    return lines + " Peers        : " + kDash + " (node not running)\n" + " Mempool      : " + kDash +
           " (node not running)\n" + " Supply       : " + core::ovk_text(s.total_supply) + "\n" +
           " Node         : not running (last seen " + std::to_string(age) + "s ago)\n";
  }
  lines += " Peers        : " + std::to_string(s.peer_count) + " (in:" + std::to_string(s.inbound_count) +
           " out:" + std::to_string(s.outbound_count) + ")\n" + " Mempool      : " + std::to_string(s.mempool_size) +
           " tx\n" + " Supply       : " + core::ovk_text(s.total_supply) + "\n";
  if (age < RUNNING_THRESHOLD_SECS) {
    return lines + " Node uptime  : " + std::to_string(s.uptime_secs) + "s (last seen " + std::to_string(age) +
           "s ago)\n";
  }
  return lines + " Node         : last seen " + std::to_string(age) + "s ago (may be offline)\n";
}

// "ledger.bin" decoded on its own, without a chain to check it against.
std::optional<core::Ledger> ledger_file_alone(const fs::path& ledger_path) {
  core::IoResult<std::string> bytes = core::read_file(ledger_path);
  if (!bytes) return std::nullopt;
  core::Result<core::AccountMap> accounts = core::decode_ledger_map(core::as_bytes(*bytes));
  if (!accounts) return std::nullopt;
  return core::Ledger{std::move(accounts).value(), std::nullopt};
}

// The ledger as the chain store and "ledger.bin" give it, with neither
// written: the store is opened read-only (a running node may hold it) and the
// ledger loaded without saving. Where the store is absent or cannot be read,
// the file alone; absent when that fails too. The store is closed on return.
std::optional<core::Ledger> read_ledger(const fs::path& chain_path, const fs::path& ledger_path) {
  if (path_exists(chain_path)) {
    try {
      core::Blockchain chain = core::Blockchain::open_read_only(chain_path, core::ChainParams::production());
      return core::Ledger::load_read_only(ledger_path, chain);
    } catch (const std::exception&) {
      // An unreadable store leaves the file as the only source.
    }
  }
  return ledger_file_alone(ledger_path);
}

// The wallet's lines; the ledger's supply only when the node part has shown
// none, so the screen has one supply figure.
std::string wallet_lines(const fs::path& data_dir, bool supply_shown) {
  fs::path key_path = data_dir / "wallet.key";
  if (!path_exists(key_path)) {
    return std::string(" Wallet       : not created  (run `olvek wallet generate`)\n") + " Balance      : " + kDash +
           "\n";
  }
  auto loaded = read_wallet_file(key_path);
  const auto* wallet = std::get_if<core::Wallet>(&loaded);
  if (!wallet) return "";  // an unusable wallet file leaves the wallet lines out

  std::string lines = " Wallet       : " + wallet->address() + "\n";
  fs::path chain_path = data_dir / "chain.db";
  fs::path ledger_path = data_dir / "ledger.bin";
  if (!path_exists(chain_path) && !path_exists(ledger_path)) {
    return lines + " Balance      : " + kDash + " (no chain in this data directory)\n";
  }
  std::optional<core::Ledger> ledger = read_ledger(chain_path, ledger_path);
  if (!ledger) return lines + " Balance      : " + kDash + "\n";
  lines += " Balance      : " + core::ovk_text(ledger->balance(wallet->public_key()), 6) + "\n";
  if (!supply_shown) lines += " Supply       : " + core::ovk_text(ledger->total_supply()) + "\n";
  return lines + " Accounts     : " + std::to_string(ledger->accounts.size()) + "\n";
}

}  // namespace

std::string status_screen(bool testnet, const fs::path& data_dir, std::optional<uint64_t> now_secs, bool node_running) {
  const std::string line = rule();
  const std::optional<node::NodeStateFile> snapshot = node::NodeStateFile::load(data_dir / "node-state.json");
  std::string screen = banner(testnet);
  screen += " Node Status\n" + line;
  screen += " Network    : testnet\n";
  screen += difficulty_line(snapshot, node_running);
  screen += line + node_lines(snapshot, now_secs, node_running);
  screen += line + wallet_lines(data_dir, snapshot.has_value());
  screen += line + " Data dir     : " + data_dir.string() + "\n";
  if (testnet) screen += "\n Start node : olvek --testnet node start\n";
  return screen;
}

bool chain_store_held(const fs::path& chain_dir) {
  const int fd = ::open((chain_dir / "LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

CommandResult status_command(bool testnet, std::FILE* out) {
  std::optional<uint64_t> now_secs;
  if (std::optional<uint64_t> now_ms = core::system_time_ms()) now_secs = *now_ms / 1000;
  const fs::path data_dir = get_data_dir(testnet);
  std::string screen = status_screen(testnet, data_dir, now_secs, chain_store_held(data_dir / "chain.db"));
  std::fwrite(screen.data(), 1, screen.size(), out);
  return {};
}

}  // namespace olvek::cli
