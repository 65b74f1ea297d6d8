// The task `node start` runs beside the node on the main runtime, with its
// own copy of the node handle: the heartbeat (unless in pool mode), which
// every NodeOptions::status_period after its previous pass ended prints the
// status line and rewrites "node-state.json", the snapshot `status` reads. A
// failed write is ignored; the next pass writes again. It changes neither
// the chain, the ledger, the mempool nor the status figures. (The solo
// miner's blocks go through the node's chain change, cli/solo_miner.h.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "node/node.h"
#include "node/state_file.h"
#include "node/status.h"

namespace boost::asio {
class io_context;
}

namespace olvek::cli {

// Starts the heartbeat on the runtime; an exception escaping it ends the task
// with its message on standard error.
void start_heartbeat_task(boost::asio::io_context& runtime, node::OlvekNode node, std::filesystem::path state_path,
                          std::FILE* out = stdout);

boost::asio::awaitable<void> heartbeat_task(node::OlvekNode node, std::filesystem::path state_path,
                                            std::FILE* out = stdout);

// " [NODE] height: {}  |  hash: {first 10}…  |  peers: {} (in:{} out:{})  |
// mempool: {} tx  |  mined: {OVK, 2 decimals} OVK  |  uptime: HH:MM:SS",
// without a line break. A hash text under 10 characters is shown whole.
std::string status_line(const node::NodeStatus& status, uint64_t uptime_secs);

// The µOVK the chain's blocks have minted: one block reward per block above
// genesis (every block carries exactly BLOCK_REWARD), the premine not counted.
uint64_t mined_supply(uint64_t chain_height);

// The snapshot the heartbeat writes.
node::NodeStateFile state_snapshot(const node::NodeStatus& status, uint64_t uptime_secs, uint64_t updated_at);

}  // namespace olvek::cli
