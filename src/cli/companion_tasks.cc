#include "cli/companion_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

void start_heartbeat_task(asio::io_context& runtime, node::OlvekNode node, std::filesystem::path state_path,
                          std::FILE* out) {
  asio::co_spawn(runtime, heartbeat_task(std::move(node), std::move(state_path), out), report_task_end);
}

asio::awaitable<void> heartbeat_task(node::OlvekNode node, std::filesystem::path state_path, std::FILE* out) {
  const core::Clock& clock = *node.options->clock;
  const auto start = clock.monotonic();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(node.options->status_period);
    co_await timer.async_wait(asio::use_awaitable);
    node::NodeStatus status = co_await node::node_status(node);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start);
    const uint64_t uptime_secs = static_cast<uint64_t>(uptime.count());
    std::string line = status_line(status, uptime_secs) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    state_snapshot(status, uptime_secs, unix_seconds(clock)).save(state_path);
  }
}

uint64_t mined_supply(uint64_t chain_height) {
  return chain_height > UINT64_MAX / core::BLOCK_REWARD ? UINT64_MAX : chain_height * core::BLOCK_REWARD;
}

std::string status_line(const node::NodeStatus& status, uint64_t uptime_secs) {
  const std::string hash =
      status.best_hash.size() >= 10 ? status.best_hash.substr(0, 10) + "\xE2\x80\xA6" : status.best_hash;
  return formatted(
      " [NODE] height: %llu  |  hash: %s  |  peers: %llu (in:%llu out:%llu)  |  mempool: %llu tx  |  "
      "mined: %s  |  uptime: %s",
      static_cast<unsigned long long>(status.chain_height), hash.c_str(),
      static_cast<unsigned long long>(status.peer_count), static_cast<unsigned long long>(status.inbound_count),
      static_cast<unsigned long long>(status.outbound_count), static_cast<unsigned long long>(status.mempool_size),
      core::ovk_text(mined_supply(status.chain_height)).c_str(), hours_minutes_seconds(uptime_secs).c_str());
}

node::NodeStateFile state_snapshot(const node::NodeStatus& status, uint64_t uptime_secs, uint64_t updated_at) {
  return node::NodeStateFile{.chain_height = status.chain_height,
                             .best_hash = status.best_hash,
                             .peer_count = status.peer_count,
                             .inbound_count = status.inbound_count,
                             .outbound_count = status.outbound_count,
                             .mempool_size = status.mempool_size,
                             .total_supply = status.total_supply,
                             .uptime_secs = uptime_secs,
                             .updated_at = updated_at,
                             .difficulty = status.difficulty};
}

}  // namespace olvek::cli
