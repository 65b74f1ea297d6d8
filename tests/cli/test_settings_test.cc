#include "cli/test_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

namespace olvek::cli {
namespace {

TEST(TestSettingsTest, ProductionSettingsUnlessQuick) {
  node::NodeOptions options = node_options(TestSettings{});
  EXPECT_EQ(options.chain_params.initial_difficulty, core::INITIAL_DIFFICULTY);
  EXPECT_EQ(options.status_period, node::NodeOptions{}.status_period);
  EXPECT_EQ(options.no_peer_start, node::NodeOptions{}.no_peer_start);
  EXPECT_EQ(send_settings(TestSettings{}).node_url, LOCAL_NODE_URL);

  TestSettings quick{.quick = true, .node_url = "http://127.0.0.1:18082"};
  EXPECT_EQ(node_options(quick).chain_params.initial_difficulty, core::ChainParams::testing().initial_difficulty);
  EXPECT_LT(node_options(quick).status_period, node::NodeOptions{}.status_period);
  EXPECT_EQ(send_settings(quick).node_url, "http://127.0.0.1:18082");
}

// Only a test build reads the environment; any other ignores it.
TEST(TestSettingsTest, ReadFromTheEnvironmentOfATestBuildOnly) {
  ::setenv("OLVEK_TEST_QUICK", "1", 1);
  ::setenv("OLVEK_TEST_NODE_URL", "http://127.0.0.1:18082", 1);
  TestSettings read = test_settings();
  EXPECT_EQ(read.quick, TEST_SETTINGS_BUILD);
  EXPECT_EQ(read.node_url.has_value(), TEST_SETTINGS_BUILD);
  if (TEST_SETTINGS_BUILD) {
    ::setenv("OLVEK_TEST_QUICK", "yes", 1);
    EXPECT_THROW(test_settings(), std::runtime_error);
  }
  ::unsetenv("OLVEK_TEST_QUICK");
  ::unsetenv("OLVEK_TEST_NODE_URL");
  EXPECT_FALSE(test_settings().quick);
  EXPECT_FALSE(test_settings().node_url);
}

}  // namespace
}  // namespace olvek::cli
