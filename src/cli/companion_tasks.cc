/*
 * Builds status snapshots of a running node, saves them to the status file and drives the periodic
 * heartbeat. write_status_file awaits the node's status, measures uptime from StatusFile::started
 * on the node's monotonic clock, turns both into a NodeStateFile through state_snapshot and saves
 * it under the file's mutex. write_status_file_now runs that coroutine on the runtime and blocks
 * until it ends. heartbeat_task repeats it after each status_period and prints status_line for the
 * same pass. Copies of a StatusFile share one mutex, so a heartbeat save and a direct save never
 * overlap.
 */
#include "cli/companion_tasks.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "cli/formatted.h"
#include "core/amount.h"
#include "core/block_rules.h"
#include "core/clock.h"
#include "node/async/task.h"
#include "node/status.h"

namespace olvek::cli {

namespace asio = boost::asio;
using node::report_task_end;

namespace {

// Whole seconds since the Unix epoch on the node's clock; 0 when it reads earlier.
uint64_t unix_seconds(const core::Clock& clock) { return core::unix_ms(clock).value_or(0) / 1000; }

}  // namespace

StatusFile StatusFile::starting_now(const node::OlvekNode& node, std::filesystem::path path) {
  // The start time comes from the same clock that write_status_file reads, so uptime is the
  // difference of two readings of one monotonic clock.
  return StatusFile{.path = std::move(path), .started = node.options->clock->monotonic()};
}

asio::awaitable<StatusPass> write_status_file(node::OlvekNode node, StatusFile file) {
  const core::Clock& clock = *node.options->clock;
  StatusPass pass;
  pass.status = co_await node::node_status(node);
  // duration_cast truncates toward zero, so 90.9 s of uptime is reported as 90.
  pass.uptime_secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - file.started).count());
  const node::NodeStateFile snapshot =
      state_snapshot(pass.status, pass.uptime_secs, unix_seconds(clock), static_cast<uint64_t>(::getpid()));
  {
    // The lock covers only the save, which contains no co_await, so the mutex is never held while
    // the coroutine is suspended.
    std::lock_guard lock(*file.writing);
    snapshot.save(file.path);
  }
  co_return pass;
}

void write_status_file_now(asio::io_context& runtime, const node::OlvekNode& node, const StatusFile& file) {
  // get() blocks this thread until the coroutine has finished on the runtime, and rethrows any
  // exception it raised through the future.
  asio::co_spawn(runtime, write_status_file(node, file), asio::use_future).get();
}

void start_heartbeat_task(asio::io_context& runtime, node::OlvekNode node, StatusFile file, std::FILE* out) {
  asio::co_spawn(runtime, heartbeat_task(std::move(node), std::move(file), out), report_task_end);
}

asio::awaitable<void> heartbeat_task(node::OlvekNode node, StatusFile file, std::FILE* out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The timer is re-armed only after the previous pass has finished, so a slow status query or
    // save delays the next pass instead of stacking passes.
    timer.expires_after(node.options->status_period);
    co_await timer.async_wait(asio::use_awaitable);
    const StatusPass pass = co_await write_status_file(node, file);
    std::string line = status_line(pass.status, pass.uptime_secs) + "\n";
    // The flush makes each line appear when written, even when `out` is a pipe or a file with full
    // buffering.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
}

uint64_t mined_supply(uint64_t chain_height) {
  // Heights above UINT64_MAX / BLOCK_REWARD would overflow the product, so they saturate at
  // UINT64_MAX. Every height up to that bound multiplies exactly.
  return chain_height > UINT64_MAX / core::BLOCK_REWARD ? UINT64_MAX : chain_height * core::BLOCK_REWARD;
}

std::string status_line(const node::NodeStatus& status, uint64_t uptime_secs) {
  // Ten or more characters are cut to the first ten plus the three-byte UTF-8 ellipsis, so a
  // 10-character hash also gets the ellipsis. Shorter text is kept as it is.
  const std::string hash =
      status.best_hash.size() >= 10 ? status.best_hash.substr(0, 10) + "\xE2\x80\xA6" : status.best_hash;
  // Each count is cast to unsigned long long to match %llu whatever width the fields have.
  return formatted(
      " [NODE] height: %llu  |  hash: %s  |  peers: %llu (in:%llu out:%llu)  |  mempool: %llu tx  |  "
      "mined: %s  |  uptime: %s",
      static_cast<unsigned long long>(status.chain_height), hash.c_str(),
      static_cast<unsigned long long>(status.peer_count), static_cast<unsigned long long>(status.inbound_count),
      static_cast<unsigned long long>(status.outbound_count), static_cast<unsigned long long>(status.mempool_size),
      core::ovk_rounded(mined_supply(status.chain_height)).c_str(), hours_minutes_seconds(uptime_secs).c_str());
}

node::NodeStateFile state_snapshot(const node::NodeStatus& status, uint64_t uptime_secs, uint64_t updated_at,
                                   uint64_t pid) {
  // The snapshot copies the node's own total_supply, while status_line shows mined_supply worked
  // out from the height.
  return node::NodeStateFile{.chain_height = status.chain_height,
                             .best_hash = status.best_hash,
                             .peer_count = status.peer_count,
                             .inbound_count = status.inbound_count,
                             .outbound_count = status.outbound_count,
                             .mempool_size = status.mempool_size,
                             .total_supply = status.total_supply,
                             .uptime_secs = uptime_secs,
                             .updated_at = updated_at,
                             .difficulty = status.difficulty,
                             .pid = pid};
}

}  // namespace olvek::cli
