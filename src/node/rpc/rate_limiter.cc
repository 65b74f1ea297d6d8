/*
 * Counts requests per client IP address in fixed windows, in one map under a mutex. Each check
 * first may sweep ended windows, then starts, restarts or increments the caller's window.
 */
#include "node/rpc/rate_limiter.h"

#include <utility>

namespace olvek::node::rpc {

bool is_rate_limit_exempt(const IpAddr& ip) {
  if (ip.is_v6) {
    static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.octets == kLoopback;
  }
  uint8_t first = ip.octets[0];
  return first == 127 || first == 10 || first == 172 || (first == 192 && ip.octets[1] == 168);
}

RateLimitTable::RateLimitTable(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

bool RateLimitTable::check_rate_limit(const std::optional<IpAddr>& client) {
  IpAddr ip = client.value_or(IpAddr::v4({0, 0, 0, 0}));
  if (is_rate_limit_exempt(ip)) return true;
  std::lock_guard lock(mutex_);
  SteadyInstant now = clock_->monotonic();
  sweep(now);
  // A new entry starts at count 0 and is not expired (0 s elapsed), so the increment below makes
  // it 1.
  auto [it, inserted] = windows_.try_emplace(ip, Window{now, 0});
  Window& window = it->second;
  if (expired(window, now)) {
    window = Window{now, 1};
    return true;
  }
  // Saturating at UINT32_MAX stops a flood of refused requests from wrapping the count back under
  // the limit. For example, the 121st request in a window makes 121 > 120 and is refused.
  if (window.count < UINT32_MAX) ++window.count;
  return window.count <= MAX_REQUESTS_PER_WINDOW;
}

size_t RateLimitTable::tracked_addresses() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

// An ended window answers exactly as a missing entry would, so dropping it
// changes no answer.
void RateLimitTable::sweep(SteadyInstant now) {
  // The first call always sweeps, since last_sweep_ is empty. After that, sweeps happen at most
  // once per REQUEST_WINDOW.
  if (last_sweep_ && now - *last_sweep_ <= REQUEST_WINDOW) return;
  last_sweep_ = now;
  std::erase_if(windows_, [&](const auto& entry) { return expired(entry.second, now); });
}

}  // namespace olvek::node::rpc
