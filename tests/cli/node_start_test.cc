/*
 * Checks the pure helpers behind `node start`: the banner, the filtering of --seed texts, the
 * NodeConfig built from the options, the mining mode and the miner and RPC lines. Each test starts
 * from node_start_defaults() and changes only the fields it needs, so the expected text shows what
 * each option adds. seed_addresses, node_config and unusable_seed_lines are checked to agree with
 * seed_address on which texts are kept and why the rest are dropped.
 */
#include "cli/node_start.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "cli/banner.h"
#include "node_start_defaults.h"

namespace olvek::cli {
namespace {

// Rule printed after the title line and again after the option lines; it starts with a blank and
// ends with a newline, so the expected banner is plain concatenation.
const std::string RULE =
    " \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\n";

TEST(NodeStartTest, BannerLines) {
  // An empty change keeps the defaults; lines holds only the option lines between the two rules.
  struct Case {
    std::string label;
    std::function<void(NodeAction::Start&)> change;
    bool testnet;
    std::string lines;  // what follows the name line and the first rule
  };
  const Case cases[] = {
      {"defaults", {}, false, "  Network   : testnet\n  Listen    : 0.0.0.0:8333\n  Discovery : UDP broadcast\n"},
      {"--testnet changes only the marker",
       {},
       true,
       "  Network   : testnet\n  Listen    : 0.0.0.0:8333\n  Discovery : UDP broadcast\n"},
      {"seeds as typed, dropped ones included, and discovery off",
       [](NodeAction::Start& s) {
         s.port = 9000;
         s.no_discovery = true;
         // The Seeds line repeats every --seed as typed, the leading blank and the host name
         // included, though seed_address would drop two of these three; no_discovery turns the
         // Discovery line into disabled.
         s.seed = {"127.0.0.1:8334", "seed.example:8333", " 127.0.0.1:1"};
       },
       false,
       "  Network   : testnet\n  Listen    : 0.0.0.0:9000\n  Discovery : disabled\n"
       "  Seeds     : 127.0.0.1:8334, seed.example:8333,  127.0.0.1:1\n"},
      {"--mine with 0 threads", [](NodeAction::Start& s) { s.mine = true, s.threads = 0; }, false,
       "  Network   : testnet\n  Listen    : 0.0.0.0:8333\n  Discovery : UDP broadcast\n  Mining    : 0 threads\n"},
      {"--mine with --pool still shows the threads",
       [](NodeAction::Start& s) { s.mine = true, s.threads = 4, s.pool = "http://127.0.0.1:1"; }, false,
       "  Network   : testnet\n  Listen    : 0.0.0.0:8333\n  Discovery : UDP broadcast\n  Mining    : 4 threads\n"},
      {"--pool without --mine shows none", [](NodeAction::Start& s) { s.pool = "http://127.0.0.1:1"; }, false,
       "  Network   : testnet\n  Listen    : 0.0.0.0:8333\n  Discovery : UDP broadcast\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NodeAction::Start start = node_start_defaults();
    // The first two cases leave change empty, and calling an empty std::function throws
    // std::bad_function_call.
    if (c.change) c.change(start);
    // Only banner(c.testnet) varies with --testnet; the title, both rules and the option lines
    // stay the same.
    EXPECT_EQ(
        node_banner(start, c.testnet),
        banner(c.testnet) + " OLVEK Node \xE2\x80\x94 Vizer oz Uvizevover Oviva\n" + RULE + c.lines + RULE + "\n");
  }
}

// seed_addresses keeps, in input order, each text seed_address accepts: the duplicate and the
// scoped IPv6 address stay, while names, missing or out-of-range ports, blanks, unbracketed IPv6
// and the empty text go.
TEST(NodeStartTest, SeedsKeepOnlyNumericSocketAddressesInOrder) {
  const std::vector<std::string> texts = {
      "127.0.0.1:8334",
      "localhost:8333",
      "[::1]:8335",
      "127.0.0.1",
      "127.0.0.1:65536",
      " 127.0.0.1:8336",
      "127.0.0.1:8336 ",
      "127.0.0.1:8334",
      "[fe80::1%3]:8337",
      "::1:8338",
      "",
  };
  std::vector<std::string> kept;
  for (const node::SocketAddr& addr : seed_addresses(texts)) kept.push_back(node::to_string(addr));
  EXPECT_EQ(kept, (std::vector<std::string>{"127.0.0.1:8334", "[::1]:8335", "127.0.0.1:8334", "[fe80::1%3]:8337"}));
  // Names are not resolved, so a list of names alone yields no address.
  EXPECT_TRUE(seed_addresses({"seed.example:8333"}).empty());
}

TEST(NodeStartTest, ConfigFromTheOptions) {
  NodeAction::Start start = node_start_defaults();
  start.port = 18444;
  start.seed = {"host:1", "127.0.0.1:18445"};
  // Only the numeric seed reaches config.seeds; data directory and port are copied through and
  // discovery stays on.
  node::NodeConfig config = node_config(start, "/data/.olvek");
  ASSERT_TRUE(config.seeds);
  ASSERT_EQ(config.seeds->size(), 1u);
  EXPECT_EQ(node::to_string(config.seeds->front()), "127.0.0.1:18445");
  EXPECT_EQ(config.data_dir, std::filesystem::path("/data/.olvek"));
  EXPECT_EQ(config.port, 18444);
  EXPECT_TRUE(config.discovery);
  start.no_discovery = true;
  EXPECT_FALSE(node_config(start, "/d").discovery);
  // Seeds given, none usable: no seed, and no built-in endpoint either.
  start.seed = {"localhost:19126"};
  EXPECT_EQ(node_config(start, "/d").seeds, std::optional(std::vector<node::SocketAddr>{}));
  start.seed.clear();
  // With no --seed at all, seeds is nullopt instead of an empty list, keeping the two cases apart.
  EXPECT_EQ(node_config(start, "/d").seeds, std::nullopt);
}

TEST(NodeStartTest, EachUnusableSeedIsNamedWithWhy) {
  const std::string name = "a host name; seeds are numeric IP addresses (IP:PORT), names are not resolved";
  const std::string port = "the port is not a number from 0 to 65535";
  const struct {
    std::string text, why;  // why empty: usable
  } cases[] = {
      {"127.0.0.1:8334", ""},
      {"[::1]:8335", ""},
      {"localhost:19126", name},
      {"seed.example:8333", name},
      {"127.0.0.1", "no port (IP:PORT)"},
      {"localhost", "no port (IP:PORT)"},
      {"", "no port (IP:PORT)"},
      {"127.0.0.1:65536", port},
      {"127.0.0.1:", port},
      {"127.0.0.1:80a", port},
      {" 127.0.0.1:8336", "blanks around it"},
      {"127.0.0.1:8336 ", "blanks around it"},
      {"::1:8338", "not a numeric IP address"},
      {"300.1.2.3:1", "not a numeric IP address"},
      {"[::g]:1", "not a numeric IP address"},
  };
  std::vector<std::string> texts, expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    texts.push_back(c.text);
    auto addr = seed_address(c.text);
    // seed_address yields a value exactly when why is empty, else an error() holding the reason
    // word for word.
    EXPECT_EQ(static_cast<bool>(addr), c.why.empty());
    if (!addr) {
      EXPECT_EQ(addr.error(), c.why);
      expected.push_back("Seed \"" + c.text + "\" not used: " + c.why);
    }
  }
  // One line per rejected text, in input order, quoted with its reason; usable texts give none.
  EXPECT_EQ(unusable_seed_lines(texts), expected);
}

// A pool URL selects Pool whether or not --mine is set; --mine alone gives Solo.
TEST(NodeStartTest, PoolOverridesMine) {
  const struct {
    bool mine;
    bool pool;
    MiningMode mode;
  } cases[] = {
      {false, false, MiningMode::None},
      {true, false, MiningMode::Solo},
      {false, true, MiningMode::Pool},
      {true, true, MiningMode::Pool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mine) + std::to_string(c.pool));
    NodeAction::Start start = node_start_defaults();
    start.mine = c.mine;
    if (c.pool) start.pool = "http://127.0.0.1:1";
    EXPECT_EQ(mining_mode(start), c.mode);
  }
}

TEST(NodeStartTest, SoloAndRpcLines) {
  // Thread count, address and difficulty bits in that order, ending with a blank line.
  EXPECT_EQ(solo_mining_lines(3, "ovk1ab", 17),
            " [MINER] Starting 3 mining threads...\n [MINER] Address: ovk1ab\n [MINER] Difficulty: 17 bits\n"
            " [MINER] Waiting for initial sync before mining...\n\n");
  EXPECT_EQ(rpc_line(8082), " [RPC] REST API enabled on port 8082 (dedicated runtime)\n");
}

}  // namespace
}  // namespace olvek::cli
