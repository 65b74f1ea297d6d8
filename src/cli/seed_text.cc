/*
 * Judges --seed texts. A text the socket-address parser accepts is used as it is; the later checks
 * only choose the reason for refusing it, in a fixed order. The two list functions run
 * seed_address over every text, one keeping the addresses and the other the refusal lines.
 */
#include "cli/seed_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

namespace olvek::cli {

core::Expected<node::SocketAddr, std::string> seed_address(std::string_view text) {
  if (std::optional<node::SocketAddr> addr = node::parse_socket_addr(text)) return *addr;
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (!text.empty() && (blank(text.front()) || blank(text.back()))) return std::string("blanks around it");
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("no port (IP:PORT)");
  const std::string_view port = text.substr(colon + 1), host = text.substr(0, colon);
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return std::string("the port is not a number from 0 to 65535");
  }
  // A bracketed host is never called a name, so "[fe80::zz]:80" gets the "not a numeric IP
  // address" reason while "localhost:80" gets the host-name reason.
  const bool named = !host.starts_with('[') && std::any_of(host.begin(), host.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  });
  if (named) return std::string("a host name; seeds are numeric IP addresses (IP:PORT), names are not resolved");
  return std::string("not a numeric IP address");
}

std::vector<node::SocketAddr> seed_addresses(const std::vector<std::string>& texts) {
  std::vector<node::SocketAddr> seeds;
  for (const std::string& text : texts) {
    if (auto addr = seed_address(text)) seeds.push_back(*addr);
  }
  return seeds;
}

std::vector<std::string> unusable_seed_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    if (auto addr = seed_address(text); !addr) lines.push_back("Seed \"" + text + "\" not used: " + addr.error());
  }
  return lines;
}

}  // namespace olvek::cli
