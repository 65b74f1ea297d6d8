#include "cli/send_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "captured_file.h"
#include "cli/data_dir.h"
#include "cli_test_home.h"
#include "core/bytes.h"
#include "core/dede.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "fake_http_server.h"

namespace olvek::cli {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;
using namespace std::chrono_literals;

// A node's REST API as `send` meets it: the account route answers `account`,
// the submission route `submission`.
struct FakeNode {
  std::mutex mutex;
  FakeAnswer account = FakeAnswer::json("null");
  FakeAnswer submission = FakeAnswer::json("{\"hash\":\"x\",\"accepted\":true,\"message\":\"ok\"}");
  FakeHttpServer server{[this](const FakeRequest& r) {
    std::lock_guard lock(mutex);
    return r.method == "GET" ? account : submission;
  }};

  void answer(FakeAnswer account_answer, FakeAnswer submission_answer) {
    std::lock_guard lock(mutex);
    account = std::move(account_answer);
    submission = std::move(submission_answer);
  }
  SendSettings settings() const {
    SendSettings s;
    s.node_url = server.url();
    return s;
  }
};

struct SendRun {
  CommandResult result;
  std::string out, err;
};

// What the user sees: the command's output, and on the error stream the
// line the entry writes for a returned error.
SendRun send_to(const SendSettings& settings, std::string_view dest, std::string_view amount, bool testnet = false) {
  Captured out;
  SendRun run;
  run.result = send_command(testnet, dest, amount, settings, out.file);
  run.out = out.text();
  if (!run.result) run.err = run.result.error().line();
  return run;
}

SendRun send(const FakeNode& node, std::string_view dest, std::string_view amount, bool testnet = false) {
  return send_to(node.settings(), dest, amount, testnet);
}

core::Transaction posted(const FakeHttpServer& server) {
  auto requests = server.requests();
  EXPECT_EQ(requests.size(), 2u);
  auto tx = core::Transaction::deserialize(requests.back().body);
  EXPECT_TRUE(tx) << requests.back().body;
  return tx ? *tx : core::Transaction{};
}

std::string lines_after(const std::string& text, size_t skip) {
  size_t at = 0;
  for (size_t i = 0; i < skip && at != std::string::npos; ++i) at = text.find('\n', at) + 1;
  return text.substr(at);
}

class SendCommand : public ::testing::Test {
 protected:
  TestHome home;
  FakeNode node;
  core::Wallet recipient = core::Wallet::generate();
};

TEST_F(SendCommand, PostsAProvenTransactionWithTheNextSequence) {
  node.answer(FakeAnswer::json("{\"pubkey\":\"ab\",\"balance\":99,\"sequence\":4,\"tx_count\":2}"),
              FakeAnswer::json("{\"hash\":\"h\",\"accepted\":true,\"message\":\"Transaction accepted\"}"));
  std::string dest = recipient.address();
  for (size_t i = 4; i < dest.size(); ++i) dest[i] = static_cast<char>(std::toupper(dest[i]));  // upper-case digits

  SendRun run = send(node, dest, "10.5");
  ASSERT_TRUE(run.result) << run.result.error().report();
  core::Wallet wallet = load_or_create_wallet(false);
  core::Transaction tx = posted(node.server);
  EXPECT_TRUE(tx.verify_signature());
  EXPECT_TRUE(core::DedeVerifier::verify(tx));
  EXPECT_EQ(tx.sender, wallet.public_key());
  EXPECT_EQ(tx.recipient, recipient.public_key());
  EXPECT_EQ(tx.amount, 10'500'000u);
  EXPECT_EQ(tx.fee, 1u);
  EXPECT_EQ(tx.sequence, 5u);
  EXPECT_EQ(tx.prev_tx_hash, core::Hash32{});
  EXPECT_TRUE(tx.data.empty());

  auto requests = node.server.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/accounts/" + wallet.address());
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/v1/submit_tx");
  EXPECT_EQ(requests[1].content_type, "application/json");
  std::string compact;
  tx.serialize(compact);
  EXPECT_EQ(requests[1].body, compact);

  EXPECT_EQ(run.out, "Created new wallet at " + wallet_path(false).string() + "\n" +
                         "Sending 10.5 OVK (10500000 \u00b5OVK) to " + dest + "\n" + "From: " + wallet.address() +
                         "\n" + "Transaction created: " + tx.hash_hex() + "\n" +
                         "DeDE proof: " + core::to_hex(tx.dede_proof) + "\n" + "Broadcasted successfully!\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(SendCommand, AnswersWithoutASequenceNumberGiveSequenceOne) {
  struct Case {
    std::string body;
    uint64_t sequence;
  } cases[] = {
      {"null", 1},
      {"{\"sequence\":0}", 1},
      {"{\"sequence\":7}", 8},
      {"[\"00\",\"ovk1\",0,7]", 1},  // only the object form counts
      {"{\"balance\":5}", 1},
      {"{\"sequence\":\"4\"}", 1},
      {"{\"sequence\":-4}", 1},
      {"{\"sequence\":4.0}", 1},
      {"{\"sequence\":18446744073709551616}", 1},
      {"{\"sequence\":18446744073709551615}", 18446744073709551615u},  // saturates; the node refuses it
      {"{\"sequence\":4} trailing", 1},
      {"Not Found", 1},
      {"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeNode fresh;
    fresh.answer(FakeAnswer::json(c.body), FakeAnswer::json("{\"accepted\":true}"));
    SendRun run = send(fresh, recipient.address(), "1");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(posted(fresh.server).sequence, c.sequence);
  }
}

TEST_F(SendCommand, ShowsWhatTheNodeSaidOfTheSubmission) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string out_last, err;
  } cases[] = {
      {"accepted", FakeAnswer::json("{\"hash\":\"h\",\"accepted\":true,\"message\":\"ok\"}"),
       "Broadcasted successfully!\n", ""},
      {"accepted without a message", FakeAnswer::json("{\"accepted\":true,\"message\":5}", 202),
       "Broadcasted successfully!\n", ""},
      {"refused with its reason",
       FakeAnswer::json("{\"hash\":\"h\",\"accepted\":false,\"message\":\"Invalid sequence: expected 1, got 5\"}", 400),
       "", "Rejected by node: Invalid sequence: expected 1, got 5\n"},
      {"accepted of another type", FakeAnswer::json("{\"accepted\":\"true\",\"message\":\"odd\"}"), "",
       "Rejected by node: odd\n"},
      {"no message", FakeAnswer::json("{\"accepted\":false}"), "", "Rejected by node: unknown error\n"},
      {"null", FakeAnswer::json("null"), "", "Rejected by node: unknown error\n"},
      {"plain-text refusal",
       {FakeAnswer::Action::Answer, 429, "Too Many Requests", "text/plain; charset=utf-8"},
       "",
       "Rejected by node: unknown error\n"},
      {"array form", FakeAnswer::json("[true,\"ok\"]"), "", "Rejected by node: unknown error\n"},
      {"cut short", FakeAnswer::json("{\"accepted\":true,\"message\":\"x\""), "", "Rejected by node: unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.answer(FakeAnswer::json("null"), c.answer);
    SendRun run = send(node, recipient.address(), "2");
    EXPECT_EQ(static_cast<bool>(run.result), c.err.empty());
    if (!run.result) {
      EXPECT_EQ(run.result.error().exit_status, 1);
    }
    EXPECT_EQ(lines_after(run.out, run.out.find("Created new wallet") == 0 ? 5 : 4), c.out_last);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(SendCommand, AFailedSubmissionIsAFailure) {
  node.answer(FakeAnswer::json("null"), FakeAnswer::close());
  SendRun run = send(node, recipient.address(), "2");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().exit_status, 1);
  EXPECT_NE(run.out.find("Transaction created: "), std::string::npos);
  std::string where = "127.0.0.1:" + std::to_string(node.server.port());
  EXPECT_EQ(run.err, "Failed to submit to node: " + where + " closed the connection without answering\n");
}

TEST_F(SendCommand, AnUnreachableNodeStopsBeforeBuilding) {
  node.answer(FakeAnswer::json("{\"sequence\":3}", 500), FakeAnswer::json("{\"accepted\":true}"));
  std::string unreachable;
  {
    FakeNode gone;
    unreachable = gone.server.url();
  }
  for (std::string url : {node.server.url(), unreachable, std::string("http://127.0.0.1:0")}) {
    SCOPED_TRACE(url);
    SendSettings settings;
    settings.node_url = url;
    SendRun run = send_to(settings, recipient.address(), "1");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().exit_status, 1);
    const std::string port = url.substr(url.rfind(':') + 1);
    EXPECT_EQ(run.err, "Error: cannot reach node RPC at " + url +
                           ". Is the node running? send needs its REST API: start the node with --rpc-port " + port +
                           "\n");
    EXPECT_EQ(run.out.find("Transaction created"), std::string::npos);
  }
  EXPECT_EQ(node.server.requests().size(), 1u);  // the GET alone
}

// A home the system refuses to create anything in, also for root (sysfs
// makes no directory at its top): the refusal is what stops `send`, not the
// missing directory the wallet write would then meet.
TEST_F(SendCommand, AHomeThatRefusesTheDataDirectoryStopsWithThatRefusal) {
  if (!std::filesystem::is_directory("/sys")) GTEST_SKIP() << "no /sys here";
  ::setenv("HOME", "/sys", 1);
  try {
    send(node, recipient.address(), "1");
    ADD_FAILURE() << "sent with a wallet nowhere";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("Failed to create directory /sys/.olvek: ")) << what;
    EXPECT_EQ(what.find("No such file or directory"), std::string::npos) << what;
  }
  EXPECT_TRUE(node.server.requests().empty());
}

TEST_F(SendCommand, ADestinationThatIsNoAddressIsRefusedBeforeAnyRequest) {
  std::string good = recipient.address();
  for (std::string dest : {good.substr(0, 67), good + "0", "ovk1" + std::string(63, 'a') + "g", "OVK1" + good.substr(4),
                           std::string("ovk1")}) {
    SCOPED_TRACE(dest);
    SendRun run = send(node, dest, "1");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.err, "Error: Invalid address: must be ovk1 + 64 hex chars (68 total)\n");
    EXPECT_EQ(run.result.error().exit_status, 1);
    EXPECT_EQ(run.out, "");  // not shown as the target, and no wallet made for it
  }
  EXPECT_TRUE(node.server.requests().empty());
  EXPECT_FALSE(path_exists(wallet_path(false)));
}

TEST_F(SendCommand, AmountsAreSentExactlyAndShownInOvk) {
  struct Case {
    std::string typed, shown;
    uint64_t micro;
  } cases[] = {
      {"1.005", "1.005", 1'005'000},
      {"0.000001", "0.000001", 1},
      {"1e3", "1000", 1'000'000'000},
      {"18446744073709.551615", "18446744073709.551615", 18'446'744'073'709'551'615u},  // the largest that fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeNode fresh;
    SendRun run = send(fresh, recipient.address(), c.typed);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_NE(run.out.find("Sending " + c.shown + " OVK (" + std::to_string(c.micro) + " \u00b5OVK) to "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(posted(fresh.server).amount, c.micro);
  }
}

// An amount that cannot be sent is refused with exit status 2, named as
// typed, before the wallet is loaded, anything is printed or the node is
// asked (cli/amount.h gives every reason).
TEST_F(SendCommand, AmountsThatCannotBeSentAreRefusedBeforeAnything) {
  const struct {
    std::string typed, reason;
  } cases[] = {
      {"-5", "must be more than 0 OVK"},
      {"NaN", "not a finite number"},
      {"0.0000015", "more than six decimals: the smallest unit is 0.000001 OVK (1 \u00b5OVK)"},
      {"1e20", "too large: the count of \u00b5OVK must be below 2^64 (18446744073709.551616 OVK)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    SendRun run = send(node, recipient.address(), c.typed);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().exit_status, 2);
    EXPECT_EQ(run.err, "Error: Invalid amount " + c.typed + ": " + c.reason + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(node.server.requests().empty());
  EXPECT_FALSE(path_exists(wallet_path(false)));
}

TEST_F(SendCommand, TestnetUsesItsOwnWalletAndTagsTheFirstLine) {
  SendRun run = send(node, recipient.address(), "3", true);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out.rfind("Created new wallet at " + wallet_path(true).string() + "\n[TESTNET] Sending 3 OVK", 0), 0u)
      << run.out;
  EXPECT_TRUE(path_exists(wallet_path(true)));
  EXPECT_FALSE(path_exists(wallet_path(false)));
}

}  // namespace
}  // namespace olvek::cli
