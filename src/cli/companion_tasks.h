// The two tasks `node start` runs beside the node on the main runtime, each
// with its own copy of the node handle:
//
//  - the mined-block task (solo mode only): for every block the solo miner
//    queues, asks for a save of the ledger ("ledger.bin", node/ledger_saver.h)
//    and announces the block to every peer. It ends when the queue closes,
//    every miner thread being gone. A failed save is logged and tried again
//    with the next block; the block is announced all the same.
//  - the heartbeat (unless in pool mode): every NodeOptions::status_period
//    after its previous pass ended, prints the status line and rewrites
//    "node-state.json", the snapshot `status` reads. A failed write is
//    ignored; the next pass writes again.
//
// Neither changes the chain, the ledger, the mempool or the status figures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/mined_block_queue.h"
#include "node/node.h"
#include "node/state_file.h"
#include "node/status.h"

namespace boost::asio {
class io_context;
}

namespace olvek::cli {

// Start the tasks on the runtime; an exception escaping one ends that task
// with its message on standard error.
void start_mined_block_task(boost::asio::io_context& runtime, node::OlvekNode node, MinedBlockReceiver blocks);
void start_heartbeat_task(boost::asio::io_context& runtime, node::OlvekNode node, std::filesystem::path state_path,
                          std::FILE* out = stdout);

boost::asio::awaitable<void> mined_block_task(node::OlvekNode node, MinedBlockReceiver blocks);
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
