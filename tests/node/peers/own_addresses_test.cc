#include "node/peers/own_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "node/run/peer_upkeep.h"

namespace olvek::node {
namespace {

IpAddr ip(const char* text) { return *parse_ip_addr(text); }

TEST(OwnAddressesTest, LoopbackPlusWhatHostnamePrintsPlusTheListenAddress) {
  const IpAddr any = IpAddr::v4({0, 0, 0, 0});
  struct Case {
    const char* label;
    std::string printed;
    IpAddr listen_ip;
    std::vector<const char*> more;  // beyond 127.0.0.1 and ::1
  };
  // Pieces are split on spaces, tabs, line ends and the no-break space. Anything that does not
  // parse as a plain address is dropped, including a host name, a truncated IPv4 and a scoped
  // IPv6. Output that is not valid UTF-8 contributes nothing at all. Neither any-address is added
  // as a listen IP.
  const std::vector<Case> cases = {
      {"nothing printed", "", any, {}},
      {"the usual line", "192.0.2.2 fd00::2 \n", any, {"192.0.2.2", "fd00::2"}},
      {"tabs, line ends and a no-break space",
       "10.0.0.1\t\t10.0.0.2\r\n10.0.0.3\xC2\xA0"
       "10.0.0.4",
       any,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {"pieces that are no address are skipped",
       "10.0.0.1 host.example 10.0.0 fe80::1%eth0 ::ffff:10.0.0.9",
       any,
       {"10.0.0.1", "::ffff:10.0.0.9"}},
      {"output that is not UTF-8 adds nothing", "10.0.0.1 \xFF", any, {}},
      {"a listen address of its own counts", "", IpAddr::v4({127, 0, 0, 7}), {"127.0.0.7"}},
      {"the IPv6 any-address does not", "", ip("::"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The two loopback addresses are expected in every case, whatever the printed text is.
    std::unordered_set<IpAddr> expected = {ip("127.0.0.1"), ip("::1")};
    for (const char* text : c.more) expected.insert(ip(text));
    EXPECT_EQ(own_addresses(c.printed, c.listen_ip), expected);
  }
}

// Only one of the node's own IPs at its own port is the node itself.
TEST(OwnAddressesTest, ThisNodeIsAnOwnIpAtTheOwnPort) {
  const OwnIps own = own_addresses("192.0.2.2", IpAddr::v4({0, 0, 0, 0}));
  struct Case {
    const char* addr;
    bool is_self;
  };
  const Case cases[] = {
      {"127.0.0.1:8333", true},  {"192.0.2.2:8333", true},  {"[::1]:8333", true},
      {"127.0.0.1:8334", false}, {"127.0.0.2:8333", false}, {"192.0.2.3:8333", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_this_node(own, *parse_socket_addr(c.addr), 8333), c.is_self);
  }
}

}  // namespace
}  // namespace olvek::node
