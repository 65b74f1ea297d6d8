/*
 * Parses and prints IPv4 and IPv6 socket addresses, and converts them to and from the C sockaddr
 * structures. AddrParser is a backtracking cursor: each composite read either consumes a whole
 * match or restores its start. This lets ipv6 try a dotted tail and a "::" gap. Printing
 * compresses the longest zero run and shows IPv4-mapped addresses dotted, and hashing covers only
 * the octets the family uses.
 */
#include "node/wire/socket_addr.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace olvek::node {
namespace {

// A cursor over the text in which every composite read either succeeds or
// leaves the position where it was.
class AddrParser {
 public:
  explicit AddrParser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits of the radix, at most max_digits of them (0: no limit), fitting
  // below limit; a leading zero only when allowed or the number is "0".
  std::optional<uint64_t> number(unsigned radix, size_t max_digits, bool allow_zero_prefix, uint64_t limit) {
    size_t start = pos_;
    uint64_t value = 0;
    size_t digits = 0;
    while (pos_ < text_.size()) {
      int digit = digit_value(text_[pos_], radix);
      if (digit < 0) break;
      value = value * radix + static_cast<unsigned>(digit);
      ++digits;
      ++pos_;
      // Each digit is checked as it is added, so value never exceeds limit before the next
      // multiply and cannot overflow. With limit 255, "256" fails on its third digit.
      if ((max_digits != 0 && digits > max_digits) || value > limit) return fail_at(start);
    }
    if (digits == 0) return fail_at(start);
    // Example: "01" is refused as an IPv4 octet, while ports and hex groups pass true and so
    // accept "080" or "0db8".
    if (!allow_zero_prefix && digits > 1 && text_[start] == '0') return fail_at(start);
    return value;
  }

  std::optional<std::array<uint8_t, 4>> ipv4() {
    size_t start = pos_;
    std::array<uint8_t, 4> octets{};
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0 && !eat('.')) return fail_at(start);
      auto octet = number(10, 3, false, 255);
      if (!octet) return fail_at(start);
      octets[i] = static_cast<uint8_t>(*octet);
    }
    return octets;
  }

  std::optional<std::array<uint8_t, 16>> ipv6() {
    size_t start = pos_;
    std::array<uint16_t, 8> head{};
    // groups stops before an empty group and leaves any ':' it saw unconsumed, so when head_size
    // is below 8 a "::" can still lie ahead.
    auto [head_size, head_ipv4] = groups(head);
    if (head_size < 8) {
      // A dotted tail may only end the address, and "::" must stand for at
      // least one zero group.
      if (head_ipv4 || !eat(':') || !eat(':')) return fail_at(start);
      // Example: "1::2" reads head {1}, then tail {2} into a span of six, giving 1,0,0,0,0,0,0,2.
      std::array<uint16_t, 7> tail{};
      auto [tail_size, tail_ipv4] = groups(std::span(tail).first(7 - head_size));
      (void)tail_ipv4;
      // The tail is copied to the end of the zero-filled head, so the gap between them reads as
      // zero groups.
      std::copy(tail.begin(), tail.begin() + tail_size, head.end() - tail_size);
    }
    std::array<uint8_t, 16> octets{};
    for (size_t i = 0; i < 8; ++i) {
      octets[2 * i] = static_cast<uint8_t>(head[i] >> 8);
      octets[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    return octets;
  }

 private:
  static int digit_value(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::nullopt_t fail_at(size_t position) {
    pos_ = position;
    return std::nullopt;
  }

  // Colon-separated groups into out, a dotted IPv4 address allowed in place
  // of the last two; returns how many groups were filled and whether the
  // dotted form ended them.
  std::pair<size_t, bool> groups(std::span<uint16_t> out) {
    for (size_t i = 0; i < out.size(); ++i) {
      size_t start = pos_;
      bool separated = i == 0 || eat(':');
      if (separated && i + 1 < out.size()) {
        if (auto v4 = ipv4()) {
          out[i] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          out[i + 1] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {i + 2, true};
        }
      }
      auto group = separated ? number(16, 4, true, 0xffff) : std::nullopt;
      if (!group) {
        // Rewinding also puts back a ':' eaten before a failed group, so the caller can still see
        // "::".
        pos_ = start;
        return {i, false};
      }
      out[i] = static_cast<uint16_t>(*group);
    }
    return {out.size(), false};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<SocketAddr> parse_v4_socket(std::string_view text) {
  AddrParser p(text);
  auto ip = p.ipv4();
  if (!ip || !p.eat(':')) return std::nullopt;
  // The port is decimal up to 65535, with any number of digits and leading zeros, and the text
  // must end right after it.
  auto port = p.number(10, 0, true, 0xffff);
  if (!port || !p.at_end()) return std::nullopt;
  return SocketAddr{IpAddr::v4(*ip), static_cast<uint16_t>(*port), 0};
}

std::optional<SocketAddr> parse_v6_socket(std::string_view text) {
  AddrParser p(text);
  if (!p.eat('[')) return std::nullopt;
  auto ip = p.ipv6();
  if (!ip) return std::nullopt;
  uint64_t scope = 0;
  if (p.eat('%')) {
    // An optional decimal scope id may follow '%' inside the brackets, up to UINT32_MAX, as in
    // "[fe80::1%2]:80".
    auto value = p.number(10, 0, true, UINT32_MAX);
    if (!value) return std::nullopt;
    scope = *value;
  }
  if (!p.eat(']') || !p.eat(':')) return std::nullopt;
  auto port = p.number(10, 0, true, 0xffff);
  if (!port || !p.at_end()) return std::nullopt;
  return SocketAddr{IpAddr::v6(*ip), static_cast<uint16_t>(*port), static_cast<uint32_t>(scope)};
}

void append_decimal(std::string& out, uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_dotted(std::string& out, const uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    append_decimal(out, octets[i]);
  }
}

void append_hex_groups(std::string& out, const uint16_t* groups, size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(':');
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (g >> shift) & 0xf;
      // Leading zero nibbles are dropped, but the last nibble always prints, so 0x0a0b gives a0b
      // and 0 gives 0.
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
  }
}

void append_v6(std::string& out, const std::array<uint8_t, 16>& b) {
  // Ten zero bytes followed by two 0xff bytes mark an IPv4-mapped address, printed as ::ffff: and
  // the last four octets in dotted form.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMappedPrefix, 12) == 0) {
    out += "::ffff:";
    append_dotted(out, b.data() + 12);
    return;
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones; a lone zero
  // group is written as "0".
  size_t best_start = 0, best_len = 0;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict > keeps the first of equal runs, and i moves past a run, or by one on a nonzero
    // group. Example: groups 1,0,0,2,0,0,0,3 choose the run at 4 of length 3 and print 1:0:0:2::3.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  // A single zero group is not compressed. All-zero groups give start 0 and length 8, which print
  // as "::".
  if (best_len < 2) {
    append_hex_groups(out, groups, 8);
    return;
  }
  append_hex_groups(out, groups, best_start);
  out += "::";
  append_hex_groups(out, groups + best_start + best_len, 8 - best_start - best_len);
}

void append_ip(std::string& out, const IpAddr& ip) {
  if (ip.is_v6) {
    append_v6(out, ip.octets);
  } else {
    append_dotted(out, ip.octets.data());
  }
}

}  // namespace

bool is_unspecified(const IpAddr& ip) {
  size_t used = ip.is_v6 ? 16 : 4;
  return std::all_of(ip.octets.begin(), ip.octets.begin() + used, [](uint8_t b) { return b == 0; });
}

std::string to_string(const IpAddr& ip) {
  std::string out;
  append_ip(out, ip);
  return out;
}

std::string to_string(const SocketAddr& addr) {
  std::string out;
  append_socket_addr(out, addr);
  return out;
}

void append_socket_addr(std::string& out, const SocketAddr& addr) {
  if (addr.ip.is_v6) {
    out.push_back('[');
    append_v6(out, addr.ip.octets);
    if (addr.scope_id != 0) {
      out.push_back('%');
      append_decimal(out, addr.scope_id);
    }
    out.push_back(']');
  } else {
    append_dotted(out, addr.ip.octets.data());
  }
  out.push_back(':');
  append_decimal(out, addr.port);
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  {
    AddrParser p(text);
    auto v4 = p.ipv4();
    // IPv4 is tried first on its own parser, then a fresh parser tries IPv6, so a partial IPv4
    // match leaves nothing behind.
    if (v4 && p.at_end()) return IpAddr::v4(*v4);
  }
  AddrParser p(text);
  auto v6 = p.ipv6();
  if (v6 && p.at_end()) return IpAddr::v6(*v6);
  return std::nullopt;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (auto v4 = parse_v4_socket(text)) return v4;
  return parse_v6_socket(text);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // The family decides how many bytes are read, so sa must point at a whole sockaddr_in or
    // sockaddr_in6. The bytes are copied into a typed local rather than read through a cast
    // pointer.
    std::memcpy(&in, sa, sizeof in);
    SocketAddr addr;
    std::memcpy(addr.ip.octets.data(), &in.sin_addr, 4);
    addr.port = ntohs(in.sin_port);
    return addr;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    SocketAddr addr;
    addr.ip.is_v6 = true;
    std::memcpy(addr.ip.octets.data(), &in6.sin6_addr, 16);
    addr.port = ntohs(in6.sin6_port);
    addr.scope_id = in6.sin6_scope_id;
    return addr;
  }
  return std::nullopt;
}

socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& storage) {
  // Zeroing first leaves every byte past the chosen structure zero. The returned length tells the
  // socket call which structure the storage holds.
  std::memset(&storage, 0, sizeof storage);
  if (addr.ip.is_v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(addr.port);
    in6.sin6_scope_id = addr.scope_id;
    std::memcpy(&in6.sin6_addr, addr.ip.octets.data(), 16);
    std::memcpy(&storage, &in6, sizeof in6);
    return sizeof in6;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(addr.port);
  std::memcpy(&in.sin_addr, addr.ip.octets.data(), 4);
  std::memcpy(&storage, &in, sizeof in);
  return sizeof in;
}

}  // namespace olvek::node

size_t std::hash<olvek::node::IpAddr>::operator()(const olvek::node::IpAddr& ip) const noexcept {
  // Only the octets the family uses are hashed, so stray bytes beyond an IPv4 address don't change
  // the hash; is_v6 is mixed in as well.
  std::string_view bytes(reinterpret_cast<const char*>(ip.octets.data()), ip.is_v6 ? 16 : 4);
  return std::hash<std::string_view>{}(bytes) ^ static_cast<size_t>(ip.is_v6);
}

size_t std::hash<olvek::node::SocketAddr>::operator()(const olvek::node::SocketAddr& addr) const noexcept {
  size_t h = std::hash<olvek::node::IpAddr>{}(addr.ip);
  // The port is shifted above scope_id so the two don't overlap before they are mixed into the IP
  // hash.
  h ^= (static_cast<size_t>(addr.port) << 32 | addr.scope_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
