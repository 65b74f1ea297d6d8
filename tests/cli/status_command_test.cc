#include "cli/status_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/banner.h"
#include "cli_test_home.h"
#include "core/bytes.h"
#include "core/chain_testing.h"
#include "core/wallet.h"
#include "node/state_file.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::ScratchDir;

constexpr uint64_t kNow = 1'700'000'000;
const std::string kWalletHex(64, '7');
const std::string kHash64 = "00000a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

using Tree = std::map<std::string, std::string>;

// Every entry below `dir` with the bytes of each file, so a comparison shows
// a created, removed or rewritten file alike.
Tree tree(const fs::path& dir) {
  Tree entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(entry.path(), dir).string();
    entries[name] = entry.is_regular_file() ? read_all(entry.path()) : "<dir>";
  }
  return entries;
}

// What differs between two trees, one line per entry, so a failure names the
// files rather than quoting a store's bytes.
std::vector<std::string> changes(const Tree& before, const Tree& after) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      found.push_back("removed " + name);
    } else if (it->second != bytes) {
      found.push_back("changed " + name);
    }
  }
  for (const auto& entry : after) {
    if (!before.contains(entry.first)) found.push_back("created " + entry.first);
  }
  return found;
}

constexpr pid_t kNodePid = 4242;  // the snapshots' writer, and the store's holder where a node runs

const std::string kNotRunningDifficulty = " Difficulty : — (node not running)\n";
const std::string kSnapshotDifficulty = " Difficulty : 21 bits\n";  // write_snapshot's
const std::string kStoredDifficulty = " Difficulty : 1 bits\n";     // write_chain's test chain

// The screen with its fixed frame around the node and wallet blocks. The
// network is testnet whatever the flag.
std::string screen(bool testnet, const std::string& difficulty, const std::string& node, const std::string& wallet,
                   const fs::path& dir) {
  const std::string rule = " ─────────────────────────────────────────────────\n";
  return banner(testnet) + " Node Status\n" + rule + " Network    : testnet\n" + difficulty + rule + node + rule +
         wallet + rule + " Data dir     : " + dir.string() + "\n" +
         (testnet ? "\n Start node : olvek --testnet node start\n" : "");
}

// The screen for `dir`, with the loaders' notices kept off the test output.
std::string status_at(bool testnet, const fs::path& dir, std::optional<uint64_t> now,
                      std::optional<core::StoreHolder> holder = std::nullopt) {
  ::testing::internal::CaptureStderr();
  std::string text = status_screen(testnet, dir, now, holder);
  ::testing::internal::GetCapturedStderr();
  return text;
}

// ---- what a data directory can hold ----

// A snapshot of 42 blocks written by process `pid` (0: by an earlier node,
// which wrote no pid).
void write_snapshot(const fs::path& dir, uint64_t updated_at, const std::string& best_hash = kHash64,
                    pid_t pid = kNodePid) {
  node::NodeStateFile snapshot{
      42, best_hash, 3, 1, 2, 5, 20'000'000'000'000ULL, 3600, updated_at, 21, static_cast<uint64_t>(pid)};
  snapshot.save(dir / "node-state.json");
}

core::Wallet the_wallet() { return core::Wallet::from_hex(kWalletHex).value(); }

void write_wallet(const fs::path& dir, const std::string& hex = kWalletHex) {
  write_all(dir / "wallet.key", core::WalletFile{hex}.to_pretty_json());
}

// A chain of one block whose miner pays the wallet 1 µOVK. With
// `save_ledger`, "ledger.bin" holds the ledger after the block; without it,
// the ledger as it was before (a node stopped before its save).
void write_chain(const fs::path& dir, bool save_ledger = true) {
  core::Blockchain chain = core::testing::open_test_chain(dir / "chain.db");
  ::testing::internal::CaptureStderr();
  core::Ledger ledger = core::Ledger::load_or_create_testnet(dir / "ledger.bin", chain);
  ::testing::internal::GetCapturedStderr();
  core::SigningKey miner = core::testing::test_key(1);
  core::testing::extend(chain, ledger, miner.public_key,
                        {core::testing::signed_tx(miner, the_wallet().public_key(), 1, 0, 1)});
  if (save_ledger) {
    ASSERT_TRUE(ledger.save(dir / "ledger.bin"));
  }
}

const std::string kNotRunning =
    " Chain height : — (node not running)\n"
    " Best hash    : —\n"
    " Peers        : —\n"
    " Mempool      : —\n";

const std::string kUnreadableStore =
    " Chain height : — (the chain store cannot be read)\n"
    " Best hash    : —\n"
    " Peers        : —\n"
    " Mempool      : —\n";

std::string snapshot_lines(const std::string& hash_shown, const std::string& last_line) {
  return " Chain height : 42 blocks\n"
         " Best hash    : " +
         hash_shown +
         "\n"
         " Peers        : 3 (in:1 out:2)\n"
         " Mempool      : 5 tx\n"
         " Supply       : 20000000.00 OVK\n" +
         last_line + "\n";
}

const std::string kNoWallet =
    " Wallet       : not created  (run `olvek wallet generate`)\n"
    " Balance      : —\n";

std::string wallet_line() { return " Wallet       : " + the_wallet().address() + "\n"; }

std::string chain_balance() {
  return wallet_line() +
         " Balance      : 0.000001 OVK\n"
         " Supply       : 20000015.85 OVK\n"
         " Accounts     : 3\n";
}

// Beside a snapshot, whose supply the node lines show: no second one.
std::string chain_balance_beside_a_snapshot() {
  return wallet_line() +
         " Balance      : 0.000001 OVK\n"
         " Accounts     : 3\n";
}

// The chain as write_chain stored it: one block of the test chain.
std::string stored_tip_hash(const fs::path& dir) {
  core::Blockchain chain = core::Blockchain::open_read_only(dir / "chain.db", core::ChainParams::production());
  return core::to_hex(chain.tip().hash).substr(0, 10) + "…";
}

const std::string kNotRunningWhy = " (node not running)";
const std::string kNoStatusFileWhy = " (the running node has written no status file; in pool mode it writes none)";

// The node part read from the store, with the reason for what only a
// running node's status file could tell, and the node line.
std::function<std::string(const fs::path&)> stored_lines(const std::string& why, const std::string& node_line) {
  return [=](const fs::path& dir) {
    return " Chain height : 1 blocks\n Best hash    : " + stored_tip_hash(dir) + "\n Peers        : —" + why +
           "\n Mempool      : —" + why + "\n Supply       : 20000015.85 OVK\n Node         : " + node_line + "\n";
  };
}

std::function<std::string(const fs::path&)> fixed(const std::string& lines) {
  return [=](const fs::path&) { return lines; };
}

struct Situation {
  const char* name;
  std::function<void(const fs::path&)> setup;
  std::optional<uint64_t> now;
  std::string difficulty;
  std::function<std::string(const fs::path&)> node;
  std::function<std::string()> wallet;
  std::optional<core::StoreHolder> holder = core::StoreHolder{kNodePid};  // a node running
  bool testnet = false;
};

TEST(StatusCommandTest, ScreenForEachSituationLeavesTheDataDirectoryAsItWas) {
  const std::string running = "00000a1b2c…";
  const std::optional<core::StoreHolder> stopped;
  const auto no_wallet = [] { return kNoWallet; };
  const auto chain_and_snapshot = [](uint64_t updated_at, pid_t writer) {
    return [=](const fs::path& d) {
      write_wallet(d);
      write_chain(d);
      write_snapshot(d, updated_at, kHash64, writer);
    };
  };
  const Situation situations[] = {
      {"empty directory", [](const fs::path&) {}, kNow, kNotRunningDifficulty, fixed(kNotRunning), no_wallet, stopped},
      {"this run's fresh snapshot", [](const fs::path& d) { write_snapshot(d, kNow - 30); }, kNow, kSnapshotDifficulty,
       fixed(snapshot_lines(running, " Node uptime  : 3600s (last seen 30s ago)")), no_wallet},
      {"snapshot just under the threshold", [](const fs::path& d) { write_snapshot(d, kNow - 119); }, kNow,
       kSnapshotDifficulty, fixed(snapshot_lines(running, " Node uptime  : 3600s (last seen 119s ago)")), no_wallet},
      {"stale snapshot", [](const fs::path& d) { write_snapshot(d, kNow - 120); }, kNow, kSnapshotDifficulty,
       fixed(snapshot_lines(running, " Node         : last seen 120s ago (may be offline)")), no_wallet},
      {"snapshot dated in the future", [](const fs::path& d) { write_snapshot(d, kNow + 500); }, kNow,
       kSnapshotDifficulty, fixed(snapshot_lines(running, " Node uptime  : 3600s (last seen 0s ago)")), no_wallet},
      {"clock unreadable", [](const fs::path& d) { write_snapshot(d, 10); }, std::nullopt, kSnapshotDifficulty,
       fixed(snapshot_lines(running, " Node uptime  : 3600s (last seen 0s ago)")), no_wallet},
      {"hash of nine characters", [](const fs::path& d) { write_snapshot(d, kNow, "123456789"); }, kNow,
       kSnapshotDifficulty, fixed(snapshot_lines("123456789", " Node uptime  : 3600s (last seen 0s ago)")), no_wallet},
      {"hash of ten characters", [](const fs::path& d) { write_snapshot(d, kNow, "1234567890"); }, kNow,
       kSnapshotDifficulty, fixed(snapshot_lines("1234567890…", " Node uptime  : 3600s (last seen 0s ago)")),
       no_wallet},
      {"hash of eleven two-byte characters", [](const fs::path& d) { write_snapshot(d, kNow, "αβγδεζηθικλ"); }, kNow,
       kSnapshotDifficulty, fixed(snapshot_lines("αβγδεζηθικ…", " Node uptime  : 3600s (last seen 0s ago)")),
       no_wallet},
      {"half-written snapshot, no node",
       [](const fs::path& d) { write_all(d / "node-state.json", R"({"chain_height":42,"best_ha)"); }, kNow,
       kNotRunningDifficulty, fixed(kNotRunning), no_wallet, stopped},
      // A node that stopped: the chain as stored, whatever figures its
      // status file last had; nothing of what left with it.
      {"stopped node: the store's figures, not the snapshot's", chain_and_snapshot(kNow - 26, kNodePid), kNow,
       kStoredDifficulty, stored_lines(kNotRunningWhy, "not running (last seen 26s ago)"),
       chain_balance_beside_a_snapshot, stopped},
      {"stopped node, stale snapshot", chain_and_snapshot(kNow - 500, kNodePid), kNow, kStoredDifficulty,
       stored_lines(kNotRunningWhy, "not running (last seen 500s ago)"), chain_balance_beside_a_snapshot, stopped},
      {"stopped node without chain files", [](const fs::path& d) { write_snapshot(d, kNow - 26); }, kNow,
       kNotRunningDifficulty, fixed(kNotRunning), no_wallet, stopped},
      // A node that runs but whose snapshot is not there yet: the file is an
      // earlier run's (another process wrote it, or an earlier node without
      // a pid), so the figures are the store's.
      {"an earlier run's snapshot beside a running node", chain_and_snapshot(kNow - 5, kNodePid + 1), kNow,
       kStoredDifficulty, stored_lines(kNoStatusFileWhy, "running"), chain_balance_beside_a_snapshot},
      {"an earlier node's snapshot without a pid beside a running node", chain_and_snapshot(kNow - 5, 0), kNow,
       kStoredDifficulty, stored_lines(kNoStatusFileWhy, "running"), chain_balance_beside_a_snapshot},
      {"a holder whose id cannot be seen", chain_and_snapshot(kNow - 5, kNodePid), kNow, kStoredDifficulty,
       stored_lines(kNoStatusFileWhy, "running"), chain_balance_beside_a_snapshot, core::StoreHolder{0}},
      {"wallet without chain files", [](const fs::path& d) { write_wallet(d); }, kNow, kNotRunningDifficulty,
       fixed(kNotRunning), [] { return wallet_line() + " Balance      : — (no chain in this data directory)\n"; },
       stopped},
      {"wallet, chain and this run's snapshot: one supply figure", chain_and_snapshot(kNow - 30, kNodePid), kNow,
       kSnapshotDifficulty, fixed(snapshot_lines(running, " Node uptime  : 3600s (last seen 30s ago)")),
       chain_balance_beside_a_snapshot},
      {"wallet key of the wrong length", [](const fs::path& d) { write_wallet(d, std::string(62, '7')); }, kNow,
       kNotRunningDifficulty, fixed(kNotRunning), [] { return std::string(); }, stopped},
      {"wallet file that is no record", [](const fs::path& d) { write_all(d / "wallet.key", "{\"private"); }, kNow,
       kNotRunningDifficulty, fixed(kNotRunning), [] { return std::string(); }, stopped},
      {"link to a missing wallet file",
       [](const fs::path& d) { fs::create_symlink(d / "drive" / "wallet.key", d / "wallet.key"); }, kNow,
       kNotRunningDifficulty, fixed(kNotRunning), [] { return std::string(); }, stopped},
      {"wallet with chain store and ledger file",
       [](const fs::path& d) {
         write_wallet(d);
         write_chain(d);
       },
       kNow, kStoredDifficulty, stored_lines(kNotRunningWhy, "not running"), chain_balance_beside_a_snapshot, stopped},
      {"ledger file behind the chain",
       [](const fs::path& d) {
         write_wallet(d);
         write_chain(d, false);
       },
       kNow, kStoredDifficulty, stored_lines(kNotRunningWhy, "not running"), chain_balance_beside_a_snapshot, stopped},
      {"chain store without ledger file",
       [](const fs::path& d) {
         write_wallet(d);
         write_chain(d);
         fs::remove(d / "ledger.bin");
       },
       kNow, kStoredDifficulty, stored_lines(kNotRunningWhy, "not running"), chain_balance_beside_a_snapshot, stopped},
      {"ledger file without chain store",
       [](const fs::path& d) {
         write_wallet(d);
         write_chain(d);
         fs::remove_all(d / "chain.db");
       },
       kNow, kNotRunningDifficulty, fixed(kNotRunning), chain_balance, stopped},
      {"chain store that cannot be opened",
       [](const fs::path& d) {
         write_wallet(d);
         write_chain(d);
         fs::remove_all(d / "chain.db");
         fs::create_directory(d / "chain.db");
       },
       kNow, kNotRunningDifficulty, fixed(kUnreadableStore), chain_balance, stopped},
      {"undecodable ledger file without chain store",
       [](const fs::path& d) {
         write_wallet(d);
         write_all(d / "ledger.bin", "\x05");
       },
       kNow, kNotRunningDifficulty, fixed(kNotRunning), [] { return wallet_line() + " Balance      : —\n"; }, stopped},
      {"undecodable ledger file beside the chain store",
       [](const fs::path& d) {
         write_wallet(d);
         write_chain(d);
         write_all(d / "ledger.bin", "\x05");
       },
       kNow, kStoredDifficulty, stored_lines(kNotRunningWhy, "not running"), chain_balance_beside_a_snapshot, stopped},
      {"testnet", [](const fs::path& d) { write_snapshot(d, kNow - 30); }, kNow, kSnapshotDifficulty,
       fixed(snapshot_lines(running, " Node uptime  : 3600s (last seen 30s ago)")), no_wallet,
       core::StoreHolder{kNodePid}, true},
  };
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    s.setup(dir.path);
    const auto before = tree(dir.path);
    EXPECT_EQ(status_at(s.testnet, dir.path, s.now, s.holder),
              screen(s.testnet, s.difficulty, s.node(dir.path), s.wallet(), dir.path));
    EXPECT_EQ(changes(before, tree(dir.path)), std::vector<std::string>{});
  }
}

// A running node holds the chain store open for writing; the screen still
// reads the balance and changes none of its files.
TEST(StatusCommandTest, ReadsTheStoreBesideANodeThatHoldsIt) {
  ScratchDir dir;
  write_wallet(dir.path);
  write_chain(dir.path);
  core::Blockchain held = core::testing::open_test_chain(dir / "chain.db");
  const auto before = tree(dir.path);
  EXPECT_EQ(status_at(false, dir.path, kNow, core::StoreHolder{kNodePid}),
            screen(false, kStoredDifficulty, stored_lines(kNoStatusFileWhy, "running")(dir.path),
                   chain_balance_beside_a_snapshot(), dir.path));
  EXPECT_EQ(changes(before, tree(dir.path)), std::vector<std::string>{});
}

// A node that holds the store but has written no snapshot (pool mode) is not
// called stopped.
TEST(StatusCommandTest, ARunningNodeWithoutItsSnapshotIsNotCalledStopped) {
  ScratchDir dir;
  const std::string why = "\xE2\x80\x94" + kNoStatusFileWhy + "\n";
  const std::string shown = status_at(false, dir.path, kNow, core::StoreHolder{kNodePid});
  EXPECT_NE(shown.find("\n Difficulty : " + why), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n Chain height : " + why), std::string::npos) << shown;
  EXPECT_EQ(shown.find("not running"), std::string::npos) << shown;
}

// A snapshot of an earlier node has no difficulty: the line says so.
TEST(StatusCommandTest, ASnapshotWithoutTheDifficultyIsSaidToLackIt) {
  ScratchDir dir;
  write_snapshot(dir.path, kNow - 30);
  std::string file = read_all(dir / "node-state.json");
  write_all(dir / "node-state.json", file.replace(file.find(",\"difficulty\":21"), 16, ""));
  const std::string shown = status_at(false, dir.path, kNow, core::StoreHolder{kNodePid});
  EXPECT_NE(shown.find("\n Difficulty : — (not in the node's status file)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n Chain height : 42 blocks\n"), std::string::npos) << shown;
}

// The command finds the data directory below the home directory of the
// network it is given and creates nothing there when it is missing.
TEST(StatusCommandTest, CommandPrintsTheScreenOfTheNetworksDataDirectory) {
  for (bool testnet : {false, true}) {
    SCOPED_TRACE(testnet);
    TestHome home;
    fs::path dir = home.path / (testnet ? ".olvek-testnet" : ".olvek");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(status_command(testnet, out));
    std::fflush(out);
    std::rewind(out);
    std::string printed;
    for (int c; (c = std::fgetc(out)) != EOF;) printed += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(printed, screen(testnet, kNotRunningDifficulty, kNotRunning, kNoWallet, dir));
    EXPECT_FALSE(fs::exists(dir));
  }
}

}  // namespace
}  // namespace olvek::cli
