// A payment `send` reported as sent, the node stopped with Ctrl-C before any
// block carried it and started again: the payment is still pending, and the
// next blocks the node mines carry it.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli_test_process.h"
#include "core/chain_testing.h"
#include "node_process.h"
#include "test_node.h"

namespace olvek::cli {
namespace {

using core::testing::ScratchDir;
using testing::eventually;
using testing::quick_node_env;
using testing::rest_balance;
using testing::rest_get;
using namespace std::chrono_literals;

std::string captured(const std::string& text, const std::string& pattern) {
  std::smatch found;
  return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : "";
}

TEST(PendingRestartProcessTest, APaymentSentBeforeAStopIsMinedAfterTheRestart) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  const uint16_t rpc = free_port();
  std::unique_ptr<OlvekProcess> node;
  auto start = [&](bool mine) {
    std::vector<std::string> args = {"node",
                                     "start",
                                     "--port",
                                     std::to_string(free_port()),
                                     "--no-discovery",
                                     "--seed",
                                     "127.0.0.1:" + std::to_string(free_port()),
                                     "--rpc-port",
                                     std::to_string(rpc)};
    if (mine) args.insert(args.end(), {"--mine", "--threads", "1"});
    node = std::make_unique<OlvekProcess>(args, home.path, quick_node_env());
  };
  auto stop = [&] {
    node->send_signal(SIGINT);
    eventually([&] { return node->ended(); }, 20ms);
    EXPECT_EQ(node->end_signal(), std::optional(SIGINT)) << node->out() << node->err();
  };
  HttpClient client;

  start(true);
  std::string payer;
  eventually(
      [&] {
        if (node->ended()) return true;
        if (payer.empty()) payer = captured(node->out(), R"( \[MINER\] Address: (ovk1[0-9a-f]{64}))");
        return !payer.empty() && rest_balance(client, rpc, payer).value_or(0) >= 15'850'000;
      },
      20ms);
  ASSERT_FALSE(node->ended()) << node->out() << node->err();
  stop();

  start(false);
  // Once the node has taken back the (empty) file it writes it at the stop.
  ASSERT_TRUE(eventually(
      [&] {
        return node->ended() ||
               (node->out().find(" pending transactions admitted again from mempool.bin\n") != std::string::npos &&
                testing::rest_status(client, rpc).has_value());
      },
      20ms));
  ScratchDir payee_home;
  const std::string payee =
      captured(run_olvek({"wallet", "generate"}, payee_home.path).out, "Address: (ovk1[0-9a-f]{64})");
  ASSERT_FALSE(payee.empty());
  ProcessRun sent = run_olvek({"send", payee, "4"}, home.path, "", Streams::Apart,
                              {"OLVEK_TEST_NODE_URL=http://127.0.0.1:" + std::to_string(rpc)});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  ASSERT_NE(sent.out.find("Broadcasted successfully!"), std::string::npos) << sent.out;
  std::optional<node::rpc::MempoolResponse> pending = rest_get<node::rpc::MempoolResponse>(client, rpc, "/mempool");
  ASSERT_TRUE(pending && pending->transactions.size() == 1);
  stop();

  start(true);
  eventually([&] { return node->ended() || rest_balance(client, rpc, payee) == 4'000'000u; }, 20ms);
  EXPECT_EQ(rest_balance(client, rpc, payee), std::optional<uint64_t>(4'000'000)) << node->out() << node->err();
  EXPECT_NE(node->out().find(" INFO [MEMPOOL] 1 of 1 pending transactions admitted again from mempool.bin\n"),
            std::string::npos)
      << node->out();
}

}  // namespace
}  // namespace olvek::cli
