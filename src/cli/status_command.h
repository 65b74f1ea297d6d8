// `status`: one screen about the local node and the local wallet, read from
// the data directory without any network traffic. The node part comes from
// the snapshot "node-state.json" a running node writes, or from the chain
// files; the wallet part from "wallet.key" and, for the balance, "chain.db"
// and "ledger.bin".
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
#include "core/store_lock.h"

namespace olvek::cli {

// A snapshot written less than this many seconds ago counts as a running node.
inline constexpr uint64_t RUNNING_THRESHOLD_SECS = 120;

// The whole screen for `data_dir`, with `now_secs` the current time in
// seconds since the Unix epoch (absent when the clock cannot be read), and
// `holder` the process that holds the directory's chain store right now, a
// running node (core/store_lock.h). Missing or unusable inputs are shown on
// the screen, never reported. Every figure is the running node's, the chain
// files' own, or a dash with the reason; none is of another run:
//  - the network is always testnet;
//  - the node's figures (height, hash, difficulty, peers, mempool, supply,
//    uptime) are the snapshot's when the process that wrote it holds the
//    store, so it is this run's; otherwise the chain's figures are read from
//    the store itself, and the peers and mempool are left out with the
//    reason: no node runs, or the one running has written no status file
//    (it writes one at start, but none in pool mode);
//  - the supply is shown once: the node part's, else the ledger's;
//  - without chain files the balance is unknown here (a node under another
//    home directory has the chain), not 0.
std::string status_screen(bool testnet, const std::filesystem::path& data_dir, std::optional<uint64_t> now_secs,
                          std::optional<core::StoreHolder> holder);

// Prints status_screen for get_data_dir(testnet) at the current time, with
// the holder of its chain store, to `out`. Always succeeds.
CommandResult status_command(bool testnet, std::FILE* out = stdout);

}  // namespace olvek::cli
