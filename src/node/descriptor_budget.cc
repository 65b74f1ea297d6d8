/*
 * Sizes the inbound peer and REST connection caps from the descriptor limit, scaling both down
 * together when what is left after the kept descriptors can't hold the defaults.
 */
#include "node/descriptor_budget.h"

#include <sys/resource.h>

#include <limits>

namespace olvek::node {

ConnectionLimits size_connection_limits(uint64_t descriptor_limit) {
  ConnectionLimits limits;
  constexpr uint64_t wanted = MAX_INBOUND_PEERS + MAX_REST_CONNECTIONS;
  // Keeps left at 0 rather than wrapping when the limit is below what is kept.
  uint64_t left = descriptor_limit > DESCRIPTORS_KEPT ? descriptor_limit - DESCRIPTORS_KEPT : 0;
  if (left >= wanted) return limits;
  limits.inbound_peers = static_cast<size_t>(left * MAX_INBOUND_PEERS / wanted);
  // Integer division rounds inbound down, and REST takes the remainder, so the two add up to
  // exactly left.
  limits.rest_connections = static_cast<size_t>(left) - limits.inbound_peers;
  limits.reduced = true;
  return limits;
}

std::string connection_limits_line(uint64_t descriptor_limit, const ConnectionLimits& limits) {
  return "Descriptor limit " + std::to_string(descriptor_limit) + ": at most " + std::to_string(limits.inbound_peers) +
         " inbound peers and " + std::to_string(limits.rest_connections) + " REST connections, " +
         std::to_string(DESCRIPTORS_KEPT) + " descriptors kept for files and outbound peers";
}

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  // If the limit can't be read, the result is treated as unlimited, so the defaults apply.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<uint64_t>::max();
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit stands.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : limit.rlim_cur;
}

}  // namespace olvek::node
