/*
 * Checks how the node chooses its starting peers and how it turns "host:port" text into addresses.
 * resolve_seeds uses the operator's configured list whenever one is given, even an empty one, and
 * keeps it exactly as given. Only when none is configured does it resolve the built-in texts in
 * order, dropping any that yield nothing. resolve_host_port must accept numeric hosts in the forms
 * the platform resolver takes, and must refuse any port text that is not plain decimal digits in
 * 0..65535.
 */
#include "node/peers/seeds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvek::node {
namespace {

// Parses each text into a SocketAddr; every text passed here must be a valid numeric address.
std::vector<SocketAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<SocketAddr> out;
  for (const char* text : texts) out.push_back(parse_socket_addr(text).value());
  return out;
}

// Turns addresses back into text, so failed comparisons print readable endpoints.
std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
  std::vector<std::string> out;
  for (const SocketAddr& addr : list) out.push_back(to_string(addr));
  return out;
}

// Every text here is numeric, so no case ever asks a name server.
constexpr std::string_view kMixedBuiltins[] = {"127.0.0.9:1", "127.0.0.1", "[::1]:2", "127.1:3", "127.0.0.1:65536"};

TEST(SeedsTest, ConfiguredSeedsWinElseBuiltinsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::vector<SocketAddr>> configured;  // absent: the operator gave none
    std::span<const std::string_view> builtin;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one configured seed, nothing added", addrs({"127.0.0.5:9000"}), BUILTIN_SEEDS, {"127.0.0.5:9000"}},
      {"configured kept as given: order, duplicates, own address",
       addrs({"127.0.0.1:8333", "[::1]:1", "127.0.0.1:8333", "0.0.0.0:0"}),
       BUILTIN_SEEDS,
       {"127.0.0.1:8333", "[::1]:1", "127.0.0.1:8333", "0.0.0.0:0"}},
      {"configured seeds replace even failing built-ins", addrs({"127.0.0.6:1"}), kMixedBuiltins, {"127.0.0.6:1"}},
      {"configured, none usable: still no built-in endpoint", std::vector<SocketAddr>{}, BUILTIN_SEEDS, {}},
      {"none configured: the built-in endpoints",
       {},
       BUILTIN_SEEDS,
       {"127.0.0.2:8333", "127.0.0.3:8333", "127.0.0.4:8333"}},
      {"unresolvable built-ins add nothing", {}, kMixedBuiltins, {"127.0.0.9:1", "[::1]:2", "127.0.0.1:3"}},
      {"no built-ins at all", {}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(resolve_seeds(c.configured, c.builtin)), c.expected) << c.name;
}

// Leading zeros in a port are accepted, but a sign, trailing letters, a missing port, a missing
// host or empty text give an empty list.
TEST(SeedsTest, HostPortTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"127.0.0.2:8333", {"127.0.0.2:8333"}},
      {"[::1]:8333", {"[::1]:8333"}},
      {"127.1:8333", {"127.0.0.1:8333"}},        // only the platform's resolver takes this form
      {"0x7f000001:08333", {"127.0.0.1:8333"}},  // likewise
      {"127.1:65535", {"127.0.0.1:65535"}},
      {"127.1:65536", {}},
      {"127.1:-1", {}},
      {"127.1:+80", {}},
      {"127.1:80x", {}},
      {"127.1:", {}},
      {"127.0.0.1", {}},
      {":8333", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(resolve_host_port(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace olvek::node
