// IpAddr and SocketAddr: the IPv4 and IPv6 addresses by which the node keys,
// lists and dials its peers, with the text forms peers exchange:
//
//   IPv4  "198.51.100.7:8333"       four decimal octets, no leading zeros
//   IPv6  "[2001:db8::5]:8333"      RFC 5952 form (lower-case groups, the
//         "[fe80::1%3]:8333"        longest run of two or more zero groups as
//         "[::ffff:1.2.3.4]:8333"   "::", IPv4-mapped in dotted form), "%" and
//                                   the scope id inside the brackets when not 0
//
// The parser takes exactly these forms, plus the other RFC 4291 spellings of
// an IPv6 address (upper-case digits, leading zeros in a group, any "::"
// placement, an embedded dotted IPv4 tail) and leading zeros in the port and
// the scope id. Host names are not resolved here: "localhost:8333" fails.
//
// No Asio here: sockaddr conversions let callers move to and from Asio
// endpoints (endpoint.data(), endpoint.resize()).
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace olvek::node {

struct IpAddr {
  bool is_v6 = false;
  std::array<uint8_t, 16> octets{};  // network order; an IPv4 address uses the first 4

  static IpAddr v4(std::array<uint8_t, 4> a) { return {false, {a[0], a[1], a[2], a[3]}}; }
  static IpAddr v6(const std::array<uint8_t, 16>& a) { return {true, a}; }

  auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 only; the flow label is not kept

  auto operator<=>(const SocketAddr&) const = default;
};

// 0.0.0.0 or ::, the any-address.
bool is_unspecified(const IpAddr& ip);

// Without brackets or port: "198.51.100.7", "2001:db8::5".
std::string to_string(const IpAddr& ip);
// "198.51.100.7:8333", "[2001:db8::5]:8333", "[fe80::1%3]:8333".
std::string to_string(const SocketAddr& addr);
// As to_string, appended to out.
void append_socket_addr(std::string& out, const SocketAddr& addr);

// Only the forms above; absent on anything else.
std::optional<IpAddr> parse_ip_addr(std::string_view text);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// An AF_INET or AF_INET6 socket address; absent for any other family.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);
// Fills storage and returns the length of the sockaddr written into it.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& storage);

// The address as an Asio endpoint of either protocol (tcp, udp).
template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& addr) {
  Endpoint endpoint;
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(addr, storage);
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

// An Asio endpoint's address; absent for any other family.
template <class Endpoint>
std::optional<SocketAddr> from_endpoint(const Endpoint& endpoint) {
  return from_sockaddr(endpoint.data());
}

}  // namespace olvek::node

template <>
struct std::hash<olvek::node::IpAddr> {
  size_t operator()(const olvek::node::IpAddr& ip) const noexcept;
};

template <>
struct std::hash<olvek::node::SocketAddr> {
  size_t operator()(const olvek::node::SocketAddr& addr) const noexcept;
};
