// `node start`: runs a full node in the foreground, optionally mining alone
// or for a pool and optionally serving the REST API. In this order it
// installs the logger, prints the node banner, builds the NodeConfig, creates
// the node (which opens "chain.db" and "ledger.bin"), writes the status file
// (outside pool mode), binds the REST port (--rpc-port, outside pool mode),
// starts the mining mode (the solo miner's found blocks go through the chain
// change on the main runtime), then, outside pool mode, the heartbeat and the
// RPC thread, and finally runs the node.
//
// It returns when the REST port cannot be bound (before anything mines) and
// when the node's run ends, that is when the peer port cannot be bound or an
// accept fails. Ctrl-C, SIGTERM and SIGHUP stop the node: the process then
// ends as that signal ends it (a second one at once). Every stop first saves
// "ledger.bin" as the ledger stands at the end and waits for the save, then
// writes the status file (outside pool mode).
//
// Mining modes: pool when --pool is given, whatever --mine says; solo with
// --mine alone; none otherwise. Pool mode waits, without a time limit, for
// the pool's first work before the node starts listening, and runs neither
// the heartbeat nor the REST server, and writes no status file.
//
// Every thread and task started here lives until the process ends: nothing
// is stopped or joined, also when the command returns its error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_error.h"
#include "cli/command_line.h"
#include "cli/seed_text.h"
#include "core/error.h"
#include "node/node.h"
#include "node/wire/socket_addr.h"

namespace boost::asio {
class io_context;
}

namespace olvek::cli {

enum class MiningMode { None, Solo, Pool };

MiningMode mining_mode(const NodeAction::Start& options);

// Runs the command on the calling thread; its tasks go to `runtime`, which
// other threads run. Fixed failures (the chain store cannot be opened, an
// unusable wallet file, "failed to spawn thread") are thrown.
CommandResult node_start_command(const NodeAction::Start& options, bool testnet, boost::asio::io_context& runtime);

// ---- The steps, for tests ----

// The seeds are the usable --seed addresses whenever --seed was given, even
// when none could be used, so the built-in endpoints stand in only for no
// --seed at all.
node::NodeConfig node_config(const NodeAction::Start& options, std::filesystem::path data_dir);

// The banner of every screen, then the node's: its name, the network, the
// listening address, discovery, the seeds as typed (with at least one) and
// the mining threads (with --mine), between two rules, and an empty line.
std::string node_banner(const NodeAction::Start& options, bool testnet);

// Solo mode's opening lines, with the chain's current difficulty, the last
// followed by an empty line.
std::string solo_mining_lines(uint32_t threads, const std::string& address, uint32_t difficulty);

// " [RPC] REST API enabled on port {} (dedicated runtime)" and a line break,
// printed once the server is bound and its thread started.
std::string rpc_line(uint16_t port);

}  // namespace olvek::cli
