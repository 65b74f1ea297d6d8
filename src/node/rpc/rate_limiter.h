// The REST API's request rate limit: at most 120 counted requests per client
// IP address in fixed 60-second windows, the same count for every route.
//
// A window begins with the first request counted after the previous one
// ended; a request exactly 60 s after the start still falls in it. Refused
// requests are counted too but neither end a window nor move its start.
// Requests from the local and private addresses (see is_rate_limit_exempt)
// are never counted and take no lock.
//
// The table is safe to share between threads: one short mutex guards it,
// held only while one request's count is updated. Entries whose window has
// ended are swept at most once per window, so the table holds only the
// addresses seen in the last two windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "node/wire/socket_addr.h"

namespace olvek::node::rpc {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds REQUEST_WINDOW{60};
inline constexpr uint32_t MAX_REQUESTS_PER_WINDOW = 120;
// The body of the 429 answer (text/plain; charset=utf-8).
inline constexpr std::string_view RATE_LIMIT_EXCEEDED = "Rate limit exceeded \xe2\x80\x94 max 120 requests per minute.";

// ::1, and the IPv4 addresses 127.x.x.x, 10.x.x.x, 172.x.x.x (all of it) and
// 192.168.x.x. No other IPv6 address, IPv4-mapped ones included.
bool is_rate_limit_exempt(const IpAddr& ip);

class RateLimitTable {
 public:
  // Windows are timed on the clock's monotonic time (the node's clock).
  explicit RateLimitTable(std::shared_ptr<const core::Clock> clock);
  RateLimitTable(const RateLimitTable&) = delete;
  RateLimitTable& operator=(const RateLimitTable&) = delete;

  // Counts one request from the client's IP address (absent: none was
  // attached to the request, counted as 0.0.0.0). False when the request is
  // over the limit and is answered 429 with RATE_LIMIT_EXCEEDED.
  bool check_rate_limit(const std::optional<IpAddr>& client);

  // Addresses with an entry.
  size_t tracked_addresses() const;

 private:
  struct Window {
    SteadyInstant start;
    uint32_t count = 0;
  };

  static bool expired(const Window& window, SteadyInstant now) { return now - window.start > REQUEST_WINDOW; }
  void sweep(SteadyInstant now);

  std::shared_ptr<const core::Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<IpAddr, Window> windows_;
  std::optional<SteadyInstant> last_sweep_;
};

}  // namespace olvek::node::rpc
