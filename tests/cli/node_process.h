// What the tests of a running `olvek node start` share: the environment of a
// quick test node and reads of its REST API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/http_client.h"
#include "cli/test_settings.h"
#include "core/json.h"
#include "core/test_build.h"
#include "node/rpc/records.h"

namespace olvek::cli::testing {

// The test difficulty and short periods (cli/test_settings.h), log lines
// without colours.
inline std::vector<std::string> quick_node_env(std::vector<std::string> more = {}) {
  more.insert(more.begin(), {"NO_COLOR=1", "OLVEK_TEST_QUICK=1"});
  return more;
}

#define SKIP_UNLESS_TEST_BUILD() \
  if (!::olvek::core::TEST_BUILD) GTEST_SKIP() << "needs a test build (-DOLVEK_TEST_BUILD=ON)"

inline std::string rest_url(uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/v1" + path;
}

// The record a 200 answer of the route holds; nothing for any other answer.
template <class Record>
std::optional<Record> rest_get(HttpClient& client, uint16_t port, const std::string& path) {
  HttpResult reply = client.get(rest_url(port, path));
  if (!reply || reply->status != 200) return std::nullopt;
  Record record;
  core::JsonError error;
  if (!core::json_decode(std::string_view(reply->body), record, error)) return std::nullopt;
  return record;
}

inline std::optional<node::rpc::StatusResponse> rest_status(HttpClient& client, uint16_t port) {
  return rest_get<node::rpc::StatusResponse>(client, port, "/status");
}

// The account's balance; nothing while the node does not know the account.
inline std::optional<uint64_t> rest_balance(HttpClient& client, uint16_t port, const std::string& address) {
  std::optional<node::rpc::AccountResponse> account =
      rest_get<node::rpc::AccountResponse>(client, port, "/accounts/" + address);
  if (!account) return std::nullopt;
  return account->balance;
}

}  // namespace olvek::cli::testing
