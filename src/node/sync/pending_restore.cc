/*
 * Restores the last run's saved pending transactions, then starts the pending saver. read_back
 * turns a missing, unreadable or undecodable file into nothing plus a log line, so startup goes on
 * either way. The transactions are grouped by sender, and each group is admitted in file order by
 * its own coroutine. All groups run together as one parallel group, and their pending counts are
 * summed for the closing line. An exception from any admission is rethrown, and the saver is then
 * not started.
 */
#include "node/sync/pending_restore.h"

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/file.h"
#include "node/async/log.h"
#include "node/pending_file.h"
#include "node/sync/intake.h"

namespace olvek::node {

namespace {

namespace asio = boost::asio;

// What the file holds; nothing, with its line, when there is nothing to
// take back.
std::optional<std::vector<core::Transaction>> read_back(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  core::IoResult<std::string> file = core::read_file(path);
  // ENOENT is told apart from other errors so that a missing file is an INFO, not a WARN.
  if (!file && file.error().os_code == ENOENT) {
    log_info("[MEMPOOL] No pending transactions to take back: " + name + " is not there");
    return std::nullopt;
  }
  if (!file) {
    log_warn("[MEMPOOL] " + name + " passed over: " + file.error().text);
    return std::nullopt;
  }
  core::Result<std::vector<core::Transaction>> txs = decode_pending(core::as_bytes(*file));
  if (!txs) {
    log_warn("[MEMPOOL] " + name + " passed over: " + core::to_string(txs.error()));
    return std::nullopt;
  }
  return std::move(txs).value();
}

// One sender's transactions admitted in order: how many are pending after.
asio::awaitable<size_t> admit_in_order(OlvekNode node, std::vector<core::Transaction> chain) {
  size_t pending = 0;
  for (core::Transaction& tx : chain) {
    Intake intake = co_await admit(node, std::move(tx), TxOrigin::pending_file());
    // A transaction that is already present counts too. Three transactions, one refused and one
    // already pending, give 2.
    if (intake.accepted() || intake.outcome == Admission::Outcome::AlreadyPresent) ++pending;
  }
  co_return pending;
}

}  // namespace

asio::awaitable<void> restore_pending(OlvekNode node) {
  if (!node.pending_saver) co_return;
  const std::filesystem::path& path = node.pending_saver->path();
  if (std::optional<std::vector<core::Transaction>> txs = read_back(path)) {
    std::map<core::Hash32, std::vector<core::Transaction>> by_sender;
    const size_t total = txs->size();
    // The map keeps each sender's transactions in file order; senders come in key order.
    for (core::Transaction& tx : *txs) by_sender[tx.sender].push_back(std::move(tx));
    auto executor = co_await asio::this_coro::executor;
    using Admitting = decltype(asio::co_spawn(executor, admit_in_order(node, {}), asio::deferred));
    std::vector<Admitting> senders;
    for (auto& [sender, chain] : by_sender) {
      senders.push_back(asio::co_spawn(executor, admit_in_order(node, std::move(chain)), asio::deferred));
    }
    size_t admitted = 0;
    // With no senders, no group is made and the count stays 0.
    if (!senders.empty()) {
      auto [order, failures, pending] = co_await asio::experimental::make_parallel_group(std::move(senders))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      for (size_t i = 0; i < pending.size(); ++i) {
        // The first failure in index order ends the restore here, before the saver starts.
        if (failures[i]) std::rethrow_exception(failures[i]);
        admitted += pending[i];
      }
    }
    log_info("[MEMPOOL] " + std::to_string(admitted) + " of " + std::to_string(total) +
             " pending transactions admitted again from " + path.filename().string());
  }
  node.pending_saver->start();
}

}  // namespace olvek::node
