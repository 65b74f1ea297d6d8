#include "node/run/download_watch.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "node/async/log.h"
#include "node/async/task.h"
#include "node/status_figures.h"
#include "node/sync/held_replies.h"
#include "node/sync/peer_requests.h"

namespace olvek::node {

namespace {

// What the watch last saw of the chain, to tell a download that applies
// nothing while its peers claim more.
struct Progress {
  std::string tip;
  DownloadClock::time_point since{};
};

// Whether the download has stalled: peers claim more than our height, and
// for STALL_TIME_OUTS time-outs our tip has not moved and nobody was asked
// for what the download needs next. Then it says so and starts over.
void start_over_when_stalled(const OlvekNode& node, Progress& progress) {
  const DownloadClock::time_point now = node.options->clock->monotonic();
  const std::string tip = best_hash(*node.status_figures);
  const uint64_t height = node.status_figures->height.load();
  const auto [claimed, waiting] = node.download->with([&](DownloadState& state) {
    return std::pair{highest_claim(state), waiting_on_peer(state, height)};
  });
  if (tip != progress.tip || claimed <= height || waiting) {
    progress = Progress{tip, now};
    return;
  }
  const auto stalled_for = now - progress.since;
  if (stalled_for < STALL_TIME_OUTS * node.options->ibd_reply_timeout) return;
  log_warn("[SYNC] Peers claim height " + std::to_string(claimed) + " above ours (" + std::to_string(height) +
           ") and nothing was applied or asked for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stalled_for).count()) + " s" + LOG_DASH +
           "starting over with fresh comparisons");
  start_download_over(node);
  progress = Progress{tip, now};
}

// The held replies nobody applies, applied in a task of their own, so that
// a long apply never holds up the watch.
boost::asio::awaitable<void> apply_held(OlvekNode node) { co_await apply_held_replies(node); }

}  // namespace

boost::asio::awaitable<void> run_download_watch(OlvekNode node) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Progress progress{best_hash(*node.status_figures), node.options->clock->monotonic()};
  for (;;) {
    // A request made while this waits falls due no sooner than a whole
    // time-out after the wait began. The deadline is on the node's clock and
    // the timer on the system's, so the timer is given what is left: a test
    // clock that stands still delays the check, never spins it.
    const DownloadClock::time_point now = node.options->clock->monotonic();
    const DownloadClock::time_point due = std::min(
        download_deadline(node).value_or(now + node.options->ibd_reply_timeout), now + node.options->ibd_reply_timeout);
    timer.expires_after(std::max(due - now, DownloadClock::duration::zero()) + std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The watch is what ends what nothing else would: a failure in one pass
    // is reported and the next pass runs.
    try {
      check_download_deadline(node);
      start_over_when_stalled(node, progress);
      boost::asio::co_spawn(timer.get_executor(), apply_held(node), report_task_end);
    } catch (const std::exception& failure) {
      log_error(std::string("[SYNC] The download's watch failed: ") + failure.what());
    }
  }
}

}  // namespace olvek::node
