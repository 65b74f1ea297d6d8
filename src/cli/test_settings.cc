/*
 * Gives test builds a way to change the node through `OLVEK_TEST_*` environment variables, each
 * checked as it is read. Non-test builds return default `TestSettings`. `node_options` and
 * `send_settings` then turn whichever settings result into node and `send` configuration.
 */
#include "cli/test_settings.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "node/peers/outbound_guard.h"

#ifdef OLVEK_TEST_BUILD
#include "core/full_disk.h"
#endif

namespace olvek::cli {

using namespace std::chrono_literals;

namespace {

#ifdef OLVEK_TEST_BUILD
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable leaves its setting at its default.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

TestSettings read_environment() {
  TestSettings settings;
  if (std::optional<std::string> quick = variable("OLVEK_TEST_QUICK")) {
    // Only exactly "1" or "0" is accepted; a value such as "true" throws.
    if (*quick != "1" && *quick != "0") throw std::runtime_error("OLVEK_TEST_QUICK: expected 1 or 0");
    settings.quick = *quick == "1";
  }
  if (std::optional<std::string> bind = variable("OLVEK_TEST_BIND")) {
    settings.bind = node::parse_ip_addr(*bind);
    // An unparsable address and a non-loopback one both throw the same error.
    if (!settings.bind || !node::is_loopback(*settings.bind)) {
      throw std::runtime_error("OLVEK_TEST_BIND: expected a loopback address such as 127.0.0.2");
    }
  }
  // Taken as given, without checking the URL.
  settings.node_url = variable("OLVEK_TEST_NODE_URL");
  if (std::optional<std::string> flag = variable("OLVEK_TEST_FULL_DISK")) settings.full_disk_flag = *flag;
  return settings;
}
#endif

}  // namespace

TestSettings test_settings() {
#ifdef OLVEK_TEST_BUILD
  return read_environment();
#else
  return {};
#endif
}

node::NodeOptions node_options(const TestSettings& settings) {
  node::NodeOptions options;
  // Quick mode switches to the testing chain parameters and shortens every period together.
  if (settings.quick) {
    options.chain_params = core::ChainParams::testing();
    options.status_period = 500ms;
    options.miner_stats_period = 500ms;
    options.template_age = 200ms;
    options.no_peer_start = 500ms;
    options.ping_interval = 2s;
    options.idle_timeout = 20s;
    options.upkeep_pause = 500ms;
    options.stale_after = 60s;
    options.writer_drain = 1s;
  }
  // Applied whether or not quick mode is on.
  if (settings.bind) options.listen_ip = *settings.bind;
#ifdef OLVEK_TEST_BUILD
  if (settings.full_disk_flag) options.store_env = core::full_disk_env(*settings.full_disk_flag);
#endif
  return options;
}

SendSettings send_settings(const TestSettings& settings) {
  SendSettings send;
  if (settings.node_url) send.node_url = *settings.node_url;
  return send;
}

}  // namespace olvek::cli
