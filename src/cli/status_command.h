// `status`: one screen about the local node and the local wallet, read from
// the data directory without any network traffic. The node part comes from
// the snapshot "node-state.json" a running node rewrites; the wallet part from
// "wallet.key" and, for the balance, "chain.db" and "ledger.bin".
//
// The screen changes no file: the chain store is opened read-only and the
// ledger loaded without saving, so it works beside a node that holds the
// store, and a data directory without chain files stays without them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_error.h"

namespace olvek::cli {

// A snapshot written less than this many seconds ago counts as a running node.
inline constexpr uint64_t RUNNING_THRESHOLD_SECS = 120;

// The whole screen for `data_dir`, with `now_secs` the current time in
// seconds since the Unix epoch (absent when the clock cannot be read), and
// `node_running` whether a node holds the directory's chain store right now.
// Missing or unusable inputs are shown on the screen, never reported. Every
// figure is the snapshot's or the files' own, or a dash with the reason:
//  - the network is always testnet; the difficulty is the snapshot's;
//  - a node that is not running shows no uptime, peers or mempool, only
//    the chain's last figures and when it was last seen; without a snapshot
//    the dashes say whether no node runs or the one running writes none
//    (pool mode);
//  - the supply is shown once: the snapshot's, else the ledger's;
//  - without chain files the balance is unknown here (a node under another
//    home directory has the chain), not 0.
std::string status_screen(bool testnet, const std::filesystem::path& data_dir, std::optional<uint64_t> now_secs,
                          bool node_running);

// Whether another process holds the chain store at `chain_dir` open, as a
// running node does: the store's lock on "{chain_dir}/LOCK" is taken.
bool chain_store_held(const std::filesystem::path& chain_dir);

// Prints status_screen for get_data_dir(testnet) at the current time, with
// chain_store_held telling whether the node runs, to `out`. Always succeeds.
CommandResult status_command(bool testnet, std::FILE* out = stdout);

}  // namespace olvek::cli
