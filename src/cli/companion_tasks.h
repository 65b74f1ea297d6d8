// The status file of one run of `node start`, and the heartbeat that `node
// start` runs beside the node on the main runtime (unless in pool mode) with
// its own copy of the node handle: every NodeOptions::status_period after its
// previous pass ended it prints the status line and rewrites the status file.
// `node start` also writes the file when the node starts and when it stops,
// so that `status` never meets the file of an earlier run beside a node that
// runs now: the file carries the id of the process that wrote it, which is
// the process holding the chain store (core/store_lock.h). A failed write is
// ignored; the next one writes again. Nothing here changes the chain, the
// ledger, the mempool or the status figures. (The solo miner's blocks go
// through the node's chain change, cli/solo_miner.h.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "node/node.h"
#include "node/state_file.h"
#include "node/status.h"

namespace boost::asio {
class io_context;
}

namespace olvek::cli {

// "node-state.json" of one run: where it is and when the run began.
struct StatusFile {
  std::filesystem::path path;
  std::chrono::steady_clock::time_point started;                         // on the node's monotonic clock
  std::shared_ptr<std::mutex> writing = std::make_shared<std::mutex>();  // one write at a time

  // The file for a run that begins now on the node's clock.
  static StatusFile starting_now(const node::OlvekNode& node, std::filesystem::path path);
};

// What one write of the status file took: the node's status and the uptime.
struct StatusPass {
  node::NodeStatus status;
  uint64_t uptime_secs = 0;
};

// Takes the node's status and writes the file: the figures, the uptime since
// the run began, the clock's time and this process's id.
boost::asio::awaitable<StatusPass> write_status_file(node::OlvekNode node, StatusFile file);

// write_status_file run on `runtime`, waited for on the calling thread, which
// must not be one of the runtime's.
void write_status_file_now(boost::asio::io_context& runtime, const node::OlvekNode& node, const StatusFile& file);

// Starts the heartbeat on the runtime; an exception escaping it ends the task
// with its message on standard error.
void start_heartbeat_task(boost::asio::io_context& runtime, node::OlvekNode node, StatusFile file,
                          std::FILE* out = stdout);

boost::asio::awaitable<void> heartbeat_task(node::OlvekNode node, StatusFile file, std::FILE* out = stdout);

// " [NODE] height: {}  |  hash: {first 10}…  |  peers: {} (in:{} out:{})  |
// mempool: {} tx  |  mined: {OVK, 2 decimals} OVK  |  uptime: HH:MM:SS",
// without a line break. A hash text under 10 characters is shown whole.
std::string status_line(const node::NodeStatus& status, uint64_t uptime_secs);

// The µOVK the chain's blocks have minted: one block reward per block above
// genesis (every block carries exactly BLOCK_REWARD), the premine not counted.
uint64_t mined_supply(uint64_t chain_height);

// The snapshot the status file holds, written by process `pid`.
node::NodeStateFile state_snapshot(const node::NodeStatus& status, uint64_t uptime_secs, uint64_t updated_at,
                                   uint64_t pid);

}  // namespace olvek::cli
