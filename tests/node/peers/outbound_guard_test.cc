/*
 * Tests is_loopback, outbound_allowed with check_outbound, and names_one_host over tables of
 * socket addresses. One table feeds both the loopback test and the build-rule test. When
 * core::TEST_BUILD is set, only loopback destinations may be dialled, and a refusal's text names
 * the address. Otherwise every destination passes.
 */
#include "node/peers/outbound_guard.h"

#include <gtest/gtest.h>

#include "core/test_build.h"

namespace olvek::node {
namespace {

struct GuardCase {
  const char* addr;
  bool loopback;
};

const GuardCase kCases[] = {
    {"127.0.0.1:8333", true},
    {"127.0.0.2:1", true},
    {"127.255.255.255:1", true},
    {"126.255.255.255:1", false},
    {"128.0.0.1:1", false},
    {"0.0.0.0:1", false},
    {"10.0.0.1:1", false},
    {"192.168.1.255:8334", false},
    {"255.255.255.255:8334", false},
    {"[::1]:8333", true},
    {"[::]:1", false},
    {"[::2]:1", false},
    {"[1::1]:1", false},
    {"[fe80::1%2]:1", false},
    {"[::ffff:127.0.0.3]:1", true},
    {"[::ffff:10.0.0.1]:1", false},
    {"[::127.0.0.1]:1", false},  // IPv4-compatible, not mapped: not delivered to 127.0.0.1
    {"[ff02::1]:8334", false},
};

TEST(OutboundGuardTest, LoopbackIsTheLoopbackNetworkAndOnlyIt) {
  for (const GuardCase& c : kCases) {
    SocketAddr addr = parse_socket_addr(c.addr).value();
    EXPECT_EQ(is_loopback(addr.ip), c.loopback) << c.addr;
  }
}

TEST(OutboundGuardTest, BuildRuleDecidesEveryDestination) {
  for (const GuardCase& c : kCases) {
    SocketAddr addr = parse_socket_addr(c.addr).value();
    bool allowed = c.loopback || !core::TEST_BUILD;
    EXPECT_EQ(outbound_allowed(addr), allowed) << c.addr;
    IoResult<void> checked = check_outbound(addr);
    EXPECT_EQ(checked.ok(), allowed) << c.addr;
    // The error text must contain the address as to_string prints it, so the log shows which
    // destination was refused.
    if (!checked) {
      EXPECT_NE(checked.error().text.find(to_string(addr)), std::string::npos) << checked.error().text;
    }
  }
}

TEST(OutboundGuardTest, OneHostIsNeitherAGroupNorAnAnyAddress) {
  struct Case {
    const char* addr;
    bool one_host;
  };
  const Case cases[] = {
      {"127.0.0.1:8334", true},    {"198.51.100.7:1", true},     {"192.168.1.255:1", true},
      {"223.255.255.255:1", true}, {"240.0.0.1:1", true},        {"127.0.0.1:0", false},
      {"0.0.0.0:8334", false},     {"0.1.2.3:8334", false},      {"255.255.255.255:8334", false},
      {"224.0.0.1:8334", false},   {"239.255.255.250:1", false}, {"[::1]:8334", true},
      {"[fe80::1%2]:1", true},     {"[::]:8334", false},         {"[ff02::1]:8334", false},
      {"[::1]:0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_one_host(parse_socket_addr(c.addr).value()), c.one_host) << c.addr;
}

TEST(OutboundGuardTest, TestBuildsRefuseOtherHosts) {
  // Outside a test build the guard lets everything through, so the exact refusal text can only be
  // checked here.
  if (!core::TEST_BUILD) GTEST_SKIP() << "product build: the guard is off";
  IoResult<void> checked = check_outbound(parse_socket_addr("198.51.100.7:8333").value());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text, "refused to reach 198.51.100.7:8333: this build talks only to loopback");
}

}  // namespace
}  // namespace olvek::node
