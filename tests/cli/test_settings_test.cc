/*
 * Checks how the settings a test run can pick up become node and send options. Default settings
 * keep the production difficulty, the default periods and the local node URL. Setting quick swaps
 * in the testing chain parameters and a shorter status period, and bind becomes the listen
 * address. The second test sets the three OLVEK_TEST_ variables and expects test_settings to read
 * them only when core::TEST_BUILD is true, to throw on the malformed values it lists in such a
 * build, and to report nothing once they are unset.
 */
#include "cli/test_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/test_build.h"

namespace olvek::cli {
namespace {

TEST(TestSettingsTest, ProductionSettingsUnlessQuick) {
  node::NodeOptions options = node_options(TestSettings{});
  EXPECT_EQ(options.chain_params.initial_difficulty, core::INITIAL_DIFFICULTY);
  EXPECT_EQ(options.status_period, node::NodeOptions{}.status_period);
  EXPECT_EQ(options.no_peer_start, node::NodeOptions{}.no_peer_start);
  EXPECT_EQ(send_settings(TestSettings{}).node_url, LOCAL_NODE_URL);

  TestSettings quick;
  quick.quick = true;
  quick.node_url = "http://127.0.0.1:18082";
  EXPECT_EQ(node_options(quick).chain_params.initial_difficulty, core::ChainParams::testing().initial_difficulty);
  EXPECT_LT(node_options(quick).status_period, node::NodeOptions{}.status_period);
  EXPECT_EQ(send_settings(quick).node_url, "http://127.0.0.1:18082");
  // Quick mode leaves the listen address at its default; only bind moves it.
  EXPECT_EQ(node_options(quick).listen_ip, node::NodeOptions{}.listen_ip);

  TestSettings bound;
  bound.bind = node::parse_ip_addr("127.0.0.3");
  EXPECT_EQ(node_options(bound).listen_ip, *bound.bind);
  // Bind alone does not imply quick: the difficulty stays the production one.
  EXPECT_EQ(node_options(bound).chain_params.initial_difficulty, core::INITIAL_DIFFICULTY);
}

// Only a test build reads the environment; any other ignores it.
TEST(TestSettingsTest, ReadFromTheEnvironmentOfATestBuildOnly) {
  ::setenv("OLVEK_TEST_QUICK", "1", 1);
  ::setenv("OLVEK_TEST_NODE_URL", "http://127.0.0.1:18082", 1);
  ::setenv("OLVEK_TEST_BIND", "127.0.0.3", 1);
  TestSettings read = test_settings();
  EXPECT_EQ(read.quick, core::TEST_BUILD);
  EXPECT_EQ(read.node_url.has_value(), core::TEST_BUILD);
  EXPECT_EQ(read.bind.has_value(), core::TEST_BUILD);
  if (core::TEST_BUILD) {
    // Each pair sets one variable to a value that a test build must refuse with runtime_error.
    for (const auto& [name, value] : {std::pair{"OLVEK_TEST_QUICK", "yes"}, std::pair{"OLVEK_TEST_BIND", "10.0.0.1"},
                                      std::pair{"OLVEK_TEST_BIND", "localhost"}}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      // getenv cannot return null here because all three variables were set above; restoring the
      // saved value keeps exactly one variable wrong per case.
      std::string saved = std::getenv(name);
      ::setenv(name, value, 1);
      EXPECT_THROW(test_settings(), std::runtime_error);
      ::setenv(name, saved.c_str(), 1);
    }
  }
  ::unsetenv("OLVEK_TEST_QUICK");
  ::unsetenv("OLVEK_TEST_NODE_URL");
  ::unsetenv("OLVEK_TEST_BIND");
  // Once the variables are unset, even a test build reports quick as false and both optionals as
  // empty.
  EXPECT_FALSE(test_settings().quick);
  EXPECT_FALSE(test_settings().node_url);
  EXPECT_FALSE(test_settings().bind);
}

}  // namespace
}  // namespace olvek::cli
