#include "node/run/download_watch.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "node/sync/held_replies.h"
#include "node/sync/peer_requests.h"

namespace olvek::node {

boost::asio::awaitable<void> run_download_watch(OlvekNode node) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // A request made while this waits falls due no sooner than a whole
    // time-out after the wait began. The deadline is on the node's clock and
    // the timer on the system's, so the timer is given what is left: a test
    // clock that stands still delays the check, never spins it.
    const DownloadClock::time_point now = node.options->clock->monotonic();
    const DownloadClock::time_point due = download_deadline(node).value_or(now + node.options->ibd_reply_timeout);
    timer.expires_after(std::max(due - now, DownloadClock::duration::zero()) + std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    check_download_deadline(node);
    co_await apply_held_replies(node);
  }
}

}  // namespace olvek::node
