// The whole system as its users run it: three `olvek node start` processes
// on loopback, one of them mining, each with an IP address of its own; a
// payment with `send` from the miner's wallet to a new one; and afterwards
// every node's REST API tells the same tip and the recipient's balance.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli_test_process.h"
#include "core/chain_testing.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node_process.h"
#include "test_node.h"

namespace olvek::cli {
namespace {

using core::testing::ScratchDir;
using testing::eventually;
using testing::quick_node_env;
using testing::rest_balance;
using testing::rest_get;
using testing::rest_status;
using namespace std::chrono_literals;

struct NodeUnderTest {
  std::string ip;
  uint16_t port = free_port();
  uint16_t rpc_port = free_port();
  ScratchDir home;
  std::unique_ptr<OlvekProcess> process;

  std::string address() const { return ip + ":" + std::to_string(port); }

  void start(const std::vector<std::string>& seeds, bool mine) {
    std::vector<std::string> args = {
        "node", "start", "--port", std::to_string(port), "--no-discovery", "--rpc-port", std::to_string(rpc_port)};
    for (const std::string& seed : seeds) args.insert(args.end(), {"--seed", seed});
    if (mine) args.insert(args.end(), {"--mine", "--threads", "1"});
    process = std::make_unique<OlvekProcess>(args, home.path, quick_node_env({"OLVEK_TEST_BIND=" + ip}));
  }
  std::string output() const { return process->out() + process->err(); }
};

// The address a `wallet generate` run printed.
std::string generated_address(const ProcessRun& run) {
  std::smatch found;
  std::regex_search(run.out, found, std::regex("Address: (ovk1[0-9a-f]{64})"));
  return found.empty() ? "" : found[1].str();
}

// The address the solo miner announced.
std::string miner_address(const std::string& out) {
  std::smatch found;
  std::regex_search(out, found, std::regex(R"( \[MINER\] Address: (ovk1[0-9a-f]{64}))"));
  return found.empty() ? "" : found[1].str();
}

TEST(EndToEndTest, APaymentReachesEveryNode) {
  SKIP_UNLESS_TEST_BUILD();
  std::array<NodeUnderTest, 3> nodes;
  nodes[0].ip = "127.0.0.2";
  nodes[1].ip = "127.0.0.3";
  nodes[2].ip = "127.0.0.4";
  NodeUnderTest& miner = nodes[0];
  miner.start({nodes[1].address()}, true);
  nodes[1].start({miner.address()}, false);
  nodes[2].start({miner.address(), nodes[1].address()}, false);

  ScratchDir recipient_home;
  ProcessRun generated = run_olvek({"wallet", "generate"}, recipient_home.path);
  ASSERT_EQ(generated.status, 0) << generated.err;
  const std::string recipient = generated_address(generated);
  ASSERT_FALSE(recipient.empty()) << generated.out;

  // The miner's wallet holds a block reward, and every node is up.
  const auto stop_with_outputs = [&] {
    for (NodeUnderTest& node : nodes) ADD_FAILURE() << node.address() << ":\n" << node.output();
  };
  const auto any_ended = [&] {
    for (NodeUnderTest& node : nodes) {
      if (node.process->ended()) return true;
    }
    return false;
  };
  HttpClient client;
  std::string payer;
  const bool ready = eventually(
      [&] {
        if (any_ended()) return true;
        for (NodeUnderTest& node : nodes) {
          if (!rest_status(client, node.rpc_port)) return false;
        }
        if (payer.empty()) payer = miner_address(miner.process->out());
        return !payer.empty() && rest_balance(client, miner.rpc_port, payer).value_or(0) >= 15'850'000;
      },
      20ms);
  if (!ready || any_ended()) return stop_with_outputs();

  ProcessRun sent = run_olvek({"send", recipient, "2.5"}, miner.home.path, "", Streams::Apart,
                              {"OLVEK_TEST_NODE_URL=http://127.0.0.1:" + std::to_string(miner.rpc_port)});
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_NE(sent.out.find("Broadcasted successfully!"), std::string::npos) << sent.out << sent.err;

  // Mining goes on, so the tips are compared at one moment when they agree.
  std::array<std::optional<node::rpc::StatusResponse>, 3> tips;
  std::array<std::optional<uint64_t>, 3> balances;
  const bool agreed = eventually(
      [&] {
        for (size_t i = 0; i < nodes.size(); ++i) {
          balances[i] = rest_balance(client, nodes[i].rpc_port, recipient);
          tips[i] = rest_status(client, nodes[i].rpc_port);
          if (balances[i] != 2'500'000u || !tips[i] || tips[i]->best_hash != tips[0]->best_hash) return false;
        }
        return true;
      },
      20ms);
  if (!agreed) return stop_with_outputs();
  EXPECT_GE(tips[0]->chain_height, 2u);
}

// The wallet a user's home holds.
core::Wallet home_wallet(const std::filesystem::path& home) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.path().filename() != "wallet.key") continue;
    core::WalletFile file = core::WalletFile::from_json(file_bytes(entry.path())).value();
    return core::Wallet::from_hex(file.private_key_hex).value();
  }
  throw std::runtime_error("no wallet under " + home.string());
}

// Three sends in a row from one wallet, before any block: each takes the
// sequence after the pending ones, a second transaction with a pending
// sequence is refused with its text, and a miner that joins later, taking
// them from the node's mempool, mines all three.
TEST(EndToEndTest, PaymentsInARowAllLandInOrder) {
  SKIP_UNLESS_TEST_BUILD();
  NodeUnderTest node;
  node.ip = "127.0.0.5";
  node.start({}, true);
  HttpClient client;
  std::string payer;
  const bool funded = eventually(
      [&] {
        if (node.process->ended()) return true;
        if (payer.empty()) payer = miner_address(node.process->out());
        return !payer.empty() && rest_balance(client, node.rpc_port, payer).value_or(0) >= 15'850'000;
      },
      20ms);
  if (!funded || node.process->ended()) return (void)(ADD_FAILURE() << node.output());
  node.process.reset();  // no more blocks while the payments wait
  node.start({}, false);
  ASSERT_TRUE(eventually([&] { return node.process->ended() || rest_status(client, node.rpc_port).has_value(); }, 20ms))
      << node.output();

  ScratchDir recipient_home;
  ProcessRun generated = run_olvek({"wallet", "generate"}, recipient_home.path);
  const std::string recipient = generated_address(generated);
  ASSERT_FALSE(recipient.empty()) << generated.out;
  const std::vector<std::string> node_url = {"OLVEK_TEST_NODE_URL=http://127.0.0.1:" + std::to_string(node.rpc_port)};
  for (const char* amount : {"1", "2", "3"}) {
    SCOPED_TRACE(amount);
    ProcessRun sent = run_olvek({"send", recipient, amount}, node.home.path, "", Streams::Apart, node_url);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("Broadcasted successfully!"), std::string::npos) << sent.out << sent.err;
  }
  std::optional<node::rpc::MempoolResponse> pending =
      rest_get<node::rpc::MempoolResponse>(client, node.rpc_port, "/mempool");
  ASSERT_TRUE(pending);
  std::map<uint64_t, uint64_t> amount_by_sequence;
  std::string second_id;
  for (const node::rpc::TxResponse& tx : pending->transactions) {
    amount_by_sequence[tx.sequence] = tx.amount;
    if (tx.sequence == 2) second_id = tx.hash;
  }
  EXPECT_EQ(amount_by_sequence, (std::map<uint64_t, uint64_t>{{1, 1'000'000}, {2, 2'000'000}, {3, 3'000'000}}));

  const core::Wallet wallet = home_wallet(node.home.path);
  core::Transaction rival = core::TxBuilder::build_and_prove(core::TxBuilder{.data = {},
                                                                             .signer = &wallet.signing_key,
                                                                             .recipient = wallet.public_key(),
                                                                             .amount = 7,
                                                                             .fee = 1,
                                                                             .sequence = 2,
                                                                             .prev_tx_hash = {}})
                                .value();
  std::string body;
  rival.serialize(body);
  HttpResult refused = client.post_json(testing::rest_url(node.rpc_port, "/submit_tx"), body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(node::rpc::read_submit_tx_reply(refused->body).message,
            "Sequence 2 already taken by pending transaction " + second_id.substr(0, 16));

  // A miner that dials the node fetches its mempool and mines the three.
  NodeUnderTest miner;
  miner.ip = "127.0.0.6";
  miner.start({node.address()}, true);
  const bool landed = eventually(
      [&] {
        return node.process->ended() || miner.process->ended() ||
               rest_balance(client, node.rpc_port, recipient) == 6'000'000u;
      },
      20ms);
  EXPECT_TRUE(landed && !node.process->ended() && !miner.process->ended()) << node.output() << miner.output();
}

}  // namespace
}  // namespace olvek::cli
