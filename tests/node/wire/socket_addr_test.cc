/*
 * Checks the text form of socket and IP addresses: the spellings that parse, the one canonical
 * form each prints as, and the spellings that are refused. It also checks the conversion to and
 * from sockaddr, which must keep the port and IPv6 scope and refuse other families. Finally, it
 * checks that equality and hashing treat family, port and scope as part of the key.
 */
#include "node/wire/socket_addr.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <unordered_set>

namespace olvek::node {
namespace {

struct TextCase {
  const char* input;
  // The expected printed form; nullptr means the input must be refused.
  const char* canonical;  // nullptr: refused
};

// Every accepted spelling and the one form it prints back as.
TEST(SocketAddrTest, ParsesAndPrintsTheStandardForms) {
  // Leading zeros are allowed in the port but refused in an IPv4 octet. Hex prints in lowercase.
  // The longest run of two or more zero groups becomes ::, and the first run wins a tie:
  // 2001:db8:0:0:1:0:0:1 has two runs of length 2 and prints as 2001:db8::1:0:0:1. Scope %0 is
  // dropped on printing. IPv6 needs brackets, and brackets may not hold IPv4.
  const TextCase cases[] = {
      {"198.51.100.7:8333", "198.51.100.7:8333"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:008333", "127.0.0.1:8333"},
      {"[::1]:8333", "[::1]:8333"},
      {"[::]:1", "[::]:1"},
      {"[2001:db8::5]:8333", "[2001:db8::5]:8333"},
      {"[2001:DB8:0:0:0:0:0:5]:8333", "[2001:db8::5]:8333"},
      {"[2001:0db8:0000:0000:0001:0000:0000:0001]:1", "[2001:db8::1:0:0:1]:1"},  // first of equal runs
      {"[2001:db8:0:0:1:0:0:0]:1", "[2001:db8:0:0:1::]:1"},                      // the longer run
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},                  // one zero group stays
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[::2:3:4:5:6:7:8]:1", "[0:2:3:4:5:6:7:8]:1"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"[::ffff:c000:201]:80", "[::ffff:192.0.2.1]:80"},
      {"[::192.0.2.1]:80", "[::c000:201]:80"},  // only the mapped form prints dotted
      {"[1:2:3:4:5:6:1.2.3.4]:80", "[1:2:3:4:5:6:102:304]:80"},
      {"[fe80::1%3]:8333", "[fe80::1%3]:8333"},
      {"[fe80::1%0]:8333", "[fe80::1]:8333"},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
      {"localhost:8333", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:80 ", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"127.0.0.01:80", nullptr},
      {"127.0.0.256:80", nullptr},
      {"127.0.0:80", nullptr},
      {"127.0.0.1.1:80", nullptr},
      {"1234.0.0.1:80", nullptr},
      {"::1:8333", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[1:2:3:4:5:6:7:8:9]:1", nullptr},
      {"[1:2:3:4:5:6:7:8::]:1", nullptr},
      {"[1::2::3]:1", nullptr},
      {"[12345::]:1", nullptr},
      {"[:::1]:1", nullptr},
      {"[1.2.3.4::]:1", nullptr},
      {"[::1%]:1", nullptr},
      {"[::1%x]:1", nullptr},
      {"[::1%4294967296]:1", nullptr},
      {"[::1]%3:1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_addr(c.input);
    if (c.canonical == nullptr) {
      // gtest streams the message only when the expectation fails, that is when parsed holds a
      // value, so *parsed is read only in that case.
      EXPECT_FALSE(parsed) << c.input << " read as " << to_string(*parsed);
      continue;
    }
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(to_string(*parsed), c.canonical) << c.input;
    // Printing must be a fixed point: the canonical text parses back to the same address.
    EXPECT_EQ(parse_socket_addr(c.canonical), parsed) << c.canonical;
  }
}

TEST(SocketAddrTest, IpAddressesPrintWithoutBracketsOrPort) {
  // Bare IP addresses use the same canonical rules as socket addresses, minus the brackets and
  // port.
  EXPECT_EQ(to_string(parse_ip_addr("10.0.0.1").value()), "10.0.0.1");
  EXPECT_EQ(to_string(parse_ip_addr("2001:DB8::0:1").value()), "2001:db8::1");
  EXPECT_FALSE(parse_ip_addr("[::1]"));
  EXPECT_FALSE(parse_ip_addr("10.0.0.1:80"));
}

TEST(SocketAddrTest, SockaddrConversionKeepsPortAndScope) {
  for (const char* text : {"192.0.2.9:8333", "[fe80::abcd%7]:65535", "[::1]:1"}) {
    SocketAddr addr = parse_socket_addr(text).value();
    sockaddr_storage storage;
    socklen_t length = to_sockaddr(addr, storage);
    // The returned length depends on the family: sockaddr_in6 for IPv6 and sockaddr_in for IPv4.
    EXPECT_EQ(length, addr.ip.is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    // Comparing with addr checks the address, the port and the IPv6 scope after the round trip.
    EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&storage)), addr) << text;
  }
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  // Any family other than IPv4 or IPv6 yields no address.
  EXPECT_FALSE(from_sockaddr(&unix_family));
}

// The same IP under IPv4 and as an IPv4-mapped IPv6 address are different
// keys, as are two scopes of one link-local address.
TEST(SocketAddrTest, KeysDistinguishFamilyPortAndScope) {
  // All five addresses must insert as new keys. IPv4 and its mapped IPv6 form differ, as do ports
  // 80 and 81 and scopes 1 and 2.
  std::unordered_set<SocketAddr> keys;
  for (const char* text : {"1.2.3.4:80", "[::ffff:1.2.3.4]:80", "1.2.3.4:81", "[fe80::1%1]:80", "[fe80::1%2]:80"}) {
    EXPECT_TRUE(keys.insert(parse_socket_addr(text).value()).second) << text;
  }
  // Uppercase hex, an explicit zero group and a zero-padded port parse to an address already
  // present, so the insert must find a duplicate.
  EXPECT_FALSE(keys.insert(parse_socket_addr("[FE80::0:1%1]:080").value()).second);
}

}  // namespace
}  // namespace olvek::node
