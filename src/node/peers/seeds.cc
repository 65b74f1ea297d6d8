/*
 * Turns "host:port" texts into socket addresses. It first tries the literal socket-address form;
 * otherwise it splits at the last colon and asks getaddrinfo about the host part. resolve_seeds
 * returns the operator's list whenever one exists and only otherwise resolves the built-in texts
 * one by one.
 */
#include "node/peers/seeds.h"

#include <netdb.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>

namespace olvek::node {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars fails past 65535, and the end check refuses trailing text, so "70000" and "8333x"
  // both give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::vector<SocketAddr> lookup_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  // No service is passed to the resolver, so the port is set on each result afterwards.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  // From here on, freeaddrinfo releases the list on every return.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::vector<SocketAddr> addrs;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::optional<SocketAddr> addr = from_sockaddr(entry->ai_addr);
    if (!addr) continue;
    addr->port = port;
    addrs.push_back(*addr);
  }
  return addrs;
}

}  // namespace

std::vector<SocketAddr> resolve_host_port(std::string_view text) {
  if (std::optional<SocketAddr> addr = parse_socket_addr(text)) return {*addr};
  size_t colon = text.rfind(':');
  // rfind picks the last colon, and a text that starts with a colon has no host and is refused.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::optional<uint16_t> port = parse_port(text.substr(colon + 1));
  if (!port) return {};
  return lookup_host(std::string(text.substr(0, colon)), *port);
}

std::vector<SocketAddr> resolve_seeds(const std::optional<std::vector<SocketAddr>>& configured,
                                      std::span<const std::string_view> builtin) {
  // A configured list, even an empty one, is returned as it is, so the built-in texts are never
  // resolved once the operator set a list.
  if (configured) return *configured;
  std::vector<SocketAddr> seeds;
  for (std::string_view text : builtin) {
    std::vector<SocketAddr> addrs = resolve_host_port(text);
    seeds.insert(seeds.end(), addrs.begin(), addrs.end());
  }
  return seeds;
}

}  // namespace olvek::node
