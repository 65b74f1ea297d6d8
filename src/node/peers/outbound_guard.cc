/*
 * Classifies IPv4 and IPv6 addresses by their raw octets and applies the build's outbound rule.
 * check_outbound turns a refusal by outbound_allowed into an error that names the address.
 */
#include "node/peers/outbound_guard.h"

#include <algorithm>

#include "core/test_build.h"

namespace olvek::node {

namespace {

constexpr uint8_t LOOPBACK_V4_FIRST_OCTET = 127;

bool starts_with_zeros(const IpAddr& ip, size_t count) {
  return std::all_of(ip.octets.begin(), ip.octets.begin() + count, [](uint8_t b) { return b == 0; });
}

bool is_v4_mapped(const IpAddr& ip) {
  return starts_with_zeros(ip, 10) && ip.octets[10] == 0xff && ip.octets[11] == 0xff;
}

}  // namespace

bool is_loopback(const IpAddr& ip) {
  if (!ip.is_v6) return ip.octets[0] == LOOPBACK_V4_FIRST_OCTET;
  if (is_v4_mapped(ip)) return ip.octets[12] == LOOPBACK_V4_FIRST_OCTET;
  return starts_with_zeros(ip, 15) && ip.octets[15] == 1;
}

bool names_one_host(const SocketAddr& to) {
  const auto& o = to.ip.octets;
  if (to.port == 0) return false;
  if (to.ip.is_v6) return o[0] != 0xff && !starts_with_zeros(to.ip, 16);
  bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  bool multicast = o[0] >= 224 && o[0] <= 239;
  return o[0] != 0 && !broadcast && !multicast;
}

// Outside a test build every destination passes; in a test build only loopback passes.
bool outbound_allowed(const SocketAddr& to) { return !core::TEST_BUILD || is_loopback(to.ip); }

IoResult<void> check_outbound(const SocketAddr& to) {
  if (outbound_allowed(to)) return {};
  return IoError{IoError::Kind::Other, "refused to reach " + to_string(to) + ": this build talks only to loopback"};
}

}  // namespace olvek::node
