// Socket-address and IP-address texts on any bytes. A parsed address prints
// in a form that parses back to it and that the C library reads as the same
// address; the IP parser accepts exactly what inet_pton accepts, with the same
// octets; an address survives its sockaddr form.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzz_check.h"
#include "node/wire/socket_addr.h"

using namespace olvek;
using node::IpAddr;
using node::SocketAddr;

namespace {

// inet_pton's reading of the text: IPv4 first, then IPv6.
std::optional<IpAddr> c_library_ip(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::array<uint8_t, 16> octets{};
  if (inet_pton(AF_INET, text.c_str(), octets.data()) == 1)
    return IpAddr::v4({octets[0], octets[1], octets[2], octets[3]});
  if (inet_pton(AF_INET6, text.c_str(), octets.data()) == 1) return IpAddr::v6(octets);
  return std::nullopt;
}

void check_ip(const std::string& text) {
  std::optional<IpAddr> ours = node::parse_ip_addr(text);
  std::optional<IpAddr> theirs = c_library_ip(text);
  fuzz::require(ours == theirs, "the IP parser reads as inet_pton does", text);
  if (!ours) return;
  std::string printed = node::to_string(*ours);
  fuzz::require(node::parse_ip_addr(printed) == ours, "a printed IP address parses back", printed);
  fuzz::require(c_library_ip(printed) == ours, "inet_pton reads a printed IP address as the same", printed);
}

void check_socket_addr(const std::string& text) {
  std::optional<SocketAddr> addr = node::parse_socket_addr(text);
  if (!addr) return;
  std::string printed = node::to_string(*addr);
  fuzz::require(node::parse_socket_addr(printed) == addr, "a printed socket address parses back", printed);
  std::string appended = "x";
  node::append_socket_addr(appended, *addr);
  fuzz::require(appended == "x" + printed, "appending prints the same form", appended);

  // The address part between the brackets (IPv6) or before the colon (IPv4).
  size_t colon = printed.rfind(':');
  std::string ip = addr->ip.is_v6 ? printed.substr(1, printed.find_first_of("%]") - 1) : printed.substr(0, colon);
  fuzz::require(c_library_ip(ip) == addr->ip, "inet_pton reads the printed address part as the same", printed);

  sockaddr_storage storage;
  socklen_t length = node::to_sockaddr(*addr, storage);
  fuzz::require(length == (addr->ip.is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
                "a sockaddr has its family's size");
  fuzz::require(node::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage)) == addr,
                "an address survives its sockaddr form", printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check_ip(text);
  check_socket_addr(text);
  return 0;
}
